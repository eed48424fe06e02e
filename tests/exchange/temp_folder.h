#pragma once

#include "exchange/exchange_folder.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

// A fresh exchange folder under the system's temporary folder, removed at the end.
class temp_exchange {
public:
  temp_exchange() {
    // create_directory is false for a name that exists, so each folder is new.
    std::random_device rd;
    do
      root_ = std::filesystem::temp_directory_path() / ("mek_test_" + std::to_string(rd()));
    while (!std::filesystem::create_directory(root_));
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
