/*
 * Turns a connection into a one-way event stream once a handler calls open_stream, and writes its
 * head, catch-up text and pushed events in batches. Each public event_stream member only posts to
 * the socket's executor, so the stream state is touched only on the connection's own I/O thread.
 * begin_stream creates that state; start is ignored until it exists, and pushes that arrive before
 * start are held and replayed after the catch-up. New chunks collect in waiting while writing is
 * on the wire, and the two vectors swap when a write ends. Queued bytes count against both this
 * stream's limit and the shared backlog budget.
 */
#include "server/http/http_connection.h"

#include "server/metrics/metrics.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace mek {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The retry field of Server-Sent Events sets the client's reconnection delay in milliseconds; the
// blank line ends that block.
constexpr std::string_view stream_preamble = "retry: 3000\n\n";
// A comment line that event-stream clients ignore; one shared string serves every stream, so a
// heartbeat copies no text.
const auto heartbeat_chunk = std::make_shared<const std::string>(": keep-alive\n\n");

// The head of an answer that streams until the connection closes.
std::string stream_head(const http_response& head) {
  // The head is built by hand because it is written raw with asio, not through Beast's serializer;
  // an empty reason falls back to Beast's standard phrase for the status.
  std::string text = "HTTP/1.1 " + std::to_string(head.result_int()) + " ";
  text +=
      head.reason().empty() ? std::string(http::obsolete_reason(head.result())) : std::string(head.reason());
  text += "\r\n";
  // The handler's Content-Length and Connection are dropped: the body has no length and ends only
  // with the connection, so Connection: close is always sent instead.
  for (const auto& field : head)
    if (field.name() != http::field::content_length && field.name() != http::field::connection)
      text += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  return text;
}

} // namespace

void http_connection::begin_stream(http_response head) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), head = std::move(head)]() mutable {
    if (self->closed_)
      return;
    // Once events_ is set, write_answer ignores any plain answer, and the destructor counts the
    // stream as closed.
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
void http_connection::push(std::shared_ptr<const std::string> chunk, std::int64_t id) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), chunk = std::move(chunk), id]() mutable {
    self->queue_event(std::move(chunk), id);
  });
}

void http_connection::start(std::string catch_up, std::int64_t last_id, bool end_after) {
  asio::post(socket_.get_executor(),
             [self = shared_from_this(), catch_up = std::move(catch_up), last_id, end_after]() mutable {
               self->start_stream(std::move(catch_up), last_id, end_after);
             });
}

void http_connection::on_close(std::function<void()> done) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
    // A callback that arrives after the close runs at once; when neither a close nor a stream
    // exists yet, it is not kept.
    if (self->closed_)
      done();
    else if (self->events_)
      self->events_->on_close = std::move(done);
  });
}

void http_connection::close() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->shut(); });
}

// The event stream: the head, then what the handler catches up on, then
// live events as they are pushed.
void http_connection::start_stream(std::string catch_up, std::int64_t last_id, bool end_after) {
  if (closed_ || !events_)
    return;
  events_->started = true;
  events_->last_id = last_id;
  events_->end_after_writing = end_after;
  // The head, preamble and catch-up form one chunk and go out in a single write; writing_bytes
  // stays 0, so its completion releases nothing from the budget.
  auto first = std::make_shared<std::string>(std::move(events_->head));
  events_->head.clear();
  *first += stream_preamble;
  *first += catch_up;
  // The catch-up is bounded by the caller and does not count as backlog.
  events_->writing.push_back(std::move(first));
  write_writing();
  // With end_after the stream closes after this first write: early pushes are discarded and no
  // hang-up watch or heartbeat starts.
  if (end_after)
    return;
  // Replaying through queue_event applies the id filter: with last_id 40 and early ids 39 and 41,
  // 39 is dropped, 41 queued and last_id becomes 41.
  auto early = std::move(events_->early);
  for (auto& [chunk, id] : early)
    queue_event(std::move(chunk), id);
  // The request buffer is no longer needed; a stream should cost little.
  buffer_.clear();
  buffer_.shrink_to_fit();
  watch_for_hang_up();
  schedule_heartbeat();
}

void http_connection::queue_event(std::shared_ptr<const std::string> chunk, std::int64_t id) {
  if (closed_ || !events_)
    return;
  if (!events_->started) {
    events_->early.emplace_back(std::move(chunk), id);
    return;
  }
  // Id 0 marks a chunk without an id: never filtered and never moving last_id.
  if (id != 0) {
    if (id <= events_->last_id)
      return;
    events_->last_id = id;
  }
  enqueue(std::move(chunk));
}

void http_connection::enqueue(std::shared_ptr<const std::string> chunk) {
  events_->waiting_bytes += chunk->size();
  // Bytes enter the budget when queued and leave only when the write that carries them completes.
  events_->budget->change(static_cast<std::ptrdiff_t>(chunk->size()));
  events_->waiting.push_back(std::move(chunk));
  // With the default 1 MiB limit, 1,000,000 waiting bytes plus a 100,000-byte chunk pass it and
  // the stream is shut.
  if (events_->waiting_bytes > server_.limits.max_stream_backlog)
    return shut(); // the reader fell too far behind; it catches up when it comes back
  // Only one write is in flight; while writing is non-empty, its completion picks up waiting.
  if (events_->writing.empty())
    write_waiting();
}

void http_connection::write_waiting() {
  // writing was cleared by the last completion, so waiting gets back an empty vector that keeps
  // its capacity.
  std::swap(events_->writing, events_->waiting);
  events_->writing_bytes = std::exchange(events_->waiting_bytes, 0);
  write_writing();
}

void http_connection::write_writing() {
  // The buffers point into the chunks held by writing, which is cleared only after the write
  // completes.
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(events_->writing.size());
  for (const auto& chunk : events_->writing)
    buffers.emplace_back(chunk->data(), chunk->size());
  arm(server_.limits.write_deadline);
  asio::async_write(socket_, buffers, [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec || self->closed_)
      return self->shut();
    // Disarmed so the write deadline cannot cancel the socket while the stream idles.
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
void http_connection::watch_for_hang_up() {
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (ec || self->closed_)
      return self->shut();
    // The client sends nothing on a stream, so readability means end of file or stray bytes: zero
    // bytes or an error shut it, stray bytes are discarded and the watch resumes.
    char scrap[256];
    error_code read_error;
    const std::size_t n = self->socket_.read_some(asio::buffer(scrap), read_error);
    if (read_error || n == 0)
      return self->shut();
    self->watch_for_hang_up();
  });
}

void http_connection::schedule_heartbeat() {
  events_->heartbeat.expires_after(server_.limits.stream_heartbeat);
  events_->heartbeat.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->closed_)
      return;
    // The heartbeat goes through enqueue, so it counts as backlog and waits behind a running
    // write; enqueue may shut on overflow, hence the check before rescheduling.
    self->enqueue(heartbeat_chunk);
    if (!self->closed_)
      self->schedule_heartbeat();
  });
}

} // namespace mek
