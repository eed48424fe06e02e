#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mek {

// An open `text/event-stream` answer. Every member may be called from any
// thread; the connection does the writing on its own I/O thread.
class event_stream {
public:
  virtual ~event_stream() = default;
  // Queues a chunk of the stream (whole events). `id` is the event's id, 0
  // for none: a chunk whose id is not above the last one sent is skipped, so
  // an event that arrives twice (live and in a catch-up) is written once.
  virtual void push(std::shared_ptr<const std::string> chunk, std::int64_t id) = 0;
  // Writes the answer's head and `catch_up` (events up to `last_id`), then
  // whatever was pushed meanwhile above `last_id`. Pushed chunks wait until
  // this is called. With `end_after`, the stream ends once the catch-up is
  // written, for a client to come back for the rest.
  virtual void start(std::string catch_up, std::int64_t last_id, bool end_after) = 0;
  // Runs once, on the connection's thread, when the stream has ended for
  // whatever reason. Set it before start().
  virtual void on_close(std::function<void()> done) = 0;
  virtual void close() = 0;
};

} // namespace mek
