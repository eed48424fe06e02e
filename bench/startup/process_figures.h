#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

// What the start-up programs measure about their own process, and how they
// print it for the run script.
namespace process_figures {

// Microseconds since the epoch on CLOCK_REALTIME: the clock of bash's
// EPOCHREALTIME, with which the run script and the companion scripts stamp.
std::int64_t realtime_us();

// Milliseconds since this process started. The launcher's stamp in
// MEK_BENCH_LAUNCH_US (realtime microseconds, taken just before exec) is
// preferred; without it the kernel's start time is used, which counts only in
// clock ticks (10 ms).
double ms_since_start();

// A stamp file written by a companion script: realtime microseconds.
std::optional<std::int64_t> read_stamp(const std::filesystem::path& file);

// Peak resident set (VmHWM) and proportional set size in KiB; -1 where the
// kernel does not tell.
struct memory {
  long peak_kb = -1;
  long pss_kb = -1;
};
memory read_memory();

// One line on stdout: "<name> ms=<ms>", then " hwm_kb=<kb> pss_kb=<kb>" with
// the memory read right away when asked for.
void print_time(std::string_view name, double ms);
void print_time_and_memory(std::string_view name, double ms);

// Ends the process with `code` after printing what went wrong on stderr.
[[noreturn]] void fail(std::string_view what, int code = 2);

// Fails when the program has not finished within `limit`, so that a stuck
// run ends by itself.
void give_up_after(std::chrono::seconds limit);

} // namespace process_figures
