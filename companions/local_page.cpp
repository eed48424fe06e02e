#include "companions/local_page.h"

#include "common/html_escape.h"
#include "companions/program.h"
#include "exchange/atomic_file.h"

namespace companion {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string page(std::string_view message) {
  // The message is escaped so its text cannot add markup to the page.
  const std::string text = mek::html_escape(message);
  return "<!DOCTYPE html>\n"
         "<html lang=\"zh-CN\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<title>Mek</title>\n"
         "<style>body{font-family:\"AR PL UMing CN\",SimSun,serif;margin:2em;color:#333}</style>\n"
         "</head>\n"
         "<body>\n"
         "<p>" +
         text +
         "</p>\n"
         "</body>\n"
         "</html>\n";
}

} // namespace

std::string file_url(const std::filesystem::path& absolute) {
  const auto u8 = absolute.generic_u8string();
  std::string path(u8.begin(), u8.end());
  if (!path.starts_with('/'))
    path.insert(path.begin(), '/'); // a drive letter: file:///C:/...
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    // Once the leading '/' is added, a drive path's colon sits at index 2 ("/C:"). Only that colon
    // stays literal; any other ':' is encoded.
    const bool drive_colon = i == 2 && c == ':';
    if (is_unreserved(c) || c == '/' || drive_colon) {
      url += char(c);
    } else {
      url += '%';
      // The high nibble comes first, then the low one: a space (0x20) becomes %20, and a UTF-8
      // byte 0xE5 becomes %E5.
      url += hex[c >> 4];
      url += hex[c & 0xf];
    }
  }
  return url;
}

std::string write_local_page(const exchange::exchange_folder& folder, std::string_view message) {
  const auto file = folder.cache() / "notice.html";
  if (!exchange::write_file_atomically(file, page(message), /*owner_only=*/false))
    report("could not write cache/notice.html");
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(file, ec);
  // When the path cannot be made absolute, the relative path is encoded as it stands, behind a
  // leading '/'.
  return file_url(ec ? file : absolute);
}

} // namespace companion
