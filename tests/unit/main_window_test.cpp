#include "frame/main_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

namespace {

// The class layer's side of a modal run, as far as the main-window pointer
// goes: a dialog whose window is created clears the pointer when that window
// is destroyed; one that cannot be created has no window to clear it.
struct FakeWnd {};

struct FakeApp {
  FakeWnd* m_pMainWnd = nullptr;
};

enum class Outcome { kClosed, kNotCreated, kRaises };

struct FakeDialog : FakeWnd {
  FakeApp* app = nullptr;
  Outcome outcome = Outcome::kClosed;
  FakeWnd* main_window_during_run = nullptr;

  intptr_t DoModal() {
    main_window_during_run = app->m_pMainWnd;
    switch (outcome) {
      case Outcome::kClosed:
        if (app->m_pMainWnd == this) app->m_pMainWnd = nullptr;  // last message
        return 1;
      case Outcome::kNotCreated:
        return -1;
      case Outcome::kRaises:
        throw std::bad_alloc();
    }
    return 0;
  }
};

TEST(RunAsMainWindow, LeavesNoPointerToTheDialogWhateverTheRunDid) {
  struct Case {
    const char* what;
    Outcome outcome;
    bool other_main_window_before;
    intptr_t result;
  } cases[] = {
      {"created, then closed", Outcome::kClosed, false, 1},
      {"could not be created", Outcome::kNotCreated, false, -1},
      {"could not be created, another main window before",
       Outcome::kNotCreated, true, -1},
      {"the run raises", Outcome::kRaises, false, 0},
  };
  for (const Case& c : cases) {
    FakeWnd other;
    FakeApp app;
    if (c.other_main_window_before) app.m_pMainWnd = &other;
    FakeDialog dialog;
    dialog.app = &app;
    dialog.outcome = c.outcome;
    intptr_t result = 0;
    try {
      result = RunAsMainWindow(app, dialog);
      EXPECT_NE(c.outcome, Outcome::kRaises) << c.what;
    } catch (const std::bad_alloc&) {
      EXPECT_EQ(c.outcome, Outcome::kRaises) << c.what;
    }
    EXPECT_EQ(dialog.main_window_during_run, &dialog) << c.what;
    EXPECT_EQ(app.m_pMainWnd, nullptr) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
  }
}

}  // namespace
