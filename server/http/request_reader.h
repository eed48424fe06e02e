#pragma once

#include "server/http/http_server.h"

#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <cstddef>
#include <string_view>

namespace mek {

// Bytes that the bodies being received at once take together, up to a most.
class body_budget {
public:
  explicit body_budget(std::size_t most) : most_(most) {}
  // Takes `bytes` unless that would pass the most.
  bool take(std::size_t bytes) {
    if (taken_.fetch_add(bytes) + bytes <= most_)
      return true;
    taken_ -= bytes;
    return false;
  }
  void give(std::size_t bytes) { taken_ -= bytes; }
  std::size_t taken() const { return taken_; }

private:
  const std::size_t most_;
  std::atomic<std::size_t> taken_{0};
};

// Reads one HTTP/1.1 request from bytes as they arrive, within the limits,
// and refuses what the service will not frame, each refusal with its status:
// an oversize head or trailer (431), a body over its route's limit (413), an
// encoded body (415), a body the budget of all bodies has no room for (503),
// and a request whose framing another hop could read otherwise (400:
// Transfer-Encoding beside Content-Length, a coding other than chunked,
// folded header lines, trailer fields). Nothing it is fed can throw out of it.
class request_reader {
public:
  enum class phase { head, body, done, refused };

  // A body takes its room in `bodies` (when given) from its head on, as
  // much as its length says or its route allows, until the reader goes.
  explicit request_reader(const http_limits& limits, body_budget* bodies = nullptr);
  ~request_reader();
  request_reader(const request_reader&) = delete;
  request_reader& operator=(const request_reader&) = delete;

  // Parses as much of `bytes` as it can and returns how many it used. It
  // stops when it needs more bytes, when the head is complete (so that the
  // caller can change its deadline), when the request is complete, and at a
  // refusal. The caller keeps the unused bytes for the next call.
  std::size_t feed(std::string_view bytes);

  phase current() const { return phase_; }
  bool got_some() const { return parser_.got_some(); }
  int refusal_status() const { return status_; }
  std::string_view refusal_reason() const { return reason_; }
  bool keep_alive() const { return parser_.keep_alive(); }
  // The request as far as it was read; its head is whole from phase body on.
  const http_request& get() const { return parser_.get(); }
  http_request release() { return parser_.release(); }

  // The most unparsed bytes a caller needs to hold: a head, or a chunk's size
  // line with the trailer, that does not fit in this is refused.
  static std::size_t buffer_limit(const http_limits& limits);

private:
  void check_head(std::string_view head_bytes);
  void check_done();
  void refuse(int status, std::string_view reason);

  const http_limits& limits_;
  body_budget* const bodies_;
  std::size_t taken_ = 0;
  boost::beast::http::request_parser<boost::beast::http::string_body> parser_;
  phase phase_ = phase::head;
  std::size_t head_fields_ = 0;
  int status_ = 0;
  std::string_view reason_;
};

} // namespace mek
