/*
 * Listens for messages stored by other instances, on a PostgreSQL connection and a background
 * thread of its own. The constructor makes a non-blocking eventfd and tries one connection itself.
 * run() then loops on the thread: hear() hands each notification line to changed_ through
 * parse_payload() until the connection fails, then run() reconnects with a doubling pause and
 * calls resync_ after each reconnect. The destructor and the thread share stopping_ and the
 * eventfd, which end any wait so the destructor can join.
 */
#include "server/storage/postgres_feed.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace mek {

namespace {

// Pauses between reconnect tries double from here up to longest_pause: 100, 200, 400, 800, 1600,
// then 2000 ms for every try after that.
constexpr std::chrono::milliseconds first_pause{100};
constexpr std::chrono::milliseconds longest_pause{2000};

// One line of a notification, "<low> <high> <last id>", as store_messages()
// sends it; false for anything else.
bool parse_line(std::string_view payload, std::string& low, std::string& high, std::int64_t& id) {
  const auto first = payload.find(' ');
  const auto second = first == std::string::npos ? first : payload.find(' ', first + 1);
  // Rejects an empty low (space first), an empty high (two spaces in a row) and any line with
  // fewer than two spaces; for "a b 42", first is 1 and second is 3.
  if (first == 0 || second == std::string::npos || second == first + 1)
    return false;
  const char* begin = payload.data() + second + 1;
  const char* end = payload.data() + payload.size();
  const auto [last, error] = std::from_chars(begin, end, id);
  // The id must fill the rest of the line and be positive: "a b 42 " fails, because from_chars
  // stops before the trailing space.
  if (begin == end || error != std::errc() || last != end || id <= 0)
    return false;
  low = payload.substr(0, first);
  high = payload.substr(first + 1, second - first - 1);
  return true;
}

// A notification names one conversation per line.
void parse_payload(std::string_view payload, const message_feed::changed_callback& changed) {
  std::string low, high;
  std::int64_t id = 0;
  // An empty line, or one that does not parse, is skipped; the last line needs no trailing
  // newline.
  while (!payload.empty()) {
    const auto end = payload.find('\n');
    if (parse_line(payload.substr(0, end), low, high, id))
      changed(low, high, id);
    if (end == std::string_view::npos)
      break;
    payload.remove_prefix(end + 1);
  }
}

} // namespace

postgres_feed::postgres_feed(postgres_settings settings, changed_callback changed, resync_callback resync)
    : settings_(std::move(settings)), changed_(std::move(changed)), resync_(std::move(resync)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0)
    throw storage_error(std::string("cannot make the feed's wake-up: ") + std::strerror(errno));
  // connect() runs here, on the caller's thread, before the thread exists, so the constructor
  // waits for the first try; a nullptr just starts run() in its reconnect branch.
  thread_ = std::thread([this, first = connect()]() mutable { run(std::move(first)); });
}

postgres_feed::~postgres_feed() {
  // stopping_ is set before the wake-up is written, so the thread sees it once poll returns. The
  // eventfd is never read, so it stays readable and every later poll returns at once.
  stopping_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(wake_);
}

std::unique_ptr<postgres_connection> postgres_feed::connect() {
  try {
    auto connection = std::make_unique<postgres_connection>(settings_, wake_);
    connection->exec("LISTEN mek_messages");
    return connection;
  } catch (const storage_error&) {
    return nullptr;
  }
}

void postgres_feed::run(std::unique_ptr<postgres_connection> connection) {
  auto pause = first_pause;
  // Only a reconnect calls resync_; the connection made by the constructor starts hearing without
  // one. When hear() returns, its connection is dropped and the next round reconnects.
  while (!stopping_) {
    if (!connection) {
      if (!rest(pause))
        return;
      pause = std::min(pause * 2, longest_pause);
      connection = connect();
      if (!connection)
        continue;
      pause = first_pause;
      resync_();
    }
    hear(*connection);
    connection.reset();
  }
}

void postgres_feed::hear(postgres_connection& connection) {
  PGconn* conn = connection.handle();
  for (;;) {
    // Notifications libpq has already read are handed over before waiting, because poll would not
    // report data already taken from the socket.
    while (PGnotify* note = PQnotifies(conn)) {
      const std::string payload = note->extra ? note->extra : "";
      PQfreemem(note);
      parse_payload(payload, changed_);
    }
    pollfd fds[2] = {{connection.socket(), POLLIN, 0}, {wake_, POLLIN, 0}};
    // No timeout: only the socket or the wake-up ends the wait, and an interrupted poll goes round
    // again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR)
      return;
    if (fds[1].revents || stopping_)
      return;
    if (fds[0].revents && (!PQconsumeInput(conn) || PQstatus(conn) == CONNECTION_BAD))
      return;
  }
}

bool postgres_feed::rest(std::chrono::milliseconds pause) {
  pollfd fd{wake_, POLLIN, 0};
  ::poll(&fd, 1, static_cast<int>(pause.count()));
  return !stopping_;
}

} // namespace mek
