#pragma once

#include "exchange/exchange_folder.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <sys/types.h>

// A fresh exchange folder whose configurations/ holds symbolic links to the
// built companions, so that they run as the client starts them: as their own
// processes, from configurations/. The folder's name holds a blank and Chinese
// characters, as a user's folder may. Removed at the end.
class companion_folder {
public:
  companion_folder();
  ~companion_folder();
  companion_folder(const companion_folder&) = delete;
  companion_folder& operator=(const companion_folder&) = delete;

  exchange::exchange_folder folder() const { return exchange::exchange_folder(root_); }
  std::filesystem::path cache() const { return folder().cache(); }

  // Points the companions at `url` through configurations/mek_companion.ini.
  void use_service(const std::string& url) const;
  // Writes an entry of the information file as the client does.
  void request(std::string_view section, std::string_view key, std::string_view value) const;
  // Stores a session as a successful login leaves it.
  void sign_in(const std::string& url, const std::string& account) const;

  struct result {
    int exit_code; // -1 when the program did not end normally
    std::string errors;
    long peak_memory_kib = 0; // the most memory the program held at once
  };
  // Starts "init.exe", "get_url.exe" or "send.exe" and returns its process id.
  pid_t start(const std::string& program);
  // Waits for a started companion; one still running after a minute, far
  // beyond any companion's own time limits, is ended.
  result finish(pid_t process);
  result run(const std::string& program) { return finish(start(program)); }

  static std::string read(const std::filesystem::path& path);
  static void write(const std::filesystem::path& path, std::string_view content);

private:
  std::filesystem::path root_;
  // Each run's stderr goes to a file of its own beside the exchange folder's parts.
  int runs_ = 0;
  std::map<pid_t, std::filesystem::path> errors_;
};
