#pragma once

#include "server/events/event_stream.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mek {

class service_metrics;

namespace http = boost::beast::http;
using http_request = http::request<http::string_body>;
using http_response = http::response<http::string_body>;

// What one connection may cost before it is answered with an error and closed.
struct http_limits {
  std::size_t max_header_bytes = 16 * 1024; // 431 beyond
  std::size_t max_header_count = 100;       // 431 beyond
  std::size_t max_body_bytes = 1 << 20;     // 413 beyond
  // A route's own, lower limit on its body, from the request's method and
  // target; none: max_body_bytes for every route.
  std::function<std::size_t(http::verb, std::string_view target)> body_limit_of;
  // Bytes that all bodies being received at once may take; a body that
  // would pass it is refused 503 before it is read.
  std::size_t bodies_budget = std::size_t(64) << 20;
  // From a request's first byte to its last header line, and from there to
  // the end of its body: a client slower than that is answered 408 and dropped.
  std::chrono::milliseconds head_deadline{10'000};
  std::chrono::milliseconds body_deadline{30'000};
  // How long a kept-alive connection may wait for its next request, and how
  // long while more than half of the connections' room is taken.
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds idle_timeout_under_pressure{5'000};
  // Connections one client address may hold at once (an IPv6 /64 counts as
  // one address); beyond, a connection is answered 429 and closed. The
  // balancers in `uncapped` are not counted.
  std::size_t connections_per_address = 1000;
  std::vector<boost::asio::ip::address> uncapped;
  // Connections open at once; 0: as many as the descriptor limit leaves room
  // for, less a reserve for the database and files. Past 90 % of it the
  // longest-idle kept-alive connections are closed for new ones; at 100 % a
  // new connection is closed at once.
  std::size_t max_connections = 0;
  // A write that has not finished by then ends the connection.
  std::chrono::milliseconds write_deadline{30'000};
  // Bytes an event stream may have waiting to be written; a reader that
  // falls further behind is dropped, and catches up when it reconnects.
  std::size_t max_stream_backlog = 1 << 20;
  // Bytes all event streams together may have waiting; past it the streams
  // holding the most are dropped first.
  std::size_t stream_backlog_budget = std::size_t(256) << 20;
  // Between two comment lines on an idle event stream.
  std::chrono::milliseconds stream_heartbeat{25'000};
};

// The one answer to one request. Call exactly one of its members, once, from
// any thread; dropping it unanswered answers 500.
class http_reply {
public:
  virtual ~http_reply() = default;
  virtual void answer(http_response response) = 0;
  // Answers with an event stream whose head is `head` (its body is ignored).
  virtual std::shared_ptr<event_stream> open_stream(http_response head) = 0;
};

struct http_exchange {
  http_request request;
  std::string remote_address;
  std::chrono::steady_clock::time_point started; // when the request's head was read
  std::unique_ptr<http_reply> reply;
};

// Turns away what the server refuses itself (limits, deadlines), before any
// handler sees the request: its status, the request as far as it was read,
// and the client's address.
struct http_refusal {
  int status = 0;
  std::string_view reason;
  std::string_view method; // empty when the head was not read
  std::string_view target;
  std::string_view remote_address;
};

// An HTTP/1.1 server over Boost.Beast: one io_context per I/O thread, any
// number of connections each on one of them. Handlers run on an I/O thread
// and must not block: slow work goes elsewhere and answers through the reply.
class http_server {
public:
  using handler = std::function<void(http_exchange)>;
  // Builds the answer to a request the server refused on its own; the
  // server adds the connection's headers.
  using refusal_handler = std::function<http_response(const http_refusal&)>;
  // Hears of a failure that no request's answer could carry; by default it
  // goes to standard error.
  using failure_handler = std::function<void(std::string_view)>;

  // Connections and event streams are counted in `metrics`, which must
  // outlive the server; none: in a count of its own.
  http_server(http_limits limits, std::size_t io_threads, handler on_request, refusal_handler on_refusal,
              failure_handler on_failure = {}, service_metrics* metrics = nullptr);
  ~http_server();
  http_server(const http_server&) = delete;
  http_server& operator=(const http_server&) = delete;

  // Binds to `host` and `port` (0: any free port) and returns the port, or
  // -1 when it cannot.
  int bind(const std::string& host, int port);
  // Starts accepting and serving on the I/O threads; returns at once.
  void start();
  // Stops accepting, closes every connection and joins the threads.
  void stop();

  const http_limits& limits() const;

private:
  struct state;
  std::unique_ptr<state> state_;
};

// Raises the soft limit on open descriptors to the hard one.
void raise_descriptor_limit();

} // namespace mek
