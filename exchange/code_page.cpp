#include "exchange/code_page.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <iconv.h>
#endif

namespace exchange {

#ifdef _WIN32

namespace {
std::string convert(std::string_view in, UINT from, UINT to) {
  if (in.empty())
    return {};
  const int wide_size = MultiByteToWideChar(from, 0, in.data(), int(in.size()), nullptr, 0);
  std::wstring wide(std::size_t(wide_size), L'\0');
  MultiByteToWideChar(from, 0, in.data(), int(in.size()), wide.data(), wide_size);
  const int out_size = WideCharToMultiByte(to, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(out_size), '\0');
  WideCharToMultiByte(to, 0, wide.data(), wide_size, out.data(), out_size, nullptr, nullptr);
  return out;
}
} // namespace

std::string to_ansi(std::string_view utf8) {
  return convert(utf8, CP_UTF8, CP_ACP);
}
std::string from_ansi(std::string_view ansi) {
  return convert(ansi, CP_ACP, CP_UTF8);
}

bool fits_code_page(std::string_view utf8_character) {
  wchar_t wide[2];
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8_character.data(),
                                        int(utf8_character.size()), wide, 2);
  if (units <= 0)
    return false;
  char bytes[8];
  BOOL used_default = FALSE;
  // No best fit: a look-alike stand-in would change the text as surely as '?'.
  const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, units, bytes, int(sizeof bytes),
                                       nullptr, &used_default);
  return size > 0 && !used_default;
}

#else

namespace {

// Length of the UTF-8 sequence that starts at `s`: its lead byte's length
// when the continuation bytes are all there, else 1 (a stray byte).
std::size_t utf8_length(const char* s, std::size_t left) {
  const auto lead = static_cast<unsigned char>(s[0]);
  const std::size_t n = lead >= 0xF8 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (n > left)
    return 1;
  for (std::size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80)
      return 1;
  return n;
}

// Converts with iconv; `skip` says how many input bytes an unconvertible
// sequence spans and `replacement` what stands in its place.
template <typename Skip>
std::string convert(std::string_view in, const char* to, const char* from, Skip skip,
                    std::string_view (*replacement)(std::string_view)) {
  std::string out;
  if (in.empty())
    return out;
  const iconv_t cd = iconv_open(to, from);
  if (cd == iconv_t(-1))
    return std::string(in);
  out.reserve(in.size() * 2);
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  char buffer[4096];
  while (src_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buffer, std::size_t(dst - buffer));
    if (rc != std::size_t(-1) || errno == E2BIG)
      continue;
    // EILSEQ or EINVAL: put the stand-in in place of the sequence and go on.
    const std::size_t n = skip(src, src_left);
    out.append(replacement(std::string_view(src, n)));
    src += n;
    src_left -= n;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

} // namespace

std::string to_ansi(std::string_view utf8) {
  return convert(utf8, "CP936", "UTF-8", utf8_length,
                 // A character beyond the Basic Multilingual Plane is two UTF-16 units.
                 [](std::string_view seq) -> std::string_view { return seq.size() == 4 ? "??" : "?"; });
}

std::string from_ansi(std::string_view ansi) {
  return convert(
      ansi, "UTF-8", "CP936",
      // A lead byte with a trail byte that the code page does not define
      // stands for one character; anything else is one stray byte.
      [](const char* s, std::size_t left) -> std::size_t {
        const auto lead = static_cast<unsigned char>(s[0]);
        return lead >= 0x81 && lead <= 0xFE && left >= 2 ? 2 : 1;
      },
      [](std::string_view) -> std::string_view { return "?"; });
}

bool fits_code_page(std::string_view utf8_character) {
  // One descriptor per thread, kept: a message asks this once per character.
  struct descriptor {
    iconv_t cd = iconv_open("CP936", "UTF-8");
    ~descriptor() {
      if (cd != iconv_t(-1))
        iconv_close(cd);
    }
  };
  thread_local descriptor d;
  if (d.cd == iconv_t(-1) || utf8_character.empty())
    return false;
  iconv(d.cd, nullptr, nullptr, nullptr, nullptr);
  char* src = const_cast<char*>(utf8_character.data());
  std::size_t src_left = utf8_character.size();
  char buffer[16];
  char* dst = buffer;
  std::size_t dst_left = sizeof buffer;
  return iconv(d.cd, &src, &src_left, &dst, &dst_left) != std::size_t(-1) && src_left == 0;
}

#endif

} // namespace exchange
