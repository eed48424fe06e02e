/*
 * Wraps a libpq connection in non-blocking mode, so connecting, sending and reading results all go
 * through wait(), which polls the socket and an optional wake descriptor under a deadline. exec()
 * sends a statement, preparing a named one once per connection as tracked in prepared_. finish()
 * then flushes it, and take_results() collects the results and maps the server's SQLSTATE to
 * postgres_retry, postgres_unique_violation, storage_unavailable or storage_error. Every failure
 * routed through fail() sets broken_, after which exec refuses to run and reusable() is false.
 * Helpers at the end build array literals and LIMIT values for parameters.
 */
#include "server/storage/postgres_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace mek {

namespace {

// Added unless the location sets them: give up on an unreachable server
// after a few seconds, and notice a silent one (a cable pulled, a host gone)
// through TCP keepalives and unacknowledged data.
constexpr const char* defaults[][2] = {
    {"connect_timeout", "5"},           {"keepalives", "1"},       {"keepalives_idle", "10"},
    {"keepalives_interval", "5"},       {"keepalives_count", "3"}, {"tcp_user_timeout", "30000"},
    {"application_name", "mek_server"},
};

// Server errors after which the connection cannot go on: the connection
// itself failed (class 08) or the server is shutting down, crashed or is not
// accepting connections yet.
bool ends_connection(const std::string& state) {
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}

std::string trimmed(const char* message) {
  std::string text = message ? message : "";
  // Trailing newlines and spaces from libpq messages are stripped, and a null or blank message
  // becomes a fixed text so that a thrown error never reads empty.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text.empty() ? "unknown PostgreSQL error" : text;
}

// Installed as the notice processor, so server notices are dropped instead of being printed by
// libpq's default processor.
void ignore_notice(void*, const char*) {}

} // namespace

postgres_settings postgres_settings::parse(const std::string& location) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(location.c_str(), &error);
  if (!options) {
    const std::string message = trimmed(error);
    PQfreemem(error);
    throw storage_error("cannot read the PostgreSQL location: " + message);
  }
  postgres_settings settings;
  // PQconninfoParse lists every known keyword, so only those the location actually set (a non-null
  // val) are kept.
  for (auto* option = options; option->keyword; ++option)
    if (option->val) {
      settings.keywords.emplace_back(option->keyword);
      settings.values.emplace_back(option->val);
    }
  PQconninfoFree(options);
  // Defaults are appended only for keywords the caller left unset, so a location's own
  // connect_timeout=0 or keepalives=0 wins.
  for (const auto& [keyword, value] : defaults)
    if (std::find(settings.keywords.begin(), settings.keywords.end(), keyword) == settings.keywords.end()) {
      settings.keywords.emplace_back(keyword);
      settings.values.emplace_back(value);
    }
  // connect_timeout is always present by now, set either by the location or by the defaults, so
  // this find cannot miss.
  const auto at = std::find(settings.keywords.begin(), settings.keywords.end(), "connect_timeout");
  const std::string& timeout = settings.values[at - settings.keywords.begin()];
  int seconds = 0;
  // A value that is not a number leaves seconds at 0, meaning no deadline. For example "1" becomes
  // 2 seconds, "10" stays 10, and "0" or "-3" gives none.
  std::from_chars(timeout.data(), timeout.data() + timeout.size(), seconds);
  // libpq takes anything below 2 seconds as 2.
  settings.connect_timeout = std::chrono::seconds(seconds <= 0 ? 0 : std::max(seconds, 2));
  return settings;
}

void postgres_result::deleter::operator()(pg_result* result) const {
  PQclear(result);
}

postgres_result::postgres_result(pg_result* result) : result_(result) {}

int postgres_result::rows() const {
  return PQntuples(result_.get());
}

// The length comes from PQgetlength, and a NULL field reads as empty text because PQgetvalue
// returns an empty string for it.
std::string postgres_result::text(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column),
          static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

std::int64_t postgres_result::number(int row, int column) const {
  const char* value = PQgetvalue(result_.get(), row, column);
  const char* end = value + PQgetlength(result_.get(), row, column);
  std::int64_t n = 0;
  // Empty, partial or overflowing text such as "12a", or a NULL field's empty string, is rejected
  // instead of yielding a wrong number.
  const auto [last, error] = std::from_chars(value, end, n);
  if (error != std::errc() || last != end)
    throw storage_error("PostgreSQL sent a number that is not one");
  return n;
}

const char* postgres_param::c_str() const {
  // A parameter built from an lvalue string only borrows it through a pointer, so that string must
  // outlive the statement; rvalues and numbers are held by value.
  if (const auto* text = std::get_if<const std::string*>(&value_))
    return (*text)->c_str();
  return std::get<std::string>(value_).c_str();
}

postgres_connection::postgres_connection(const postgres_settings& settings, int wake) : wake_(wake) {
  std::vector<const char*> keywords, values;
  for (std::size_t i = 0; i < settings.keywords.size(); ++i) {
    keywords.push_back(settings.keywords[i].c_str());
    values.push_back(settings.values[i].c_str());
  }
  // libpq requires both arrays to be null-terminated. The pointers borrow from `settings`, which
  // must live through the call, and an expand_dbname of 0 keeps a dbname value from being reread
  // as a connection string.
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (!conn_)
    throw storage_unavailable("cannot connect to PostgreSQL: out of memory");
  // PQconnectPoll leaves the timeout to us.
  const auto deadline = settings.connect_timeout.count() > 0 ? clock::now() + settings.connect_timeout
                                                             : clock::time_point::max();
  // Polling starts as though PQconnectPoll had returned PGRES_POLLING_WRITING, as libpq requires
  // for a fresh connection.
  for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
    if (state == PGRES_POLLING_OK)
      break;
    // PQstatus is checked as well, because a start that failed at once reports CONNECTION_BAD
    // before any poll.
    if (state == PGRES_POLLING_FAILED || PQstatus(conn_) == CONNECTION_BAD) {
      const std::string message = trimmed(PQerrorMessage(conn_));
      PQfinish(conn_);
      throw storage_unavailable("cannot connect to PostgreSQL: " + message);
    }
    // A deadline or a wake-up throws out of wait, so PQfinish runs here; the destructor does not
    // run for a constructor that throws.
    try {
      wait(state == PGRES_POLLING_WRITING, deadline);
    } catch (...) {
      PQfinish(conn_);
      throw;
    }
    state = PQconnectPoll(conn_);
  }
  PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
  // Non-blocking mode lets finish() interleave flushing and reading under its own deadline instead
  // of blocking inside libpq.
  if (PQsetnonblocking(conn_, 1) != 0) {
    const std::string message = trimmed(PQerrorMessage(conn_));
    PQfinish(conn_);
    throw storage_unavailable("cannot use the PostgreSQL connection: " + message);
  }
}

postgres_connection::~postgres_connection() {
  PQfinish(conn_);
}

int postgres_connection::socket() const {
  return PQsocket(conn_);
}

void postgres_connection::wait(bool write, clock::time_point deadline) {
  // POLLIN is asked for even when writing, so input that arrives while a send is stalled ends the
  // wait and can be consumed; the wake descriptor is polled only when one was given.
  pollfd fds[2] = {{socket(), static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0}, {wake_, POLLIN, 0}};
  const nfds_t count = wake_ >= 0 ? 2 : 1;
  for (;;) {
    int timeout = -1;
    if (deadline != clock::time_point::max()) {
      // The time left is rounded up, so 1.2 ms left becomes 2 ms rather than a zero-timeout busy
      // poll, and it is capped at 60 s, the loop recomputing after each poll.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0)
        fail("PostgreSQL did not answer in time");
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR)
      fail(std::string("cannot wait for PostgreSQL: ") + std::strerror(errno));
    // An EINTR or a timeout loops back, where the deadline check throws once the time is up.
    if (ready <= 0)
      continue;
    // The wake descriptor is checked before the socket, so a stop request wins even when the
    // server answered at the same moment.
    if (count == 2 && fds[1].revents)
      fail("stopped waiting for PostgreSQL");
    // Errors and hangups also set revents and end the wait, leaving libpq to report the failure on
    // its next read.
    if (fds[0].revents)
      return;
  }
}

void postgres_connection::fail(const std::string& what) {
  broken_ = true;
  throw storage_unavailable(what);
}

namespace {

std::vector<const char*> texts_of(std::initializer_list<postgres_param> params) {
  // The pointers point into the params, which stay alive for the whole exec call that uses them.
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& param : params)
    values.push_back(param.c_str());
  return values;
}

} // namespace

postgres_result postgres_connection::exec(const char* sql, std::initializer_list<postgres_param> params) {
  // Once broken, the connection refuses every statement at once, and the caller must drop it.
  if (broken_)
    throw storage_unavailable("the PostgreSQL connection is broken");
  const auto values = texts_of(params);
  // Parameters are sent as text, with their types left for the server to infer, and the final 0
  // asks for text results.
  return finish(PQsendQueryParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                                  nullptr, nullptr, 0));
}

postgres_result postgres_connection::exec(const postgres_statement& statement,
                                          std::initializer_list<postgres_param> params) {
  if (broken_)
    throw storage_unavailable("the PostgreSQL connection is broken");
  if (!prepared_.contains(statement.name)) {
    // The name is recorded only after the prepare succeeded, since finish throws before the
    // insert, so a failed prepare is tried again on the next run.
    finish(PQsendPrepare(conn_, statement.name, statement.sql, 0, nullptr));
    prepared_.insert(statement.name);
  }
  const auto values = texts_of(params);
  return finish(PQsendQueryPrepared(conn_, statement.name, static_cast<int>(values.size()), values.data(),
                                    nullptr, nullptr, 0));
}

postgres_result postgres_connection::finish(int sent) {
  // The statement could not even be queued: a lost connection breaks it, while any other cause is
  // an ordinary storage_error.
  if (!sent) {
    if (PQstatus(conn_) == CONNECTION_BAD)
      fail("lost the connection to PostgreSQL: " + trimmed(PQerrorMessage(conn_)));
    throw storage_error(trimmed(PQerrorMessage(conn_)));
  }
  // One deadline of answer_timeout covers both the sending and the whole wait for results.
  const auto deadline = clock::now() + answer_timeout;
  // Non-blocking mode queues the whole statement; send it, taking in what
  // the server says meanwhile so that neither side stalls.
  for (;;) {
    // PQflush returns 0 once everything is sent, 1 while data remains, and -1 on failure.
    const int pending = PQflush(conn_);
    if (pending == 0)
      break;
    if (pending < 0)
      fail("lost the connection to PostgreSQL: " + trimmed(PQerrorMessage(conn_)));
    wait(true, deadline);
    if (!PQconsumeInput(conn_))
      fail("lost the connection to PostgreSQL: " + trimmed(PQerrorMessage(conn_)));
  }
  return take_results(deadline);
}

postgres_result postgres_connection::take_results(clock::time_point deadline) {
  // Every result up to the terminating null is read, as libpq needs before the next command. The
  // last success and only the first error are kept, and later errors are freed.
  std::unique_ptr<PGresult, decltype(&PQclear)> last(nullptr, PQclear), error(nullptr, PQclear);
  for (;;) {
    while (PQisBusy(conn_)) {
      wait(false, deadline);
      if (!PQconsumeInput(conn_))
        fail("lost the connection to PostgreSQL: " + trimmed(PQerrorMessage(conn_)));
    }
    PGresult* result = PQgetResult(conn_);
    if (!result)
      break;
    const auto status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
      last.reset(result);
    else if (!error)
      error.reset(result);
    else
      PQclear(result);
  }
  // A lost connection is checked before the error, so it surfaces as storage_unavailable, carrying
  // the server's message when one came.
  if (PQstatus(conn_) == CONNECTION_BAD) {
    const char* message = error ? PQresultErrorMessage(error.get()) : PQerrorMessage(conn_);
    fail("lost the connection to PostgreSQL: " + trimmed(message));
  }
  if (error) {
    const char* field = PQresultErrorField(error.get(), PG_DIAG_SQLSTATE);
    // A missing SQLSTATE becomes empty and so falls through to a plain storage_error.
    const std::string state = field ? field : "";
    const char* primary = PQresultErrorField(error.get(), PG_DIAG_MESSAGE_PRIMARY);
    const std::string message = trimmed(primary ? primary : PQresultErrorMessage(error.get()));
    if (ends_connection(state))
      fail("PostgreSQL is unavailable: " + message);
    // 40001 is serialization_failure and 40P01 is deadlock_detected.
    if (state == "40001" || state == "40P01")
      throw postgres_retry(message);
    // 23505 is unique_violation.
    if (state == "23505")
      throw postgres_unique_violation("PostgreSQL: " + message);
    throw storage_error("PostgreSQL: " + message);
  }
  if (!last)
    throw storage_error("PostgreSQL sent no result");
  return postgres_result(last.release());
}

void postgres_connection::rollback() noexcept {
  // Skipped on a broken connection and outside a transaction. A storage_error from ROLLBACK marks
  // the connection broken instead of escaping this noexcept function.
  if (broken_ || !in_transaction())
    return;
  try {
    exec("ROLLBACK");
  } catch (const storage_error&) {
    broken_ = true;
  }
}

bool postgres_connection::reusable() const {
  return !broken_ && PQstatus(conn_) == CONNECTION_OK && !in_transaction();
}

bool postgres_connection::in_transaction() const {
  // Any status other than idle counts here, including an active command, a failed transaction
  // block and an unknown status.
  return PQtransactionStatus(conn_) != PQTRANS_IDLE;
}

void postgres_connection::check_idle() {
  // A server shutting down sends its farewell (taken as a notice while idle)
  // and then closes: read until nothing is left, so the close is seen too.
  pollfd fd{socket(), POLLIN, 0};
  // A poll timeout of 0 never blocks, and the cap of eight reads keeps a server that keeps sending
  // from holding the caller here.
  for (int reads = 0; !broken_ && reads < 8 && ::poll(&fd, 1, 0) > 0; ++reads)
    if (!PQconsumeInput(conn_) || PQstatus(conn_) == CONNECTION_BAD)
      broken_ = true;
}

std::string text_array(const std::vector<std::string>& items) {
  // Every element is double-quoted, with backslashes and quotes escaped, so commas, braces, spaces
  // and the word NULL stay literal text. For example, a"b and NULL give {"a\"b","NULL"}.
  std::string out = "{";
  for (const auto& item : items) {
    // A size above 1 means an element is already written, so commas go only between elements.
    if (out.size() > 1)
      out += ',';
    out += '"';
    for (const char c : item) {
      if (c == '"' || c == '\\')
        out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::string number_array(const std::vector<std::int64_t>& items) {
  // Numbers need no quoting: 1 and -2 give {1,-2}, and an empty vector gives {}.
  std::string out = "{";
  for (const auto item : items) {
    if (out.size() > 1)
      out += ',';
    out += std::to_string(item);
  }
  out += '}';
  return out;
}

std::int64_t sql_limit(std::size_t limit) {
  // A size_t above INT64_MAX is clamped so the cast cannot wrap to a negative LIMIT; SIZE_MAX
  // becomes 9223372036854775807.
  return static_cast<std::int64_t>(
      std::min<std::size_t>(limit, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
}

} // namespace mek
