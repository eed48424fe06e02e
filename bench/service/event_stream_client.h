#pragma once

// One reader of a conversation page's event stream (`GET /c/<token>/events`).
// Up to 19k of these are open at once, so each keeps only a socket, a few
// counters and the line being read; the bytes themselves are read into one
// buffer shared by all streams on the thread.

#include "bench/service/bench_support.h"

#include <cstdint>
#include <limits>
#include <string>

namespace bench {

// Told of each event whose message text starts with "m<number>".
class event_listener {
public:
  virtual void on_event(std::uint64_t number, clock_type::time_point at) = 0;

protected:
  ~event_listener() = default;
};

class event_stream_client {
public:
  event_stream_client(const asio::any_io_executor& executor, std::size_t source);

  // Connects, sends `request` and reads up to the end of the stream's opening
  // `retry:` block. False when the connection fails or the answer is no
  // event stream; failure() then says why.
  task<bool> open(const tcp::endpoint& server, std::string request);
  // Reads events until the server ends the stream or close() is called.
  task<void> follow();
  void close();

  bool live() const { return opened_ && !ended_; }
  // Ended by the server (or the network) rather than by close().
  bool dropped() const { return opened_ && ended_ && !closed_here_; }
  std::uint32_t events() const { return events_; }
  std::string failure() const;
  void set_listener(event_listener* listener) { listener_ = listener; }

  static constexpr std::uint64_t no_number = std::numeric_limits<std::uint64_t>::max();

private:
  enum class reading : std::uint8_t { head, body };
  enum class chunk_state : std::uint8_t { size, extension, data, data_end, finished };

  task<std::size_t> read_some();
  void feed(const char* data, std::size_t size);
  void take_head(std::string_view head);
  void feed_chunked(const char* data, std::size_t size);
  void feed_lines(const char* data, std::size_t size);
  void take_line(std::string_view line);
  void end_event();

  tcp::socket socket_;
  boost::system::error_code error_;
  // The answer's head while it is read, then the event line being read.
  std::string line_;
  event_listener* listener_ = nullptr;
  std::uint64_t event_number_ = no_number;
  std::uint32_t chunk_left_ = 0;
  std::uint32_t events_ = 0;
  std::uint16_t status_ = 0;
  std::uint8_t source_;
  reading reading_ = reading::head;
  chunk_state chunk_state_ = chunk_state::size;
  bool chunked_ = false;
  bool has_data_ = false;
  bool saw_retry_ = false;
  bool opened_ = false;
  bool ended_ = false;
  bool malformed_ = false;
  bool closed_here_ = false;
};

} // namespace bench
