#include "server/store/postgres/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/core/code.h"
#include "server/store/figures.h"
#include "server/store/migrations.h"
#include "server/store/postgres/connection.h"
#include "server/store/postgres/schema.h"
#include "server/store/postgres/store.h"
#include "server/store/postgres/tools.h"
#include "server/util/child.h"
#include "server/util/log.h"

namespace regserver {
namespace {

Error system_error(const std::string& what, int err) {
  return Error{ErrorCode::kUnreadable, what + ": " + std::strerror(err)};
}

// The first value of a one-row text query.
std::string text_of(PGconn* c, const char* sql) {
  PgResult r = check(c, PQexec(c, sql), sql);
  return PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
}

// A pattern that matches the schema `name` alone (pg_dump's --schema).
std::string exact_pattern(const std::string& name) {
  std::string out = "\"";
  for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// What a backup holds: the schema its tables are in, and its version.
struct ArchiveInfo {
  std::string schema;
  int64_t version = 0;
  std::string list;  // pg_restore --list
};

// Reads the archive `file`'s table of contents and its schema version.
Expected<ArchiveInfo> archive_info(const std::string& file) {
  const Error not_ours{ErrorCode::kUnreadable, file + " is not a backup of this server"};
  Expected<std::string> list = run_tool({"pg_restore", "--list", "--", file}, {}, true);
  if (!list) return Error{ErrorCode::kUnreadable, not_ours.text + ": " + list.error().text};
  ArchiveInfo info;
  info.list = *list;
  // "3348; 0 16393 TABLE DATA public schema_version owner"
  const std::string data = " TABLE DATA ";
  for (size_t at = info.list.find(data); at != std::string::npos;
       at = info.list.find(data, at + 1)) {
    const size_t from = at + data.size(), space = info.list.find(' ', from);
    if (space != std::string::npos && info.list.compare(space, 16, " schema_version ") == 0)
      info.schema = info.list.substr(from, space - from);
  }
  if (info.schema.empty()) return not_ours;
  Expected<std::string> rows = run_tool(
      {"pg_restore", "--data-only", "--table=schema_version", "--file=-", "--", file}, {}, true);
  if (!rows) return Error{ErrorCode::kUnreadable, file + ": " + rows.error().text};
  // "COPY public.schema_version (version) FROM stdin;\n3\n\.\n"
  const size_t copy = rows->find("FROM stdin;\n");
  if (copy == std::string::npos) return not_ours;
  const char* first = rows->c_str() + copy + 12;
  char* end = nullptr;
  info.version = std::strtoll(first, &end, 10);
  if (end == first || *end != '\n') return not_ours;
  return info;
}

// The table of contents without the schema's own entries (it exists
// already, and belongs to whoever made it), for --use-list.
std::string without_schema(const std::string& list) {
  return kept_lines(list, [](const std::string& line) {
    return line.find(" SCHEMA - ") == std::string::npos &&
           line.find(" COMMENT - SCHEMA ") == std::string::npos;
  }) + "\n";
}

// Migration steps written into a script instead of run: the version is the
// backup's.
class ScriptSchema : public SchemaConnection {
 public:
  ScriptSchema(std::string& script, int64_t version) : script_(script), version_(version) {}
  void exec(const std::string& sql) override { script_ += sql + ";\n"; }
  std::optional<int64_t> first_number(const std::string&) override { return version_; }

 private:
  std::string& script_;
  int64_t version_;
};

// The statement that erases each journaled registration again and writes
// its tombstone (one already there is kept), then prints
// "erased again N"; then the figures are made anew from the rows left. Codes are checked to be codes: they are written into
// the statement.
Expected<std::string> replay_sql(const std::vector<JournaledErasure>& journal) {
  if (journal.empty()) return std::string("SELECT 'erased again 0';\n");
  std::string values;
  for (const JournaledErasure& e : journal) {
    if (normalize_code(e.code) != e.code)
      return Error{ErrorCode::kBadInput, "the erasure journal holds a code that is none"};
    if (!values.empty()) values += ",\n";
    values += "(decode('" + hex_of(e.ident) + "', 'hex'), '" + e.code + "', " +
              std::to_string(e.erased_at) + "::bigint)";
  }
  return "WITH j (ident, code, erased_at) AS (VALUES\n" + values +
         "),\n gone AS (DELETE FROM registrations r USING j WHERE r.ident = j.ident RETURNING 1),\n"
         " kept AS (INSERT INTO erased (ident, code, erased_at)"
         " SELECT ident, code, erased_at FROM j ON CONFLICT (ident) DO NOTHING RETURNING 1)\n"
         "SELECT 'erased again ' || (SELECT count(*) FROM gone);\n" +
         figures_rebuild_sql(Dialect{true}) + "\n";
}

// Drops every table of the session's schema: the backup's take their
// places, whatever a newer schema had added.
constexpr char kDropTables[] =
    "DO $$ DECLARE t text; BEGIN\n"
    " FOR t IN SELECT format('%I.%I', schemaname, tablename) FROM pg_tables"
    " WHERE schemaname = current_schema() LOOP\n"
    "  EXECUTE 'DROP TABLE IF EXISTS ' || t || ' CASCADE';\n"
    " END LOOP; END $$;\n";

// Feeds psql `head`, then pg_restore's script of the archive, then `tail`.
// Returns psql's output; an Error when either program fails (psql then
// never reads the COMMIT at the tail's end: nothing is restored).
Expected<std::string> run_restore_script(const PgToolConnection& tool, const std::string& file,
                                         const std::string& list_file, const std::string& head,
                                         const std::string& tail) {
  ChildProcess psql;
  ChildProcess::Options po;
  po.argv = {"psql", "--no-psqlrc", "--quiet", "--tuples-only", "--no-align",
             "--set=ON_ERROR_STOP=1", "--dbname=" + tool.conninfo, "--file=-"};
  po.extra_env = tool.env;
  po.pipe_stdin = true;
  po.stdout_to = ChildProcess::Output::kMemory;
  if (const int err = psql.start(po)) return system_error("cannot run psql (postgresql-client)", err);
  ChildProcess script;
  ChildProcess::Options so;
  so.argv = {"pg_restore", "--no-owner", "--no-privileges", "--use-list=" + list_file,
             "--file=-", "--", file};
  so.stdout_to = ChildProcess::Output::kPipe;
  if (const int err = script.start(so)) return system_error("cannot run pg_restore", err);

  int written = write_all(psql.stdin_fd(), head);
  char buf[1 << 16];
  for (ssize_t n; !written && (n = ::read(script.stdout_fd(), buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      written = errno;
      break;
    }
    written = write_all(psql.stdin_fd(), std::string_view(buf, static_cast<size_t>(n)));
  }
  const int script_status = script.wait();
  if (!written && script_status == 0) written = write_all(psql.stdin_fd(), tail);
  psql.close_stdin();
  const int psql_status = psql.wait();
  // pg_restore stopping first leaves psql without the COMMIT; psql stopping
  // first cuts pg_restore's pipe: the one that stopped first is the cause.
  if (script_status != 0 && !written)
    return Error{ErrorCode::kUnreadable, "pg_restore failed (exit " +
                                             std::to_string(script_status) + "): " +
                                             shown_lines(script.error_output())};
  if (psql_status != 0 || written || script_status != 0)
    return Error{ErrorCode::kUnreadable,
                 "psql failed (exit " + std::to_string(psql_status) + "): " +
                     shown_lines(psql.error_output())};
  return psql.output();
}

}  // namespace

Expected<BackupReport> backup_pg(const DatabaseTarget& db, const std::string& file, bool replace) {
  if (!replace && ::access(file.c_str(), F_OK) == 0)
    return Error{ErrorCode::kBadInput, file + " exists: give --overwrite to replace it"};
  const Expected<PgToolConnection> tool = tool_connection(db.postgres_url);
  if (!tool) return tool.error();
  const std::string schema = text_of(connect(db.postgres_url).get(), "SELECT current_schema()");
  PendingFile out(file);
  if (const int err = out.create()) return system_error("cannot make a file beside " + file, err);
  const Expected<std::string> dumped =
      run_tool({"pg_dump", "--format=custom", "--schema=" + exact_pattern(schema),
                "--file=" + out.temp_path(), "--dbname=" + tool->conninfo},
               tool->env, false);
  if (!dumped) return dumped.error();
  // Read back whole: a cut or damaged archive fails here, not at a restore.
  const Expected<ArchiveInfo> info = archive_info(out.temp_path());
  if (!info) return info.error();
  const Expected<std::string> whole =
      run_tool({"pg_restore", "--file=/dev/null", "--", out.temp_path()}, {}, false);
  if (!whole) return whole.error();
  struct stat st {};
  if (::fstat(out.fd(), &st) != 0) return system_error(out.temp_path(), errno);
  if (const int err = out.publish(replace)) {
    if (err == EEXIST)
      return Error{ErrorCode::kBadInput, file + " exists: give --overwrite to replace it"};
    return system_error("cannot put the backup at " + file, err);
  }
  return BackupReport{static_cast<uint64_t>(st.st_size), info->version};
}

Expected<RestoreReport> restore_pg(const DatabaseTarget& db, const std::string& file,
                                   const std::vector<JournaledErasure>& journal) {
  const Expected<PgToolConnection> tool = tool_connection(db.postgres_url);
  if (!tool) return tool.error();
  const Expected<ArchiveInfo> info = archive_info(file);
  if (!info) return info.error();
  const int64_t latest = static_cast<int64_t>(pg_migrations().size());
  if (info->version > latest)
    return Error{ErrorCode::kBadInput,
                 file + " holds schema version " + std::to_string(info->version) +
                     ", newer than this server's " + std::to_string(latest) +
                     ": restore it with a newer server"};
  const PgConn session = connect(db.postgres_url);
  const std::string schema = text_of(session.get(), "SELECT current_schema()");
  if (schema != info->schema)
    return Error{ErrorCode::kBadInput, file + " is a backup of the schema " + info->schema +
                                           "; this connection's is " + schema};
  // Held until the session ends: no server or --erase is connected now,
  // and none can start until the restore is done.
  const std::string lock = "SELECT pg_try_advisory_lock(" + std::to_string(kInUseLock) + ")";
  if (text_of(session.get(), lock.c_str()) != "t")
    return Error{ErrorCode::kNotNow,
                 "the database is in use: stop every server on it (and any --erase) first"};

  const char* tmp = std::getenv("TMPDIR");
  PendingFile list(std::string(tmp && *tmp ? tmp : "/tmp") + "/tandrel-restore-list");
  int err = list.create();
  if (!err) err = write_all(list.fd(), without_schema(info->list));
  if (err) return system_error("cannot write pg_restore's list", err);

  std::string tail = "RESET search_path;\n";
  ScriptSchema migration(tail, info->version);
  migrate(migration, pg_migrations(), "PostgreSQL");
  const Expected<std::string> replay = replay_sql(journal);
  if (!replay) return replay.error();
  tail += *replay + "COMMIT;\n";
  const std::string head = std::string("SET client_min_messages = warning;\nBEGIN;\n") + kDropTables;
  const Expected<std::string> said = run_restore_script(*tool, file, list.temp_path(), head, tail);
  if (!said) return Error{said.error().code, said.error().text + "; nothing was restored"};

  RestoreReport report;
  report.backup_version = info->version;
  report.schema_version = latest;
  report.replayed = journal.size();
  const size_t count = said->rfind("erased again ");
  if (count != std::string::npos)
    report.erased_again = std::strtoull(said->c_str() + count + 13, nullptr, 10);
  // The restored tables' statistics, and the space of the rows erased again.
  check(session.get(), PQexec(session.get(), "SET client_min_messages = error"), "ANALYZE");
  check(session.get(), PQexec(session.get(), "ANALYZE"), "ANALYZE");
  const Expected<void> reclaimed = reclaim_pg(db);
  if (!reclaimed)
    log(LogLevel::kWarning, "restored, but the tables were not vacuumed: {}",
        LogText::error(reclaimed.error().text.c_str()));
  return report;
}

}  // namespace regserver
