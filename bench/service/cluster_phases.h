#pragma once

// The measurements of bench_cluster. Each starts a cluster of its own with
// scripts/cluster, fills its database, loads it from this process on one
// thread and stops it; each ends within a bounded time even when the cluster
// stops answering.

#include "bench/service/bench_support.h"
#include "bench/service/cluster_data.h"
#include "bench/service/cluster_processes.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

struct cluster_settings {
  // Sends through the balancer: warm-up, then the measured window.
  clock_type::duration warm_up = std::chrono::seconds(1);
  clock_type::duration window = std::chrono::seconds(10);
  // Cross-instance delivery: open streams, messages per second, how long.
  std::size_t streams = 10000;
  double delivery_rate = 300;
  clock_type::duration delivery_window = std::chrono::seconds(20);
};

// Numbers `count` messages, different across the whole run; the first.
std::uint64_t take_message_numbers(std::size_t count);
// POST /api/messages for message `number`, with a client id of its own.
std::string message_request(std::string_view host, std::string_view token, std::string_view to,
                            std::uint64_t number);

struct send_figures {
  int instances = 0;
  bool ran = false;
  double seconds = 0;       // the measured window
  std::size_t measured = 0; // acknowledged sends begun in it
  double rate = 0;
  distribution ack;
  tally failures;
  cpu_share cpu;
  double transactions = 0; // of the instances' writers, in the window
  double batched = 0;      // messages stored by them
  message_ledger::check stored;
};

// 64 senders, each on its own kept-alive connection through the balancer,
// sending the next message as soon as the last is acknowledged.
send_figures measure_sends(const cluster_settings& settings, int instances);

struct delivery_figures {
  bool ran = false;
  std::size_t streams_wanted = 0;
  std::size_t streams_open = 0;
  std::size_t streams_dropped = 0; // ended by the service while measured
  double open_seconds = 0;
  tally open_failures;
  std::size_t sent = 0;
  std::size_t acknowledged = 0;
  double seconds = 0;
  distribution ack;
  distribution delivery;
  std::size_t not_delivered = 0; // acknowledged, never read on its stream
  std::size_t delivered_twice = 0;
  tally failures;
  cpu_share cpu;
  message_ledger::check stored;
};

// Two instances, each holding half of the streams directly; every message is
// sent through the instance that does not hold its stream.
delivery_figures measure_delivery(const cluster_settings& settings);

void print_cpu(const cpu_share& cpu);
void print_stored(const message_ledger::check& stored);

} // namespace bench
