/*
 * Request writes and answer reads go to a real folder_exchange over a temporary folder. After
 * fail_writes(), writes return false without touching the files. run() counts a start, then runs
 * that companion's script to its end, so any answer the script writes is on disk when run()
 * returns.
 */
#include "tests/client/scripted_exchange.h"

#include "exchange/atomic_file.h"
#include "exchange/code_page.h"

scripted_exchange::scripted_exchange() : files_(dir_.folder()) {}

void scripted_exchange::on_run(exchange::companion program, std::function<void()> script) {
  scripts_[program] = std::move(script);
}

int scripted_exchange::starts(exchange::companion program) const {
  const auto found = starts_.find(program);
  return found == starts_.end() ? 0 : found->second;
}

void scripted_exchange::answer(const std::filesystem::path& file, std::string_view line) {
  // The file is replaced whole, so a check never reads a partly written line.
  exchange::write_file_atomically(file, exchange::to_ansi(line) + "\r\n", /*owner_only=*/false);
}

bool scripted_exchange::write(const exchange::login_request& request) {
  // Once failing_ is set, files_ is never called, so the request file keeps its earlier contents.
  return !failing_ && files_.write(request);
}

bool scripted_exchange::write(const exchange::page_request& request) {
  return !failing_ && files_.write(request);
}

bool scripted_exchange::write(const exchange::send_request& request) {
  return !failing_ && files_.write(request);
}

bool scripted_exchange::blank_password() {
  return !failing_ && files_.blank_password();
}

void scripted_exchange::run(exchange::companion program) {
  ++starts_[program];
  if (const auto found = scripts_.find(program); found != scripts_.end()) {
    // Calling a copy matters: an on_run from inside the script assigns to this map entry, which
    // would otherwise destroy the function while it runs.
    const auto script = found->second; // a script may set the next run's
    script();
  }
}

void scripted_exchange::await(client::answer which) {
  files_.await(which);
}

std::optional<std::string> scripted_exchange::fresh(client::answer which) {
  return files_.fresh(which);
}

std::optional<std::string> scripted_exchange::send_receipt() {
  return files_.send_receipt();
}
