#pragma once

#include <filesystem>
#include <string>

namespace exchange {

// The folder through which the client and its companions talk:
//   cache/           mek_information.ini, parameter.txt, web_url.txt, send_receipt.txt
//   configurations/  init.exe, get_url.exe, send.exe
class exchange_folder {
public:
  explicit exchange_folder(std::filesystem::path root);

  // "D:\mek" on Windows; elsewhere $XDG_DATA_HOME/mek (~/.local/share/mek).
  static exchange_folder standard();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path cache() const { return root_ / "cache"; }
  std::filesystem::path configurations() const { return root_ / "configurations"; }

  std::filesystem::path information_file() const { return cache() / "mek_information.ini"; }
  std::filesystem::path login_answer() const { return cache() / "parameter.txt"; }
  std::filesystem::path page_answer() const { return cache() / "web_url.txt"; }
  // The id of the last send request that send.exe has taken.
  std::filesystem::path send_receipt() const { return cache() / "send_receipt.txt"; }

private:
  std::filesystem::path root_;
};

} // namespace exchange
