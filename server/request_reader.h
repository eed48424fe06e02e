#pragma once

#include "http_server.h"

#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <string_view>

namespace mek {

// Reads one HTTP/1.1 request from bytes as they arrive, within the limits,
// and refuses what the service will not frame, each refusal with its status:
// an oversize head or trailer (431), a body over the limit (413), an encoded
// body (415), and a request whose framing another hop could read otherwise
// (400: Transfer-Encoding beside Content-Length, a coding other than chunked,
// folded header lines, trailer fields). Nothing it is fed can throw out of it.
class request_reader {
public:
  enum class phase { head, body, done, refused };

  explicit request_reader(const http_limits& limits);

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
  boost::beast::http::request_parser<boost::beast::http::string_body> parser_;
  phase phase_ = phase::head;
  std::size_t head_fields_ = 0;
  int status_ = 0;
  std::string_view reason_;
};

} // namespace mek
