#include "bench/service/event_stream_client.h"

#include "bench/service/loopback_client.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

constexpr std::size_t max_head_bytes = 16 * 1024;
constexpr std::size_t max_line_bytes = 64 * 1024;

// Every stream reads into this between two suspensions; nothing keeps a
// pointer into it across one.
thread_local char shared_buffer[64 * 1024];

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The number in a data line whose JSON has `"text":"m<number>...`.
std::uint64_t message_number(std::string_view data) {
  auto at = data.find("\"text\"");
  if (at == std::string_view::npos)
    return event_stream_client::no_number;
  at = data.find_first_not_of(" :", at + 6);
  if (at == std::string_view::npos || data.substr(at, 2) != "\"m")
    return event_stream_client::no_number;
  std::uint64_t number = 0;
  bool any = false;
  for (at += 2; at < data.size() && data[at] >= '0' && data[at] <= '9'; ++at, any = true)
    number = number * 10 + static_cast<std::uint64_t>(data[at] - '0');
  return any ? number : event_stream_client::no_number;
}

} // namespace

event_stream_client::event_stream_client(const asio::any_io_executor& executor, std::size_t source)
    : socket_(executor), source_(static_cast<std::uint8_t>(source % source_address_count)) {}

task<bool> event_stream_client::open(const tcp::endpoint& server, std::string request) {
  try {
    co_await connect_from(socket_, server, source_);
    co_await asio::async_write(socket_, asio::buffer(request), asio::use_awaitable);
    socket_.non_blocking(true);
  } catch (const boost::system::system_error& e) {
    error_ = e.code();
    ended_ = true;
    co_return false;
  }
  while (!opened_ && !malformed_ && !ended_) {
    const std::size_t size = co_await read_some();
    if (size == 0)
      ended_ = true;
    else
      feed(shared_buffer, size);
  }
  co_return opened_ && !malformed_;
}

task<void> event_stream_client::follow() {
  while (!ended_ && !malformed_) {
    const std::size_t size = co_await read_some();
    if (size == 0)
      break;
    feed(shared_buffer, size);
  }
  ended_ = true;
}

void event_stream_client::close() {
  closed_here_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

std::string event_stream_client::failure() const {
  if (status_ != 0 && status_ != 200)
    return "HTTP " + std::to_string(status_);
  if (malformed_)
    return "not an event stream";
  if (error_)
    return error_.message();
  return "closed before the stream opened";
}

// Reads first and waits only when nothing is there: a busy stream then
// costs one system call per read.
task<std::size_t> event_stream_client::read_some() {
  for (;;) {
    boost::system::error_code error;
    const std::size_t size = socket_.read_some(asio::buffer(shared_buffer), error);
    if (!error)
      co_return size;
    if (error != asio::error::would_block && error != asio::error::try_again) {
      if (error != asio::error::eof)
        error_ = error;
      co_return 0;
    }
    co_await socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      error_ = error;
      co_return 0;
    }
  }
}

void event_stream_client::feed(const char* data, std::size_t size) {
  if (reading_ == reading::body) {
    chunked_ ? feed_chunked(data, size) : feed_lines(data, size);
    return;
  }
  const std::size_t searched = line_.size() >= 3 ? line_.size() - 3 : 0;
  line_.append(data, size);
  const auto end = line_.find("\r\n\r\n", searched);
  if (end == std::string::npos) {
    malformed_ = line_.size() > max_head_bytes;
    return;
  }
  const std::string rest = line_.substr(end + 4);
  take_head(std::string_view(line_).substr(0, end));
  line_.clear();
  line_.shrink_to_fit();
  if (malformed_)
    return;
  reading_ = reading::body;
  feed(rest.data(), rest.size());
}

void event_stream_client::take_head(std::string_view head) {
  // "HTTP/1.1 200 OK"
  const auto space = head.find(' ');
  if (space != std::string_view::npos && head.size() >= space + 4)
    status_ = static_cast<std::uint16_t>(std::atoi(std::string(head.substr(space + 1, 3)).c_str()));
  bool event_stream = false;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const auto next = head.find("\r\n", at + 2);
    const std::string field =
        lower(head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2));
    if (starts_with(field, "content-type:"))
      event_stream = field.find("text/event-stream") != std::string::npos;
    if (starts_with(field, "transfer-encoding:"))
      chunked_ = field.find("chunked") != std::string::npos;
    at = next;
  }
  malformed_ = status_ != 200 || !event_stream;
}

void event_stream_client::feed_chunked(const char* data, std::size_t size) {
  while (size > 0 && !malformed_) {
    if (chunk_state_ == chunk_state::data) {
      const auto take = std::min<std::size_t>(size, chunk_left_);
      feed_lines(data, take);
      data += take;
      size -= take;
      chunk_left_ -= static_cast<std::uint32_t>(take);
      if (chunk_left_ == 0)
        chunk_state_ = chunk_state::data_end;
      continue;
    }
    const char c = *data++;
    --size;
    switch (chunk_state_) {
    case chunk_state::size:
      if (c == '\n')
        chunk_state_ = chunk_left_ == 0 ? chunk_state::finished : chunk_state::data;
      else if (c == ';')
        chunk_state_ = chunk_state::extension;
      else if (hex_digit(c) >= 0 && chunk_left_ < (1u << 27))
        chunk_left_ = chunk_left_ * 16 + static_cast<std::uint32_t>(hex_digit(c));
      else if (c != '\r')
        malformed_ = true;
      break;
    case chunk_state::extension:
      if (c == '\n')
        chunk_state_ = chunk_left_ == 0 ? chunk_state::finished : chunk_state::data;
      break;
    case chunk_state::data_end:
      if (c == '\n')
        chunk_state_ = chunk_state::size;
      break;
    case chunk_state::finished:
      ended_ = true;
      return;
    case chunk_state::data:
      break;
    }
  }
  if (chunk_state_ == chunk_state::finished)
    ended_ = true;
}

void event_stream_client::feed_lines(const char* data, std::size_t size) {
  while (size > 0) {
    const auto* newline = static_cast<const char*>(std::memchr(data, '\n', size));
    if (newline == nullptr) {
      line_.append(data, size);
      malformed_ = malformed_ || line_.size() > max_line_bytes;
      return;
    }
    const auto length = static_cast<std::size_t>(newline - data);
    if (line_.empty()) {
      take_line(std::string_view(data, length));
    } else {
      line_.append(data, length);
      take_line(line_);
      line_.clear();
    }
    data += length + 1;
    size -= length + 1;
  }
}

void event_stream_client::take_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  if (line.empty())
    end_event();
  else if (starts_with(line, "data:")) {
    has_data_ = true;
    if (event_number_ == no_number)
      event_number_ = message_number(line);
  } else if (starts_with(line, "retry:"))
    saw_retry_ = true;
}

void event_stream_client::end_event() {
  if (saw_retry_)
    opened_ = true;
  if (has_data_) {
    ++events_;
    if (listener_ != nullptr && event_number_ != no_number)
      listener_->on_event(event_number_, clock_type::now());
  }
  has_data_ = false;
  event_number_ = no_number;
}

} // namespace bench
