#include "exchange/profile_text.h"

#include "common/text.h"

#include <algorithm>
#include <vector>

namespace exchange {
namespace {

struct line {
  std::string_view body;   // without its ending
  std::string_view ending; // "\r\n", "\n", "\r" or "" at the end of the text
};

std::vector<line> split_lines(std::string_view text) {
  std::vector<line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back({text.substr(start), {}});
      break;
    }
    const std::size_t ending_size =
        (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
    lines.push_back({text.substr(start, end - start), text.substr(end, ending_size)});
    start = end + ending_size;
  }
  return lines;
}

using mek::trim;

bool same_name(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// A lead byte of a double-byte character in code page 936.
bool is_lead_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x81 && b <= 0xFE;
}

// The section name of a header line, or nothing for any other line. As
// Windows reads it, the name runs up to the line's last ']' (a ']' that is the
// second byte of a double-byte character does not count), and a line with no
// such ']' is no header at all.
std::optional<std::string_view> section_name(std::string_view body) {
  const std::string_view t = trim(body);
  if (t.empty() || t.front() != '[')
    return std::nullopt;
  std::size_t close = std::string_view::npos;
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (is_lead_byte(t[i]) && i + 1 < t.size())
      ++i;
    else if (t[i] == ']')
      close = i;
  }
  if (close == std::string_view::npos)
    return std::nullopt;
  return trim(t.substr(1, close - 1));
}

// The trimmed key of an entry line: the text before the first '=', or, as
// Windows reads it, the whole line when it holds no '='. Nothing for a blank line.
std::optional<std::string_view> entry_key(std::string_view body) {
  const std::string_view key = trim(body.substr(0, body.find('=')));
  if (key.empty() && body.find('=') == std::string_view::npos)
    return std::nullopt;
  return key;
}

// Where a section's lines lie: [header, end) in line indices.
struct section_span {
  std::size_t header;
  std::size_t end;
};

std::optional<section_span> find_section(const std::vector<line>& lines, std::string_view section) {
  const std::string_view wanted = trim(section);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto name = section_name(lines[i].body);
    if (!name || !same_name(*name, wanted))
      continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !section_name(lines[end].body))
      ++end;
    return section_span{i, end};
  }
  return std::nullopt;
}

std::optional<std::size_t> find_key(const std::vector<line>& lines, section_span span, std::string_view key) {
  const std::string_view wanted = trim(key);
  for (std::size_t i = span.header + 1; i < span.end; ++i) {
    const auto k = entry_key(lines[i].body);
    if (k && same_name(*k, wanted))
      return i;
  }
  return std::nullopt;
}

} // namespace

std::string set_profile_entry(std::string_view text, std::string_view section, std::string_view key,
                              std::string_view value) {
  const std::vector<line> lines = split_lines(text);
  const std::string_view new_ending =
      (!lines.empty() && !lines.front().ending.empty()) ? lines.front().ending : "\r\n";

  std::string out;
  out.reserve(text.size() + section.size() + key.size() + value.size() + 8);
  const auto append_entry = [&](std::string_view k) { out.append(k).append("=").append(value); };

  const auto span = find_section(lines, section);
  if (!span) {
    out.append(text);
    if (!out.empty() && lines.back().ending.empty())
      out.append(new_ending);
    out.append("[").append(trim(section)).append("]").append(new_ending);
    append_entry(trim(key));
    out.append(new_ending);
    return out;
  }

  const auto existing = find_key(lines, *span, key);
  std::size_t last_filled = span->header;
  for (std::size_t i = span->header + 1; i < span->end; ++i)
    if (!trim(lines[i].body).empty())
      last_filled = i;

  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (existing && i == *existing) {
      append_entry(*entry_key(lines[i].body));
      out.append(lines[i].ending);
      continue;
    }
    out.append(lines[i].body);
    if (!existing && i == last_filled) {
      out.append(lines[i].ending.empty() ? new_ending : lines[i].ending);
      append_entry(trim(key));
      out.append(new_ending);
      continue;
    }
    out.append(lines[i].ending);
  }
  return out;
}

std::optional<std::string> find_profile_entry(std::string_view text, std::string_view section,
                                              std::string_view key) {
  const std::vector<line> lines = split_lines(text);
  const auto span = find_section(lines, section);
  if (!span)
    return std::nullopt;
  const auto index = find_key(lines, *span, key);
  if (!index)
    return std::nullopt;
  const std::string_view body = lines[*index].body;
  const std::size_t eq = body.find('=');
  if (eq == std::string_view::npos)
    return std::nullopt; // a key without '=' has no value, and hides any later one
  std::string_view value = trim(body.substr(eq + 1));
  if (value.size() >= 2 &&
      ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\'')))
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

std::string single_line_value(std::string_view value) {
  std::string out(value);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return out;
}

} // namespace exchange
