/*
 * Opens loopback TCP clients from rotating 127.0.0.x source addresses, runs HTTP/1.1 requests over
 * one kept-alive socket with a Beast read buffer, and builds the request and JSON texts the
 * benchmarks send. connect_from sets the source address before connecting.
 * http_connection::connect drops any earlier socket first. exchange writes one whole request and
 * then reads one response. A failed read, or a response without keep-alive, leaves the connection
 * closed, so callers check is_open and reconnect. read_batches opens one short connection per port
 * to add up two counters from /metrics.
 */
#include "bench/service/loopback_client.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace bench {

namespace http = boost::beast::http;

asio::ip::address_v4 source_address(std::size_t n) {
  return asio::ip::address_v4(asio::ip::address_v4::loopback().to_uint() +
                              static_cast<std::uint32_t>(n % source_address_count));
}

task<void> connect_from(tcp::socket& socket, const tcp::endpoint& server, std::size_t n) {
  socket.open(tcp::v4());
  // Without this, bind() picks a port before the destination is known and
  // each source address runs out after 28k connections whatever they reach.
  const int one = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  // Port 0 leaves the choice of port to the kernel, which with the option above makes it at
  // connect time.
  socket.bind(tcp::endpoint(source_address(n), 0));
  co_await socket.async_connect(server, asio::use_awaitable);
  // Turning off Nagle's delay lets each small request leave at once instead of waiting to be
  // coalesced.
  socket.set_option(tcp::no_delay(true));
}

http_connection::http_connection(const asio::any_io_executor& executor) : socket_(executor) {}

task<void> http_connection::connect(const tcp::endpoint& server, std::size_t source) {
  // Closing first lets connect be called again on a used connection and discards bytes buffered
  // from the old stream.
  close();
  co_await connect_from(socket_, server, source);
}

task<http_answer> http_connection::exchange(const std::string& request) {
  co_await write(request);
  co_return co_await read_answer();
}

task<void> http_connection::write(const std::string& request) {
  co_await asio::async_write(socket_, asio::buffer(request), asio::use_awaitable);
}

task<http_answer> http_connection::read_answer() {
  http::response<http::string_body> response;
  try {
    // buffer_ outlives one read because Beast may take bytes past the end of this response, and
    // those belong to the next one.
    co_await http::async_read(socket_, buffer_, response, asio::use_awaitable);
  } catch (...) {
    // Any read failure closes the socket, so is_open turns false and the next send reconnects; the
    // error is then rethrown to the caller.
    close();
    throw;
  }
  // A response that does not allow keep-alive ends the connection here, before the caller sends
  // again.
  if (!response.keep_alive())
    close();
  co_return http_answer{static_cast<int>(response.result_int()), std::move(response.body())};
}

void http_connection::close() {
  // Errors from closing are discarded, so close works on a socket that is already closed or was
  // never opened.
  boost::system::error_code ignored;
  socket_.close(ignored);
  buffer_.clear();
}

std::string post_text(std::string_view target, std::string_view host, std::string_view bearer,
                      std::string_view body) {
  std::string text;
  // The 256 bytes cover the request line and headers, so appending the body usually needs no
  // reallocation.
  text.reserve(256 + body.size());
  text.append("POST ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  if (!bearer.empty())
    text.append("Authorization: Bearer ").append(bearer).append("\r\n");
  text.append("Content-Type: application/json\r\nContent-Length: ")
      .append(std::to_string(body.size()))
      .append("\r\n\r\n")
      .append(body);
  return text;
}

std::string login_body(std::string_view account, std::string_view password) {
  // account and password go in as they are, so they must already be valid inside a JSON string.
  std::string body = R"({"account":")";
  body.append(account).append(R"(","password":")").append(password).append(R"("})");
  return body;
}

std::string json_text_field(std::string_view json, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\"";
  auto at = json.find(key);
  if (at == std::string_view::npos)
    return {};
  // Skips whitespace and the colon after the key, so both `"token":"ab"` and `"token" : "ab"` land
  // on the opening quote.
  at = json.find_first_not_of(" \t\r\n:", at + key.size());
  if (at == std::string_view::npos || json[at] != '"')
    return {};
  // The value ends at the next quote, so a value that itself contains a quote is cut short.
  const auto end = json.find('"', at + 1);
  return end == std::string_view::npos ? std::string() : std::string(json.substr(at + 1, end - at - 1));
}

namespace {

double metric_value(std::string_view text, std::string_view name) {
  // The leading newline and trailing space make only a whole metric name at the start of a line
  // match, not a longer name that begins with it; strtod then reads the number after the space.
  const std::string line = "\n" + std::string(name) + " ";
  const auto at = text.find(line);
  return at == std::string_view::npos ? 0 : std::strtod(text.data() + at + line.size(), nullptr);
}

} // namespace

task<batch_sample> read_batches(const asio::any_io_executor& executor, const std::vector<int>& ports) {
  batch_sample sample;
  for (const int port : ports) {
    http_connection connection(executor);
    // A service that stops answering leaves the figures at nothing.
    const watchdog give_up(executor, std::chrono::seconds(5), [&connection] { connection.close(); });
    try {
      co_await connection.connect(
          tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), 0);
      const auto answer = co_await connection.exchange("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      sample.messages += metric_value(answer.body, "mek_store_batch_messages_sum");
      sample.transactions += metric_value(answer.body, "mek_store_batch_messages_count");
    } catch (const boost::system::system_error&) {
      // One failing port discards the sums from all ports, so callers see zeros rather than a
      // partial total.
      co_return batch_sample{};
    }
  }
  co_return sample;
}

} // namespace bench
