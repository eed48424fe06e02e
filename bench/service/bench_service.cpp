// Measures the real mek_server, started as a separate process on a fresh
// SQLite file: open pages held and their memory, message delivery over the
// pages' event streams, sign-in beside slow clients, a gzip bomb, and the
// same HTTP core's ceiling in this process. Once mek_server has ended, the
// closed loop runs again against bench_stream_server, a bare event-stream
// server on the same core. Prints each figure beside its goal; never fails
// on a missed goal.
//
//     bench_service [--keep] [--log-requests LEVEL] [MEK_SERVER]
//
// MEK_SERVER defaults to the build's bin/mek_server; --keep leaves the
// database and the servers' logs in the temporary folder; --log-requests is
// handed to the server (all, errors or none; its default: all).

#include "bench/service/bare_stream_grants.h"
#include "bench/service/bench_database.h"
#include "bench/service/bench_phases.h"
#include "bench/service/server_process.h"
#include "server/chat/token.h"

#include <boost/asio/co_spawn.hpp>

#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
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

void stop_server(bench_run& run, const char* name) {
  if (!run.process.running())
    return;
  const std::size_t open = live_streams(run);
  const double ms = run.process.stop(server_stop_limit);
  if (ms < 0)
    say(format("\n%s did not end within %lld s of SIGTERM (%zu streams open); killed", name,
               static_cast<long long>(server_stop_limit.count()), open));
  else
    say(format("\n%s ended %.0f ms after SIGTERM with %zu streams open: %s", name, ms, open,
               run.process.ending().c_str()));
}

task<void> mek_server_phases(bench_run& run, flow_rates& rates) {
  co_await hold_open_pages(run);
  if (server_still_up(run))
    rates = co_await message_flow(run);
  // mek_server sits idle meanwhile, its streams open.
  co_await framework_ceiling(run.goals, rates.open_loop.per_second);
  if (server_still_up(run))
    co_await login_under_slow_clients(run);
  if (server_still_up(run))
    co_await gzip_bomb(run);
  if (server_still_up(run))
    stop_server(run, "mek_server");
  for (auto& stream : run.streams)
    stream->close();
}

task<void> bare_server_phases(bench_run& run, const loop_rate& mek) {
  co_await beside_bare_stream_server(run, mek);
  if (server_still_up(run))
    stop_server(run, "bench_stream_server");
  for (auto& stream : run.streams)
    stream->close();
}

using phases = std::function<task<void>(bench_run&)>;

// Runs `run_phases` on this thread; false when the run broke off.
bool run_bench(server_process& server, int port, const bench_layout& layout, goal_board& goals,
               const phases& run_phases) {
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

// The port `server` listens on, once it says; 0, having said why, when it
// does not start.
int started_port(server_process& server, const char* name, rlim_t inherited_limit) {
  const int port = server.wait_for_port(server_start_limit);
  if (port == 0)
    say(std::string(name) + " did not start: " +
        (server.running() ? "no port within 15 s" : server.ending()) + "\n" + server.log_tail(20));
  else
    say(format("%s pid %d on 127.0.0.1:%d, started with a soft descriptor limit of %llu, now %s", name,
               static_cast<int>(server.pid()), port, static_cast<unsigned long long>(inherited_limit),
               descriptor_limit(server.pid()).c_str()));
  return port;
}

bool ended_cleanly(const server_process& server) {
  return server.ending().find("status 0") != std::string::npos;
}

// Starts the bare stream server with the layout's pages in a folder of its
// own (its output beside mek_server's would overwrite that) and runs its
// phase; false when the run broke off.
bool run_beside_bare_server(const std::filesystem::path& folder, const bench_layout& layout,
                            rlim_t inherited_limit, const loop_rate& mek, goal_board& goals) {
  const auto own_folder = folder / "bare";
  std::filesystem::create_directories(own_folder);
  const auto grants = own_folder / "pages";
  write_bare_stream_grants(grants, layout);
  say("");
  server_process server(BARE_STREAM_SERVER_PROGRAM, {grants.string()}, own_folder, inherited_limit);
  const int port = started_port(server, "bench_stream_server", inherited_limit);
  if (port == 0) {
    add_bare_server_goal(goals, mek, {});
    return false;
  }
  const bool finished =
      run_bench(server, port, layout, goals, [&mek](bench_run& run) { return bare_server_phases(run, mek); });
  return finished && ended_cleanly(server);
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
  flow_rates rates;
  {
    server_process server(chosen.program,
                          {"serve", "--listen", "127.0.0.1:0", "--database",
                           (folder / "bench.sqlite").string(), "--streams-per-account",
                           std::to_string(streams_per_account),
                           // The load comes from a few loopback addresses.
                           "--connections-per-address", "1000000", "--log-requests", chosen.log_requests},
                          folder, inherited_limit);
    if (const int port = started_port(server, "mek_server", inherited_limit)) {
      clean = run_bench(server, port, layout, goals,
                        [&rates](bench_run& run) { return mek_server_phases(run, rates); });
      clean = clean && ended_cleanly(server);
    }
  }
  // Only once mek_server has ended, so that the two never share the CPU.
  clean = run_beside_bare_server(folder, layout, inherited_limit, rates.closed_loop, goals) && clean;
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
