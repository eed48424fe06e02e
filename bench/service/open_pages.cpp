// Phase 1: how many conversation pages one server holds open, and what each
// costs it in memory.

#include "bench/service/bench_phases.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include <unistd.h>

namespace bench {

namespace {

// The levels are cumulative: each round opens pages from the current number of streams up to the
// level, so 1000 pages, then 4000 more, and so on.
constexpr std::size_t levels[] = {1000, 5000, 10000, 19000};
// Enough connections in flight to keep the server busy without
// overflowing its accept queue.
constexpr std::size_t opening_at_once = 128;
constexpr auto level_deadline = std::chrono::seconds(60);
constexpr std::size_t goal_pages = 19000;
// The per-page memory goal in bytes, compared against RSS growth divided by live streams.
constexpr double goal_bytes_per_page = 8 * 1024;

struct opening {
  std::vector<double> open_ms;
  tally failures;
};

struct server_sample {
  std::size_t resident = 0;
  std::size_t descriptors = 0;
};

server_sample sample(const bench_run& run) {
  return {resident_bytes(run.process.pid()), open_descriptors(run.process.pid())};
}

// Workers share `next` and `result`; a page index is claimed with next++ before the first
// co_await, so each worker takes a distinct page as long as the workers run one at a time.
task<void> open_one_by_one(bench_run& run, std::size_t& next, std::size_t last,
                           clock_type::time_point deadline, opening& result) {
  while (next < last && clock_type::now() < deadline) {
    const std::size_t page = next++;
    auto& stream = *run.streams[page];
    const auto began = clock_type::now();
    if (co_await stream.open(run.server, events_request(run, page))) {
      result.open_ms.push_back(ms_since(began));
      // follow runs detached so the stream keeps reading events after this worker moves on; the
      // client object stays owned by run.streams.
      asio::co_spawn(run.io, stream.follow(), asio::detached);
    } else {
      result.failures.add(stream.failure());
      // A stream that failed to open is closed so that it is not counted as live.
      stream.close();
    }
  }
}

// Opens the streams of pages [first, last), a bounded number at a time.
task<opening> open_pages(bench_run& run, std::size_t first, std::size_t last) {
  // Clients are created only for pages that do not have one yet, which keeps the index in
  // run.streams equal to the page number.
  for (std::size_t page = run.streams.size(); page < last; ++page)
    run.streams.push_back(std::make_unique<event_stream_client>(run.io.get_executor(), page));
  opening result;
  std::size_t next = first;
  const auto deadline = clock_type::now() + level_deadline;
  // Streams the server never answers are given up a little after that.
  watchdog give_up(run.io.get_executor(), level_deadline + std::chrono::seconds(5), [&run, first, last] {
    // Only streams not yet live are closed, so the ones that opened in time survive the watchdog.
    for (std::size_t page = first; page < last; ++page)
      if (!run.streams[page]->live())
        run.streams[page]->close();
  });
  wait_group group(run.io.get_executor());
  // There are never more workers than pages in the range; for example, a range of 50 pages gets 50
  // workers and a range of 4000 gets 128.
  for (std::size_t i = 0; i < std::min(opening_at_once, last - first); ++i)
    group.spawn(open_one_by_one(run, next, last, deadline, result));
  co_await group.wait();
  co_return result;
}

std::size_t dropped_streams(const bench_run& run) {
  return static_cast<std::size_t>(
      std::count_if(run.streams.begin(), run.streams.end(), [](const auto& s) { return s->dropped(); }));
}

void print_row(std::size_t level, std::size_t live, const std::string& took, const std::string& open_p99,
               const server_sample& now, const std::string& per_stream) {
  say(format("   %7zu %7zu %10s %10s %12s %12s %12zu", level, live, took.c_str(), open_p99.c_str(),
             mib(now.resident).c_str(), per_stream.c_str(), now.descriptors));
}

} // namespace

// Each page is addressed by its own token from the layout, with an Accept header asking for an
// event stream.
std::string events_request(const bench_run& run, std::size_t page) {
  return "GET /c/" + run.layout.page_tokens[page] + "/events HTTP/1.1\r\nHost: " + run.host +
         "\r\nAccept: text/event-stream\r\n\r\n";
}

std::size_t live_streams(const bench_run& run) {
  return static_cast<std::size_t>(
      std::count_if(run.streams.begin(), run.streams.end(), [](const auto& s) { return s->live(); }));
}

task<void> hold_open_pages(bench_run& run) {
  say(format("\n1. Open pages: live event streams, each a different signed-in page, %zu opening at once",
             opening_at_once));
  say(format("   %7s %7s %10s %10s %12s %12s %12s", "wanted", "live", "opened in", "open p99", "server RSS",
             "RSS/stream", "descriptors"));
  // The RSS taken before any page is open is the baseline that every per-stream figure is measured
  // from.
  const server_sample none = sample(run);
  print_row(0, 0, "", "", none, "");
  double last_per_stream = 0;
  std::size_t last_live = 0;
  for (const std::size_t level : levels) {
    const auto began = clock_type::now();
    const opening result = co_await open_pages(run, run.streams.size(), level);
    const double took = seconds_since(began);
    co_await pause(std::chrono::milliseconds(200));
    const server_sample now = sample(run);
    last_live = live_streams(run);
    // The growth over the baseline is divided by the live streams; for example, 80 MiB over 10,000
    // streams is about 8,389 bytes, just above the 8 KiB goal.
    last_per_stream = last_live == 0 ? 0 : (double(now.resident) - double(none.resident)) / double(last_live);
    print_row(level, last_live, format("%.2f s", took),
              format("%.1f ms", distribution_of(result.open_ms).p99), now, kib(last_per_stream));
    if (result.failures.total() > 0)
      say("           not opened: " + result.failures.text());
    // If the server has exited, the remaining levels and the goals are skipped.
    if (!run.process.running())
      co_return;
  }
  say("   this client's own RSS: " + mib(resident_bytes(getpid())));
  if (const std::size_t dropped = dropped_streams(run))
    say(format("   the server ended %zu streams after they had opened", dropped));
  run.goals.add("19,000 open pages on one instance", format("%zu live streams", last_live),
                last_live >= goal_pages);
  run.goals.add("RSS growth <= 8 KiB per open page", kib(last_per_stream) + " per page",
                last_live > 0 && last_per_stream <= goal_bytes_per_page);

  // Streams below streams_kept_open stay open, because the message phase watches those pages.
  for (std::size_t page = streams_kept_open; page < run.streams.size(); ++page)
    run.streams[page]->close();
  co_await pause(std::chrono::milliseconds(500));
  const server_sample after = sample(run);
  say(format("   closed the streams above %zu: %zu live; server RSS %s, %zu descriptors", streams_kept_open,
             live_streams(run), mib(after.resident).c_str(), after.descriptors));
}

task<void> open_kept_pages(bench_run& run) {
  const auto began = clock_type::now();
  // Opens only the pages still missing below streams_kept_open, reusing the same bounded workers
  // and watchdog.
  const opening result = co_await open_pages(run, run.streams.size(), streams_kept_open);
  say(format("   %zu event streams opened in %.2f s, open p99 %.1f ms; not opened: %s", live_streams(run),
             seconds_since(began), distribution_of(result.open_ms).p99, result.failures.text().c_str()));
}

} // namespace bench
