#include "information_file.h"

#include "atomic_file.h"
#include "code_page.h"
#include "profile_text.h"
#include "read_file.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace exchange {

void write_information(const exchange_folder& folder, std::string_view section, std::string_view key,
                       std::string_view value) {
  const std::string ansi = to_ansi(single_line_value(value));
  const auto path = folder.information_file();
#ifdef _WIN32
  WritePrivateProfileStringA(std::string(section).c_str(), std::string(key).c_str(), ansi.c_str(),
                             path.string().c_str());
#else
  const auto before = read_whole_file(path);
  const std::string old_text = before.value_or(std::string{});
  const std::string new_text = set_profile_entry(old_text, section, key, ansi);
  if (before && new_text == old_text)
    return;
  write_file_atomically(path, new_text, /*owner_only=*/true);
#endif
}

std::optional<std::string> read_information(const exchange_folder& folder, std::string_view section,
                                            std::string_view key) {
  const auto text = read_whole_file(folder.information_file());
  if (!text)
    return std::nullopt;
  const auto value = find_profile_entry(*text, section, key);
  if (!value)
    return std::nullopt;
  return from_ansi(*value);
}

std::string encode_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string decode_message(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == 'n')) {
      out += line[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

} // namespace exchange
