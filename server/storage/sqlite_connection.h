#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace mek {

// One use of a prepared statement: binds values in order, steps through the
// rows and leaves the statement reset for its next use. Failures throw
// storage_error.
class sqlite_query {
public:
  sqlite_query(sqlite3* db, sqlite3_stmt* statement);
  ~sqlite_query();
  sqlite_query(const sqlite_query&) = delete;
  sqlite_query& operator=(const sqlite_query&) = delete;

  sqlite_query& bind(std::string_view text);
  sqlite_query& bind(std::int64_t number);

  // True with a row ready to read; false when the statement has finished.
  bool next();
  // Runs a statement that returns no rows.
  void run();

  std::string text(int column) const;
  std::int64_t number(int column) const;

private:
  sqlite3* db_;
  sqlite3_stmt* statement_;
  int next_parameter_ = 1;
};

// An open SQLite database in WAL mode, each commit synced to disk. Prepared
// statements are kept for reuse; a connection serves one thread at a time.
class sqlite_connection {
public:
  explicit sqlite_connection(const std::filesystem::path& file);
  ~sqlite_connection();
  sqlite_connection(const sqlite_connection&) = delete;
  sqlite_connection& operator=(const sqlite_connection&) = delete;

  // Runs statements that take no parameters.
  void execute(const char* sql);
  // `sql` must live as long as the connection (a literal or a static string):
  // its address keys the statement cache.
  sqlite_query query(const char* sql);
  // Rows changed by the last statement.
  int changes() const;

private:
  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> statements_;
};

} // namespace mek
