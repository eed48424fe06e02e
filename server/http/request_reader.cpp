#include "server/http/request_reader.h"

#include "common/text.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <iterator>

namespace mek {

namespace {

namespace beast = boost::beast;
using error_code = boost::system::error_code;

std::size_t field_count(const http_request& request) {
  return static_cast<std::size_t>(std::distance(request.begin(), request.end()));
}

// A line of the head that starts with a blank continues the one before it
// (obs-fold); the head's first line never does.
bool has_folded_line(std::string_view head) {
  return head.find("\n ") != std::string_view::npos || head.find("\n\t") != std::string_view::npos;
}

} // namespace

request_reader::request_reader(const http_limits& limits, body_budget* bodies)
    : limits_(limits), bodies_(bodies) {
  parser_.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser_.body_limit(limits.max_body_bytes);
}

request_reader::~request_reader() {
  if (taken_ > 0)
    bodies_->give(taken_);
}

std::size_t request_reader::buffer_limit(const http_limits& limits) {
  return limits.max_header_bytes + 8 * 1024;
}

std::size_t request_reader::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (phase_ == phase::head || phase_ == phase::body) {
    if (used == bytes.size() && phase_ == phase::body)
      return used;
    error_code ec;
    std::size_t n = 0;
    try {
      n = parser_.put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    } catch (const std::exception&) {
      // Beast's field container throws on a name or value it cannot hold.
      refuse(400, "malformed request");
      return used;
    }
    const std::string_view parsed = bytes.substr(used, n);
    used += n;
    if (ec == beast::http::error::need_more)
      return used;
    if (ec) {
      if (ec == beast::http::error::header_limit)
        refuse(431, "request head too large");
      else if (ec == beast::http::error::body_limit) // also a Content-Length over the limit
        refuse(413, "request body too large");
      else
        refuse(400, "malformed request");
      return used;
    }
    if (phase_ == phase::head && parser_.is_header_done()) {
      // The head is parsed only once it is whole, so `parsed` is all of it.
      check_head(parsed);
      if (phase_ == phase::body && parser_.is_done())
        check_done();
      return used;
    }
    if (parser_.is_done())
      check_done();
  }
  return used;
}

void request_reader::check_head(std::string_view head_bytes) {
  const auto& request = parser_.get();
  head_fields_ = field_count(request);
  if (head_fields_ > limits_.max_header_count)
    return refuse(431, "too many header fields");
  if (has_folded_line(head_bytes))
    return refuse(400, "folded header line");
  std::size_t codings = 0;
  bool chunked = true;
  for (auto [field, end] = request.equal_range(beast::http::field::transfer_encoding); field != end;
       ++field) {
    ++codings;
    const auto value = field->value();
    chunked = chunked && beast::iequals(trim({value.data(), value.size()}), "chunked");
  }
  if (codings > 0 && request.count(beast::http::field::content_length) > 0)
    return refuse(400, "both Transfer-Encoding and Content-Length");
  if (codings > 1 || !chunked)
    return refuse(400, "transfer coding other than chunked");
  const auto encoding = request[beast::http::field::content_encoding];
  if (!encoding.empty() && !beast::iequals(encoding, "identity"))
    return refuse(415, "encoded request body");

  // The parser has checked a length against the limit of all routes; the
  // route's own applies from here, to a length and to chunks alike.
  std::size_t limit = limits_.max_body_bytes;
  if (limits_.body_limit_of) {
    const auto target = request.target();
    limit = std::min(limit, limits_.body_limit_of(request.method(), {target.data(), target.size()}));
  }
  const auto length = parser_.content_length();
  if (length && *length > limit)
    return refuse(413, "request body too large");
  parser_.body_limit(limit);
  const std::size_t room = length ? static_cast<std::size_t>(*length) : parser_.chunked() ? limit : 0;
  if (room > 0 && bodies_) {
    if (!bodies_->take(room))
      return refuse(503, "too many request bodies at once");
    taken_ = room;
  }
  phase_ = phase::body;
  parser_.eager(true);
}

void request_reader::check_done() {
  // Trailer fields join the head's; nothing here reads them, and a proxy
  // may treat them otherwise.
  if (field_count(parser_.get()) > head_fields_)
    return refuse(400, "trailer fields");
  phase_ = phase::done;
}

void request_reader::refuse(int status, std::string_view reason) {
  phase_ = phase::refused;
  status_ = status;
  reason_ = reason;
}

} // namespace mek
