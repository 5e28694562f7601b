#pragma once
// Delivery of a request text to the registration server: one HTTP GET, and
// the registration result stored on status 200.

#include <cstddef>
#include <string>

#include "settings/profile_store.h"
#include "submit/internet.h"

// Where and how delivery sends.
struct DeliveryTarget {
  const char* server_host;  // the registration server
  uint16_t port = 80;
};

// Sends request (a path and query string) as one GET. With save_pending set,
// first stores it as the pending request "Registered3" once the session is
// open. On status 200 stores the answer's text before the first "$" as
// "Registered". An internet failure after the session opened is shown with
// its error text and a beep, and ends the call normally. Raises
// CInternetException only when the session cannot be opened; nothing has been
// stored or sent then.
void DeliverSurveyRequest(const std::string& request, bool save_pending,
                          const DeliveryTarget& target,
                          InternetPlatform& internet,
                          const ProfileStore& profile);

// The registration result in the bytes of the first read: the text before
// the first "$", up to the first NUL; "" when there is no "$" in that text.
std::string RegistrationResult(const char* answer, size_t count);

// The request text as it goes on the request line: every byte outside the
// printable ASCII range (controls, space, DEL, bytes >= 0x80) written as %XX,
// so a stored text can never add a header or a second request. Requests the
// program builds contain no such byte and pass unchanged.
std::string RequestLineObject(const std::string& request);

// Capacity of the one read of the answer.
constexpr uint32_t kAnswerReadBytes = 255;
