#include "server/storage/sqlite_connection.h"
#include "server/storage/sqlite_storage.h"
#include "tests/server/test_server.h"

#ifdef MEK_TEST_POSTGRES
#include "server/storage/postgres_connection.h"
#include "server/storage/postgres_storage.h"
#include "tests/support/cluster.h"
#endif

#include <gtest/gtest.h>

namespace {

// What a store upgraded from a version whose client-id index led with the
// sender must still do: keep its message, refuse it again, number on.
void expect_upgraded_messages(mek::storage& store) {
  // Reading from sender "9" toward "10" must return the one row written under the old layout, with
  // its text intact.
  const auto kept = store.latest_messages("9", "10", 10);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text, "one");
  // The first message repeats the stored sender and client id, so it comes back as the existing id
  // 1 rather than being created. The second uses the same client id from the other sender, so it
  // is new and takes id 2. Uniqueness still covers sender plus client id after the index columns
  // are swapped.
  const auto outcomes = store.store_messages(std::vector<mek::new_message>{
      {"9", std::string(32, '1'), "10", "one", 101}, {"10", std::string(32, '1'), "9", "two", 102}});
  EXPECT_FALSE(outcomes[0].created);
  EXPECT_EQ(outcomes[0].message.id, 1);
  EXPECT_TRUE(outcomes[1].created);
  EXPECT_EQ(outcomes[1].message.id, 2);
}

TEST(Schema, AFileFromBeforeAccountsCouldBeDisabledIsUpgradedInPlace) {
  temp_folder folder;
  const auto file = folder.path() / "old.sqlite";
  {
    // The accounts table lacks the disabled column and no user_version is set, so the file reads
    // as version 0.
    mek::sqlite_connection old(file);
    old.execute("CREATE TABLE accounts (number VARCHAR(20) PRIMARY KEY, password_hash TEXT NOT NULL);"
                "INSERT INTO accounts VALUES ('10001', 'hash');");
  }
  mek::sqlite_storage store(file);
  EXPECT_EQ(store.password_hash("10001"), "hash");
  // The device table must exist after the upgrade: a token kept until 2000 is found when asked at
  // 1000.
  store.keep_device(std::string(64, 'd'), "10001", 2000);
  EXPECT_TRUE(store.device(std::string(64, 'd'), 1000)) << "the upgraded file keeps device tokens";
  // Disabling needs the new column. Afterwards the hash is withheld, but the listing still shows
  // the account, marked disabled.
  ASSERT_TRUE(store.set_disabled("10001", true));
  EXPECT_FALSE(store.password_hash("10001"));
  EXPECT_TRUE(store.list_accounts().front().disabled);
}

// Message ids were once row ids counted across all conversations (version
// 1, and version 0 before accounts could be disabled). An upgraded file keeps
// every old id, so an open page continues from the last id it has seen, and
// numbers each conversation on from its own largest id.
TEST(Schema, AFileWithGlobalMessageIdsKeepsThemAndContinuesEachConversation) {
  // Under the old layout, conversation 9/10 holds global ids 1, 3 and 5, and 9/12345 holds 2 and
  // 7. Ids 4 and 6 are missing, so the upgrade must not renumber.
  constexpr const char* messages_v1 = R"sql(
CREATE TABLE sessions (token_digest CHAR(64) PRIMARY KEY, account VARCHAR(20) NOT NULL REFERENCES accounts(number),
                       expires BIGINT NOT NULL);
CREATE TABLE pages (token_digest CHAR(64) PRIMARY KEY, owner VARCHAR(20) NOT NULL REFERENCES accounts(number),
                    peer VARCHAR(20) NOT NULL, expires BIGINT NOT NULL);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  sender VARCHAR(20) NOT NULL REFERENCES accounts(number),
  client_id CHAR(32) NOT NULL,
  recipient VARCHAR(20) NOT NULL REFERENCES accounts(number),
  sent BIGINT NOT NULL,
  body TEXT NOT NULL,
  UNIQUE (sender, client_id)
);
CREATE INDEX messages_by_pair ON messages (sender, recipient, id);
CREATE INDEX sessions_by_expiry ON sessions (expires);
CREATE INDEX pages_by_expiry ON pages (expires);
INSERT INTO accounts (number, password_hash) VALUES ('9', 'h9'), ('10', 'h10'), ('12345', 'h12345');
INSERT INTO messages VALUES (1, '9', 'c1', '10', 101, 'one'), (2, '12345', 'c2', '9', 102, 'two'),
                            (3, '10', 'c3', '9', 103, 'three'), (5, '9', 'c5', '10', 105, 'five'),
                            (7, '9', 'c7', '12345', 107, 'seven');
)sql";
  const struct {
    int version;
    const char* accounts;
  } cases[] = {
      {1, "CREATE TABLE accounts (number VARCHAR(20) PRIMARY KEY, password_hash TEXT NOT NULL, "
          "disabled INTEGER NOT NULL DEFAULT 0);"},
      {0, "CREATE TABLE accounts (number VARCHAR(20) PRIMARY KEY, password_hash TEXT NOT NULL);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    temp_folder folder;
    const auto file = folder.path() / "old.sqlite";
    {
      mek::sqlite_connection old(file);
      old.execute(c.accounts);
      old.execute(messages_v1);
      old.execute(c.version == 1 ? "PRAGMA user_version = 1" : "PRAGMA user_version = 0");
    }
    mek::sqlite_storage store(file);
    // Asked from "10" toward "9", the conversation still lists 1, 3 and 5, with sender, text and
    // time carried over.
    const auto nine_ten = store.latest_messages("10", "9", 10);
    ASSERT_EQ(nine_ten.size(), 3u);
    EXPECT_EQ(nine_ten[0].id, 1);
    EXPECT_EQ(nine_ten[1].id, 3);
    EXPECT_EQ(nine_ten[1].sender, "10");
    EXPECT_EQ(nine_ten[1].text, "three");
    EXPECT_EQ(nine_ten[1].time, 103);
    EXPECT_EQ(nine_ten[2].id, 5);
    // Messages after id 3 leave only 5, which shows an open page can continue from an old id.
    EXPECT_EQ(store.messages_after("9", "10", 3, 10).size(), 1u);
    const auto nine_other = store.messages_after("9", "12345", 0, 10);
    ASSERT_EQ(nine_other.size(), 2u);
    EXPECT_EQ(nine_other[0].id, 2);
    EXPECT_EQ(nine_other[1].id, 7);

    // "10" to "9" gets 6, one past the conversation's largest old id 5. "12345" to "9" gets 8,
    // after 7. Resending c1 from "9" finds the stored message 1 instead of creating one.
    const auto outcomes = store.store_messages(std::vector<mek::new_message>{
        {"10", "c8", "9", "eight", 108}, {"12345", "c9", "9", "nine", 109}, {"9", "c1", "10", "one", 101}});
    EXPECT_EQ(outcomes[0].message.id, 6);
    EXPECT_EQ(outcomes[0].previous, 5);
    EXPECT_EQ(outcomes[1].message.id, 8);
    EXPECT_EQ(outcomes[1].previous, 7);
    EXPECT_FALSE(outcomes[2].created);
    EXPECT_EQ(outcomes[2].message.id, 1);
    EXPECT_EQ(store.password_hash("9"), "h9");
  }
}

TEST(Schema, AFileWhoseClientIdIndexLedWithTheSenderGetsItTheOtherWayRound) {
  temp_folder folder;
  const auto file = folder.path() / "v3.sqlite";
  { mek::sqlite_storage made(file); }
  {
    // The storage opened above has already written the current schema, including the conversations
    // table the inserts reference. This raw connection then swaps messages for the version-3
    // table, whose unique constraint puts sender first.
    mek::sqlite_connection old(file);
    old.execute(R"sql(
DROP TABLE messages;
CREATE TABLE messages (
  low VARCHAR(20) NOT NULL, high VARCHAR(20) NOT NULL, id BIGINT NOT NULL,
  sender VARCHAR(20) NOT NULL REFERENCES accounts(number), client_id CHAR(32) NOT NULL,
  recipient VARCHAR(20) NOT NULL REFERENCES accounts(number), sent BIGINT NOT NULL, body TEXT NOT NULL,
  PRIMARY KEY (low, high, id), UNIQUE (sender, client_id),
  FOREIGN KEY (low, high) REFERENCES conversations (low, high));
INSERT INTO accounts (number, password_hash) VALUES ('9', 'h'), ('10', 'h');
INSERT INTO conversations VALUES ('10', '9', 1);
INSERT INTO messages VALUES ('10', '9', 1, '9', '11111111111111111111111111111111', '10', 101, 'one');
PRAGMA user_version = 3;
)sql");
  }
  mek::sqlite_storage store(file);
  expect_upgraded_messages(store);
  mek::sqlite_connection check(file);
  // Lists the first column (seqno 0) of each index that backs a UNIQUE constraint (origin 'u') on
  // messages. Exactly one must exist, and it must lead with client_id.
  auto first_columns = check.query("SELECT c.name FROM pragma_index_list('messages') AS i, "
                                   "pragma_index_info(i.name) AS c WHERE i.origin = 'u' AND c.seqno = 0");
  std::vector<std::string> leading;
  while (first_columns.next())
    leading.push_back(first_columns.text(0));
  EXPECT_EQ(leading, std::vector<std::string>{"client_id"});
}

#ifdef MEK_TEST_POSTGRES
// Creates a current database, then replaces its client_id-first unique constraint with the
// sender-first one and marks the schema as version 3.
TEST(Schema, APostgresDatabaseWhoseClientIdIndexLedWithTheSenderGetsItTheOtherWayRound) {
  const std::string url = mek::test::shared_postgres().new_database();
  { mek::postgres_storage made(url); }
  const auto settings = mek::postgres_settings::parse(url);
  {
    mek::postgres_connection old(settings);
    old.exec("ALTER TABLE messages DROP CONSTRAINT messages_client_id_sender_key");
    old.exec("ALTER TABLE messages ADD CONSTRAINT messages_sender_client_id_key UNIQUE (sender, client_id)");
    old.exec("INSERT INTO accounts (number, password_hash) VALUES ('9', 'h'), ('10', 'h')");
    old.exec("INSERT INTO conversations VALUES ('10', '9', 1)");
    old.exec("INSERT INTO messages VALUES ('10', '9', 1, '9', '11111111111111111111111111111111', '10', 101, "
             "'one')");
    old.exec("UPDATE schema_version SET version = 3");
  }
  mek::postgres_storage store(url);
  expect_upgraded_messages(store);
  mek::postgres_connection check(settings);
  // Fetches each unique index definition on messages that mentions client_id. Exactly one must
  // remain, and its column list must read "(client_id, sender)".
  const auto indexes = check.exec("SELECT indexdef FROM pg_indexes WHERE tablename = 'messages' "
                                  "AND indexdef LIKE '%UNIQUE%client_id%'");
  ASSERT_EQ(indexes.rows(), 1);
  EXPECT_NE(indexes.text(0, 0).find("(client_id, sender)"), std::string::npos) << indexes.text(0, 0);
}
#endif

TEST(Schema, AFileFromANewerServiceIsRefused) {
  temp_folder folder;
  const auto file = folder.path() / "newer.sqlite";
  // The temporary connection closes at the end of this statement, before the storage opens the
  // file.
  mek::sqlite_connection(file).execute("PRAGMA user_version = 99");
  try {
    mek::sqlite_storage store(file);
    FAIL() << "opened";
  } catch (const mek::storage_error& e) {
    // The error text must name a newer mek_server, so an operator can tell why the file was
    // refused.
    EXPECT_NE(std::string(e.what()).find("newer mek_server"), std::string::npos) << e.what();
  }
}

} // namespace
