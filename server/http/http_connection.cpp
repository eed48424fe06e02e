#include "server/http/http_connection.h"

#include "server/metrics/metrics.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>

namespace mek {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Bytes read and thrown away after a refusal, so that the client, still
// sending, reads the answer before the connection resets.
constexpr std::size_t max_drained_bytes = 1 << 20;
constexpr auto drain_time = std::chrono::seconds(2);

} // namespace

// The one answer to one request, from any thread.
class http_connection::reply : public http_reply {
public:
  explicit reply(std::shared_ptr<http_connection> owner) : owner_(std::move(owner)) {}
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
  std::shared_ptr<http_connection> owner_;
};

// A connection admitted by the registry under `key`; it leaves the
// registry when it ends.
http_connection::http_connection(tcp::socket socket, const server_context& server, std::string key,
                                 bool capped)
    : socket_(std::move(socket)), deadline_(socket_.get_executor()), server_(server), key_(std::move(key)),
      capped_(capped), buffer_(request_reader::buffer_limit(server.limits)) {
  error_code ec;
  const auto endpoint = socket_.remote_endpoint(ec);
  if (!ec)
    remote_ = endpoint.address().to_string();
  socket_.set_option(tcp::no_delay(true), ec);
  server_.metrics->connection_opened();
}

http_connection::~http_connection() {
  if (idle_)
    server_.registry->busy(*idle_);
  server_.registry->leave(key_, capped_);
  if (events_)
    server_.metrics->stream_closed();
  server_.metrics->connection_closed();
}

void http_connection::start() {
  read_head();
}

void http_connection::answer(http_response response) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), response = std::move(response)]() mutable {
    self->write_answer(std::move(response));
  });
}

// Waits for the next request: a kept-alive connection first idles, then
// has the head deadline from its first byte on.
void http_connection::read_head() {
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
void http_connection::parse() {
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
    return refuse(431, reader_->current() == request_reader::phase::head ? "request head too large"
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
void http_connection::on_read_error() {
  if (timed_out_ && reader_->got_some())
    return refuse(408, reader_->current() == request_reader::phase::head
                           ? "request head not complete in time"
                           : "request body not complete in time");
  shut();
}

void http_connection::dispatch() {
  disarm();
  ++served_;
  keep_alive_ = reader_->keep_alive();
  http_exchange exchange{reader_->release(), remote_, std::chrono::steady_clock::now(),
                         std::make_unique<reply>(shared_from_this())};
  reader_.reset();
  server_.on_request(std::move(exchange));
}

// Answers what the server refuses itself, then closes.
void http_connection::refuse(int status, std::string_view reason) {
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

void http_connection::write_answer(http_response response) {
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
void http_connection::drain() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  buffer_.clear();
  buffer_.shrink_to_fit();
  arm(drain_time);
  drain_some();
}

void http_connection::drain_some() {
  socket_.async_read_some(buffer_.prepare(16 * 1024),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ >= max_drained_bytes)
                              return self->shut();
                            self->drain_some();
                          });
}

void http_connection::shut() {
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

// Ends the pending reads and writes when `limit` has passed, unless armed
// again or disarmed before.
void http_connection::arm(std::chrono::steady_clock::duration limit) {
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

void http_connection::disarm() {
  ++deadline_generation_;
  deadline_.cancel();
}

} // namespace mek
