// libFuzzer target: any bytes, cut into pieces of any size, read as requests
// by the service's request reader the way a connection reads them, with the
// connection's bound on the bytes held back. Every request it completes must
// lie within the limits; nothing may crash, hang, leak or read past what it
// was given. Built as the service is, with NDEBUG: Beast 1.81 asserts that
// the rest of a last chunk comes at least five bytes at a time, which a
// client sending slowly need not do, and which the code it guards does not
// rely on.
#include "server/http/request_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

const mek::http_limits& limits() {
  static const mek::http_limits l = [] {
    mek::http_limits small;
    small.max_body_bytes = 64 * 1024;
    small.body_limit_of = [](boost::beast::http::verb, std::string_view target) -> std::size_t {
      return target.starts_with("/api/messages") ? 64 * 1024 : 8 * 1024;
    };
    return small;
  }();
  return l;
}

void check(bool ok) {
  if (!ok)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  // The first byte sets how many bytes arrive at a time.
  const std::size_t piece = 1 + data[0] % 97;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t most_held = mek::request_reader::buffer_limit(limits());

  // Every input starts with the budget of bodies empty, and gives back all
  // it took.
  static mek::body_budget bodies(256 * 1024);
  check(bodies.taken() == 0);
  std::string held;
  std::size_t next = 0;
  auto reader = std::make_unique<mek::request_reader>(limits(), &bodies);
  for (;;) {
    // An allocation of exactly the bytes held, so that a read past them is
    // caught.
    const auto exact = std::make_unique<char[]>(held.size());
    std::copy(held.begin(), held.end(), exact.get());
    held.erase(0, reader->feed({exact.get(), held.size()}));
    const auto phase = reader->current();
    if (phase == mek::request_reader::phase::refused) {
      const int status = reader->refusal_status();
      check(status == 400 || status == 413 || status == 415 || status == 431 || status == 503);
      return 0;
    }
    if (phase == mek::request_reader::phase::done) {
      const bool keep_alive = reader->keep_alive();
      const auto request = reader->release();
      check(request.body().size() <= limits().max_body_bytes);
      if (!keep_alive)
        return 0;
      reader = std::make_unique<mek::request_reader>(limits(), &bodies);
      continue;
    }
    if (next >= input.size())
      return 0;
    if (held.size() >= most_held)
      return 0; // the connection refuses 431 here
    const std::size_t take = std::min({piece, input.size() - next, most_held - held.size()});
    held.append(input.substr(next, take));
    next += take;
  }
}
