// Measures mek_server as a cluster on loopback, started by scripts/cluster:
// sends per second through HAProxy with 1, 2 and 3 instances on one
// PostgreSQL, delivery from one instance to streams held on another with
// many streams open, the CPU each part takes, and that every acknowledged
// message is stored exactly once. Prints each figure beside its goal; never
// fails on a missed goal.
//
//     bench_cluster [--quick]
//
// --quick runs shorter windows with fewer streams, to try the bench itself.

#include "bench/service/cluster_phases.h"
#include "bench/service/loopback_client.h"
#include "bench/service/server_process.h"
#include "server/chat/token.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <exception>
#include <map>
#include <thread>

namespace bench {

// Reserves `count` consecutive numbers from one counter for the whole process and returns the
// first: asking for 100 and then 50 returns 0, then 100.
std::uint64_t take_message_numbers(std::size_t count) {
  static std::uint64_t next = 0;
  const std::uint64_t first = next;
  next += count;
  return first;
}

std::string message_request(std::string_view host, std::string_view token, std::string_view to,
                            std::uint64_t number) {
  // 32 lowercase hex digits, different for every message of the run.
  static const std::string prefix = mek::random_hex(8);
  static std::uint64_t count = 0;
  // The counter, as 16 hex digits, keeps ids distinct within this process; the random prefix
  // varies between runs. It counts separately from `number`, which appears only in the text as
  // "m<number>".
  const std::string id = prefix + format("%016llx", static_cast<unsigned long long>(++count));
  const std::string body = R"({"id":")" + id + R"(","to":")" + std::string(to) + R"(","text":"m)" +
                           std::to_string(number) +
                           R"( benchmark message, of the length of an ordinary chat line"})";
  return post_text("/api/messages", host, token, body);
}

// Lists instances as "#1 40%, #2 38%". "Anything else" is busy minus every listed part: busy 90,
// PostgreSQL 30, instances 40, HAProxy 10, bench 8 leave 2. A balancer share of 0 prints as "not
// running".
void print_cpu(const cpu_share& cpu) {
  std::string instances;
  double instances_share = 0;
  for (std::size_t i = 0; i < cpu.instances.size(); ++i) {
    instances += format("%s#%zu %.0f%%", i == 0 ? "" : ", ", i + 1, cpu.instances[i]);
    instances_share += cpu.instances[i];
  }
  say(format(
      "     CPU, %% of the machine's %u cores over %.1f s: PostgreSQL %.0f%%, instances %s, HAProxy %s, "
      "this bench %.0f%%; the whole machine busy %.0f%% (anything else %.0f%%), waiting on the disk %.0f%%",
      std::thread::hardware_concurrency(), cpu.seconds, cpu.postgres, instances.c_str(),
      cpu.balancer > 0 ? format("%.0f%%", cpu.balancer).c_str() : "not running", cpu.bench, cpu.machine_busy,
      cpu.machine_busy - cpu.postgres - instances_share - cpu.balancer - cpu.bench, cpu.machine_io_wait));
}

void print_stored(const message_ledger::check& s) {
  say(format(
      "     stored vs acknowledged, %zu conversations: %zu acknowledged, %zu stored; %zu lost, %zu doubled, "
      "%zu stored without an acknowledgement",
      s.conversations, s.acknowledged, s.stored, s.lost, s.doubled, s.unacknowledged));
}

} // namespace bench

namespace {

using namespace bench;

// PostgreSQL's CPU per message acknowledged through the balancer; 0 when
// the run did not happen.
double postgres_ms_per_message(const send_figures& f) {
  // postgres_cpu is in seconds of CPU: 12 s over 40,000 messages gives 0.300 ms per message.
  return f.ran && f.measured > 0 ? f.cpu.postgres_cpu * 1000.0 / double(f.measured) : 0;
}

bool intact(const message_ledger::check& s) {
  // Stored messages that were never acknowledged do not break this.
  return s.lost == 0 && s.doubled == 0;
}

// What one machine's cores would carry, from the CPU each message cost.
void print_projection(const std::map<int, send_figures>& sends) {
  say("\nprojection (CPU per acknowledged message through the balancer, from 1.)");
  const unsigned cores = std::thread::hardware_concurrency();
  for (const auto& [n, f] : sends) {
    if (!f.ran || f.measured == 0)
      continue;
    // Converts a run's CPU seconds into milliseconds per acknowledged message.
    const double per = 1000.0 / double(f.measured);
    const double instance_ms = f.cpu.instances_cpu * per;
    const double postgres_ms = f.cpu.postgres_cpu * per;
    const double balancer_ms = f.cpu.balancer_cpu * per;
    say(format(
        "  %d instance%s: %.0f sends/s; CPU ms per message: instances %.3f, PostgreSQL %.3f, HAProxy %.3f", n,
        n == 1 ? " " : "s", f.rate, instance_ms, postgres_ms, balancer_ms));
  }
  // Instances on machines of their own cost what one costs here; PostgreSQL
  // is shared, so its cap comes from the run with the most instances.
  const auto one = sends.find(1);
  // The map is ordered by instance count, so the reverse search finds the largest count that ran
  // and measured something.
  const auto most = std::find_if(sends.rbegin(), sends.rend(),
                                 [](const auto& run) { return run.second.ran && run.second.measured > 0; });
  // Without a measured single-instance run there is nothing to project from.
  if (one == sends.end() || !one->second.ran || one->second.measured == 0 || most == sends.rend())
    return;
  const double instance_ms = one->second.cpu.instances_cpu * 1000.0 / double(one->second.measured);
  const double postgres_ms = postgres_ms_per_message(most->second);
  // 1000 / ms per message is what one core carries: 0.25 ms per message gives ~4000 msgs/s.
  say(format(
      "  a core spent wholly on instances carries ~%.0f msgs/s; on PostgreSQL, with %d instances, ~%.0f "
      "msgs/s",
      1000 / instance_ms, most->first, 1000 / postgres_ms));
  say(format(
      "  N instance machines of C cores: ~N x C x %.0f msgs/s until PostgreSQL's machine of C' cores caps "
      "it at ~C' x %.0f msgs/s",
      1000 / instance_ms, 1000 / postgres_ms));
  say(format(
      "  (here %u cores shared by all of it: the figures above are CPU costs, not this machine's ceiling)",
      cores));
}

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  cluster_settings settings;
  for (int i = 1; i < argc; ++i) {
    // Shortens every window and lowers the stream count and delivery rate.
    if (std::strcmp(argv[i], "--quick") == 0) {
      settings.warm_up = std::chrono::milliseconds(500);
      settings.window = std::chrono::seconds(3);
      settings.streams = 2000;
      settings.delivery_rate = 200;
      settings.delivery_window = std::chrono::seconds(5);
    } else {
      std::fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
      return 2;
    }
  }
  raise_own_descriptor_limit();
  const auto began = clock_type::now();
  say(format(
      "mek_server cluster benchmark: PostgreSQL 15, HAProxy and mek_server on loopback, %u cores; the client "
      "runs on one thread",
      std::thread::hardware_concurrency()));

  goal_board goals;
  std::map<int, send_figures> sends;
  bool all_intact = true;
  std::string intact_figure;
  // Each size runs in turn. A run that breaks off still lets the next run, but counts as not
  // intact and adds no lost/doubled pair, so the figure reads e.g. "0/0, 0/0".
  for (const int n : {1, 2, 3}) {
    // If measure_sends throws, sends[n] has already been created by operator[] and stays a
    // default-constructed entry.
    try {
      sends[n] = measure_sends(settings, n);
      all_intact = all_intact && intact(sends[n].stored);
      intact_figure += format("%s%zu/%zu", intact_figure.empty() ? "" : ", ", sends[n].stored.lost,
                              sends[n].stored.doubled);
    } catch (const std::exception& e) {
      say(format("     %d instance%s: the run broke off: %s", n, n == 1 ? "" : "s", e.what()));
      all_intact = false;
    }
  }
  const auto ratio = [&](int n) {
    // For example, 9,500 against 10,000 sends/s gives 0.95. The ratio is 0 when run 1 had no rate
    // or run n did not run.
    return sends[1].rate > 0 && sends[n].ran ? sends[n].rate / sends[1].rate : 0.0;
  };
  say("");
  goals.add("2 instances >= 0.9x the sends/s of 1",
            format("%.2fx (%.0f vs %.0f/s)", ratio(2), sends[2].rate, sends[1].rate), ratio(2) >= 0.9);
  goals.add("3 instances >= 0.85x the sends/s of 1",
            format("%.2fx (%.0f vs %.0f/s)", ratio(3), sends[3].rate, sends[1].rate), ratio(3) >= 0.85);
  const double postgres_one = postgres_ms_per_message(sends[1]);
  const double postgres_three = postgres_ms_per_message(sends[3]);
  // 0 when either figure is missing, which leaves that goal unmet.
  const double postgres_ratio = postgres_one > 0 && postgres_three > 0 ? postgres_three / postgres_one : 0;
  goals.add("PostgreSQL CPU/msg, 3 instances <= 1.2x 1",
            format("%.2fx (%.3f vs %.3f ms)", postgres_ratio, postgres_three, postgres_one),
            postgres_ratio > 0 && postgres_ratio <= 1.2);

  try {
    const delivery_figures d = measure_delivery(settings);
    // Met only when some messages were delivered, their p99 is under 50 ms and none went
    // undelivered.
    goals.add("cross-instance delivery p99 < 50 ms", format("%.2f ms", d.delivery.p99),
              d.delivery.count > 0 && d.delivery.p99 < 50 && d.not_delivered == 0);
    all_intact = all_intact && intact(d.stored);
    intact_figure += format(", %zu/%zu", d.stored.lost, d.stored.doubled);
  } catch (const std::exception& e) {
    say(std::string("     the run broke off: ") + e.what());
    all_intact = false;
  }
  // One goal covers every run, the delivery run included.
  goals.add("no message lost or doubled", "lost/doubled " + intact_figure, all_intact);

  print_projection(sends);
  goals.print_summary();
  say(format("whole run: %.0f s", seconds_since(began)));
  // Exits 0 even when goals are missed or runs broke off.
  return 0;
}
