#include "server/http/http_server.h"

#include "server/http/backlog_budget.h"
#include "server/http/connection_registry.h"
#include "server/metrics/metrics.h"
#include "server/http/request_reader.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

namespace mek {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Bytes read and thrown away after a refusal, so that the client, still
// sending, reads the answer before the connection resets.
constexpr std::size_t max_drained_bytes = 1 << 20;
constexpr auto drain_time = std::chrono::seconds(2);
constexpr std::string_view stream_preamble = "retry: 3000\n\n";
const auto heartbeat_chunk = std::make_shared<const std::string>(": keep-alive\n\n");
constexpr std::string_view too_many_from_address =
    "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain\r\nRetry-After: 10\r\n"
    "Connection: close\r\nContent-Length: 40\r\n\r\ntoo many connections from this address\r\n";

// The head of an answer that streams until the connection closes.
std::string stream_head(const http_response& head) {
  std::string text = "HTTP/1.1 " + std::to_string(head.result_int()) + " ";
  text +=
      head.reason().empty() ? std::string(http::obsolete_reason(head.result())) : std::string(head.reason());
  text += "\r\n";
  for (const auto& field : head)
    if (field.name() != http::field::content_length && field.name() != http::field::connection)
      text += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  return text;
}

class connection;

// Shared by every connection: the limits and what to call.
struct server_context {
  http_limits limits;
  http_server::handler on_request;
  http_server::refusal_handler on_refusal;
  http_server::failure_handler on_failure;
  std::unique_ptr<connection_registry> registry;
  std::unique_ptr<backlog_budget> backlogs;
  std::unique_ptr<body_budget> bodies;
  service_metrics* metrics = nullptr;
  std::unique_ptr<service_metrics> own_metrics;
  // Set once the I/O threads stop: nothing is answered from then on.
  std::atomic<bool> stopping{false};
};

// One client connection, on one I/O thread. It reads requests one at a time,
// hands each to the handler and writes its answer; after an event stream has
// started it only writes.
class connection : public event_stream, public std::enable_shared_from_this<connection> {
public:
  // A connection admitted by the registry under `key`; it leaves the
  // registry when it ends.
  connection(tcp::socket socket, const server_context& server, std::string key, bool capped)
      : socket_(std::move(socket)), deadline_(socket_.get_executor()), server_(server), key_(std::move(key)),
        capped_(capped), buffer_(request_reader::buffer_limit(server.limits)) {
    error_code ec;
    const auto endpoint = socket_.remote_endpoint(ec);
    if (!ec)
      remote_ = endpoint.address().to_string();
    socket_.set_option(tcp::no_delay(true), ec);
    server_.metrics->connection_opened();
  }
  ~connection() override {
    if (idle_)
      server_.registry->busy(*idle_);
    server_.registry->leave(key_, capped_);
    if (events_)
      server_.metrics->stream_closed();
    server_.metrics->connection_closed();
  }

  void start() { read_head(); }

  void answer(http_response response) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), response = std::move(response)]() mutable {
      self->write_answer(std::move(response));
    });
  }

  void begin_stream(http_response head) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), head = std::move(head)]() mutable {
      if (self->closed_)
        return;
      self->events_ = std::make_unique<stream_state>(self->socket_.get_executor());
      self->server_.metrics->stream_opened();
      self->events_->head = stream_head(head);
      // Dropped when the streams together hold too much and this one the most.
      self->events_->budget = self->server_.backlogs->join([weak = self->weak_from_this()] {
        if (const auto dropped = weak.lock())
          asio::post(dropped->socket_.get_executor(), [dropped] { dropped->shut(); });
      });
    });
  }

  // event_stream
  void push(std::shared_ptr<const std::string> chunk, std::int64_t id) override {
    asio::post(socket_.get_executor(), [self = shared_from_this(), chunk = std::move(chunk), id]() mutable {
      self->queue_event(std::move(chunk), id);
    });
  }
  void start(std::string catch_up, std::int64_t last_id, bool end_after) override {
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), catch_up = std::move(catch_up), last_id, end_after]() mutable {
                 self->start_stream(std::move(catch_up), last_id, end_after);
               });
  }
  void on_close(std::function<void()> done) override {
    asio::post(socket_.get_executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
      if (self->closed_)
        done();
      else if (self->events_)
        self->events_->on_close = std::move(done);
    });
  }
  void close() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->shut(); });
  }

private:
  struct stream_state {
    explicit stream_state(const asio::any_io_executor& executor) : heartbeat(executor) {}
    std::string head;
    bool started = false;
    std::int64_t last_id = 0;
    // Pushed before the stream started: written then, above its last id.
    std::vector<std::pair<std::shared_ptr<const std::string>, std::int64_t>> early;
    std::vector<std::shared_ptr<const std::string>> waiting;
    std::vector<std::shared_ptr<const std::string>> writing;
    std::size_t waiting_bytes = 0;
    std::size_t writing_bytes = 0; // of `writing`, as counted in the budget
    std::shared_ptr<backlog_budget::share> budget;
    bool end_after_writing = false;
    std::function<void()> on_close;
    asio::steady_timer heartbeat;
  };

  // Waits for the next request: a kept-alive connection first idles, then
  // has the head deadline from its first byte on.
  void read_head() {
    reader_.emplace(server_.limits, server_.bodies.get());
    if (served_ == 0 || buffer_.size() > 0) {
      arm(server_.limits.head_deadline);
      return parse();
    }
    // Idle: the first to go when connections run short, and sooner then.
    auto& registry = *server_.registry;
    arm(registry.under_pressure() ? server_.limits.idle_timeout_under_pressure : server_.limits.idle_timeout);
    idle_ = registry.idle([weak = weak_from_this()] {
      if (const auto self = weak.lock())
        asio::post(self->socket_.get_executor(), [self] {
          if (self->idle_)
            self->shut();
        });
    });
    socket_.async_read_some(buffer_.prepare(1024), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->server_.registry->busy(*std::exchange(self->idle_, std::nullopt));
      if (ec)
        return self->shut();
      self->buffer_.commit(n);
      self->arm(self->server_.limits.head_deadline);
      self->parse();
    });
  }

  // Feeds what has arrived to the request's reader, and reads more until the
  // request is whole or refused.
  void parse() {
    const auto before = reader_->current();
    const auto data = buffer_.cdata();
    buffer_.consume(reader_->feed({static_cast<const char*>(data.data()), data.size()}));
    switch (reader_->current()) {
    case request_reader::phase::refused:
      return refuse(reader_->refusal_status(), reader_->refusal_reason());
    case request_reader::phase::done:
      return dispatch();
    case request_reader::phase::body:
      if (before == request_reader::phase::head) {
        arm(server_.limits.body_deadline);
        return parse();
      }
      break;
    case request_reader::phase::head:
      break;
    }
    // The reader holds back only what it cannot parse yet: a head, or a
    // chunk's size line with a trailer, that fills the buffer is too large.
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0)
      return refuse(431, reader_->current() == request_reader::phase::head
                             ? "request head too large"
                             : "chunk line or trailer too large");
    socket_.async_read_some(buffer_.prepare(std::min<std::size_t>(room, 64 * 1024)),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (ec)
                                return self->on_read_error();
                              self->buffer_.commit(n);
                              self->parse();
                            });
  }

  // A request that could not be read whole: refused when the client is
  // still there to hear it, else dropped.
  void on_read_error() {
    if (timed_out_ && reader_->got_some())
      return refuse(408, reader_->current() == request_reader::phase::head
                             ? "request head not complete in time"
                             : "request body not complete in time");
    shut();
  }

  void dispatch() {
    disarm();
    ++served_;
    keep_alive_ = reader_->keep_alive();
    http_exchange exchange{reader_->release(), remote_, std::chrono::steady_clock::now(),
                           std::make_unique<reply>(shared_from_this())};
    reader_.reset();
    server_.on_request(std::move(exchange));
  }

  // Answers what the server refuses itself, then closes.
  void refuse(int status, std::string_view reason) {
    // The request line is known as soon as it was read, whatever failed after.
    http_refusal refusal{status, reason, {}, {}, remote_};
    std::string method, target;
    if (reader_) {
      method = std::string(reader_->get().method_string());
      target = std::string(reader_->get().target());
      refusal.method = method;
      refusal.target = target;
    }
    keep_alive_ = false;
    drain_after_ = true;
    write_answer(server_.on_refusal(refusal));
  }

  void write_answer(http_response response) {
    if (closed_)
      return;
    if (events_) // the handler opened a stream
      return;
    response.keep_alive(keep_alive_);
    response.prepare_payload();
    auto message = std::make_shared<http_response>(std::move(response));
    arm(server_.limits.write_deadline);
    http::async_write(socket_, *message, [self = shared_from_this(), message](error_code ec, std::size_t) {
      if (ec)
        return self->shut();
      if (self->drain_after_)
        return self->drain();
      if (!message->keep_alive())
        return self->shut();
      self->read_head();
    });
  }

  // After a refusal: no more answers; read what the client still sends for
  // a little while, so that it sees the answer, then close.
  void drain() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    buffer_.shrink_to_fit();
    arm(drain_time);
    drain_some();
  }

  void drain_some() {
    socket_.async_read_some(buffer_.prepare(16 * 1024),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ >= max_drained_bytes)
                                return self->shut();
                              self->drain_some();
                            });
  }

  // The event stream: the head, then what the handler catches up on, then
  // live events as they are pushed.
  void start_stream(std::string catch_up, std::int64_t last_id, bool end_after) {
    if (closed_ || !events_)
      return;
    events_->started = true;
    events_->last_id = last_id;
    events_->end_after_writing = end_after;
    auto first = std::make_shared<std::string>(std::move(events_->head));
    events_->head.clear();
    *first += stream_preamble;
    *first += catch_up;
    // The catch-up is bounded by the caller and does not count as backlog.
    events_->writing.push_back(std::move(first));
    write_writing();
    if (end_after)
      return;
    auto early = std::move(events_->early);
    for (auto& [chunk, id] : early)
      queue_event(std::move(chunk), id);
    // The request buffer is no longer needed; a stream should cost little.
    buffer_.clear();
    buffer_.shrink_to_fit();
    watch_for_hang_up();
    schedule_heartbeat();
  }

  void queue_event(std::shared_ptr<const std::string> chunk, std::int64_t id) {
    if (closed_ || !events_)
      return;
    if (!events_->started) {
      events_->early.emplace_back(std::move(chunk), id);
      return;
    }
    if (id != 0) {
      if (id <= events_->last_id)
        return;
      events_->last_id = id;
    }
    enqueue(std::move(chunk));
  }

  void enqueue(std::shared_ptr<const std::string> chunk) {
    events_->waiting_bytes += chunk->size();
    events_->budget->change(static_cast<std::ptrdiff_t>(chunk->size()));
    events_->waiting.push_back(std::move(chunk));
    if (events_->waiting_bytes > server_.limits.max_stream_backlog)
      return shut(); // the reader fell too far behind; it catches up when it comes back
    if (events_->writing.empty())
      write_waiting();
  }

  void write_waiting() {
    std::swap(events_->writing, events_->waiting);
    events_->writing_bytes = std::exchange(events_->waiting_bytes, 0);
    write_writing();
  }

  void write_writing() {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(events_->writing.size());
    for (const auto& chunk : events_->writing)
      buffers.emplace_back(chunk->data(), chunk->size());
    arm(server_.limits.write_deadline);
    asio::async_write(socket_, buffers, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec || self->closed_)
        return self->shut();
      self->disarm();
      self->events_->writing.clear();
      self->events_->budget->change(
          -static_cast<std::ptrdiff_t>(std::exchange(self->events_->writing_bytes, 0)));
      if (self->events_->end_after_writing)
        return self->shut();
      if (!self->events_->waiting.empty())
        self->write_waiting();
    });
  }

  // A stream's client sends nothing more; readable means it hung up.
  void watch_for_hang_up() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || self->closed_)
        return self->shut();
      char scrap[256];
      error_code read_error;
      const std::size_t n = self->socket_.read_some(asio::buffer(scrap), read_error);
      if (read_error || n == 0)
        return self->shut();
      self->watch_for_hang_up();
    });
  }

  void schedule_heartbeat() {
    events_->heartbeat.expires_after(server_.limits.stream_heartbeat);
    events_->heartbeat.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_)
        return;
      self->enqueue(heartbeat_chunk);
      if (!self->closed_)
        self->schedule_heartbeat();
    });
  }

  void shut() {
    if (closed_)
      return;
    closed_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    deadline_.cancel();
    if (events_) {
      events_->heartbeat.cancel();
      if (auto done = std::move(events_->on_close))
        done();
    }
  }

  // The one answer to one request, from any thread.
  class reply : public http_reply {
  public:
    explicit reply(std::shared_ptr<connection> owner) : owner_(std::move(owner)) {}
    ~reply() override {
      if (owner_ && !owner_->server_.stopping) {
        http_refusal refusal{500, "request left unanswered", {}, {}, owner_->remote_};
        owner_->answer(owner_->server_.on_refusal(refusal));
      }
    }
    // A second answer to the same request is dropped.
    void answer(http_response response) override {
      if (auto owner = std::exchange(owner_, nullptr))
        owner->answer(std::move(response));
    }
    std::shared_ptr<event_stream> open_stream(http_response head) override {
      auto owner = std::exchange(owner_, nullptr);
      if (owner)
        owner->begin_stream(std::move(head));
      return owner;
    }

  private:
    std::shared_ptr<connection> owner_;
  };

  // Ends the pending reads and writes when `limit` has passed, unless armed
  // again or disarmed before.
  void arm(std::chrono::steady_clock::duration limit) {
    timed_out_ = false;
    const std::uint64_t generation = ++deadline_generation_;
    deadline_.expires_after(limit);
    deadline_.async_wait([self = shared_from_this(), generation](error_code ec) {
      if (ec || generation != self->deadline_generation_)
        return;
      self->timed_out_ = true;
      error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  void disarm() {
    ++deadline_generation_;
    deadline_.cancel();
  }

  tcp::socket socket_;
  asio::steady_timer deadline_;
  std::uint64_t deadline_generation_ = 0;
  bool timed_out_ = false;
  const server_context& server_;
  const std::string key_;
  const bool capped_;
  // Set while the connection waits for its next request.
  std::optional<connection_registry::ticket> idle_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<request_reader> reader_;
  std::unique_ptr<stream_state> events_;
  std::size_t served_ = 0;
  std::size_t drained_ = 0;
  bool keep_alive_ = true;
  bool drain_after_ = false;
  bool closed_ = false;
};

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
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec)
      return;
    const auto& uncapped = context.limits.uncapped;
    const bool capped = std::find(uncapped.begin(), uncapped.end(), peer.address()) == uncapped.end();
    std::string key = connection_key(peer.address());
    std::function<void()> close_idle;
    switch (context.registry->admit(key, capped, close_idle)) {
    case connection_registry::admission::admitted:
      std::make_shared<connection>(std::move(socket), context, std::move(key), capped)->start();
      break;
    case connection_registry::admission::address_full:
      // The answer fits a fresh socket's send buffer: it never blocks.
      asio::write(socket, asio::buffer(too_many_from_address), ec);
      context.metrics->connection_refused("too many connections from this address");
      break;
    case connection_registry::admission::server_full:
      context.metrics->connection_refused("no room for more connections");
      break;
    }
    if (close_idle)
      close_idle();
  }

  void accept() {
    auto& target = *io[next++ % io.size()];
    acceptor->async_accept(target, [this](error_code ec, tcp::socket socket) {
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
  if (!metrics)
    metrics = (state_->context.own_metrics = std::make_unique<service_metrics>()).get();
  state_->context.metrics = metrics;
  state_->context.on_request = std::move(on_request);
  state_->context.on_refusal = std::move(on_refusal);
  state_->context.on_failure = on_failure ? std::move(on_failure) : [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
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
    const std::size_t descriptors =
        getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 1'048'576;
    capacity = descriptors - std::min(descriptors / 2, std::max<std::size_t>(64, descriptors / 20));
  }
  state_->context.registry =
      std::make_unique<connection_registry>(state_->context.limits.connections_per_address, capacity);
  state_->context.backlogs = std::make_unique<backlog_budget>(state_->context.limits.stream_backlog_budget);
  state_->context.bodies = std::make_unique<body_budget>(state_->context.limits.bodies_budget);
  if (state_->acceptor)
    asio::post(*state_->io.front(), [s = state_.get()] { s->accept(); });
  for (auto& io : state_->io)
    state_->threads.emplace_back([&io, s = state_.get()] {
      // Whatever a handler throws, the thread goes on serving the others;
      // the connection whose work threw is dropped with it.
      for (;;) {
        try {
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
    s->context.stopping = true;
    for (auto& io : s->io)
      io->stop();
    for (auto& t : s->threads)
      t.join();
    if (s->acceptor) {
      error_code ignored;
      s->acceptor->close(ignored);
    }
  });
}

const http_limits& http_server::limits() const {
  return state_->context.limits;
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

} // namespace mek
