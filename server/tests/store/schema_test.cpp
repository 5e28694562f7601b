// The schema's text, which no change of the code may alter: each back
// end's migrations are frozen history (a stored database was made by them),
// the search indexes among them produced from the very expressions the
// searches compare; and the version bookkeeping both back ends share.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "server/store/figures.h"
#include "server/store/migrations.h"
#include "server/store/postgres/schema.h"
#include "server/store/query.h"
#include "server/store/sqlite/schema.h"
#include "server/store/store.h"

namespace regserver {
namespace {

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr), 1);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

// A change of the fold (or of the code's comparison) changes what the
// search indexes hold: it must come as a new migration, with the queries'
// new expressions, never by rewriting this text.
TEST(Schema, SearchIndexesAreKeyedByTheSearchesExpressions) {
  struct Case {
    bool postgres;
    const char* ddl;
  };
  const Case cases[] = {
      {false,
       "CREATE INDEX registrations_code ON registrations(code);"
       "CREATE INDEX registrations_fname_folded ON registrations(lower(fname));"
       "CREATE INDEX registrations_lname_folded ON registrations(lower(lname));"
       "CREATE INDEX registrations_email_folded ON registrations(lower(email));"},
      {true,
       "CREATE INDEX registrations_code ON registrations((code COLLATE \"C\"));"
       "CREATE INDEX registrations_fname_folded ON registrations("
       "(decode(lower(encode(fname, 'escape')), 'escape')));"
       "CREATE INDEX registrations_lname_folded ON registrations("
       "(decode(lower(encode(lname, 'escape')), 'escape')));"
       "CREATE INDEX registrations_email_folded ON registrations("
       "(decode(lower(encode(email, 'escape')), 'escape')));"},
  };
  for (const Case& c : cases) {
    const Dialect d{c.postgres};
    EXPECT_EQ(search_index_ddl(d), c.ddl) << (c.postgres ? "PostgreSQL" : "SQLite");
    // Each key is what a search compares.
    for (const std::string& key : {d.fold("fname"), d.fold("lname"), d.fold("email"), d.code()})
      EXPECT_NE(std::string(c.ddl).find(key), std::string::npos) << key;
  }
}

// Every step of each back end's migrations, as the stores in use were made
// (SHA-256 of its text): a step that differs here would make a fresh
// database unlike those migrated before it.
TEST(Schema, MigrationsAreFrozen) {
  struct Case {
    const char* database;
    const std::vector<std::string>& steps;
    std::vector<const char*> digests;
  };
  const Case cases[] = {
      {"SQLite",
       sqlite_migrations(),
       {
           // registrations and its first-seen index
           "45c8c5ff562131002772e727db8facab541e84c5924f961300c49d747cd82913",
           // tombstones, resends by day, search and sort indexes
           "d517332022263195ac25f9604a9b3f6e01c0f05becfd7b1b68141085a06d39c7",
           // the figures by day and by block of days, built from the rows
           "787b42c479c9f7652af5f8a6eea020f089d685af5b5f3443731a47383eb7cffd",
       }},
      {"PostgreSQL",
       pg_migrations(),
       {
           "12245fd4784804b5becc577ad16defe51a0a22df6376ad3e78e835472314c6b3",
           "959f155c6a6fc3d0e3e9096c71e50d4bb4b7bfac628ed395012f197cb01a8957",
           // statistics of the first-seen day
           "980c8ef0d7ebe6eef959df00cc1ca5462997cfe02af9fb30b44ec165c5cf7bdd",
           // the figures by day and by block of days, built from the rows
           "7a02f7be0a59b056e2d902d120ca3daa0bd3c89ad6c7b773d910b7fd4eae3fe3",
       }},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.steps.size(), c.digests.size()) << c.database << ": a step was added or removed";
    for (size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(sha256_hex(c.steps[i]), c.digests[i])
          << c.database << " migration " << i << " changed:\n" << c.steps[i];
  }
}

// The migration that made the figures table filled it as a restore makes
// it anew: the same statements, after the table's creation.
TEST(Schema, FiguresAreRebuiltAsTheirMigrationBuiltThem) {
  const std::string kDelete = "DELETE FROM figures;";
  for (const bool postgres : {false, true}) {
    const std::vector<std::string>& steps = postgres ? pg_migrations() : sqlite_migrations();
    const std::string rebuild = figures_rebuild_sql(Dialect{postgres});
    ASSERT_EQ(rebuild.rfind(kDelete, 0), 0u) << rebuild;
    const std::string build = rebuild.substr(kDelete.size());
    const auto made = std::find_if(steps.begin(), steps.end(), [](const std::string& step) {
      return step.find("CREATE TABLE figures") != std::string::npos;
    });
    ASSERT_NE(made, steps.end());
    const std::string& step = *made;
    ASSERT_GE(step.size(), build.size());
    EXPECT_EQ(step.substr(step.size() - build.size()), build)
        << (postgres ? "PostgreSQL" : "SQLite") << ":\n" << rebuild;
  }
}

// Records what the bookkeeping runs, over a schema_version table holding
// `version` (none: no row yet).
class RecordedSchema : public SchemaConnection {
 public:
  explicit RecordedSchema(std::optional<int64_t> version) : version_(version) {}
  void exec(const std::string& sql) override { run.push_back(sql); }
  std::optional<int64_t> first_number(const std::string& sql) override {
    EXPECT_EQ(sql, "SELECT version FROM schema_version");
    return version_;
  }
  std::vector<std::string> run;

 private:
  std::optional<int64_t> version_;
};

TEST(Schema, MigrationRunsTheStepsPastTheRecordedVersionAndRefusesANewerOne) {
  const std::vector<std::string> steps = {"STEP 1", "STEP 2", "STEP 3"};
  const std::string create = "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)";
  const std::string zero = "INSERT INTO schema_version (version) VALUES (0)";
  const std::string update = "UPDATE schema_version SET version = 3";
  struct Case {
    std::optional<int64_t> version;
    std::vector<std::string> run;  // after the CREATE TABLE
    bool refused;
  };
  const Case cases[] = {
      {std::nullopt, {zero, "STEP 1", "STEP 2", "STEP 3", update}, false},  // a new database
      {0, {"STEP 1", "STEP 2", "STEP 3", update}, false},
      {2, {"STEP 3", update}, false},
      {3, {update}, false},  // current
      {4, {}, true},         // made by a newer server
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? std::to_string(*c.version) : "no row");
    RecordedSchema db(c.version);
    std::vector<std::string> expected = {create};
    expected.insert(expected.end(), c.run.begin(), c.run.end());
    try {
      migrate(db, steps, "Test");
      EXPECT_FALSE(c.refused);
    } catch (const StoreError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.code(), "schema");
      EXPECT_STREQ(e.what(),
                   "Test: database schema version 4 is newer than this server's 3 [schema]");
    }
    EXPECT_EQ(db.run, expected);
  }
}

}  // namespace
}  // namespace regserver
