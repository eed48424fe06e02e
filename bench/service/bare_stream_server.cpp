// A bare event-stream server for bench_service to compare mek_server with:
// the same HTTP core with the same limits and as many I/O threads as cores,
// speaking just enough of mek_server's API for the benchmark's senders and
// page streams (see bare_stream_routes.h), with no database and no log.
//
//     bench_stream_server GRANTS_FILE
//
// GRANTS_FILE is what bench_service wrote with write_bare_stream_grants. It
// listens on a free loopback port, prints "listening on 127.0.0.1:PORT" and
// serves until SIGTERM or SIGINT.

#include "bench/service/bare_stream_grants.h"
#include "bench/service/bare_stream_routes.h"
#include "server/api/responses.h"
#include "server/chat/token.h"
#include "server/http/http_server.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

namespace {

mek::http_response refuse(const mek::http_refusal& refusal) {
  const std::string_view target = refusal.target.substr(0, refusal.target.find('?'));
  return mek::error_response(target, refusal.status, refusal.reason);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s GRANTS_FILE\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  mek::raise_descriptor_limit();
  // Waited for below; the I/O threads inherit the block.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    mek::init_sodium();
    bench::bare_stream_routes routes(bench::read_bare_stream_grants(argv[1]));
    mek::http_limits limits;
    // The load comes from a few loopback addresses, as bench_service lets
    // mek_server take it.
    limits.connections_per_address = 1'000'000;
    mek::http_server server(
        limits, std::max(1u, std::thread::hardware_concurrency()),
        [&routes](mek::http_exchange exchange) { routes.handle(std::move(exchange)); }, refuse);
    const int port = server.bind("127.0.0.1", 0);
    if (port < 0) {
      std::fputs("bench_stream_server: cannot listen on 127.0.0.1\n", stderr);
      return 1;
    }
    server.start();
    std::printf("listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
    routes.forget_streams();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_stream_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
