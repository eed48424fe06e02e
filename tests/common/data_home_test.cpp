#include "common/data_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets an environment variable for the scope, or unsets it for nullopt.
class scoped_env {
public:
  scoped_env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~scoped_env() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataHome, AnAbsoluteXdgDataHomeElseTheHomesLocalShare) {
  struct row {
    std::optional<std::string> xdg;
    std::string expected;
  };
  const row rows[] = {
      {"/data/x", "/data/x"},
      {std::nullopt, "/home/u/.local/share"},
      {"", "/home/u/.local/share"},
      {"relative/dir", "/home/u/.local/share"}, // only an absolute path counts
  };
  const scoped_env home("HOME", "/home/u");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.xdg.value_or("(unset)"));
    const scoped_env xdg("XDG_DATA_HOME", r.xdg);
    EXPECT_EQ(mek::data_home(), std::filesystem::path(r.expected));
  }
}

} // namespace
