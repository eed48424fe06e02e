#include "sqlite_connection.h"
#include "sqlite_storage.h"
#include "test_server.h"

#include <gtest/gtest.h>

namespace {

TEST(Schema, AFileFromBeforeAccountsCouldBeDisabledIsUpgradedInPlace) {
  temp_folder folder;
  const auto file = folder.path() / "old.sqlite";
  {
    mek::sqlite_connection old(file);
    old.execute("CREATE TABLE accounts (number VARCHAR(20) PRIMARY KEY, password_hash TEXT NOT NULL);"
                "INSERT INTO accounts VALUES ('10001', 'hash');");
  }
  mek::sqlite_storage store(file);
  EXPECT_EQ(store.password_hash("10001"), "hash");
  ASSERT_TRUE(store.set_disabled("10001", true));
  EXPECT_FALSE(store.password_hash("10001"));
  EXPECT_TRUE(store.list_accounts().front().disabled);
}

TEST(Schema, AFileFromANewerServiceIsRefused) {
  temp_folder folder;
  const auto file = folder.path() / "newer.sqlite";
  mek::sqlite_connection(file).execute("PRAGMA user_version = 99");
  try {
    mek::sqlite_storage store(file);
    FAIL() << "opened";
  } catch (const mek::storage_error& e) {
    EXPECT_NE(std::string(e.what()).find("newer mek_server"), std::string::npos) << e.what();
  }
}

} // namespace
