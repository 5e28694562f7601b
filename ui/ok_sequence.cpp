#include "ui/ok_sequence.h"

void ApplyZipCodeDefault(FormValues& values) {
  if (values.zip_code.empty()) values.zip_code = "1";
}

bool RequiredFieldsFilled(const FormValues& values) {
  return !values.first_name.empty() && !values.last_name.empty() &&
         !values.zip_code.empty() && !values.email.empty();
}

void RunOkSequence(OkSequenceSteps& steps) {
  FormValues& values = steps.SaveControls();
  ApplyZipCodeDefault(values);
  if (!RequiredFieldsFilled(values)) {
    steps.ShowMessage(kIncompleteMessage);
    return;
  }
  if (!steps.IsInternetAvailable()) {
    steps.ShowMessage(kOfflineMessage);
    return;
  }
  SurveyAnswers answers;
  answers.first_name = values.first_name;
  answers.last_name = values.last_name;
  answers.email = values.email;
  answers.zip_code = values.zip_code;
  answers.age = values.age;
  answers.country = steps.SelectedCountry();
  answers.sex = steps.SelectedSex();
  answers.newsletter = values.newsletter != 0;
  answers.updates = values.updates != 0;
  const std::optional<std::string> request = steps.BuildSurveyQuery(answers);
  if (!request) return;
  steps.DeliverSurveyRequest(*request);
  steps.EndWithOk();
}
