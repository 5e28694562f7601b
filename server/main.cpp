// tandrel-server: the registration server. See server/README.md.

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/check_config.h"
#include "server/console/csv.h"
#include "server/console/server.h"
#include "server/core/code.h"
#include "server/core/settings.h"
#include "server/notify.h"
#include "server/registrar/expiry.h"
#include "server/registrar/server.h"
#include "server/registrar/writer.h"
#include "server/store/backup_state.h"
#include "server/store/open.h"
#include "server/store/store.h"
#include "server/util/log.h"
#include "server/util/metrics.h"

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

// Copies the store to `settings.backup` (beside a running server) and
// records the backup for monitoring (store/backup_state.h).
int backup(const Settings& settings) {
  const auto began = std::chrono::steady_clock::now();
  const Expected<BackupReport> made =
      backup_store(settings.database, settings.backup, settings.overwrite);
  if (!made) {
    log(LogLevel::kError, "--backup: {}", LogText::error(made.error().text.c_str()));
    return made.error().code == ErrorCode::kBadInput ? 2 : 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("backup %s: schema version %lld, %llu bytes in %.3f s\n", settings.backup.c_str(),
              static_cast<long long>(made->schema_version),
              static_cast<unsigned long long>(made->bytes), seconds);
  std::fflush(stdout);
  char* absolute = realpath(settings.backup.c_str(), nullptr);
  const std::string where = absolute ? absolute : settings.backup;
  std::free(absolute);
  const Expected<void> recorded = write_backup_state(
      backup_state_path(settings.database),
      BackupState{static_cast<int64_t>(std::time(nullptr)), made->bytes, seconds, where});
  if (!recorded) {
    log(LogLevel::kWarning, "the backup is complete, but {}",
        LogText::error(recorded.error().text.c_str()));
    return 3;
  }
  return 0;
}

// Puts the backup `settings.restore` in place of the (stopped) store and
// replays the erasure journal into it.
int restore(const Settings& settings) {
  // A client program that ends early must fail a write, not end this one.
  signal(SIGPIPE, SIG_IGN);
  const Expected<RestoreReport> done = restore_store(settings.database, settings.restore);
  if (!done) {
    log(LogLevel::kError, "--restore: {}", LogText::error(done.error().text.c_str()));
    return done.error().code == ErrorCode::kNotNow ? 4 : 1;
  }
  std::printf("restored %s (schema version %lld, now %lld); %zu erasures replayed from %s,"
              " %zu of them held by the backup\n",
              settings.restore.c_str(), static_cast<long long>(done->backup_version),
              static_cast<long long>(done->schema_version), done->replayed,
              settings.database.erasure_journal.c_str(), done->erased_again);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// --check-config: every problem on a line of its own (standard error), or
// what was found sound (standard output). Returns the exit status.
int check_config(const SettingsReport& report) {
  const ConfigCheck found = check_configuration(report);
  for (const std::string& p : found.problems) log(LogLevel::kError, "{}", LogText::error(p.c_str()));
  if (!found.problems.empty()) return 1;
  for (const std::string& line : found.checked) std::printf("tandrel-server: %s\n", line.c_str());
  std::printf("tandrel-server: configuration ok\n");
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// SIGHUP: the console reads its token file, certificate and key again;
// connections, queued registrations and waiting counts are not touched.
void reload(const Settings& settings, AdminServer* console) {
  notify_service(ServiceState::kReloading);
  const std::vector<Error> kept = console ? console->reload() : std::vector<Error>{};
  if (kept.empty()) {
    const bool file = console && !settings.token_file.empty();
    const bool tls = console && !settings.admin_cert.empty();
    log(LogLevel::kInfo, file && tls ? "reloaded the console's token file, certificate and key"
                         : file      ? "reloaded the console's token file"
                         : tls       ? "reloaded the console's certificate and key"
                                     : "reloaded: nothing to read again (no token file, no"
                                       " certificate)");
  } else {
    std::string why;
    for (const Error& e : kept) why += (why.empty() ? "" : "; ") + e.text;
    log(LogLevel::kWarning, "reload: kept what could not be read again: {}",
        LogText::error(why.c_str()));
  }
  notify_service(ServiceState::kReady);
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

// The look-ups' connections: --lookup-threads of them, or one per 4
// processors (1 to 4).
std::vector<std::unique_ptr<StoreLookup>> open_lookups(const Settings& settings) {
  unsigned n = settings.lookup_threads;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u);
  std::vector<std::unique_ptr<StoreLookup>> all;
  for (unsigned i = 0; i < n; ++i) all.push_back(open_store_lookup(settings.database));
  return all;
}

int serve(const Settings& settings) {
  // SIGTERM and SIGINT (stop) and SIGHUP (reload) are taken by sigwait
  // below; every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  MetricsRegistry metrics;
  // The writer's connection first: it creates and migrates the store that
  // the look-ups' read-only connection then opens.
  std::unique_ptr<StoreWriter> store = open_store_writer(settings.database);
  Writer writer(std::move(store), open_lookups(settings), writer_limits(settings));
  const MetricsRegistry::Source writer_metrics =
      metrics.add([&writer](MetricsText& out) { writer.collect(out); });
  log(LogLevel::kInfo, "erasures are journaled in {}",
      LogText::setting(settings.database.erasure_journal));
  AdminDesk desk(settings.database, kAdminJobsWaiting);
  HttpServer http(settings, writer, metrics);
  // The console only with a token: without one nobody could use it.
  std::unique_ptr<AdminServer> console;
  if (!settings.token.empty())
    console = std::make_unique<AdminServer>(settings, writer, desk, metrics);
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
  notify_service(ServiceState::kReady);

  int sig = 0;
  while (sigwait(&signals, &sig) == 0 && sig == SIGHUP) reload(settings, console.get());
  notify_service(ServiceState::kStopping);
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
  // Up to 4 MiB free at the top of a heap stays; more, as a surge of
  // connections leaves in the HTTP threads' heaps (whose tops malloc_trim
  // never shrinks), goes back to the system.
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  const SettingsReport read =
      read_settings(argc, argv, [](const char* name) { return std::getenv(name); });
  const Settings& settings = read.settings;
  if (settings.check_config) return check_config(read);
  if (!read.problems.empty()) {
    log(LogLevel::kError, "{}", LogText::setting(read.problems.front().text));
    std::fputs(usage_text().c_str(), stderr);
    return 2;
  }
  if (settings.help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (settings.version) {
    std::printf("tandrel-server %s\n", TANDREL_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  try {
    if (settings.dump) return dump(settings);
    if (!settings.erase.empty()) return erase(settings);
    if (settings.expire) return expire(settings);
    if (!settings.backup.empty()) return backup(settings);
    if (!settings.restore.empty()) return restore(settings);
    return serve(settings);
  } catch (const std::exception& e) {
    log(LogLevel::kError, "{}", LogText(e));
    return 1;
  }
}
