#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mek {

// Observations counted into fixed buckets, written in the Prometheus text
// format. observe() takes no lock and allocates nothing: two relaxed atomic
// additions, from any thread. A scrape reads the buckets one by one while
// others observe, so a line may be one observation behind its neighbour.
class metric_histogram {
public:
  // `bounds`: the buckets' upper bounds (inclusive), ascending, in the unit
  // observed; `unit`: that unit in the unit written (1e-6 to observe
  // microseconds and write seconds).
  metric_histogram(std::vector<std::uint64_t> bounds, double unit);

  void observe(std::uint64_t value);

  // Appends the name's _bucket lines (cumulative, up to +Inf), _sum and _count.
  void write(std::string& out, std::string_view name) const;

private:
  const std::vector<std::uint64_t> bounds_;
  const double unit_;
  std::vector<std::atomic<std::uint64_t>> counts_; // one per bound, then +Inf
  std::atomic<std::uint64_t> sum_{0};
};

} // namespace mek
