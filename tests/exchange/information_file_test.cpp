/*
 * Tests write_information and read_information against a temporary exchange folder, and the
 * encode_message and decode_message pair that carries a message on one line. Entries go into an
 * information file with CRLF endings and code page 936 text, and read back as UTF-8. The file must
 * be open to its owner alone: a checked DACL on Windows, mode 0600 elsewhere. A write that changes
 * nothing keeps the file's timestamp, a value cannot inject entries, and a write to a missing
 * folder reports false.
 */
#include "exchange/information_file.h"

#include "exchange/code_page.h"
#include "tests/exchange/temp_folder.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

using exchange::read_information;
using exchange::write_information;

TEST(information_file, login_entries_land_in_code_page_936) {
  temp_exchange dir;
  const auto folder = dir.folder();
  write_information(folder, "user_information", "user_mek_account", "10001");
  write_information(folder, "login_request", "mek_account", "10001");
  write_information(folder, "login_request", "password", "密码 x");
  // The expected bytes show each section written under its own header in first-write order, with
  // the password converted to code page 936 while its ASCII " x" is unchanged.
  EXPECT_EQ(temp_exchange::read(folder.information_file()),
            "[user_information]\r\nuser_mek_account=10001\r\n"
            "[login_request]\r\nmek_account=10001\r\npassword=\xc3\xdc\xc2\xeb x\r\n");
  EXPECT_EQ(read_information(folder, "login_request", "password"), "密码 x");

  // The password file is for its owner alone.
#ifdef _WIN32
  // Its DACL, read back, grants the current user full access and no one
  // else anything but the system itself (Wine adds that entry of its own).
  HANDLE token = nullptr;
  // The current user's SID comes from the process token, and the LocalSystem SID is built beside
  // it; these are the only two accounts an allow entry may name.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  alignas(TOKEN_USER) unsigned char user[256];
  DWORD size = sizeof user;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, size, &size));
  CloseHandle(token);
  const PSID owner = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  alignas(SID) unsigned char system[SECURITY_MAX_SID_SIZE];
  size = sizeof system;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(folder.information_file().c_str(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor),
            DWORD(ERROR_SUCCESS));
  // A null DACL gives no owner-only access at all, so the loop below would find nothing to reject;
  // it must be ruled out first.
  ASSERT_NE(dacl, nullptr); // a null DACL would grant everyone everything
  bool owner_granted = false;
  // Only allow entries are checked: deny entries take access away and cannot widen it.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
      continue;
    const PSID sid = &allowed->SidStart;
    EXPECT_TRUE(EqualSid(sid, owner) || EqualSid(sid, system)) << "entry " << i << " grants someone else";
    // The owner counts as granted only when every FILE_ALL_ACCESS bit is present, not just some of
    // them.
    owner_granted =
        owner_granted || (EqualSid(sid, owner) && (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS);
  }
  EXPECT_TRUE(owner_granted);
  // The DACL points into the descriptor that GetNamedSecurityInfoW allocated, so freeing the
  // descriptor releases both.
  LocalFree(descriptor);
#else
  struct stat st {};
  ASSERT_EQ(::stat(folder.information_file().c_str(), &st), 0);
  // Only the permission bits are compared: 0600 is read and write for the owner, nothing for group
  // or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(information_file, a_write_that_changes_nothing_leaves_the_file_alone) {
  temp_exchange dir;
  const auto folder = dir.folder();
  write_information(folder, "send", "include", "hi");
  // Moving the timestamp an hour back makes any rewrite show, even on a file system with a coarse
  // clock, so an equal stamp afterwards proves the second write left the file alone.
  const auto stamp = std::filesystem::last_write_time(folder.information_file()) - std::chrono::hours(1);
  std::filesystem::last_write_time(folder.information_file(), stamp);
  write_information(folder, "send", "include", "hi");
  EXPECT_EQ(std::filesystem::last_write_time(folder.information_file()), stamp);
}

TEST(information_file, a_value_cannot_forge_an_entry) {
  temp_exchange dir;
  const auto folder = dir.folder();
  write_information(folder, "login_request", "password", "secret");
  // Were the CRLF and header kept, a second password line would appear; the read still returning
  // "secret" shows it did not.
  write_information(folder, "user_information", "user_mek_account",
                    "1\r\n[login_request]\r\npassword=forged");
  EXPECT_EQ(read_information(folder, "login_request", "password"), "secret");
}

TEST(information_file, a_failed_write_is_reported) {
  const exchange::exchange_folder nowhere("/nonexistent/mek");
  // The missing folder makes the write fail and the read give nullopt; the last line proves a true
  // result on success, so the bool means something.
  EXPECT_FALSE(write_information(nowhere, "send", "include", "x"));
  EXPECT_EQ(read_information(nowhere, "send", "include"), std::nullopt);
  EXPECT_TRUE(write_information(temp_exchange().folder(), "send", "include", "x"));
}

TEST(information_file, entries_of_one_section_are_written_together) {
  temp_exchange dir;
  const auto folder = dir.folder();
  write_information(folder, "send", "include", "old");
  // The existing include line is replaced in place and the new id goes after it, so the file's
  // order follows its old lines, not the order of the arguments.
  ASSERT_TRUE(
      write_information(folder, "send", {{"id", "0123456789abcdef0123456789abcdef"}, {"include", "new"}}));
  EXPECT_EQ(temp_exchange::read(folder.information_file()),
            "[send]\r\ninclude=new\r\nid=0123456789abcdef0123456789abcdef\r\n");
}

TEST(message_text, travels_on_one_line_and_comes_back) {
  struct {
    std::string text;
    std::string line;
  } cases[] = {
      {"", ""},
      {"plain 你好", "plain 你好"},
      {"a\r\nb\rc\nd", "a\\nb\\nc\\nd"},
      {"C:\\new", "C:\\\\new"},
      {"[login_request]\npassword=x", "[login_request]\\npassword=x"},
      // Characters that code page 936 cannot hold travel as code points.
      {"笑😀 א!", "笑\\u{1F600} \\u{5D0}!"},
      {"\\u{41}", "\\\\u{41}"}, // typed as text, it stays text
      // Blanks and quotes at the ends, which a profile reader drops.
      {" a b\t", "\\u{20}a b\\u{9}"},
      {"\"hi\"", "\\u{22}hi\\u{22}"},
      {"'", "\\u{27}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange::encode_message(c.text), c.line);
    std::string normalised = c.text;
    // decode_message gives back only LF, so CR and CRLF are first turned into LF here;
    // "a\r\nb\rc\nd" becomes "a\nb\nc\nd".
    for (std::size_t at; (at = normalised.find('\r')) != std::string::npos;)
      normalised.replace(at, normalised.compare(at, 2, "\r\n") == 0 ? 2 : 1, "\n");
    EXPECT_EQ(exchange::decode_message(c.line), normalised);
  }
  EXPECT_EQ(exchange::decode_message("a\\tb\\"), "a\\tb\\"); // unknown escapes stay
  // Each malformed escape stays literal: no digits, beyond the last code point, a surrogate, seven
  // digits, no closing brace, a non-hex digit.
  for (const char* malformed : {"\\u{}", "\\u{110000}", "\\u{D800}", "\\u{1234567}", "\\u{1F60", "\\u{x}"})
    EXPECT_EQ(exchange::decode_message(malformed), malformed);

  // The encoded line survives the trip through the code page unchanged.
  const std::string line = exchange::encode_message("表情 😀🎉 한국어 ü é");
  // The encoded line holds only characters that code page 936 can hold plus ASCII escapes, so the
  // round trip through the code page loses nothing.
  EXPECT_EQ(exchange::from_ansi(exchange::to_ansi(line)), line);
  EXPECT_EQ(exchange::decode_message(line), "表情 😀🎉 한국어 ü é");
}
