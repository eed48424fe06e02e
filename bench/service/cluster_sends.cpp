// Sends per second through the balancer with 1, 2 or 3 instances behind it:
// the same closed loop of 64 senders against a fresh cluster each time.

#include "bench/service/cluster_phases.h"
#include "bench/service/loopback_client.h"
#include "tests/support/cluster.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>

namespace bench {

namespace {

constexpr std::size_t sender_count = 64;
// Each sender writes to recipients of its own, by turns: 512 conversations
// that never contend for the same row.
constexpr std::size_t recipients_per_sender = 8;
constexpr std::size_t account_count = sender_count * (1 + recipients_per_sender);
// After a refused send, so that a cluster refusing everything is not
// flooded in a tight loop.
constexpr auto after_failure = std::chrono::milliseconds(1);
constexpr auto grace = std::chrono::seconds(10);

struct send_load {
  asio::io_context& io;
  tcp::endpoint balancer;
  std::string host;
  const cluster_layout& layout;
  const cluster_processes& processes;
  clock_type::time_point measured_from;
  clock_type::time_point until;
  std::vector<std::unique_ptr<http_connection>> connections; // by sender
  message_ledger ledger;
  std::vector<double> ack_ms; // of sends begun in the measured window
  tally failures;
  cpu_sample cpu_from;
  cpu_sample cpu_to;
  std::vector<int> instance_ports;
  batch_sample batches_from;
  batch_sample batches_to;
};

task<void> send_in_loop(send_load& load, std::size_t s) {
  auto& connection = *load.connections[s];
  const std::string account = cluster_layout::account(s);
  const std::string& token = load.layout.session_tokens[s];
  for (std::size_t k = 0; clock_type::now() < load.until; ++k) {
    const std::string to =
        cluster_layout::account(sender_count + s * recipients_per_sender + k % recipients_per_sender);
    const std::uint64_t number = take_message_numbers(1);
    load.ledger.sent(account, to);
    const auto began = clock_type::now();
    bool acknowledged = false;
    try {
      if (!connection.is_open())
        co_await connection.connect(load.balancer, s);
      const auto answer = co_await connection.exchange(message_request(load.host, token, to, number));
      // 200: a resent request (the balancer retries) found it stored.
      acknowledged = answer.status == 201 || answer.status == 200;
      if (!acknowledged)
        load.failures.add("HTTP " + std::to_string(answer.status));
    } catch (const boost::system::system_error& e) {
      load.failures.add(e.code().message());
    }
    if (acknowledged) {
      load.ledger.acknowledged(account, to, number);
      if (began >= load.measured_from)
        load.ack_ms.push_back(ms_since(began));
    } else {
      co_await pause(after_failure);
    }
  }
}

task<void> sample_cpu(send_load& load) {
  co_await pause(load.measured_from - clock_type::now());
  load.cpu_from = load.processes.sample();
  load.batches_from = co_await read_batches(load.io.get_executor(), load.instance_ports);
  co_await pause(load.until - clock_type::now());
  load.cpu_to = load.processes.sample();
  load.batches_to = co_await read_batches(load.io.get_executor(), load.instance_ports);
}

task<void> run_load(send_load& load) {
  // Connections still waiting well after the window are given up.
  watchdog give_up(load.io.get_executor(), load.until - clock_type::now() + grace, [&load] {
    for (auto& c : load.connections)
      c->close();
  });
  wait_group group(load.io.get_executor());
  group.spawn(sample_cpu(load));
  for (std::size_t s = 0; s < sender_count; ++s)
    group.spawn(send_in_loop(load, s));
  co_await group.wait();
  for (const auto& [kind, count] : group.errors().counts())
    load.failures.add(kind, count);
}

} // namespace

send_figures measure_sends(const cluster_settings& settings, int instances) {
  send_figures figures;
  figures.instances = instances;
  say(format("\n1.%d  %d instance%s behind HAProxy, a fresh cluster", instances, instances,
             instances == 1 ? "" : "s"));
  const auto began = clock_type::now();
  mek::test::cluster cluster({instances, true});
  const cluster_processes processes(cluster.folder(), instances);
  const cluster_layout layout = fill_database(cluster.database_url(), account_count, sender_count, 0);
  say(format("     started and filled in %.1f s: %s", seconds_since(began), processes.description().c_str()));

  asio::io_context io(1);
  const auto port = static_cast<unsigned short>(cluster.balancer_port());
  const auto start = clock_type::now();
  send_load load{io,
                 tcp::endpoint(asio::ip::address_v4::loopback(), port),
                 "127.0.0.1:" + std::to_string(port),
                 layout,
                 processes,
                 start + settings.warm_up,
                 start + settings.warm_up + settings.window,
                 {},
                 {},
                 {},
                 {},
                 {},
                 {},
                 {},
                 {},
                 {}};
  for (int n = 1; n <= instances; ++n)
    load.instance_ports.push_back(cluster.instance_port(n));
  for (std::size_t s = 0; s < sender_count; ++s)
    load.connections.push_back(std::make_unique<http_connection>(io.get_executor()));
  asio::co_spawn(io, run_load(load), [](std::exception_ptr error) {
    if (error)
      std::rethrow_exception(error);
  });
  io.run();

  figures.ran = true;
  figures.seconds = std::chrono::duration<double>(load.until - load.measured_from).count();
  figures.measured = load.ack_ms.size();
  figures.rate = double(figures.measured) / figures.seconds;
  figures.ack = distribution_of(std::move(load.ack_ms));
  figures.failures = load.failures;
  figures.cpu = cluster_processes::share(load.cpu_from, load.cpu_to);
  figures.stored = load.ledger.compare(cluster.database_url());
  figures.transactions = load.batches_to.transactions - load.batches_from.transactions;
  figures.batched = load.batches_to.messages - load.batches_from.messages;

  say(format("     %zu senders, closed loop, %.1f s measured after %.1f s of warm-up: %.0f sends/s",
             sender_count, figures.seconds, std::chrono::duration<double>(settings.warm_up).count(),
             figures.rate));
  say(format("     send->ack p50 %.2f ms, p99 %.2f ms, max %.1f ms; failures: %s", figures.ack.p50,
             figures.ack.p99, figures.ack.max, figures.failures.text().c_str()));
  say(format("     the instances' writers: %.0f transactions/s of %.1f messages on average",
             figures.transactions / figures.seconds,
             figures.transactions > 0 ? figures.batched / figures.transactions : 0.0));
  print_cpu(figures.cpu);
  print_stored(figures.stored);
  return figures;
}

} // namespace bench
