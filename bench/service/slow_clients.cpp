// Phase 4: whether a sign-in still gets through while many connections hold
// the server without finishing a request.

#include "bench/service/bench_phases.h"
#include "bench/service/loopback_client.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace bench {

namespace {

// Together with idle_count this makes the 2,000 held connections named in the goal.
constexpr std::size_t slow_count = 1000;
constexpr std::size_t idle_count = 1000;
// Number of connect_some workers, and so the most connects in flight at once.
constexpr std::size_t connecting_at_once = 64;
// A slowloris client adds one header line this often, never ending its head.
constexpr auto trickle_every = std::chrono::seconds(2);
// Four rounds two seconds apart, so the last header line goes out about 8 s into the phase.
constexpr int trickle_rounds = 4;
// The fresh logins start once the slow clients have trickled at least once.
constexpr auto logins_after = std::chrono::milliseconds(2500);
// Five logins, each followed by a one-second pause, keep logging in while the trickle is still
// sending.
constexpr auto between_logins = std::chrono::seconds(1);
constexpr std::size_t fresh_logins = 5;
constexpr double login_goal_ms = 1000;
// The watchdog closes the connection after 5 s, so a stuck login fails with an error and is
// counted instead of hanging the phase.
constexpr auto login_give_up = std::chrono::seconds(5);

using socket_list = std::vector<std::unique_ptr<tcp::socket>>;

task<void> connect_some(bench_run& run, socket_list& sockets, std::size_t& next,
                        const std::string& first_bytes, tally& failures) {
  // Workers share `next` and each takes an index, so every socket is connected once and the
  // workers stop when all are taken.
  while (next < sockets.size()) {
    const std::size_t i = next++;
    try {
      co_await connect_from(*sockets[i], run.server, i);
      if (!first_bytes.empty())
        co_await asio::async_write(*sockets[i], asio::buffer(first_bytes), asio::use_awaitable);
      // Non-blocking mode lets trickle's write_some return an error instead of waiting on a full
      // send buffer.
      sockets[i]->non_blocking(true);
    } catch (const boost::system::system_error& e) {
      failures.add(e.code().message());
      // Closing a failed socket makes trickle skip it, and ended_by_server counts it as ended.
      sockets[i]->close();
    }
  }
}

// Opens `count` connections that send `first_bytes` and nothing more.
task<socket_list> hold_connections(bench_run& run, std::size_t count, const std::string& first_bytes,
                                   tally& failures) {
  socket_list sockets;
  // Every socket exists before the workers start, so the list keeps its size while they index into
  // it.
  for (std::size_t i = 0; i < count; ++i)
    sockets.push_back(std::make_unique<tcp::socket>(run.io));
  std::size_t next = 0;
  wait_group group(run.io.get_executor());
  for (std::size_t i = 0; i < connecting_at_once; ++i)
    group.spawn(connect_some(run, sockets, next, first_bytes, failures));
  co_await group.wait();
  co_return sockets;
}

task<void> trickle(socket_list& slow) {
  for (int round = 1; round <= trickle_rounds; ++round) {
    co_await pause(trickle_every);
    // Round 1 sends "X-Slow-1: still typing\r\n"; no round sends the blank line that would end the
    // head.
    const std::string line = format("X-Slow-%d: still typing\r\n", round);
    for (auto& socket : slow) {
      boost::system::error_code error;
      if (socket->is_open())
        socket->write_some(asio::buffer(line), error);
    }
  }
}

// Milliseconds from connecting to the answer, or a negative number.
task<double> fresh_login(bench_run& run, std::size_t n, tally& failures) {
  http_connection connection(run.io.get_executor());
  // Closing the connection makes the pending connect or exchange throw, which lands in the catch
  // below.
  watchdog give_up(run.io.get_executor(), login_give_up, [&connection] { connection.close(); });
  const std::string account = bench_layout::account(n);
  // The time starts before connect, so it covers connecting as well as the answer.
  const auto began = clock_type::now();
  try {
    co_await connection.connect(run.server, n);
    const auto answer = co_await connection.exchange(
        post_text("/api/login", run.host, "", login_body(account, run.layout.password)));
    const double took = ms_since(began);
    // Only a 200 with a non-empty token counts; any other answer is recorded as a failure.
    if (answer.status == 200 && !json_text_field(answer.body, "token").empty())
      co_return took;
    failures.add("HTTP " + std::to_string(answer.status));
  } catch (const boost::system::system_error& e) {
    failures.add(e.code().message());
  }
  co_return -1;
}

task<void> fresh_logins_in_turn(bench_run& run, std::vector<double>& times, tally& failures) {
  co_await pause(logins_after);
  for (std::size_t n = 0; n < fresh_logins; ++n) {
    // The logins run one after another, and times gets one entry per login, -1 for each failure.
    times.push_back(co_await fresh_login(run, n, failures));
    co_await pause(between_logins);
  }
}

// Connections the server has answered or closed: something to read, or the end.
std::size_t ended_by_server(const socket_list& sockets) {
  std::size_t ended = 0;
  for (const auto& socket : sockets) {
    if (!socket->is_open()) {
      ++ended;
      continue;
    }
    char byte;
    // A peek returns a byte when the server answered and 0 when it closed; -1 with EAGAIN means
    // still open and silent.
    const auto got = ::recv(socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // errno is read only when got is negative, and any error other than EAGAIN, such as a reset,
    // counts as ended.
    ended += got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ? 1 : 0;
  }
  return ended;
}

std::string list_times(const std::vector<double>& times) {
  std::string text;
  for (const double t : times)
    text += (text.empty() ? "" : ", ") + (t < 0 ? std::string("failed") : format("%.1f ms", t));
  return text;
}

} // namespace

task<void> login_under_slow_clients(bench_run& run) {
  say(format("\n4. Sign-in beside %zu slowloris and %zu idle connections (%zu event streams still open)",
             slow_count, idle_count, live_streams(run)));
  tally connect_failures;
  // A login request's head without its closing blank line, so the server keeps waiting for the
  // rest.
  const std::string partial_head =
      "POST /api/login HTTP/1.1\r\nHost: " + run.host + "\r\nContent-Type: application/json\r\n";
  // The slowloris connections are all opened before the idle ones.
  socket_list slow = co_await hold_connections(run, slow_count, partial_head, connect_failures);
  socket_list idle = co_await hold_connections(run, idle_count, "", connect_failures);
  say(format("   held open; connection failures: %s", connect_failures.text().c_str()));

  std::vector<double> times;
  tally login_failures;
  wait_group group(run.io.get_executor());
  group.spawn(trickle(slow));
  group.spawn(fresh_logins_in_turn(run, times, login_failures));
  co_await group.wait();

  say("   fresh logins, connect to answer: " + list_times(times));
  if (login_failures.total() > 0)
    say("   login failures: " + login_failures.text());
  say(format(
      "   by then the server had answered or closed %zu of %zu slowloris and %zu of %zu idle connections",
      ended_by_server(slow), slow_count, ended_by_server(idle), idle_count));
  double slowest = 0;
  for (const double t : times)
    slowest = std::max(slowest, t);
  run.goals.add("fresh login within 1 s beside 2,000 slow",
                login_failures.total() > 0 ? "failed" : format("slowest %.1f ms", slowest),
                !times.empty() && login_failures.total() == 0 && slowest <= login_goal_ms);
  // Closing every held socket frees the server's connections once the phase is over.
  for (auto& socket : slow)
    socket->close();
  for (auto& socket : idle)
    socket->close();
}

} // namespace bench
