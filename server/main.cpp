// tandrel-server: the registration server. See server/README.md.

#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>

#include "server/console/csv.h"
#include "server/console/server.h"
#include "server/core/code.h"
#include "server/core/settings.h"
#include "server/registrar/expiry.h"
#include "server/registrar/server.h"
#include "server/registrar/writer.h"
#include "server/store/open.h"
#include "server/store/store.h"
#include "server/util/log.h"

namespace {

using namespace regserver;

// Maker's requests waiting for the desk; beyond: 503.
constexpr size_t kAdminJobsWaiting = 8;

int dump(const Settings& settings) {
  auto store = open_store_reader(settings.database);
  std::string head = csv_header();
  std::fwrite(head.data(), 1, head.size(), stdout);
  store->for_each_registration([](const StoredRegistration& r) {
    std::string line = csv_line(r);
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  });
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Erases the registrations with the code or e-mail `settings.erase`, then
// clears what the database's own files keep of them. Works beside a
// running server (the same database).
int erase(const Settings& settings) {
  const Expected<CodeOrEmail> person = code_or_email(settings.erase);
  if (!person) {
    log(LogLevel::kError, "--erase: {}", LogText::error(person.error().text.c_str()));
    return 2;
  }
  auto store = open_store_writer(settings.database);
  const Erasure erased = store->erase(person->code, person->email);
  for (const std::string& c : erased.codes) std::printf("erased %s\n", c.c_str());
  const Expected<void> reclaimed = reclaim_erased(settings.database);
  if (!reclaimed)
    log(LogLevel::kWarning, "erased, but the database's files still hold old copies: {} (run"
        " --erase again later)", LogText::error(reclaimed.error().text.c_str()));
  if (erased.codes.empty()) {
    log(LogLevel::kError, person->email.empty() ? "no registration has that code"
                                                : "no registration has that e-mail address");
    return 1;
  }
  std::fflush(stdout);
  return reclaimed ? 0 : 3;
}

// Deletes the registrations not seen for --expire-after-days, then clears
// what the database's own files keep of them. Works beside a running
// server (the same database).
int expire(const Settings& settings) {
  auto store = open_store_writer(settings.database);
  const uint64_t deleted = expire_all(
      *store, expiry_limit(static_cast<int64_t>(std::time(nullptr)), settings.expire_after_days));
  std::printf("expired %llu registrations not seen for %u days\n",
              static_cast<unsigned long long>(deleted), settings.expire_after_days);
  std::fflush(stdout);
  if (deleted == 0) return 0;
  const Expected<void> reclaimed = reclaim_erased(settings.database);
  if (reclaimed) return 0;
  log(LogLevel::kWarning, "expired, but the database's files still hold old copies: {} (run"
      " --expire again later)", LogText::error(reclaimed.error().text.c_str()));
  return 3;
}

int serve(const Settings& settings) {
  // SIGTERM and SIGINT are taken by sigwait below; every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Writer writer(open_store_writer(settings.database), writer_limits(settings));
  AdminDesk desk(settings.database, kAdminJobsWaiting);
  HttpServer http(settings, writer);
  // The console only with a token: without one nobody could use it.
  std::unique_ptr<AdminServer> console;
  if (!settings.token.empty()) console = std::make_unique<AdminServer>(settings, writer, desk);
  // Retention: at start and once a day.
  std::unique_ptr<DailyExpiry> expiry;
  if (settings.expire_after_days > 0) {
    expiry = std::make_unique<DailyExpiry>(writer, settings.expire_after_days,
                                           [target = settings.database] {
      const Expected<void> reclaimed = reclaim_erased(target);
      if (!reclaimed)
        log(LogLevel::kWarning, "expired, but the database's files still hold old copies: {}"
            " (cleared at the next erasure or expiry)",
            LogText::error(reclaimed.error().text.c_str()));
    });
  }

  // Both lines in one write: a reader of the first finds the second with it.
  const bool v6 = settings.listen.find(':') != std::string::npos;
  std::printf("tandrel-server: listening on %s%s%s:%u (%s)\n%s%s%s", v6 ? "[" : "",
              settings.listen.c_str(), v6 ? "]" : "", http.port(),
              settings.database.postgres_url.empty() ? "SQLite" : "PostgreSQL",
              console ? "tandrel-server: console on " : "",
              console ? console->url().c_str() : "tandrel-server: no console (no token set)",
              "\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  log(LogLevel::kInfo, "stopping");

  // New connections are refused at once; requests already read get their
  // answers; queued registrations and counts are committed for at most
  // --stop-wait, after which whoever still waits hears "not in time".
  http.stop_listening();
  if (console) console->stop_listening();
  http.wait_idle(std::chrono::seconds(2));
  const StopReport report = writer.stop();
  if (report.stuck) {
    // A thread is stuck in the database even after its interruption:
    // joining it would never end.
    log(LogLevel::kError, "stopped without writing everything: the database did not answer;"
        " resends of {} registrations not counted", report.counts_lost);
    std::_Exit(1);
  }
  desk.stop();
  // The writer takes no more of its batches: it ends now, or once the
  // clearing of the database's files after a run has ended.
  if (expiry) expiry->stop();
  http.wait_idle(std::chrono::seconds(2));
  log(LogLevel::kInfo, "stopped; {} rows written in {} transactions ({} retried)",
      writer.rows_written(), writer.transactions(), writer.retries());
  if (report.registrations_refused == 0 && report.counts_lost == 0) return 0;
  log(LogLevel::kError, "stopped without writing everything: {} registrations answered \"not in"
      " time\", {} resends of {} registrations not counted", report.registrations_refused,
      report.resends_lost, report.counts_lost);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Keep freed memory instead of trimming and re-faulting it on every
  // connection: the allocator otherwise hands pages back and forth with the
  // kernel (measured: about a fifth of the CPU time of a new registration).
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  const Expected<Settings> parsed =
      parse_settings(argc, argv, [](const char* name) { return std::getenv(name); });
  if (!parsed) {
    log(LogLevel::kError, "{}", LogText::setting(parsed.error().text));
    std::fputs(usage_text().c_str(), stderr);
    return 2;
  }
  const Settings& settings = *parsed;
  if (settings.help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  try {
    if (settings.dump) return dump(settings);
    if (!settings.erase.empty()) return erase(settings);
    if (settings.expire) return expire(settings);
    return serve(settings);
  } catch (const std::exception& e) {
    log(LogLevel::kError, "{}", LogText(e));
    return 1;
  }
}
