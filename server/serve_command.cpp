#include "chat_service.h"
#include "commands.h"
#include "http_api.h"
#include "open_storage.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>

namespace mek {

namespace {

struct listen_address {
  std::string host;
  int port = 0;
};

// "ADDR:PORT", with an IPv6 address in brackets.
std::optional<listen_address> parse_listen(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return std::nullopt;
  listen_address address{text.substr(0, colon), 0};
  if (address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']')
    address.host = address.host.substr(1, address.host.size() - 2);
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, address.port);
  if (first == last || error != std::errc() || end != last || address.port < 0 || address.port > 65535)
    return std::nullopt;
  return address;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits on its own thread for SIGINT or SIGTERM and stops the server. The
// signals must be blocked in every thread, so this is made before any other.
class stop_on_signal {
public:
  explicit stop_on_signal(httplib::Server& server) : server_(server), stopped_signal_(stopped_.get_future()) {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    waiter_ = std::thread([this] { wait(); });
  }
  // Call once the server has stopped listening, for whatever reason.
  void finished() {
    stopped_.set_value();
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
  }

private:
  void wait() {
    const sigset_t set = stop_signals();
    int signal = 0;
    sigwait(&set, &signal);
    // The signal may come before the server listens, when stop() does
    // nothing yet: keep asking until it has stopped.
    do
      server_.stop();
    while (stopped_signal_.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout);
  }

  httplib::Server& server_;
  std::promise<void> stopped_;
  std::future<void> stopped_signal_;
  std::thread waiter_;
};

} // namespace

int serve_command(const command_line& line) {
  const auto listen_it = line.options.find("listen");
  const std::string listen_text = listen_it != line.options.end() ? listen_it->second : "127.0.0.1:8080";
  const auto address = parse_listen(listen_text);
  if (!address) {
    std::fputs("mek_server: --listen takes ADDR:PORT, e.g. 127.0.0.1:8080\n", stderr);
    return 2;
  }
  // A client that hangs up mid-answer must not end the service.
  signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  stop_on_signal stopper(server);
  auto store = open_storage(database_location(line));
  int status = 0;
  {
    chat_service service(*store);
    install_http_api(server, service, {});
    const int port = bind_http_server(server, address->host, address->port);
    if (port < 0) {
      std::fprintf(stderr, "mek_server: cannot listen on %s\n", listen_text.c_str());
      status = 1;
    } else {
      std::printf("listening on %s:%d\n", address->host.c_str(), port);
      std::fflush(stdout);
      if (!server.listen_after_bind())
        status = 1;
    }
  }
  stopper.finished();
  return status;
}

} // namespace mek
