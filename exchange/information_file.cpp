#include "exchange/information_file.h"

#include "exchange/atomic_file.h"
#include "exchange/code_page.h"
#include "exchange/profile_text.h"
#include "exchange/read_file.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace exchange {

bool write_information(const exchange_folder& folder, std::string_view section, std::string_view key,
                       std::string_view value) {
  return write_information(folder, section, {{key, value}});
}

bool write_information(const exchange_folder& folder, std::string_view section,
                       std::initializer_list<information_entry> entries) {
  const auto path = folder.information_file();
#ifdef _WIN32
  // The profile writer creates a missing file with the folder's permissions;
  // it holds the password, so it is made first, for its owner alone.
  if (!create_owner_only_file(path))
    return false;
  for (const auto& [key, value] : entries) {
    const std::string ansi = to_ansi(single_line_value(value));
    if (!WritePrivateProfileStringA(std::string(section).c_str(), std::string(key).c_str(), ansi.c_str(),
                                    path.string().c_str()))
      return false;
  }
  return true;
#else
  const auto before = read_whole_file(path);
  // A file that exists but cannot be read must not be replaced by one that
  // has lost its other entries.
  std::error_code ec;
  if (!before && std::filesystem::exists(path, ec))
    return false;
  const std::string old_text = before.value_or(std::string{});
  std::string new_text = old_text;
  for (const auto& [key, value] : entries)
    new_text = set_profile_entry(new_text, section, key, to_ansi(single_line_value(value)));
  if (before && new_text == old_text)
    return true;
  return write_file_atomically(path, new_text, /*owner_only=*/true);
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

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and the
// code point it encodes; a length of 0 when the sequence is not well formed.
std::pair<std::size_t, char32_t> next_code_point(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t n = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (n == 0 || n > text.size())
    return {0, 0};
  char32_t cp = lead & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    const auto trail = static_cast<unsigned char>(text[i]);
    if ((trail & 0xC0) != 0x80)
      return {0, 0};
    cp = (cp << 6) | (trail & 0x3F);
  }
  return {n, cp};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// The code point of a "\u{...}" escape at the start of `text` and the escape's
// length: 1 to 6 hex digits naming a Unicode scalar value. A length of 0 when
// `text` starts with no such escape.
std::pair<std::size_t, char32_t> escaped_code_point(std::string_view text) {
  if (!text.starts_with("\\u{"))
    return {0, 0};
  char32_t cp = 0;
  std::size_t i = 3;
  for (; i < text.size() && i < 9 && text[i] != '}'; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0)
      return {0, 0};
    cp = cp * 16 + char32_t(digit);
  }
  const bool scalar = cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
  if (i == 3 || i >= text.size() || text[i] != '}' || !scalar)
    return {0, 0};
  return {i + 1, cp};
}

// "\u{<hex code point>}".
std::string code_point_escape(char32_t cp) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string digits;
  do
    digits.insert(digits.begin(), hex[cp & 0xF]);
  while (cp >>= 4);
  return "\\u{" + digits + "}";
}

// What a profile reader may drop at an end of a value: blanks, and quotes
// when they stand at both ends.
bool dropped_at_an_end(char c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'';
}

} // namespace

std::string encode_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
      out += "\\n";
      continue;
    }
    const auto [length, cp] = next_code_point(text.substr(i));
    if (length == 0) { // ASCII, or a stray byte that the code page turns into '?'
      out += c;
      continue;
    }
    const std::string_view character = text.substr(i, length);
    i += length - 1;
    if (fits_code_page(character)) {
      out.append(character);
      continue;
    }
    out.append(code_point_escape(cp));
  }
  // An escape neither starts nor ends with such a character, so the line
  // then keeps its ends.
  if (!out.empty() && dropped_at_an_end(out.back())) {
    const char last = out.back();
    out.pop_back();
    out.append(code_point_escape(char32_t(last)));
  }
  if (!out.empty() && dropped_at_an_end(out.front()))
    out.replace(0, 1, code_point_escape(char32_t(out.front())));
  return out;
}

std::string decode_message(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == 'n')) {
      out += line[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else if (const auto [length, cp] = escaped_code_point(line.substr(i)); length != 0) {
      append_utf8(out, cp);
      i += length - 1;
    } else {
      out += line[i];
    }
  }
  return out;
}

} // namespace exchange
