#pragma once

#include "server/chat/chat_service.h"
#include "server/http/client_address.h"
#include "server/http/http_server.h"
#include "server/http/request_log.h"
#include "server/metrics/metrics.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mek {

struct http_options {
  // Threads serving connections; 0: one per core.
  std::size_t io_threads = 0;
  // Threads for database work, which never runs on a connection's thread.
  std::size_t worker_threads = 8;
  // Event streams one account may hold open at once.
  std::size_t streams_per_account = 100;
  // How often open event streams are checked against their page's expiry
  // and their owner's account.
  std::chrono::milliseconds stream_recheck{60'000};
  http_limits limits;
  // The balancers whose X-Forwarded-For tells the client's address, for the
  // sign-in limits and the request log.
  trusted_proxies proxies;
  // Where the service counts what it does, for GET /metrics; none: a count
  // of its own. Share it with the chat_service to count stored batches.
  std::shared_ptr<service_metrics> metrics;
  // Who may read GET /metrics: the connection's own peer address, never one
  // a proxy forwards.
  address_ranges metrics_from = loopback_ranges();
  // Receives one line per request that `log_policy` keeps, and a line for
  // each internal failure.
  std::function<void(std::string_view)> log;
  request_log_policy log_policy;
};

// Writes a line to standard error, whole, even when threads log at once.
void log_to_stderr(std::string_view line);

// The service's HTTP API: the routes, the error answers, the request log, the
// connection limits and the conversations' event streams.
class api_server {
public:
  api_server(chat_service& service, http_options options);
  // Stops serving first; `service` must outlive this.
  ~api_server();
  api_server(const api_server&) = delete;
  api_server& operator=(const api_server&) = delete;

  // Binds to `host` and `port` (0: any free port) and returns the port, or
  // -1 when it cannot.
  int bind(const std::string& host, int port);
  // Starts serving on background threads; returns at once.
  void start();
  // Stops serving: closes every connection and waits for work in progress.
  void stop();

private:
  struct routes;
  std::shared_ptr<routes> routes_;
};

} // namespace mek
