// Phase 2: messages sent while the kept streams are open, timed from the
// start of the POST to its acknowledgement and to the event read on the
// recipient's open page.

#include "bench/service/bench_phases.h"
#include "bench/service/loopback_client.h"
#include "server/chat/token.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>

namespace bench {

namespace {

constexpr std::size_t sender_count = 64;
// Sender k watches page k * page_spacing: different conversations, all
// among the pages kept open.
constexpr std::size_t page_spacing = streams_kept_open / sender_count;
constexpr std::size_t sequential_messages = 500;
constexpr auto loop_time = std::chrono::seconds(3);
constexpr auto delivery_timeout = std::chrono::seconds(2);
constexpr auto catch_up_time = std::chrono::seconds(5);
// Sign-ins are given up after this (and run_guard's grace).
constexpr auto sign_in_time = std::chrono::seconds(20);
// mek_server's goal for what storing a message costs it.
constexpr double goal_cpu_us_per_message = 40;
// After a refused send, so that a server refusing everything is not
// flooded in a tight loop.
constexpr auto after_failure = std::chrono::milliseconds(1);

// 32 lowercase hex digits, different for every message of the run.
std::string message_id() {
  static const std::string prefix = mek::random_hex(8);
  static std::uint64_t count = 0;
  return prefix + format("%016llx", static_cast<unsigned long long>(++count));
}

std::string message_body(std::uint64_t number, const std::string& to) {
  return R"({"id":")" + message_id() + R"(","to":")" + to + R"(","text":"m)" + std::to_string(number) +
         R"( benchmark message, of the length of an ordinary chat line"})";
}

// One signed-in account on its own kept-alive connection, posting to the
// owner of one open page and watching that page's stream for its messages.
class message_sender final : public event_listener {
public:
  message_sender(bench_run& run, std::size_t index)
      : run_(run), index_(index), page_(index * page_spacing), stream_(*run.streams[page_]),
        account_(bench_layout::account(bench_layout::peer(page_))),
        to_(bench_layout::account(bench_layout::owner(page_))), connection_(run.io.get_executor()),
        arrival_(run.io.get_executor()) {
    stream_.set_listener(this);
  }
  ~message_sender() { stream_.set_listener(nullptr); }
  message_sender(const message_sender&) = delete;
  message_sender& operator=(const message_sender&) = delete;

  task<bool> sign_in() {
    try {
      co_await connection_.connect(run_.server, index_);
      const auto answer = co_await connection_.exchange(
          post_text("/api/login", run_.host, "", login_body(account_, run_.layout.password)));
      token_ = json_text_field(answer.body, "token");
      if (answer.status != 200 || token_.empty())
        failures.add("sign-in: HTTP " + std::to_string(answer.status));
    } catch (const boost::system::system_error& e) {
      failures.add("sign-in: " + e.code().message());
    }
    co_return !token_.empty();
  }

  bool watching() const { return stream_.live(); }

  // Forgets the figures of earlier runs; their late events are not counted.
  void begin_run() {
    counted_from_ = sent_.size();
    ack_ms.clear();
    delivery_ms.clear();
    failures = {};
    acknowledged = 0;
    duplicates = 0;
  }

  // Posts the next message; true when the service acknowledged it with 201.
  task<bool> send() {
    const std::uint64_t number = sent_.size();
    const std::string request = post_text("/api/messages", run_.host, token_, message_body(number, to_));
    const auto began = clock_type::now();
    sent_.push_back({began, false});
    try {
      if (!connection_.is_open())
        co_await connection_.connect(run_.server, index_);
      const auto answer = co_await connection_.exchange(request);
      if (answer.status == 201) {
        ack_ms.push_back(ms_since(began));
        ++acknowledged;
        co_return true;
      }
      failures.add("HTTP " + std::to_string(answer.status));
    } catch (const boost::system::system_error& e) {
      failures.add(e.code().message());
    }
    co_await pause(after_failure);
    co_return false;
  }

  // Waits until the last message sent is read from the watched stream.
  task<bool> await_delivery() {
    if (!last_arrived()) {
      arrival_.expires_after(delivery_timeout);
      boost::system::error_code woken;
      co_await arrival_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    if (!last_arrived())
      failures.add("no event within 2 s");
    co_return last_arrived();
  }

  void on_event(std::uint64_t number, clock_type::time_point at) override {
    if (number < counted_from_ || number >= sent_.size())
      return;
    auto& message = sent_[number];
    if (message.delivered) {
      ++duplicates;
      return;
    }
    message.delivered = true;
    delivery_ms.push_back(ms_between(message.started, at));
    if (number + 1 == sent_.size())
      arrival_.cancel();
  }

  void close() { connection_.close(); }

  std::vector<double> ack_ms;
  std::vector<double> delivery_ms;
  tally failures;
  std::size_t acknowledged = 0;
  std::size_t duplicates = 0;

private:
  struct sent_message {
    clock_type::time_point started;
    bool delivered;
  };

  bool last_arrived() const { return !sent_.empty() && sent_.back().delivered; }

  bench_run& run_;
  std::size_t index_;
  std::size_t page_;
  event_stream_client& stream_;
  std::string account_;
  std::string to_;
  std::string token_;
  http_connection connection_;
  asio::steady_timer arrival_;
  std::vector<sent_message> sent_; // by message number
  std::uint64_t counted_from_ = 0;
};

using sender_list = std::vector<std::unique_ptr<message_sender>>;

// The figures of all senders over one run.
struct run_figures {
  double seconds = 0;
  double server_cpu = 0; // seconds
  double client_cpu = 0;
  distribution ack;
  distribution delivery;
  std::size_t acknowledged = 0;
  std::size_t duplicates = 0;
  tally failures;
  batch_sample batches; // the server's writer over the run; none for a server without one
};

run_figures gather(const sender_list& senders, double seconds) {
  run_figures figures;
  figures.seconds = seconds;
  std::vector<double> ack;
  std::vector<double> delivery;
  for (const auto& s : senders) {
    ack.insert(ack.end(), s->ack_ms.begin(), s->ack_ms.end());
    delivery.insert(delivery.end(), s->delivery_ms.begin(), s->delivery_ms.end());
    figures.acknowledged += s->acknowledged;
    figures.duplicates += s->duplicates;
    for (const auto& [kind, count] : s->failures.counts())
      figures.failures.add(kind, count);
  }
  figures.ack = distribution_of(std::move(ack));
  figures.delivery = distribution_of(std::move(delivery));
  return figures;
}

std::size_t delivered(const sender_list& senders) {
  std::size_t count = 0;
  for (const auto& s : senders)
    count += s->delivery_ms.size();
  return count;
}

// The server's CPU time per acknowledged message, 0 when unknown.
double server_cpu_us(const run_figures& f) {
  return f.acknowledged > 0 ? f.server_cpu * 1e6 / double(f.acknowledged) : 0;
}

void print_figures(const run_figures& f) {
  say(format("      send->ack p50 %.2f ms, p99 %.2f ms, max %.1f ms", f.ack.p50, f.ack.p99, f.ack.max));
  say(format("      delivery  p50 %.2f ms, p99 %.2f ms, max %.1f ms", f.delivery.p50, f.delivery.p99,
             f.delivery.max));
  say(format("      %zu acknowledged, %zu read on their streams, %zu read twice; failures: %s",
             f.acknowledged, f.delivery.count, f.duplicates, f.failures.text().c_str()));
  if (f.server_cpu > 0 && f.acknowledged > 0)
    say(format("      CPU over %.1f s: server %.2f s (%.0f us per message), this client %.2f s", f.seconds,
               f.server_cpu, server_cpu_us(f), f.client_cpu));
  if (f.batches.transactions > 0)
    say(format("      the writer: %.0f transactions/s of %.1f messages on average",
               f.batches.transactions / f.seconds, f.batches.messages / f.batches.transactions));
}

// Bounds a run: connections still waiting `grace` after its end are closed.
watchdog run_guard(bench_run& run, sender_list& senders, clock_type::duration length) {
  return watchdog(run.io.get_executor(), length + std::chrono::seconds(10), [&senders] {
    for (auto& s : senders)
      s->close();
  });
}

task<void> one_in_flight(bench_run& run, sender_list& senders) {
  say(format("   a) one message in flight, %zu messages in turn from the %zu senders", sequential_messages,
             senders.size()));
  for (auto& s : senders)
    s->begin_run();
  const auto began = clock_type::now();
  const auto deadline = began + std::chrono::seconds(30);
  const auto guard = run_guard(run, senders, std::chrono::seconds(30));
  for (std::size_t n = 0; n < sequential_messages && clock_type::now() < deadline; ++n) {
    auto& sender = *senders[n % senders.size()];
    if (co_await sender.send())
      co_await sender.await_delivery();
  }
  const run_figures f = gather(senders, seconds_since(began));
  print_figures(f);
  run.goals.add("delivery p50 <= 3 ms (one in flight)", format("%.2f ms", f.delivery.p50),
                f.delivery.count > 0 && f.delivery.p50 <= 3);
  run.goals.add("delivery p99 <= 10 ms (one in flight)", format("%.2f ms", f.delivery.p99),
                f.delivery.count > 0 && f.delivery.p99 <= 10 && f.delivery.count == sequential_messages);
}

// Closed: the next message once the last is on its stream. Open: the next
// once the last is acknowledged.
enum class loop_kind { closed, open };

task<void> send_in_loop(message_sender& sender, clock_type::time_point until, loop_kind kind) {
  while (clock_type::now() < until) {
    const bool acknowledged = co_await sender.send();
    if (acknowledged && kind == loop_kind::closed)
      co_await sender.await_delivery();
  }
}

// Runs every sender in a loop for loop_time and returns the figures.
task<run_figures> run_all(bench_run& run, sender_list& senders, loop_kind kind) {
  for (auto& s : senders)
    s->begin_run();
  const auto guard = run_guard(run, senders, loop_time);
  const std::vector<int> ports{run.server.port()};
  const batch_sample batches = co_await read_batches(run.io.get_executor(), ports);
  const double server_cpu = cpu_seconds(run.process.pid());
  const double client_cpu = cpu_seconds(getpid());
  const auto began = clock_type::now();
  wait_group group(run.io.get_executor());
  for (auto& s : senders)
    group.spawn(send_in_loop(*s, began + loop_time, kind));
  co_await group.wait();
  run_figures figures = gather(senders, seconds_since(began));
  figures.server_cpu = cpu_seconds(run.process.pid()) - server_cpu;
  figures.client_cpu = cpu_seconds(getpid()) - client_cpu;
  const batch_sample after = co_await read_batches(run.io.get_executor(), ports);
  figures.batches = {after.messages - batches.messages, after.transactions - batches.transactions};
  co_return figures;
}

// `mark` begins the heading line: the run's letter within phase 2.
task<loop_rate> closed_loop(bench_run& run, sender_list& senders, const char* mark) {
  say(format("   %s%zu senders in a closed loop, each sending once its last message is on its stream, %lld s",
             mark, senders.size(), static_cast<long long>(loop_time.count())));
  const run_figures f = co_await run_all(run, senders, loop_kind::closed);
  const loop_rate rate{double(f.delivery.count) / f.seconds, server_cpu_us(f)};
  say(format("      %.0f messages/s delivered", rate.per_second));
  print_figures(f);
  co_return rate;
}

task<loop_rate> open_loop(bench_run& run, sender_list& senders) {
  say(format("   c) %zu senders in an open loop, each sending once its last message is acknowledged, %lld s",
             senders.size(), static_cast<long long>(loop_time.count())));
  run_figures f = co_await run_all(run, senders, loop_kind::open);
  const double rate = double(f.acknowledged) / f.seconds;
  // Give the streams time to carry what was acknowledged before counting.
  const auto waited = clock_type::now();
  while (delivered(senders) < f.acknowledged && clock_type::now() - waited < catch_up_time)
    co_await pause(std::chrono::milliseconds(20));
  const run_figures with_late = gather(senders, f.seconds);
  f.delivery = with_late.delivery;
  f.duplicates = with_late.duplicates;
  say(format("      %.0f messages/s acknowledged", rate));
  print_figures(f);
  run.goals.add("open loop, 64 senders: send p99 < 50 ms", format("%.2f ms", f.ack.p99),
                f.ack.count > 0 && f.ack.p99 < 50);
  const double cpu_us = server_cpu_us(f);
  run.goals.add(format("SQLite: server CPU per stored message <= %.0f us", goal_cpu_us_per_message),
                format("%.0f us (open loop)", cpu_us), cpu_us > 0 && cpu_us <= goal_cpu_us_per_message);
  co_return loop_rate{rate, cpu_us};
}

// The senders, each signed in with its page's stream open; none when any
// of them is not.
task<sender_list> ready_senders(bench_run& run) {
  sender_list senders;
  for (std::size_t k = 0; k < sender_count; ++k)
    senders.push_back(std::make_unique<message_sender>(run, k));
  // The sign-in under way when the guard fires is broken off, and none
  // starts after sign_in_time.
  const auto deadline = clock_type::now() + sign_in_time;
  const auto guard = run_guard(run, senders, sign_in_time);
  std::size_t signed_in = 0;
  for (auto& s : senders) {
    if (clock_type::now() >= deadline)
      break;
    if (co_await s->sign_in())
      ++signed_in;
  }
  const auto watching = static_cast<std::size_t>(
      std::count_if(senders.begin(), senders.end(), [](const auto& s) { return s->watching(); }));
  if (signed_in < senders.size() || watching < senders.size()) {
    say(format("   only %zu senders signed in and %zu of their pages are open; failures: %s", signed_in,
               watching, gather(senders, 0).failures.text().c_str()));
    senders.clear();
  }
  co_return senders;
}

} // namespace

task<flow_rates> message_flow(bench_run& run) {
  say(format("\n2. Messages with %zu event streams open; %zu senders, each posting to the owner of one open "
             "page",
             live_streams(run), sender_count));
  flow_rates rates;
  sender_list senders = co_await ready_senders(run);
  if (senders.empty())
    co_return rates;
  co_await one_in_flight(run, senders);
  rates.closed_loop = co_await closed_loop(run, senders, "b) ");
  run.goals.add("closed loop, 64 senders: >= 8,000 msgs/s",
                format("%.0f msgs/s", rates.closed_loop.per_second), rates.closed_loop.per_second >= 8000);
  rates.open_loop = co_await open_loop(run, senders);
  co_return rates;
}

task<loop_rate> closed_loop_flow(bench_run& run) {
  sender_list senders = co_await ready_senders(run);
  if (senders.empty())
    co_return loop_rate{};
  co_return co_await closed_loop(run, senders, "");
}

} // namespace bench
