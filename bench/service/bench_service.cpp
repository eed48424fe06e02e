// Measures the real mek_server, started as a separate process on a fresh
// SQLite file: open pages held and their memory, message delivery over the
// pages' event streams, sign-in beside slow clients, a gzip bomb, and the
// same HTTP core's ceiling in this process. Prints each figure beside its
// goal; never fails on a missed goal.
//
//     bench_service [--keep] [--log-requests LEVEL] [MEK_SERVER]
//
// MEK_SERVER defaults to the build's bin/mek_server; --keep leaves the
// database and the server's log in the temporary folder; --log-requests is
// handed to the server (all, errors or none; its default: all).

#include "bench/service/bench_database.h"
#include "bench/service/bench_phases.h"
#include "bench/service/server_process.h"
#include "server/chat/token.h"

#include <boost/asio/co_spawn.hpp>

#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>

namespace {

using namespace bench;

constexpr std::size_t streams_per_account = 32;
static_assert(streams_per_account >= bench_layout::pages_per_owner);
constexpr auto server_start_limit = std::chrono::seconds(15);
constexpr auto server_stop_limit = std::chrono::seconds(10);

struct options {
  std::filesystem::path program = MEK_SERVER_PROGRAM;
  bool keep = false;
  std::string log_requests = "all";
};

bool read_options(int argc, char** argv, options& chosen) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0)
      chosen.keep = true;
    else if (std::strcmp(argv[i], "--log-requests") == 0 && i + 1 < argc)
      chosen.log_requests = argv[++i];
    else if (argv[i][0] == '-')
      return false;
    else
      chosen.program = argv[i];
  }
  return true;
}

bool server_still_up(bench_run& run) {
  if (run.process.running())
    return true;
  say("\nThe server has ended: " + run.process.ending() + ". The end of its log:\n" +
      run.process.log_tail(20));
  return false;
}

void stop_server(bench_run& run) {
  if (!run.process.running())
    return;
  const std::size_t open = live_streams(run);
  const double ms = run.process.stop(server_stop_limit);
  if (ms < 0)
    say(format("\nmek_server did not end within %lld s of SIGTERM (%zu streams open); killed",
               static_cast<long long>(server_stop_limit.count()), open));
  else
    say(format("\nmek_server ended %.0f ms after SIGTERM with %zu streams open: %s", ms, open,
               run.process.ending().c_str()));
}

task<void> run_phases(bench_run& run) {
  co_await hold_open_pages(run);
  flow_rates rates;
  if (server_still_up(run))
    rates = co_await message_flow(run);
  // mek_server sits idle meanwhile, its streams open.
  co_await framework_ceiling(run.goals, rates.open_loop.per_second);
  if (server_still_up(run))
    co_await login_under_slow_clients(run);
  if (server_still_up(run))
    co_await gzip_bomb(run);
  if (server_still_up(run))
    stop_server(run);
  for (auto& stream : run.streams)
    stream->close();
}

// Runs every phase on this thread; false when the run broke off.
bool run_bench(server_process& server, int port, const bench_layout& layout, goal_board& goals) {
  asio::io_context io(1);
  bench_run run{io,
                tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
                "127.0.0.1:" + std::to_string(port),
                server,
                layout,
                goals,
                {}};
  bool finished = true;
  asio::co_spawn(io, run_phases(run), [&](std::exception_ptr error) {
    if (!error)
      return;
    finished = false;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      say(std::string("\nThe run broke off: ") + e.what());
    }
    for (auto& stream : run.streams)
      stream->close();
  });
  io.run();
  return finished;
}

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  options chosen;
  if (!read_options(argc, argv, chosen)) {
    std::fprintf(stderr, "usage: %s [--keep] [--log-requests LEVEL] [MEK_SERVER]\n", argv[0]);
    return 2;
  }
  const rlim_t inherited_limit = raise_own_descriptor_limit();
  const auto folder = std::filesystem::temp_directory_path() / ("mek_bench_" + mek::random_hex(8));
  std::filesystem::create_directories(folder);
  const auto began = clock_type::now();
  say(format("mek_server benchmark: %s --log-requests %s, %u cores; the client runs on one thread",
             chosen.program.c_str(), chosen.log_requests.c_str(), std::thread::hardware_concurrency()));

  const bench_layout layout = create_database(folder / "bench.sqlite");
  say(format("set-up: %zu accounts and %zu pages written in %.1f s", bench_layout::accounts,
             bench_layout::pages, seconds_since(began)));

  bool clean = false;
  goal_board goals;
  {
    server_process server(chosen.program,
                          {"serve", "--listen", "127.0.0.1:0", "--database",
                           (folder / "bench.sqlite").string(), "--streams-per-account",
                           std::to_string(streams_per_account),
                           // The load comes from a few loopback addresses.
                           "--connections-per-address", "1000000", "--log-requests", chosen.log_requests},
                          folder, inherited_limit);
    const int port = server.wait_for_port(server_start_limit);
    if (port == 0) {
      say("mek_server did not start: " + (server.running() ? "no port within 15 s" : server.ending()) + "\n" +
          server.log_tail(20));
    } else {
      say(format("mek_server pid %d on 127.0.0.1:%d, started with a soft descriptor limit of %llu, now %s",
                 static_cast<int>(server.pid()), port, static_cast<unsigned long long>(inherited_limit),
                 descriptor_limit(server.pid()).c_str()));
      clean = run_bench(server, port, layout, goals);
      clean = clean && server.ending().find("status 0") != std::string::npos;
    }
  }
  goals.print_summary();
  say(format("whole run: %.0f s", seconds_since(began)));
  if (chosen.keep || !clean) {
    say("database and server log kept in " + folder.string());
  } else {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return 0;
}
