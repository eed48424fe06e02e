/*
 * Turns the serve options into http_options, checking each against its default or range; any bad
 * value prints one line on standard error and returns 2 before storage or sockets are opened. It
 * then ignores SIGPIPE, raises the descriptor limit and blocks SIGINT and SIGTERM. Next it opens
 * the storage, builds the chat_service and the api_server around one shared metrics object, binds
 * and starts the server. Finally it waits for a stop signal and stops the server. A failed bind
 * returns 1 and a clean stop returns 0.
 */
#include "server/api/api_server.h"
#include "server/chat/chat_service.h"
#include "server/cli/commands.h"
#include "server/http/client_address.h"
#include "server/http/request_log.h"
#include "server/storage/open_storage.h"

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace mek {

namespace {

struct listen_address {
  std::string host;
  int port = 0;
};

// "ADDR:PORT", with an IPv6 address in brackets.
std::optional<listen_address> parse_listen(const std::string& text) {
  // The last colon splits host from port, so an IPv6 host keeps its own colons: "[::1]:8080" gives
  // host "[::1]" and port 8080. A colon at index 0 would leave an empty host, so it is refused.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return std::nullopt;
  listen_address address{text.substr(0, colon), 0};
  // The size check keeps "[]" from being stripped to an empty host; the brackets only come off
  // when something lies between them.
  if (address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']')
    address.host = address.host.substr(1, address.host.size() - 2);
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, address.port);
  // The whole text after the colon must be digits: "8080x" stops early and fails end != last, and
  // "-1" parses but fails the range check. Port 0 passes, and the port printed later is whatever
  // bind returns.
  if (first == last || error != std::errc() || end != last || address.port < 0 || address.port > 65535)
    return std::nullopt;
  return address;
}

// A whole number from 1 to `most`.
std::optional<std::size_t> parse_count(const std::string& text, std::size_t most) {
  // from_chars into an unsigned type refuses a leading '-', and a value too large for size_t gives
  // result_out_of_range. For example, "1000" with most 1'000'000 gives 1000, while "0", "" and
  // "1000ms" all give nullopt.
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 || value > most)
    return std::nullopt;
  return value;
}

// The fallback is used only when the option is absent. A value given as empty is returned as it is
// and then fails whatever parse follows.
std::string option(const command_line& line, const std::string& name, std::string fallback) {
  const auto it = line.options.find(name);
  return it != line.options.end() ? it->second : fallback;
}

} // namespace

int serve_command(const command_line& line) {
  const std::string listen_text = option(line, "listen", "127.0.0.1:8080");
  const auto address = parse_listen(listen_text);
  if (!address) {
    std::fputs("mek_server: --listen takes ADDR:PORT, e.g. 127.0.0.1:8080\n", stderr);
    return 2;
  }
  http_options options;
  const auto streams = parse_count(option(line, "streams-per-account", "100"), 1'000'000);
  if (!streams) {
    std::fputs("mek_server: --streams-per-account takes a whole number from 1\n", stderr);
    return 2;
  }
  options.streams_per_account = *streams;
  const auto per_address = parse_count(option(line, "connections-per-address", "1000"), 1'000'000);
  if (!per_address) {
    std::fputs("mek_server: --connections-per-address takes a whole number from 1\n", stderr);
    return 2;
  }
  options.limits.connections_per_address = *per_address;
  const auto budget_mib = parse_count(option(line, "stream-backlog-budget", "256"), 1'000'000);
  if (!budget_mib) {
    std::fputs("mek_server: --stream-backlog-budget takes a whole number of MiB from 1\n", stderr);
    return 2;
  }
  // The value is converted from MiB to bytes: the default 256 becomes 256 << 20 = 268435456.
  options.limits.stream_backlog_budget = *budget_mib << 20;
  const auto log_level = parse_request_log_level(option(line, "log-requests", "all"));
  if (!log_level) {
    std::fputs("mek_server: --log-requests takes all, errors or none\n", stderr);
    return 2;
  }
  options.log_policy.level = *log_level;
  const auto slow_ms = parse_count(option(line, "slow-request-ms", "1000"), 3'600'000);
  if (!slow_ms) {
    std::fputs("mek_server: --slow-request-ms takes a whole number of milliseconds from 1\n", stderr);
    return 2;
  }
  options.log_policy.slow = std::chrono::milliseconds(*slow_ms);
  try {
    // The empty default yields no trusted proxies, so the forwarded header is never believed.
    options.proxies = parse_trusted_proxies(option(line, "trusted-proxy", ""));
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "mek_server: --trusted-proxy takes IP addresses separated by commas: %s\n",
                 e.what());
    return 2;
  }
  try {
    options.metrics_from = parse_address_ranges(option(line, "metrics-from", "127.0.0.0/8,::1"));
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "mek_server: --metrics-from takes ADDR or ADDR/BITS separated by commas: %s\n",
                 e.what());
    return 2;
  }

  // A client that hangs up mid-answer must not end the service.
  signal(SIGPIPE, SIG_IGN);
  // Each open connection holds a descriptor: allow as many as the system does.
  raise_descriptor_limit();
  // SIGINT and SIGTERM are waited for below; every thread started from here
  // on inherits the block, so none of them takes the signal instead.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // If open_storage throws, the exception reaches main's handler, which prints it and returns 1.
  auto store = open_storage(database_location(line));
  // One metrics object is handed to both the HTTP options and the chat service, so both sides
  // count into the same place.
  options.metrics = std::make_shared<service_metrics>();
  service_options service_settings;
  service_settings.metrics = options.metrics;
  chat_service service(*store, service_settings);
  api_server server(service, options);
  // A negative result means the bind failed. Otherwise the result is the port actually bound, and
  // that is the one printed below.
  const int port = server.bind(address->host, address->port);
  if (port < 0) {
    std::fprintf(stderr, "mek_server: cannot listen on %s\n", listen_text.c_str());
    return 1;
  }
  server.start();
  std::printf("listening on %s:%d\n", address->host.c_str(), port);
  // When standard output is not a terminal it is fully buffered, so the flush makes a reader of a
  // pipe see the listening line at once.
  std::fflush(stdout);
  int signal_number = 0;
  // This blocks until SIGINT or SIGTERM arrives; the signal number itself is not used.
  sigwait(&stop_signals, &signal_number);
  server.stop();
  return 0;
}

} // namespace mek
