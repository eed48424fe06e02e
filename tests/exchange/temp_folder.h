#pragma once

#include "exchange_folder.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

// A fresh exchange folder under the system's temporary folder, removed at the end.
class temp_exchange {
public:
  temp_exchange() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mek_test_XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(folder().cache());
    std::filesystem::create_directories(folder().configurations());
  }
  ~temp_exchange() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  temp_exchange(const temp_exchange&) = delete;
  temp_exchange& operator=(const temp_exchange&) = delete;

  exchange::exchange_folder folder() const { return exchange::exchange_folder(root_); }

  static void write(const std::filesystem::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

private:
  std::filesystem::path root_;
};
