/*
 * Holds the per-process state of a companion program. start_program records the name that report
 * puts before each stderr line. own_exchange_folder derives the exchange folder from the running
 * program's path by going two parent steps up.
 */
#include "companions/program.h"

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

namespace companion {
namespace {

// This prefix is used until start_program replaces it.
const char* program_name = "companion";

std::optional<std::filesystem::path> own_path(const char* argv0) {
#ifdef _WIN32
  (void)argv0;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    if (length == 0)
      return std::nullopt;
    if (length < buffer.size())
      return std::filesystem::path(buffer.substr(0, length));
    // A length equal to the buffer size means the name was cut short, so the buffer doubles and
    // the call is repeated.
    buffer.resize(buffer.size() * 2);
  }
#else
  if (!argv0 || !*argv0)
    return std::nullopt;
  std::error_code ec;
  const auto path = std::filesystem::absolute(argv0, ec);
  if (ec)
    return std::nullopt;
  // This removes "." and ".." textually and does not resolve links.
  return path.lexically_normal();
#endif
}

} // namespace

void start_program(const char* name) {
  program_name = name;
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

std::optional<exchange::exchange_folder> own_exchange_folder(const char* argv0) {
  const auto path = own_path(argv0);
  // For example, /x/configurations/get_url.exe gives /x.
  if (!path || !path->has_parent_path() || !path->parent_path().has_parent_path())
    return std::nullopt;
  return exchange::exchange_folder(path->parent_path().parent_path());
}

void report(std::string_view message) {
  std::string line = std::string(program_name) + ": ";
  for (const char c : message)
    line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

} // namespace companion
