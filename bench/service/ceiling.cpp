// Phase 3: the HTTP core on its own, answering every request with a fixed
// "ok" in this process: the most the service could do on this machine with
// this client.

#include "bench/service/bench_phases.h"
#include "bench/service/loopback_client.h"
#include "server/chat/token.h"
#include "server/http/http_server.h"

#include <boost/asio/this_coro.hpp>

namespace bench {

namespace {

// Also appears as "64" in the text printed beside the goal.
constexpr std::size_t client_count = 64;
constexpr auto run_time = std::chrono::seconds(3);
// As many I/O threads as the machine has cores, as mek_server runs.
const std::size_t io_threads = std::max(1u, std::thread::hardware_concurrency());

// Copies the request's version and keep-alive so clients reuse their connections; prepare_payload
// sets the body length.
void answer_ok(mek::http_exchange exchange) {
  mek::http_response response{mek::http::status::ok, exchange.request.version()};
  response.set(mek::http::field::content_type, "text/plain");
  response.keep_alive(exchange.request.keep_alive());
  response.body() = "ok";
  response.prepare_payload();
  exchange.reply->answer(std::move(response));
}

mek::http_response refuse(const mek::http_refusal& refusal) {
  // A refusal carries no request to copy a version from, so it is fixed at 11.
  mek::http_response response{static_cast<mek::http::status>(refusal.status), 11};
  response.set(mek::http::field::content_type, "text/plain");
  response.body() = std::string(refusal.reason);
  response.prepare_payload();
  return response;
}

struct client_figures {
  std::vector<double> ms;
  tally failures;
};

// Connects once as client n, then sends the same request back to back until `until`. Every round
// trip is timed, including non-200 answers. A socket error, including one caused by the watchdog
// closing the connection, ends only this client and is tallied by its message.
task<void> post_in_loop(http_connection& connection, const tcp::endpoint& server, std::size_t n,
                        const std::string& request, clock_type::time_point until, client_figures& figures) {
  try {
    co_await connection.connect(server, n);
    while (clock_type::now() < until) {
      const auto began = clock_type::now();
      const auto answer = co_await connection.exchange(request);
      figures.ms.push_back(ms_since(began));
      if (answer.status != 200)
        figures.failures.add("HTTP " + std::to_string(answer.status));
    }
  } catch (const boost::system::system_error& e) {
    figures.failures.add(e.code().message());
  }
}

} // namespace

task<void> framework_ceiling(goal_board& goals, double sends_per_second) {
  say(format("\n3. Ceiling: the same HTTP core in this process (%zu I/O threads) answering \"ok\" to %zu "
             "kept-alive clients in a closed loop, %lld s",
             io_threads, client_count, static_cast<long long>(run_time.count())));
  mek::http_server server(mek::http_limits{}, io_threads, answer_ok, refuse);
  const int port = server.bind("127.0.0.1", 0);
  // Without a port the phase ends with nothing measured and no goal added.
  if (port <= 0) {
    say("   cannot listen on 127.0.0.1");
    co_return;
  }
  server.start();
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // Shaped like a real send with a fresh id and a random token; answer_ok never reads either.
  const std::string body =
      R"({"id":")" + mek::random_hex(16) +
      R"(","to":"100001","text":"m0 benchmark message, of the length of an ordinary chat line"})";
  const std::string request = post_text("/api/messages", host, mek::random_hex(32), body);

  const auto executor = co_await asio::this_coro::executor;
  std::vector<client_figures> figures(client_count);
  std::vector<std::unique_ptr<http_connection>> connections;
  for (std::size_t n = 0; n < client_count; ++n)
    connections.push_back(std::make_unique<http_connection>(executor));
  // A server that stops answering ends the run a little late, not never.
  const watchdog give_up(executor, run_time + std::chrono::seconds(10), [&connections] {
    for (auto& c : connections)
      c->close();
  });
  const auto began = clock_type::now();
  wait_group group(executor);
  for (std::size_t n = 0; n < client_count; ++n)
    group.spawn(post_in_loop(*connections[n], endpoint, n, request, began + run_time, figures[n]));
  co_await group.wait();
  // Measured until the last client ends, which can be slightly past run_time because the final
  // exchanges may finish after it.
  const double seconds = seconds_since(began);
  server.stop();

  std::vector<double> all;
  tally failures;
  for (const auto& f : figures) {
    all.insert(all.end(), f.ms.begin(), f.ms.end());
    for (const auto& [kind, count] : f.failures.counts())
      failures.add(kind, count);
  }
  const distribution d = distribution_of(std::move(all));
  // Every timed exchange counts, failed statuses included: 90,000 answers in 3.0 s give 30,000
  // requests/s.
  const double rate = double(d.count) / seconds;
  say(format("   %.0f requests/s, p50 %.2f ms, p99 %.2f ms; failures: %s", rate, d.p50, d.p99,
             failures.text().c_str()));
  // For example, 18,000 sends/s against a 30,000/s ceiling gives 0.60, so the goal is met; a
  // ceiling of 0 gives a ratio of 0, not met.
  const double ratio = rate > 0 ? sends_per_second / rate : 0;
  say(format("   sends/s with 64 open-loop senders (2c) / ceiling = %.0f / %.0f", sends_per_second, rate));
  goals.add("sends/s at 64 senders / ceiling >= 0.5", format("%.2f", ratio), ratio >= 0.5);
}

} // namespace bench
