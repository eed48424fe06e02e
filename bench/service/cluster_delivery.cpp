// Delivery from one instance to a stream held on another: two instances,
// each holding half of the open conversation pages' event streams; every
// message goes through the instance that does not hold its page, which
// hears of it from PostgreSQL (LISTEN/NOTIFY) and reads it from there.

#include "bench/service/cluster_phases.h"
#include "bench/service/event_stream_client.h"
#include "bench/service/loopback_client.h"
#include "tests/support/cluster.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <random>

namespace bench {

namespace {

// Streams, pages and senders are split between instances by their index modulo this count.
constexpr int instance_count = 2;
// Five pages per owner, each with a different peer: every page is a
// conversation of its own.
constexpr std::size_t pages_per_owner = 5;
// Openers running at once; they share one next-page index.
constexpr std::size_t opening_at_once = 128;
// No open starts after this; a watchdog five seconds later closes any stream still not live.
constexpr auto opening_deadline = std::chrono::seconds(60);
// Kept-alive connections sending through each instance.
constexpr std::size_t senders_per_instance = 16;
constexpr std::size_t sender_count = senders_per_instance * instance_count;
// Longest wait, after sending ends, for events still on their way.
constexpr auto catch_up_time = std::chrono::seconds(5);
// How far sending may overrun its schedule before the watchdog closes every sender connection.
constexpr auto grace = std::chrono::seconds(10);

// Page p's stream is held on instance p % 2 (0-based).
int holder(std::size_t page) {
  return static_cast<int>(page % instance_count);
}

// Shared by every coroutine on the one thread that calls io.run, and listener for every open
// stream.
struct delivery_load final : event_listener {
  delivery_load(asio::io_context& io, const cluster_layout& layout, const cluster_processes& processes)
      : io(io), layout(layout), processes(processes) {}

  asio::io_context& io;
  const cluster_layout& layout;
  const cluster_processes& processes;
  std::vector<tcp::endpoint> instances;
  std::vector<std::string> hosts;
  std::vector<std::unique_ptr<event_stream_client>> streams; // by page
  std::vector<std::unique_ptr<http_connection>> connections; // by sender
  // Pages held on each instance, shuffled: message n goes to the next page
  // held on the instance other than the one it is sent through.
  std::vector<std::vector<std::size_t>> pages_on;
  std::uint64_t first_number = 0;
  std::size_t total = 0;
  double rate = 0;
  clock_type::time_point start;
  clock_type::time_point until;
  // A default time point means message n was never sent.
  std::vector<clock_type::time_point> sent_at; // by message, from first_number
  std::vector<double> ack_ms;                  // negative until acknowledged
  std::vector<double> delivered_ms;            // negative until delivered
  std::size_t delivered = 0;
  std::size_t acknowledged_count = 0;
  std::size_t twice = 0;
  message_ledger ledger;
  tally failures;
  tally open_failures;
  double open_seconds = 0;
  std::size_t streams_open = 0;
  std::size_t streams_dropped = 0;
  cpu_sample cpu_from;
  cpu_sample cpu_to;

  // Example: first_number 5000 and total 6000 ignore 4999 and 11000 and map 5003 to n = 3. A
  // message not yet stamped as sent is ignored; a second event for one message only raises twice.
  void on_event(std::uint64_t number, clock_type::time_point at) override {
    if (number < first_number || number - first_number >= total)
      return;
    const std::size_t n = number - first_number;
    if (sent_at[n] == clock_type::time_point{})
      return;
    if (delivered_ms[n] >= 0) {
      ++twice;
      return;
    }
    delivered_ms[n] = ms_between(sent_at[n], at);
    ++delivered;
  }

  // The stream is asked of its holding instance directly, with Host set to that instance's
  // address.
  std::string events_request(std::size_t page) const {
    return "GET /c/" + layout.page_tokens[page] + "/events HTTP/1.1\r\nHost: " + hosts[holder(page)] +
           "\r\nAccept: text/event-stream\r\n\r\n";
  }
};

task<void> open_one_by_one(delivery_load& load, std::size_t& next, clock_type::time_point deadline) {
  while (next < load.streams.size() && clock_type::now() < deadline) {
    // next is taken before any co_await, so two openers never take the same page.
    const std::size_t page = next++;
    auto& stream = *load.streams[page];
    if (co_await stream.open(load.instances[holder(page)], load.events_request(page))) {
      stream.set_listener(&load);
      // follow runs detached, passing events to on_event until the stream is closed.
      asio::co_spawn(load.io, stream.follow(), asio::detached);
    } else {
      // A failed open is tallied by kind and its stream closed.
      load.open_failures.add(stream.failure());
      stream.close();
    }
  }
}

task<void> open_streams(delivery_load& load) {
  std::size_t next = 0;
  const auto deadline = clock_type::now() + opening_deadline;
  // Closing the streams that are not yet live lets openers stuck past the deadline finish.
  watchdog give_up(load.io.get_executor(), opening_deadline + std::chrono::seconds(5), [&load] {
    for (auto& s : load.streams)
      if (!s->live())
        s->close();
  });
  wait_group group(load.io.get_executor());
  for (std::size_t i = 0; i < opening_at_once; ++i)
    group.spawn(open_one_by_one(load, next, deadline));
  co_await group.wait();
}

// Sender w sends messages w, w + sender_count, ... each at its time in a
// steady schedule, through instance w % 2, to pages held on the other one.
task<void> send_on_schedule(delivery_load& load, std::size_t w) {
  auto& connection = *load.connections[w];
  const int through = static_cast<int>(w % instance_count);
  // Pages held on the other instance, so every message has to cross.
  const auto& pages = load.pages_on[static_cast<std::size_t>(1 - through)];
  for (std::size_t n = w; n < load.total; n += sender_count) {
    // Message n is due n / rate seconds after start: at 300 per second, message 600 is due at 2 s.
    const auto due = load.start + std::chrono::duration_cast<clock_type::duration>(
                                      std::chrono::duration<double>(double(n) / load.rate));
    co_await pause(due - clock_type::now());
    // Each round of 32 messages, the 16 senders through one instance take 16 places in a row of
    // the shuffled list. Example: w = 5, n = 37 is round 1, place 1 * 16 + 2 = 18.
    const std::size_t page =
        pages[(n / sender_count * senders_per_instance + w / instance_count) % pages.size()];
    // The peer writes to the page's owner with the peer's own session, so the message belongs to
    // that page's conversation.
    const std::string from = cluster_layout::account(load.layout.peer(page));
    const std::string to = cluster_layout::account(load.layout.owner(page));
    const std::uint64_t number = load.first_number + n;
    // Recorded before the request, so compare reads this conversation even when the send fails.
    load.ledger.sent(from, to);
    // Stamped before any reconnect, so connect time counts in the ack time.
    load.sent_at[n] = clock_type::now();
    try {
      // A connection closed by a failure or by the watchdog is reopened for the next message.
      if (!connection.is_open())
        co_await connection.connect(load.instances[through], w);
      const auto answer = co_await connection.exchange(message_request(
          load.hosts[through], load.layout.session_tokens[load.layout.peer(page)], to, number));
      // Only 200 and 201 count as acknowledged; other statuses and socket errors are tallied by
      // kind.
      if (answer.status == 201 || answer.status == 200) {
        load.ack_ms[n] = ms_since(load.sent_at[n]);
        ++load.acknowledged_count;
        load.ledger.acknowledged(from, to, number);
      } else {
        load.failures.add("HTTP " + std::to_string(answer.status));
      }
    } catch (const boost::system::system_error& e) {
      load.failures.add(e.code().message());
    }
  }
}

// Counts streams for which the given member test, such as live or dropped, is true.
std::size_t count_streams(const delivery_load& load, bool (event_stream_client::*test)() const) {
  return static_cast<std::size_t>(
      std::count_if(load.streams.begin(), load.streams.end(), [&](const auto& s) { return ((*s).*test)(); }));
}

task<void> run_load(delivery_load& load) {
  const auto opening = clock_type::now();
  co_await open_streams(load);
  load.open_seconds = seconds_since(opening);
  load.streams_open = count_streams(load, &event_stream_client::live);
  // Sending starts 200 ms after opening ends; until is start plus total / rate, 20 s for 6,000
  // messages at 300 per second.
  load.start = clock_type::now() + std::chrono::milliseconds(200);
  load.until = load.start + std::chrono::duration_cast<clock_type::duration>(
                                std::chrono::duration<double>(double(load.total) / load.rate));
  {
    // Closing the connections makes pending exchanges fail, so senders end at most grace after the
    // schedule.
    watchdog give_up(load.io.get_executor(), load.until - clock_type::now() + grace, [&load] {
      for (auto& c : load.connections)
        c->close();
    });
    // CPU is sampled only around the sending, not the opening or the catch-up.
    load.cpu_from = load.processes.sample();
    wait_group group(load.io.get_executor());
    for (std::size_t w = 0; w < sender_count; ++w)
      group.spawn(send_on_schedule(load, w));
    co_await group.wait();
    load.cpu_to = load.processes.sample();
    // Errors that escaped a sender coroutine join the other failures.
    for (const auto& [kind, count] : group.errors().counts())
      load.failures.add(kind, count);
  }
  const auto waited = clock_type::now();
  // Polls every 20 ms until as many events have arrived as acknowledgements, or catch_up_time has
  // passed.
  while (load.delivered < load.acknowledged_count && clock_type::now() - waited < catch_up_time)
    co_await pause(std::chrono::milliseconds(20));
  load.streams_dropped = count_streams(load, &event_stream_client::dropped);
}

} // namespace

delivery_figures measure_delivery(const cluster_settings& settings) {
  delivery_figures figures;
  figures.streams_wanted = settings.streams;
  rlimit limit{};
  // Only the hard descriptor limit is used, for the message below.
  getrlimit(RLIMIT_NOFILE, &limit);
  say(format("\n2.  Cross-instance delivery: %zu open event streams, half held on each of %d instances; each "
             "message "
             "sent through the instance that does not hold its stream",
             settings.streams, instance_count));
  say(format(
      "     The streams are held on the instances directly: through HAProxy each would take two of its\n"
      "     descriptors, and one process may hold at most %llu here.",
      static_cast<unsigned long long>(limit.rlim_max)));
  const auto began = clock_type::now();
  mek::test::cluster cluster({instance_count, false});
  const cluster_processes processes(cluster.folder(), instance_count);
  // One account per five pages, rounded up: 10,000 streams give 2,000 accounts and 10,001 give
  // 2,001. Each account also gets a session, so every peer can send.
  const std::size_t accounts = (settings.streams + pages_per_owner - 1) / pages_per_owner;
  const cluster_layout layout = fill_database(cluster.database_url(), accounts, accounts, settings.streams);
  say(format("     started and filled (%zu accounts, sessions and pages) in %.1f s: %s", accounts,
             seconds_since(began), processes.description().c_str()));

  // One thread runs every coroutine below.
  asio::io_context io(1);
  delivery_load load(io, layout, processes);
  for (int i = 1; i <= instance_count; ++i) {
    const auto port = static_cast<unsigned short>(cluster.instance_port(i));
    load.instances.emplace_back(asio::ip::address_v4::loopback(), port);
    load.hosts.push_back("127.0.0.1:" + std::to_string(port));
  }
  load.pages_on.resize(instance_count);
  for (std::size_t p = 0; p < settings.streams; ++p) {
    load.streams.push_back(std::make_unique<event_stream_client>(io.get_executor(), p));
    load.pages_on[static_cast<std::size_t>(holder(p))].push_back(p);
  }
  // A fixed seed gives the same page order on every run.
  std::mt19937 shuffle_with(7);
  for (auto& pages : load.pages_on)
    std::shuffle(pages.begin(), pages.end(), shuffle_with);
  for (std::size_t w = 0; w < sender_count; ++w)
    load.connections.push_back(std::make_unique<http_connection>(io.get_executor()));
  load.rate = settings.delivery_rate;
  // Messages over the window: 300 per second for 20 s is 6,000.
  load.total = static_cast<std::size_t>(settings.delivery_rate *
                                        std::chrono::duration<double>(settings.delivery_window).count());
  // Numbers unique across the run, so on_event and the ledger can tell this phase's messages
  // apart.
  load.first_number = take_message_numbers(load.total);
  load.sent_at.resize(load.total);
  // -1 marks a message not yet acknowledged or delivered.
  load.ack_ms.assign(load.total, -1);
  load.delivered_ms.assign(load.total, -1);

  // When run_load ends, normally or by an exception, closing the streams ends their follow loops
  // so io.run returns; a pending exception is then rethrown out of io.run.
  asio::co_spawn(io, run_load(load), [&load](std::exception_ptr error) {
    // Ends every stream's reading, so that the run ends.
    for (auto& s : load.streams)
      s->close();
    if (error)
      std::rethrow_exception(error);
  });
  io.run();

  figures.ran = true;
  figures.streams_open = load.streams_open;
  figures.streams_dropped = load.streams_dropped;
  figures.open_seconds = load.open_seconds;
  figures.open_failures = load.open_failures;
  // The scheduled length, not the time sending actually took.
  figures.seconds = std::chrono::duration<double>(load.until - load.start).count();
  // Sent counts every message whose send began, whether or not it was acknowledged.
  figures.sent = static_cast<std::size_t>(std::count_if(
      load.sent_at.begin(), load.sent_at.end(), [](auto t) { return t != clock_type::time_point{}; }));
  figures.acknowledged = load.acknowledged_count;
  std::vector<double> acknowledged;
  std::vector<double> delivered;
  std::vector<double> after_ack;
  for (std::size_t n = 0; n < load.total; ++n) {
    if (load.ack_ms[n] >= 0)
      acknowledged.push_back(load.ack_ms[n]);
    if (load.delivered_ms[n] >= 0)
      delivered.push_back(load.delivered_ms[n]);
    else if (load.ack_ms[n] >= 0)
      ++figures.not_delivered;
    if (load.delivered_ms[n] >= 0 && load.ack_ms[n] >= 0)
      after_ack.push_back(load.delivered_ms[n] - load.ack_ms[n]);
  }
  // What crossing to the other instance adds once the message is stored;
  // negative when the event came first.
  const distribution crossing = distribution_of(std::move(after_ack));
  figures.ack = distribution_of(std::move(acknowledged));
  figures.delivery = distribution_of(std::move(delivered));
  figures.delivered_twice = load.twice;
  figures.failures = load.failures;
  figures.cpu = cluster_processes::share(load.cpu_from, load.cpu_to);
  figures.stored = load.ledger.compare(cluster.database_url());

  say(format("     %zu of %zu streams open in %.1f s; not opened: %s", figures.streams_open,
             figures.streams_wanted, figures.open_seconds, figures.open_failures.text().c_str()));
  say(format("     %zu messages at %.0f/s over %.1f s to %zu conversations, %zu acknowledged; failures: %s",
             figures.sent, load.rate, figures.seconds, figures.stored.conversations, figures.acknowledged,
             figures.failures.text().c_str()));
  say(format("     send->ack p50 %.2f ms, p99 %.2f ms, max %.1f ms", figures.ack.p50, figures.ack.p99,
             figures.ack.max));
  say(format(
      "     send->event p50 %.2f ms, p99 %.2f ms, max %.1f ms; %zu acknowledged never read on their stream, "
      "%zu read twice; %zu streams ended by the service",
      figures.delivery.p50, figures.delivery.p99, figures.delivery.max, figures.not_delivered,
      figures.delivered_twice, figures.streams_dropped));
  say(format("     event minus ack (the crossing, once stored) p50 %.2f ms, p99 %.2f ms", crossing.p50,
             crossing.p99));
  print_cpu(figures.cpu);
  print_stored(figures.stored);
  return figures;
}

} // namespace bench
