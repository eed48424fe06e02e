#pragma once

// Client connections to a server on loopback, spread over several source
// addresses because one address has only about 28k ephemeral ports.

#include "bench/service/bench_support.h"

#include <boost/beast/core/flat_buffer.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace bench {

constexpr std::size_t source_address_count = 9;

// 127.0.0.1 .. 127.0.0.9, taken by turns with `n`.
asio::ip::address_v4 source_address(std::size_t n);

// Opens `socket`, binds it to source address `n` and connects to `server`.
// The port is chosen at connect time, so ports are shared across servers.
task<void> connect_from(tcp::socket& socket, const tcp::endpoint& server, std::size_t n);

struct http_answer {
  int status = 0;
  std::string body;
};

// One kept-alive HTTP/1.1 connection that sends whole requests and reads
// their answers with Beast. Errors come out as boost::system::system_error.
class http_connection {
public:
  explicit http_connection(const asio::any_io_executor& executor);

  task<void> connect(const tcp::endpoint& server, std::size_t source);
  task<http_answer> exchange(const std::string& request);
  task<void> write(const std::string& request);
  task<http_answer> read_answer();
  // Closed after an error or when the server asked to close.
  bool is_open() const { return socket_.is_open(); }
  void close();

private:
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// The text of a request with a JSON body; `bearer` is left out when empty.
std::string post_text(std::string_view target, std::string_view host, std::string_view bearer,
                      std::string_view body);
std::string login_body(std::string_view account, std::string_view password);

// Messages and transactions of services' writers so far, summed over the
// services' /metrics on loopback; nothing when one does not answer in time.
struct batch_sample {
  double messages = 0;
  double transactions = 0;
};
task<batch_sample> read_batches(const asio::any_io_executor& executor, const std::vector<int>& ports);

// The value of `"name":"value"` in a flat JSON object, empty when missing.
std::string json_text_field(std::string_view json, std::string_view name);

} // namespace bench
