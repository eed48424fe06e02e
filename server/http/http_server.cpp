/*
 * Runs the listening socket and the I/O threads, and admits or turns away each new connection. The
 * constructor sets limits, handlers and one single-threaded io_context per thread, each with a
 * work guard so run does not return while idle; bind creates the acceptor on the first io_context;
 * start builds the registry and budgets, posts the accept loop and launches the threads; stop runs
 * once. Accepted sockets are spread round-robin over the io_contexts. The registry and budgets
 * exist only after start, so no connection may be created before it.
 */
#include "server/http/http_server.h"

#include "server/http/backlog_budget.h"
#include "server/http/connection_registry.h"
#include "server/http/http_connection.h"
#include "server/http/request_reader.h"
#include "server/metrics/metrics.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace mek {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Content-Length 40 is the 38-character text plus its CRLF; editing the text means changing the
// count.
constexpr std::string_view too_many_from_address =
    "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain\r\nRetry-After: 10\r\n"
    "Connection: close\r\nContent-Length: 40\r\n\r\ntoo many connections from this address\r\n";

} // namespace

struct http_server::state {
  server_context context;
  std::vector<std::unique_ptr<asio::io_context>> io;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> retry_timer;
  std::vector<std::thread> threads;
  std::size_t next = 0;
  std::once_flag stopped;

  // Serves a new connection, or answers 429 and closes it when its address
  // holds its share, or closes it at once when the server is full.
  void admit(tcp::socket socket) {
    // The peer may already be gone; the socket is then closed by its destructor without an answer.
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec)
      return;
    const auto& uncapped = context.limits.uncapped;
    // Addresses in uncapped are matched exactly against the peer and skip the per-address count.
    const bool capped = std::find(uncapped.begin(), uncapped.end(), peer.address()) == uncapped.end();
    std::string key = connection_key(peer.address());
    // admit may fill close_idle; it is called only after the new socket has been dealt with.
    std::function<void()> close_idle;
    switch (context.registry->admit(key, capped, close_idle)) {
    case connection_registry::admission::admitted:
      // No reference is kept here: the connection lives on through the shared pointers its pending
      // handlers capture.
      std::make_shared<http_connection>(std::move(socket), context, std::move(key), capped)->start();
      break;
    case connection_registry::admission::address_full:
      // The answer fits a fresh socket's send buffer: it never blocks.
      asio::write(socket, asio::buffer(too_many_from_address), ec);
      context.metrics->connection_refused("too many connections from this address");
      break;
    case connection_registry::admission::server_full:
      // The socket closes by its destructor with no answer at all.
      context.metrics->connection_refused("no room for more connections");
      break;
    }
    if (close_idle)
      close_idle();
  }

  void accept() {
    // The target is chosen when the accept is issued: with four contexts, sockets go to 0, 1, 2,
    // 3, 0 and so on.
    auto& target = *io[next++ % io.size()];
    acceptor->async_accept(target, [this](error_code ec, tcp::socket socket) {
      // A closed acceptor or an aborted accept ends the loop; this is how closing the acceptor
      // stops accepting.
      if (ec == asio::error::operation_aborted || !acceptor->is_open())
        return;
      if (!ec) {
        admit(std::move(socket));
        return accept();
      }
      // Out of descriptors or memory: accepting again at once would only
      // spin; the connections that end meanwhile make room.
      retry_timer->expires_after(std::chrono::milliseconds(50));
      retry_timer->async_wait([this](error_code wait_error) {
        if (!wait_error)
          accept();
      });
    });
  }
};

http_server::http_server(http_limits limits, std::size_t io_threads, handler on_request,
                         refusal_handler on_refusal, failure_handler on_failure, service_metrics* metrics)
    : state_(std::make_unique<state>()) {
  state_->context.limits = limits;
  // own_metrics keeps the default count alive with the state, so context.metrics is never null
  // afterwards.
  if (!metrics)
    metrics = (state_->context.own_metrics = std::make_unique<service_metrics>()).get();
  state_->context.metrics = metrics;
  state_->context.on_request = std::move(on_request);
  state_->context.on_refusal = std::move(on_refusal);
  state_->context.on_failure = on_failure ? std::move(on_failure) : [](std::string_view line) {
    // The precision argument prints exactly the view's length, since a string_view need not end in
    // a null.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  // hardware_concurrency may report 0; the max keeps at least one thread.
  if (io_threads == 0)
    io_threads = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < io_threads; ++i) {
    state_->io.push_back(std::make_unique<asio::io_context>(1));
    state_->work.push_back(asio::make_work_guard(*state_->io.back()));
  }
}

http_server::~http_server() {
  stop();
}

// Port 0 lets the system pick one, and the real port is read back from the bound socket; any
// failing step returns -1 and discards the acceptor.
int http_server::bind(const std::string& host, int port) {
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec)
    return -1;
  auto acceptor = std::make_unique<tcp::acceptor>(*state_->io.front());
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor->open(endpoint.protocol(), ec);
  if (!ec)
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec)
    acceptor->bind(endpoint, ec);
  if (!ec)
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return -1;
  const int bound = acceptor->local_endpoint().port();
  state_->acceptor = std::move(acceptor);
  state_->retry_timer = std::make_unique<asio::steady_timer>(*state_->io.front());
  return bound;
}

void http_server::start() {
  // Descriptors beyond the connections' room are kept for the database, the
  // log and whatever a request opens.
  std::size_t capacity = state_->context.limits.max_connections;
  if (capacity == 0) {
    rlimit limit{};
    // Example: a soft limit of 1024 reserves max(64, 51) = 64, capped at 512, leaving 960; 100
    // reserves min(50, 64) = 50, leaving 50; no limit assumes 1,048,576 and reserves 52,428.
    const std::size_t descriptors =
        getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 1'048'576;
    capacity = descriptors - std::min(descriptors / 2, std::max<std::size_t>(64, descriptors / 20));
  }
  state_->context.registry =
      std::make_unique<connection_registry>(state_->context.limits.connections_per_address, capacity);
  state_->context.backlogs = std::make_unique<backlog_budget>(state_->context.limits.stream_backlog_budget);
  state_->context.bodies = std::make_unique<body_budget>(state_->context.limits.bodies_budget);
  // Without a successful bind the threads run but nothing is accepted.
  if (state_->acceptor)
    asio::post(*state_->io.front(), [s = state_.get()] { s->accept(); });
  for (auto& io : state_->io)
    state_->threads.emplace_back([&io, s = state_.get()] {
      // Whatever a handler throws, the thread goes on serving the others;
      // the connection whose work threw is dropped with it.
      for (;;) {
        try {
          // run returns normally only after stop, because of the work guard; an exception from a
          // handler unwinds out of run, is reported, and run is entered again.
          io->run();
          return;
        } catch (const std::exception& e) {
          s->context.on_failure(std::string("an I/O thread caught: ") + e.what());
        } catch (...) {
          s->context.on_failure("an I/O thread caught an unknown exception");
        }
      }
    });
}

void http_server::stop() {
  std::call_once(state_->stopped, [s = state_.get()] {
    // Set before the contexts stop, so reply destructors that run during teardown answer nothing.
    s->context.stopping = true;
    for (auto& io : s->io)
      io->stop();
    for (auto& t : s->threads)
      t.join();
    // The acceptor is closed only after the threads are joined, so no accept handler runs
    // alongside the close.
    if (s->acceptor) {
      error_code ignored;
      s->acceptor->close(ignored);
    }
  });
}

const http_limits& http_server::limits() const {
  return state_->context.limits;
}

// Call before start: with max_connections 0, start sizes the registry from the soft limit it reads
// then. A failing setrlimit is ignored.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

} // namespace mek
