#pragma once

#include "chat_service.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace httplib {
class Server;
}

namespace mek {

struct http_options {
  // Each open connection holds a worker while it is kept alive.
  std::size_t worker_threads = 64;
  // Receives one line per request, and a line for each internal failure.
  std::function<void(std::string_view)> log;
};

// Writes a line to standard error, whole, even when threads log at once.
void log_to_stderr(std::string_view line);

// Binds `server` to `host` and `port` (0: any free port) and returns the port,
// or -1 when it cannot. Unlike cpp-httplib's default, another process cannot
// share the port, and a burst of new connections finds room to wait.
int bind_http_server(httplib::Server& server, const std::string& host, int port);

// Connection handling shared by every server of this service: `workers`
// threads, Nagle off (answers go out in two writes), long keep-alive.
void configure_http_server(httplib::Server& server, std::size_t workers);

// Sets up `server` to answer the service's HTTP API from `service`: the
// routes, the error answers, the request log and the connection limits.
void install_http_api(httplib::Server& server, chat_service& service, http_options options);

} // namespace mek
