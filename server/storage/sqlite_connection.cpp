#include "server/storage/sqlite_connection.h"

#include "server/storage/storage.h"

#include <sqlite3.h>

namespace mek {

namespace {

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw storage_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

} // namespace

sqlite_query::sqlite_query(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}

sqlite_query::~sqlite_query() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

sqlite_query& sqlite_query::bind(std::string_view text) {
  if (sqlite3_bind_text64(statement_, next_parameter_++, text.data(), text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK)
    fail(db_, "bind");
  return *this;
}

sqlite_query& sqlite_query::bind(std::int64_t number) {
  if (sqlite3_bind_int64(statement_, next_parameter_++, number) != SQLITE_OK)
    fail(db_, "bind");
  return *this;
}

bool sqlite_query::next() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW)
    return true;
  if (result == SQLITE_DONE)
    return false;
  fail(db_, "query");
}

void sqlite_query::run() {
  while (next()) {
  }
}

std::string sqlite_query::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  return data ? std::string(data, sqlite3_column_bytes(statement_, column)) : std::string();
}

std::int64_t sqlite_query::number(int column) const {
  return sqlite3_column_int64(statement_, column);
}

sqlite_connection::sqlite_connection(const std::filesystem::path& file) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw storage_error("cannot open " + file.string() + ": " + reason);
  }
  // Another connection may hold the write lock for a moment (add-account
  // while the service runs); wait for it rather than fail.
  sqlite3_busy_timeout(db_, 5000);
  execute("PRAGMA journal_mode = WAL");
  execute("PRAGMA synchronous = FULL");
  execute("PRAGMA foreign_keys = ON");
  // A checkpoint copies each page written since the last one back into the
  // database once, on the writer's thread. Every message dirties a page of
  // the client-id index at random, so rarer checkpoints (about 40 MiB of WAL
  // instead of 4) copy far fewer pages per message.
  execute("PRAGMA wal_autocheckpoint = 10000");
}

sqlite_connection::~sqlite_connection() {
  for (auto& [sql, statement] : statements_)
    sqlite3_finalize(statement);
  sqlite3_close(db_);
}

void sqlite_connection::execute(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    fail(db_, "statement");
}

sqlite_query sqlite_connection::query(const char* sql) {
  auto& statement = statements_[sql];
  if (!statement &&
      sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
    fail(db_, "prepare");
  return sqlite_query(db_, statement);
}

int sqlite_connection::changes() const {
  return sqlite3_changes(db_);
}

} // namespace mek
