#pragma once

#include "server/storage/storage.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

struct pg_conn;
struct pg_result;

namespace mek {

// A serialization failure or a deadlock: the transaction was rolled back and
// running it again from the start may well succeed.
class postgres_retry : public storage_error {
public:
  using storage_error::storage_error;
};

// Where and how to connect, as libpq keywords and values: the caller's
// location plus the timeouts and keepalives that let a dead server be noticed.
struct postgres_settings {
  // Reads a postgresql:// location or a "key=value" string; throws
  // storage_error when it cannot.
  static postgres_settings parse(const std::string& location);

  std::vector<std::string> keywords;
  std::vector<std::string> values;
  std::chrono::seconds connect_timeout{0}; // 0: none
};

// A client id or another unique key was stored already: the statement was
// undone as a whole.
class postgres_unique_violation : public storage_error {
public:
  using storage_error::storage_error;
};

// A statement that each connection prepares the first time it runs it, so
// that later runs skip parsing and planning. `name` is unique per statement.
struct postgres_statement {
  const char* name;
  const char* sql;
};

// One statement's rows, in text form.
class postgres_result {
public:
  postgres_result() = default; // no rows
  explicit postgres_result(pg_result* result);
  int rows() const;
  std::string text(int row, int column) const;
  std::int64_t number(int row, int column) const;

private:
  struct deleter {
    void operator()(pg_result* result) const;
  };
  std::unique_ptr<pg_result, deleter> result_;
};

// A statement parameter, always sent as text.
class postgres_param {
public:
  postgres_param(const std::string& text) : value_(&text) {}
  postgres_param(std::string&& text) : value_(std::move(text)) {}
  postgres_param(std::int64_t number) : value_(std::to_string(number)) {}
  const char* c_str() const;

private:
  std::variant<const std::string*, std::string> value_;
};

// One connection to PostgreSQL, used by one thread at a time. Every wait on
// the server has a deadline, so one that stops answering costs a
// storage_unavailable rather than a hung thread. A connection that failed
// that way, or lost its server, is broken for good: drop it and connect anew.
class postgres_connection {
public:
  // Connects within the settings' connect_timeout. When `wake` (a file
  // descriptor) becomes readable, any wait ends at once with
  // storage_unavailable.
  explicit postgres_connection(const postgres_settings& settings, int wake = -1);
  ~postgres_connection();
  postgres_connection(const postgres_connection&) = delete;
  postgres_connection& operator=(const postgres_connection&) = delete;

  // Runs one statement. Throws storage_unavailable when the server cannot
  // be reached (or does not answer in time), postgres_retry on a
  // serialization failure or deadlock, postgres_unique_violation when it
  // would store a unique key twice, storage_error otherwise.
  postgres_result exec(const char* sql, std::initializer_list<postgres_param> params = {});
  postgres_result exec(const postgres_statement& statement, std::initializer_list<postgres_param> params);

  // Runs ROLLBACK when a transaction is open; a connection where that fails
  // becomes broken.
  void rollback() noexcept;
  // Connected, not broken and outside any transaction: fit to be reused.
  bool reusable() const;
  // Reads what the server sent unasked: a server that went away while the
  // connection sat idle leaves it broken.
  void check_idle();
  bool broken() const { return broken_; }
  bool in_transaction() const;

  int socket() const;
  pg_conn* handle() const { return conn_; }

  static constexpr std::chrono::seconds answer_timeout{30};

private:
  using clock = std::chrono::steady_clock;
  // Waits for the socket to be readable (and writable with `write`); throws
  // storage_unavailable on the deadline or a wake-up.
  void wait(bool write, clock::time_point deadline);
  // The connection failed under us: breaks it and throws.
  [[noreturn]] void fail(const std::string& what);
  // Sends what a PQsend* call (which returned `sent`) queued and waits for
  // its result.
  postgres_result finish(int sent);
  postgres_result take_results(clock::time_point deadline);

  pg_conn* conn_ = nullptr;
  std::set<std::string> prepared_; // names of the statements prepared here
  int wake_ = -1;
  bool broken_ = false;
};

// A PostgreSQL array literal, every element quoted, for a text[] parameter:
// a whole batch travels in one parameter per column.
std::string text_array(const std::vector<std::string>& items);
std::string number_array(const std::vector<std::int64_t>& items);
// A row count as a LIMIT parameter.
std::int64_t sql_limit(std::size_t limit);

} // namespace mek
