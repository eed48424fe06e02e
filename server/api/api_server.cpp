/*
 * Connects the chat service to the HTTP server. The routes object owns the worker pools, the event
 * hub, the deadlines and the server, and api_server only holds it. start subscribes the hub to the
 * service's change feed, starts the server and launches a thread that periodically retries failed
 * stream reads and closes streams whose page has gone. stop runs once however often it is called,
 * and tears down in order: the recheck thread, the server, the feed, the deadlines, both pools,
 * pending service writes, then the streams.
 */
#include "server/api/api_server.h"

#include "server/api/routes.h"

#include <boost/asio/post.hpp>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

namespace mek {

namespace asio = boost::asio;

void log_to_stderr(std::string_view line) {
  // The line and its newline are joined first and then written with one call under a static mutex,
  // so lines from different threads never interleave.
  const std::string whole = std::string(line) + '\n';
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

// A missing log or metrics option falls back to log_to_stderr or a fresh service_metrics. The
// password pool gets at least two threads even when hardware_concurrency reports 0 or 1.
api_server::routes::routes(chat_service& service, http_options options)
    : service(service), log(options.log ? options.log : log_to_stderr), log_policy(options.log_policy),
      metrics(options.metrics ? options.metrics : std::make_shared<service_metrics>()),
      metrics_from(std::move(options.metrics_from)),
      hub(
          options.streams_per_account,
          [&service](const std::string& a, const std::string& b, std::int64_t after, std::size_t limit) {
            return service.messages_after({a, b}, after, limit);
          },
          [this](std::function<void()> task) { asio::post(database_work, std::move(task)); }),
      database_work(options.worker_threads), deadlines(database_work.get_executor()),
      password_work(std::max(2u, std::thread::hardware_concurrency())), password_queue(password_work),
      server(
          options.limits, options.io_threads, [this](http_exchange e) { route(std::move(e)); },
          [this](const http_refusal& r) { return refused(r); }, [this](std::string_view line) { log(line); },
          metrics.get()),
      stream_recheck(options.stream_recheck), proxies(std::move(options.proxies)) {}

void api_server::routes::recheck_streams() {
  std::unique_lock lock(recheck_mutex);
  // wait_for returns true as soon as stopping is set, which ends the loop; otherwise it times out
  // after stream_recheck and one round of checks runs.
  while (!recheck_wake.wait_for(lock, stream_recheck, [this] { return stopping; })) {
    // The lock is released during the checks, so stop can set the flag without waiting for a round
    // to finish.
    lock.unlock();
    try {
      hub.retry_failed_reads();
      hub.close_ended([this](const std::string& token) { return service.page(token).has_value(); });
      // What a burst of requests took is given back to the system, not
      // kept by the allocator for the next one.
      malloc_trim(0);
    } catch (...) {
      log("error: rechecking the event streams: " + what(std::current_exception()));
    }
    lock.lock();
  }
}

namespace {

// What a request may carry: a message its text (64 KiB, which JSON may
// escape to six times that) and a little more; a sign-in or a conversation a
// few KiB; anything else nearly nothing.
std::size_t route_body_limit(http::verb method, std::string_view target) {
  if (method != http::verb::post)
    return 1024;
  return target.substr(0, target.find('?')) == "/api/messages" ? 6 * chat_service::max_text_bytes + 8192
                                                               : 8192;
}

// A balancer speaks for many clients: its connections count against no
// client address.
http_options with_service_limits(http_options options) {
  auto& uncapped = options.limits.uncapped;
  uncapped.insert(uncapped.end(), options.proxies.begin(), options.proxies.end());
  // A caller's own body_limit_of is kept; only an empty one is given the per-route limits.
  if (!options.limits.body_limit_of)
    options.limits.body_limit_of = route_body_limit;
  return options;
}

} // namespace

api_server::api_server(chat_service& service, http_options options)
    : routes_(std::make_shared<routes>(service, with_service_limits(std::move(options)))) {}

api_server::~api_server() {
  stop();
}

int api_server::bind(const std::string& host, int port) {
  return routes_->server.bind(host, port);
}

void api_server::start() {
  routes_->feed = routes_->service.listen([r = routes_.get()](const std::string& a, const std::string& b,
                                                              std::int64_t id) { r->hub.changed(a, b, id); },
                                          [r = routes_.get()] { r->hub.resync(); });
  routes_->server.start();
  routes_->rechecker = std::thread([r = routes_.get()] { r->recheck_streams(); });
}

void api_server::stop() {
  std::call_once(routes_->stopped, [r = routes_.get()] {
    {
      std::lock_guard lock(r->recheck_mutex);
      r->stopping = true;
    }
    r->recheck_wake.notify_all();
    if (r->rechecker.joinable())
      r->rechecker.join();
    r->server.stop();
    r->feed.reset();
    r->deadlines.stop();
    r->database_work.join();
    r->password_work.join();
    r->service.wait_for_writes();
    r->hub.close_all();
  });
}

} // namespace mek
