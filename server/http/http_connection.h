#pragma once

#include "server/http/backlog_budget.h"
#include "server/http/connection_registry.h"
#include "server/http/http_server.h"
#include "server/http/request_reader.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mek {

// Shared by every connection: the limits and what to call.
struct server_context {
  http_limits limits;
  http_server::handler on_request;
  http_server::refusal_handler on_refusal;
  http_server::failure_handler on_failure;
  std::unique_ptr<connection_registry> registry;
  std::unique_ptr<backlog_budget> backlogs;
  std::unique_ptr<body_budget> bodies;
  service_metrics* metrics = nullptr;
  std::unique_ptr<service_metrics> own_metrics;
  // Set once the I/O threads stop: nothing is answered from then on.
  std::atomic<bool> stopping{false};
};

// One client connection, on one I/O thread. It reads requests one at a time,
// hands each to the handler and writes its answer; after an event stream has
// started it only writes.
// Its reading and answering are in http_connection.cpp, its event stream in
// http_connection_stream.cpp.
class http_connection : public event_stream, public std::enable_shared_from_this<http_connection> {
public:
  http_connection(boost::asio::ip::tcp::socket socket, const server_context& server, std::string key,
                  bool capped);
  ~http_connection() override;
  void start();
  void answer(http_response response);
  void begin_stream(http_response head);
  void push(std::shared_ptr<const std::string> chunk, std::int64_t id) override;
  void start(std::string catch_up, std::int64_t last_id, bool end_after) override;
  void on_close(std::function<void()> done) override;
  void close() override;

private:
  struct stream_state {
    explicit stream_state(const boost::asio::any_io_executor& executor) : heartbeat(executor) {}
    std::string head;
    bool started = false;
    std::int64_t last_id = 0;
    // Pushed before the stream started: written then, above its last id.
    std::vector<std::pair<std::shared_ptr<const std::string>, std::int64_t>> early;
    std::vector<std::shared_ptr<const std::string>> waiting;
    std::vector<std::shared_ptr<const std::string>> writing;
    std::size_t waiting_bytes = 0;
    std::size_t writing_bytes = 0; // of `writing`, as counted in the budget
    std::shared_ptr<backlog_budget::share> budget;
    bool end_after_writing = false;
    std::function<void()> on_close;
    boost::asio::steady_timer heartbeat;
  };

  class reply;

  void read_head();
  void parse();
  void on_read_error();
  void dispatch();
  void refuse(int status, std::string_view reason);
  void write_answer(http_response response);
  void drain();
  void drain_some();
  void start_stream(std::string catch_up, std::int64_t last_id, bool end_after);
  void queue_event(std::shared_ptr<const std::string> chunk, std::int64_t id);
  void enqueue(std::shared_ptr<const std::string> chunk);
  void write_waiting();
  void write_writing();
  void watch_for_hang_up();
  void schedule_heartbeat();
  void shut();
  void arm(std::chrono::steady_clock::duration limit);
  void disarm();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer deadline_;
  std::uint64_t deadline_generation_ = 0;
  bool timed_out_ = false;
  const server_context& server_;
  const std::string key_;
  const bool capped_;
  // Set while the connection waits for its next request.
  std::optional<connection_registry::ticket> idle_;
  std::string remote_;
  boost::beast::flat_buffer buffer_;
  std::optional<request_reader> reader_;
  std::unique_ptr<stream_state> events_;
  std::size_t served_ = 0;
  std::size_t drained_ = 0;
  bool keep_alive_ = true;
  bool drain_after_ = false;
  bool closed_ = false;
};

} // namespace mek
