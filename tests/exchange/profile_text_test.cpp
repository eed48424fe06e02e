/*
 * Tests set_profile_entry and find_profile_entry, which edit and read profile text in memory by
 * the rules of the Windows profile reader. Parameterised cases pin down the exact text after each
 * write, line endings included, for new files, replaced keys, inserted keys and sections, and
 * hand-edited lines. A read test covers case folding, trimming, quote removal, duplicate sections
 * and bare keys, and another shows single_line_value keeps a value on one line. A seeded random
 * test writes into generated files and checks that the value reads back and that the write changed
 * or inserted only its own lines.
 */
#include "exchange/profile_text.h"

#include <gtest/gtest.h>

#include <random>

using exchange::find_profile_entry;
using exchange::set_profile_entry;

// Each case's name becomes its test name through the generator at the end of the instantiation,
// and PrintTo prints only that name, so each name must be a unique identifier.
struct write_case {
  const char* name;
  const char* before;
  const char* section;
  const char* key;
  const char* value;
  const char* after;
  friend void PrintTo(const write_case& c, std::ostream* os) { *os << c.name; }
};

class profile_write : public testing::TestWithParam<write_case> {};

TEST_P(profile_write, edits_only_its_line) {
  const write_case& c = GetParam();
  // The whole text is compared, so a change to any other byte, an ending included, fails the case.
  EXPECT_EQ(set_profile_entry(c.before, c.section, c.key, c.value), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    cases, profile_write,
    testing::Values(
        write_case{"new_file", "", "login_request", "password", "x", "[login_request]\r\npassword=x\r\n"},
        write_case{"empty_value_keeps_key", "", "send", "include", "", "[send]\r\ninclude=\r\n"},
        write_case{"replace_in_place", "[a]\r\nk=old\r\nz=1\r\n", "a", "k", "new", "[a]\r\nk=new\r\nz=1\r\n"},
        write_case{"case_and_blanks_ignored_key_spelling_kept", "[ Login_Request ]\nMek_Account = 1\n",
                   "login_request", "mek_account", "2", "[ Login_Request ]\nMek_Account=2\n"},
        write_case{"replaced_line_keeps_its_own_ending", "[a]\r\nk=1\nz=2\r\n", "a", "k", "3",
                   "[a]\r\nk=3\nz=2\r\n"},
        write_case{"new_key_after_last_filled_line", "[a]\nx=1\n\n; note\n\n[b]\ny=2\n", "a", "k", "v",
                   "[a]\nx=1\n\n; note\nk=v\n\n[b]\ny=2\n"},
        write_case{"new_key_under_bare_header", "[a]\n\n[b]\n", "a", "k", "v", "[a]\nk=v\n\n[b]\n"},
        write_case{"new_key_takes_first_line_ending", "[a]\r\nx=1\n", "a", "k", "v", "[a]\r\nx=1\nk=v\r\n"},
        write_case{"new_key_at_end_without_final_break", "[a]\nx=1", "a", "k", "v", "[a]\nx=1\nk=v\n"},
        write_case{"new_section_at_end", "; top\n[a]\nx=1\n", "b", "k", "v", "; top\n[a]\nx=1\n[b]\nk=v\n"},
        write_case{"new_section_adds_missing_break", "[a]\r\nx=1", "b", "k", "v",
                   "[a]\r\nx=1\r\n[b]\r\nk=v\r\n"},
        write_case{"first_section_and_key_win", "[a]\nk=1\nk=2\n[a]\nk=3\n", "a", "k", "9",
                   "[a]\nk=9\nk=2\n[a]\nk=3\n"},
        write_case{"key_outside_sections_not_matched", "k=0\n[a]\n", "a", "k", "1", "k=0\n[a]\nk=1\n"},
        write_case{"same_key_in_other_section_untouched", "[b]\nk=0\n[a]\nx=1\n", "a", "k", "1",
                   "[b]\nk=0\n[a]\nx=1\nk=1\n"},
        write_case{"value_with_equals_and_brackets", "[a]\nk=1\n", "a", "k", "[x]=y", "[a]\nk=[x]=y\n"},
        write_case{"same_value_unchanged", "[a]\nk=v\n", "a", "k", "v", "[a]\nk=v\n"},
        // Hand-edited files, as Windows reads them.
        write_case{"header_without_bracket_is_no_section", "[a]\nk=1\n[b\nx=2\n", "b", "x", "3",
                   "[a]\nk=1\n[b\nx=2\n[b]\nx=3\n"},
        write_case{"bare_key_line_is_replaced", "[a]\nk\nz=1\n", "a", "k", "v", "[a]\nk=v\nz=1\n"},
        write_case{"name_runs_to_the_last_bracket", "[a]b]\nk=1\n", "a]b", "k", "2", "[a]b]\nk=2\n"},
        // "乚" in code page 936 is 81 5D: its second byte is no ']'.
        write_case{"double_byte_character_in_section_name", "[\x81\x5d]\r\nk=1\r\n", "\x81\x5d", "k", "2",
                   "[\x81\x5d]\r\nk=2\r\n"}),
    [](const testing::TestParamInfo<write_case>& info) { return std::string(info.param.name); });

TEST(profile_read, follows_the_windows_reader) {
  const char* text = "[A]\nk =  \"quoted value\" \nq='x'\nbare=  a b  \n[a]\nk=second\n[b]\nempty=\n";
  // Sections match without regard to case and the first one wins, so [A] answers for "a"; its
  // value loses the surrounding blanks and then one pair of quotes.
  EXPECT_EQ(find_profile_entry(text, "a", "K"), "quoted value");
  EXPECT_EQ(find_profile_entry(text, "a", "q"), "x");
  EXPECT_EQ(find_profile_entry(text, "a", "bare"), "a b");
  EXPECT_EQ(find_profile_entry(text, "b", "empty"), "");
  // Section b has no k, and the k of an earlier section is not taken for it.
  EXPECT_EQ(find_profile_entry(text, "b", "k"), std::nullopt);
  EXPECT_EQ(find_profile_entry(text, "c", "k"), std::nullopt);

  // A line without '=' is a key without a value that hides a later one; "[c"
  // opens no section.
  const char* edited = "[a]\nbare\nbare=x\n[c\nk=1\n";
  // The bare line matches the key with no value and hides bare=x; "[c" is no header, so k=1 still
  // lies in section a.
  EXPECT_EQ(find_profile_entry(edited, "a", "bare"), std::nullopt);
  EXPECT_EQ(find_profile_entry(edited, "a", "k"), "1");
  EXPECT_EQ(find_profile_entry(edited, "c", "k"), std::nullopt);
}

TEST(profile_value, line_breaks_cannot_add_lines) {
  const std::string value = exchange::single_line_value("x\r\n[login_request]\rpassword=y\n");
  const std::string text =
      set_profile_entry("[login_request]\r\npassword=secret\r\n", "send", "include", value);
  EXPECT_EQ(find_profile_entry(text, "login_request", "password"), "secret");
  // Starting the search at offset 20 passes the header at the file's start; any other
  // "\n[login_request]" would be a header forged by the value.
  EXPECT_EQ(text.find("\n[login_request]", 20), std::string::npos);
}

// Lines with their endings, so that a comparison sees every byte.
static std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Each line keeps its '\n', so an LF line and a CRLF line with the same text compare unequal.
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// Random files and writes: every other line survives and the value reads back.
TEST(profile_write_random, other_lines_survive_and_value_reads_back) {
  // A fixed seed makes every run draw the same files, so a failure repeats.
  std::mt19937 rng(20261213);
  // The pieces mix good lines with traps: a padded header, a key with blanks, a comment holding
  // k=, a bare word, an unclosed header, an empty key and a quoted value.
  const std::vector<std::string> pieces = {"[a]", "[B]", " [c] ", "k=1", "K = 2", "x=3",    "; k=4",
                                           "",    "  ",  "junk",  "[a",  "=v",    "y=\"q\""};
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  const std::vector<std::string> keys = {"k", "x", "y", "new"};
  for (int round = 0; round < 1000; ++round) {
    std::string text;
    for (int i = 0, n = int(rng() % 12); i < n; ++i)
      text += pieces[rng() % pieces.size()] + (rng() % 2 ? "\n" : "\r\n");
    const std::string section = names[rng() % names.size()];
    const std::string key = keys[rng() % keys.size()];
    // The value has a blank inside and a non-ASCII character but nothing at its ends, which the
    // reader would trim, so it must read back exactly.
    const std::string value = "v" + std::to_string(rng() % 1000) + " 值";

    const std::string after = set_profile_entry(text, section, key, value);
    ASSERT_EQ(find_profile_entry(after, section, key), value) << text;

    // The old and new lines agree but for the written line, which either
    // replaced one old line, or was inserted (with its section header when new).
    const auto old_lines = lines_of(text);
    const auto new_lines = lines_of(after);
    std::size_t i = 0;
    // i ends at the first old line that differs in the new text, or at the end of the old text.
    while (i < old_lines.size() && old_lines[i] == new_lines[i])
      ++i;
    if (i == old_lines.size()) {
      // All old lines survived as a prefix, so the write was appended: one key line, or a section
      // header plus its key line.
      ASSERT_LE(new_lines.size() - old_lines.size(), 2u) << text;
      continue;
    }
    const std::vector<std::string> old_tail(old_lines.begin() + std::ptrdiff_t(i), old_lines.end());
    // The new tail skips position i, the written line, so both tails begin just past it.
    const std::vector<std::string> new_tail(new_lines.begin() + std::ptrdiff_t(i) + 1, new_lines.end());
    // A replacement keeps the line count and only the line at i differs; an insertion adds one
    // line and the whole old tail follows it unchanged.
    const bool replaced = new_lines.size() == old_lines.size() &&
                          std::equal(old_tail.begin() + 1, old_tail.end(), new_tail.begin());
    const bool inserted = new_lines.size() == old_lines.size() + 1 && old_tail == new_tail;
    EXPECT_TRUE(replaced || inserted) << text << "\n---\n" << after;
  }
}
