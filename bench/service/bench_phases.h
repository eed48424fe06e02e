#pragma once

// The measurements, in the order bench_service runs them. Each prints its
// figures and adds its goals to the board; each stops by itself within a
// bounded time even when the server stops answering.

#include "bench/service/bench_database.h"
#include "bench/service/bench_support.h"
#include "bench/service/event_stream_client.h"
#include "bench/service/server_process.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

namespace bench {

// The event streams that stay open for the message and slow-client phases.
constexpr std::size_t streams_kept_open = 10000;

struct bench_run {
  asio::io_context& io;
  tcp::endpoint server;
  std::string host; // for the Host header
  server_process& process;
  const bench_layout& layout;
  goal_board& goals;
  std::vector<std::unique_ptr<event_stream_client>> streams; // by page
};

std::string events_request(const bench_run& run, std::size_t page);
std::size_t live_streams(const bench_run& run);

// 1k, 5k, 10k and 19k open event streams with the server's memory and
// descriptors at each; leaves streams_kept_open of them open.
task<void> hold_open_pages(bench_run& run);
// Opens the streams of the first streams_kept_open pages, as phase 1 does.
task<void> open_kept_pages(bench_run& run);

// A loop's messages per second (0 when it could not run) and the server's
// CPU time per message in it.
struct loop_rate {
  double per_second = 0;
  double server_cpu_us = 0;
};

struct flow_rates {
  loop_rate closed_loop; // delivered on the streams
  loop_rate open_loop;   // acknowledged
};

// Delivery latency, closed-loop and open-loop rates with the streams open.
task<flow_rates> message_flow(bench_run& run);
// The closed loop of message_flow alone, with no goals: for a server that
// speaks the same API.
task<loop_rate> closed_loop_flow(bench_run& run);

// The same HTTP core in this process answering "ok" to everything; compares
// `sends_per_second` with what it does.
task<void> framework_ceiling(goal_board& goals, double sends_per_second);

// A fresh sign-in while slowloris and idle connections are held open.
task<void> login_under_slow_clients(bench_run& run);

// A small gzip body that inflates to about 1 GiB, sent to the login route.
task<void> gzip_bomb(bench_run& run);

// 10,000 page streams and 2b's closed loop on bench_stream_server, the bare
// server `run` runs, beside `mek`, mek_server's closed loop; adds the goal.
task<void> beside_bare_stream_server(bench_run& run, const loop_rate& mek);
// That goal, also when the bare server could not run (`bare` all zero).
void add_bare_server_goal(goal_board& goals, const loop_rate& mek, const loop_rate& bare);

} // namespace bench
