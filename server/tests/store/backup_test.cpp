// Backup and restore with the real server binary, against the run's kind
// of database: a backup taken while registrations flow, restored into a
// fresh store with the erasure journal replayed; an older store migrated
// by its restore; and every refusal, which leaves everything as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "server/core/code.h"
#include "server/store/backup_state.h"
#include "server/store/erasure_journal.h"
#include "server/store/postgres/schema.h"
#include "server/store/sqlite/schema.h"
#include "server/tests/support/answers.h"
#include "server/tests/support/files.h"
#include "server/tests/support/scanned_figures.h"
#include "server/tests/support/server_fixture.h"

namespace regserver::test {
namespace {

const char kToken[] = "backup-token-91c3";

// A registration the tests tell apart by its first name and e-mail.
Answers person(const std::string& name) {
  Answers a;
  a.fname = name;
  a.email = name + "@backup.example";
  return a;
}

// What a run of the server binary as a command did.
struct CommandRun {
  int code = -1;
  std::string out, err;
};

class BackupTest : public ServerFixture {
 protected:
  BackupTest() : ServerFixture(kToken) {}

  void SetUp() override {
    ServerFixture::SetUp();
    char name[] = "/tmp/tandrel-backup.XXXXXX";
    ASSERT_TRUE(mkdtemp(name));
    dir_ = name;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool sqlite() const { return !db_->target().sqlite_path.empty(); }

  // The server binary run as a command on `db`, with `extra` flags after
  // the database's own (a later flag wins).
  CommandRun command(const Backend& db, const std::vector<std::string>& extra) {
    std::vector<std::string> args = db.server_args();
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string log = dir_ + "/stderr";
    ::unlink(log.c_str());
    CommandRun r;
    int status = 0;
    r.out = run_server_command(args, &status, log);
    r.err = file_bytes(log);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  // A server on `db` (not the fixture's), with `extra` flags.
  std::unique_ptr<ServerProcess> serve(const Backend& db, const std::vector<std::string>& extra) {
    std::vector<std::string> args = db.server_args();
    args.push_back(std::string("--token=") + kToken);
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = std::make_unique<ServerProcess>(args);
    EXPECT_NE(server->port(), 0) << "server did not start on " << db.name();
    return server;
  }

  // "ok" when `db` is sound: SQLite's integrity check, or PostgreSQL's
  // amcheck over every index of the schema (each index against its table)
  // and the tables themselves.
  std::string integrity(const Backend& db) {
    if (sqlite()) {
      const std::vector<std::string> found = db.texts("PRAGMA integrity_check");
      return found.empty() ? "no answer" : found[0];
    }
    db.exec("CREATE EXTENSION IF NOT EXISTS amcheck");
    const int64_t indexes = db.number(
        "SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid"
        " JOIN pg_am a ON a.oid = c.relam, LATERAL bt_index_check(c.oid, true)"
        " WHERE a.amname = 'btree' AND c.relnamespace = current_schema()::regnamespace");
    const int64_t damaged = db.number(
        "SELECT (SELECT count(*) FROM verify_heapam('registrations'))"
        " + (SELECT count(*) FROM verify_heapam('erased'))");
    if (indexes < 4) return "only " + std::to_string(indexes) + " indexes checked";
    return damaged == 0 ? "ok" : std::to_string(damaged) + " damaged tuples";
  }

  int64_t schema_version(const Backend& db) const {
    return db.number("SELECT version FROM schema_version");
  }

  // The code of each stored registration, by first name.
  static std::map<std::string, std::string> codes_by_name(const Backend& db) {
    std::map<std::string, std::string> out;
    for (const StoredRow& r : db.rows()) out[r.fname] = r.code;
    return out;
  }

  std::string dir_;  // the backups, journals and error outputs of the test
};

// Registrations go on arriving while a backup is taken; then two people are
// erased, one stored before the backup, one after it. The backup restored
// into a fresh store holds every registration answered before the backup
// began, with its code, and neither erased person (their tombstones keep
// their codes); the store is sound, and a server on it answers the erased
// people's resends with their codes without storing them again.
TEST_F(BackupTest, RestoredStoreHoldsEveryAnsweredRegistrationAndNoErasedOne) {
  auto server = start();
  const uint16_t port = server->port();
  std::mutex mutex;
  std::vector<std::pair<Answers, std::string>> answered;  // in the order answered
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        const Answers a = person("Flow" + std::to_string(t) + "x" + std::to_string(i));
        const std::string code = code_of(http_get(port, request_of(a)));
        std::lock_guard lock(mutex);
        if (!code.empty()) answered.emplace_back(a, code);
      }
    });
  }
  auto count = [&] {
    std::lock_guard lock(mutex);
    return answered.size();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count() < 300 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::pair<Answers, std::string>> before;
  {
    std::lock_guard lock(mutex);
    before = answered;
  }
  ASSERT_GE(before.size(), 300u);

  const std::string file = dir_ + "/registrations.backup";
  const CommandRun backup = command(*db_, {"--backup=" + file});
  const size_t during = count() - before.size();
  ASSERT_EQ(backup.code, 0) << backup.err;
  EXPECT_EQ(backup.out.rfind("backup " + file + ": schema version ", 0), 0u) << backup.out;
  while (count() < before.size() + during + 50 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  done = true;
  for (std::thread& t : senders) t.join();
  std::printf("[ backup  ] %zu registrations answered before the backup, %zu during it\n",
              before.size(), during);
  ASSERT_GT(answered.size(), before.size());

  // Erased after the backup: one the backup holds, one it cannot.
  const auto& [gone_before, gone_before_code] = before[before.size() / 2];
  const auto& [gone_after, gone_after_code] = answered.back();
  for (const std::string& code : {gone_before_code, gone_after_code}) {
    const CommandRun erased = command(*db_, {"--erase=" + code});
    ASSERT_EQ(erased.code, 0) << erased.err;
  }
  stop(*server);
  // The journal holds what the tombstones hold: codes, identities, no value.
  const std::string journal = file_bytes(db_->journal());
  for (const std::string& code : {gone_before_code, gone_after_code})
    EXPECT_NE(journal.find(" " + code + "\n"), std::string::npos) << journal;
  for (const Answers* a : {&gone_before, &gone_after}) {
    EXPECT_EQ(journal.find(a->fname), std::string::npos) << journal;
    EXPECT_EQ(journal.find(a->email), std::string::npos) << journal;
  }

  auto fresh = make_backend();
  ASSERT_TRUE(fresh);
  const CommandRun restored =
      command(*fresh, {"--erasure-journal=" + db_->journal(), "--restore=" + file});
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_NE(restored.out.find("2 erasures replayed"), std::string::npos) << restored.out;
  EXPECT_NE(restored.out.find("1 of them held by the backup"), std::string::npos) << restored.out;

  const std::map<std::string, std::string> codes = codes_by_name(*fresh);
  size_t missing = 0;
  for (const auto& [a, code] : before) {
    if (code == gone_before_code) continue;
    auto it = codes.find(a.fname);
    missing += it == codes.end();
    if (it != codes.end()) {
      EXPECT_EQ(it->second, code) << a.fname;
    }
  }
  EXPECT_EQ(missing, 0u) << "answered before the backup, not restored";
  EXPECT_EQ(codes.count(gone_before.fname), 0u) << "an erasure undone by the restore";
  EXPECT_EQ(codes.count(gone_after.fname), 0u);
  std::vector<std::string> tombstones = fresh->texts("SELECT code FROM erased ORDER BY code");
  std::vector<std::string> want = {gone_before_code, gone_after_code};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(tombstones, want);
  EXPECT_EQ(integrity(*fresh), "ok");
  EXPECT_EQ(schema_version(*fresh), schema_version(*db_));
  const int64_t today = static_cast<int64_t>(std::time(nullptr)) / 86400;
  expect_figures_exact(*fresh, today - 1, today, "restored, erasures replayed");

  // A server on the restored store.
  auto again = serve(*fresh, {"--erasure-journal=" + db_->journal()});
  const size_t rows = fresh->rows().size();
  EXPECT_EQ(code_of(http_get(again->port(), request_of(gone_before))), gone_before_code);
  EXPECT_EQ(code_of(http_get(again->port(), request_of(gone_after))), gone_after_code);
  EXPECT_EQ(code_of(http_get(again->port(), request_of(before.front().first))),
            before.front().second);
  stop(*again);
  EXPECT_EQ(fresh->rows().size(), rows) << "an erased person stored again";

  // The record a monitor reads.
  const Expected<BackupState> state = read_backup_state(backup_state_path(db_->target()));
  ASSERT_TRUE(state.ok()) << state.error().text;
  EXPECT_EQ(state->file, file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(state->bytes, static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a copy of every registration, readable by others";
  EXPECT_LE(std::abs(state->finished - static_cast<int64_t>(std::time(nullptr))), 60);
}

// A store of the first schema version, backed up, is migrated by its
// restore, and the journal is replayed into it: the journaled registration
// is gone and tombstoned with its journaled code and time, the other stays,
// and a server starts on it and answers the erased one's resend.
TEST_F(BackupTest, OlderStoreIsMigratedAndReplayedInto) {
  auto old = make_backend();
  ASSERT_TRUE(old);
  if (sqlite()) std::ofstream(old->target().sqlite_path);  // an empty database
  const std::string first_step = sqlite() ? sqlite_migrations()[0] : pg_migrations()[0];
  old->exec(first_step);
  old->exec("CREATE TABLE schema_version (version INTEGER NOT NULL);"
            " INSERT INTO schema_version VALUES (1)");
  const Answers erased = person("Oldgone"), kept = person("Oldkept");
  const std::map<std::string, std::string> code = {{erased.fname, "0000-0000-0000-00A1"},
                                                   {kept.fname, "0000-0000-0000-00A2"}};
  for (const Answers* a : {&erased, &kept}) {
    const Expected<Registration> r = registration_of(*a);
    ASSERT_TRUE(r.ok());
    const std::string hex = hex_of(identity_of(*r));
    std::string columns = "ident, code", values = sqlite() ? "X'" + hex + "'" : "decode('" + hex + "', 'hex')";
    values += ", '" + code.at(a->fname) + "'";
    for (const Field& f : kFields) {
      columns += std::string(", ") + f.column;
      if (f.flag) values += (*r).*f.flag ? ", 1" : ", 0";
      // As the server binds them: bytes, not text.
      else values += sqlite() ? ", CAST('" + (*r).*f.text + "' AS BLOB)" : ", '" + (*r).*f.text + "'::bytea";
    }
    old->exec("INSERT INTO registrations (" + columns + ", first_seen, last_seen) VALUES (" +
              values + ", 1700000000, 1700000000)");
    if (a == &erased) {
      const std::string journal = dir_ + "/erasures";
      append_to_journal(journal, {JournaledErasure{identity_of(*r), code.at(a->fname), 1700000500}});
    }
  }
  const std::string file = dir_ + "/old.backup";
  const CommandRun backup = command(*old, {"--backup=" + file});
  ASSERT_EQ(backup.code, 0) << backup.err;
  EXPECT_NE(backup.out.find("schema version 1,"), std::string::npos) << backup.out;

  const CommandRun restored = command(*db_, {"--erasure-journal=" + dir_ + "/erasures", "--restore=" + file});
  ASSERT_EQ(restored.code, 0) << restored.err;
  const int64_t latest =
      static_cast<int64_t>(sqlite() ? sqlite_migrations().size() : pg_migrations().size());
  EXPECT_NE(restored.out.find("(schema version 1, now " + std::to_string(latest) + ")"),
            std::string::npos)
      << restored.out;
  EXPECT_EQ(schema_version(*db_), latest);
  const std::map<std::string, std::string> codes = codes_by_name(*db_);
  EXPECT_EQ(codes, (std::map<std::string, std::string>{{kept.fname, code.at(kept.fname)}}));
  EXPECT_EQ(db_->texts("SELECT code FROM erased"), std::vector<std::string>{code.at(erased.fname)});
  EXPECT_EQ(db_->number("SELECT erased_at FROM erased"), 1700000500);
  EXPECT_EQ(integrity(*db_), "ok");
  expect_figures_exact(*db_, 1700000000 / 86400, 1700000000 / 86400,
                       "built by the migration, then an erasure replayed");

  auto server = start({"--erasure-journal=" + dir_ + "/erasures"});
  EXPECT_EQ(code_of(http_get(server->port(), request_of(erased))), code.at(erased.fname));
  EXPECT_EQ(code_of(http_get(server->port(), request_of(kept))), code.at(kept.fname));
  stop(*server);
  EXPECT_EQ(db_->rows().size(), 1u);
}

// Every refusal says why and leaves the store, the backup and the journal
// as they were: while the server runs, a restore, a backup onto an existing
// file, an erasure whose journal cannot be written; once it is stopped, a
// restore without a journal, with a journal that has a line which is no
// erasure, of a file that is no backup, of a newer schema's backup, of a
// backup cut short; and a backup of a store that cannot be read leaves no
// file behind.
TEST_F(BackupTest, RefusalsLeaveEverythingAsItWas) {
  auto server = start();
  std::vector<std::string> stored;
  for (int i = 0; i < 20; ++i) {
    stored.push_back(code_of(http_get(server->port(), request_of(person("Kept" + std::to_string(i))))));
    ASSERT_FALSE(stored.back().empty());
  }
  const std::string good = dir_ + "/good.backup";
  ASSERT_EQ(command(*db_, {"--backup=" + good}).code, 0);
  const std::string good_bytes = file_bytes(good);
  std::ofstream(dir_ + "/not-a-backup") << "registrations, honestly\n";
  std::ofstream(dir_ + "/cut.backup", std::ios::binary) << good_bytes.substr(0, good_bytes.size() / 2);
  std::ofstream(dir_ + "/empty-journal");
  std::ofstream(dir_ + "/bad-journal") << "\n# erased someone\n";
  // A backup of a newer server's store.
  auto newer = make_backend();
  ASSERT_TRUE(newer);
  open_store_writer(newer->target());
  newer->exec("UPDATE schema_version SET version = 99");
  const std::string newer_file = dir_ + "/newer.backup";
  ASSERT_EQ(command(*newer, {"--backup=" + newer_file}).code, 0);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  const std::string journal = "--erasure-journal=" + dir_ + "/empty-journal";
  const Case running[] = {
      {"restore beside the server", {journal, "--restore=" + good}, 4, "in use"},
      {"backup onto an existing file", {"--backup=" + good}, 2, "exists: give --overwrite"},
      {"erasure without its journal", {"--erasure-journal=" + dir_ + "/missing/j", "--erase=" + stored[3]},
       1, "erasure journal " + dir_ + "/missing/j"},
  };
  const Case stopped[] = {
      {"restore without a journal", {"--erasure-journal=" + dir_ + "/none", "--restore=" + good}, 1,
       "no erasure journal at " + dir_ + "/none"},
      {"journal with a line that is no erasure",
       {"--erasure-journal=" + dir_ + "/bad-journal", "--restore=" + good}, 1, "line 2 is not an erasure"},
      {"restore of no backup", {journal, "--restore=" + dir_ + "/not-a-backup"}, 1,
       "not a backup of this server"},
      {"restore of a newer schema", {journal, "--restore=" + newer_file}, 1,
       "holds schema version 99, newer than this server's"},
      {"restore of a backup cut short", {journal, "--restore=" + dir_ + "/cut.backup"}, 1, ""},
  };
  auto check = [&](const Case& c) {
    const CommandRun r = command(*db_, c.args);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find("error"), std::string::npos) << c.what << ": " << r.err;
    std::vector<std::string> codes;
    for (const StoredRow& row : db_->rows()) codes.push_back(row.code);
    EXPECT_EQ(codes, stored) << c.what;
    EXPECT_EQ(file_bytes(good), good_bytes) << c.what;
    EXPECT_EQ(db_->number("SELECT count(*) FROM erased"), 0) << c.what;
  };
  for (const Case& c : running) check(c);
  EXPECT_EQ(code_of(http_get(server->port(), request_of(person("Kept0")))), stored[0]);
  stop(*server);
  for (const Case& c : stopped) check(c);
  EXPECT_EQ(integrity(*db_), "ok");

  // A store that cannot be read: nothing under the name, nothing beside it.
  const std::string unreadable =
      sqlite() ? "--sqlite=" + dir_ + "/missing/r.sqlite"
               : "--postgres=" + db_->target().postgres_url + "&dbname=tandrel_missing";
  const CommandRun failed = command(*db_, {unreadable, "--backup=" + dir_ + "/never"});
  EXPECT_NE(failed.code, 0);
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    EXPECT_NE(entry.path().filename().string().rfind("never", 0), 0u) << entry.path();

  // Told to, a backup replaces the file (a new one renamed over it).
  struct stat was {}, now {};
  ASSERT_EQ(::stat(good.c_str(), &was), 0);
  const CommandRun replaced = command(*db_, {"--backup=" + good, "--overwrite"});
  EXPECT_EQ(replaced.code, 0) << replaced.err;
  ASSERT_EQ(::stat(good.c_str(), &now), 0);
  EXPECT_NE(now.st_ino, was.st_ino);
}

}  // namespace
}  // namespace regserver::test
