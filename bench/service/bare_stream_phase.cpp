// Phase 6: the closed loop of phase 2b against bench_stream_server, the same
// HTTP core speaking the same API while storing nothing: how near mek_server
// comes to what the streams alone allow on this machine with this client.

#include "bench/service/bench_phases.h"

namespace bench {

namespace {

constexpr double goal_ratio = 0.6;

} // namespace

void add_bare_server_goal(goal_board& goals, const loop_rate& mek, const loop_rate& bare) {
  const double ratio = bare.per_second > 0 ? mek.per_second / bare.per_second : 0;
  goals.add(format("closed loop at 10,000 streams >= %.1fx a bare stream server", goal_ratio),
            format("%.0f vs %.0f msgs/s = %.2fx", mek.per_second, bare.per_second, ratio),
            bare.per_second > 0 && ratio >= goal_ratio);
}

task<void> beside_bare_stream_server(bench_run& run, const loop_rate& mek) {
  say(format("\n6. A bare event-stream server (the same HTTP core, storing nothing): %zu page streams, then "
             "2b's closed loop",
             streams_kept_open));
  co_await open_kept_pages(run);
  loop_rate bare;
  if (run.process.running())
    bare = co_await closed_loop_flow(run);
  say(format(
      "   bare server: %.0f messages/s delivered, %.0f us of server CPU per message; mek_server in 2b: "
      "%.0f messages/s, %.0f us",
      bare.per_second, bare.server_cpu_us, mek.per_second, mek.server_cpu_us));
  add_bare_server_goal(run.goals, mek, bare);
}

} // namespace bench
