// Stands in for a companion on Windows: writes its own path and its working
// folder, one a line, to <exchange>\cache\started, whole (a rename).
#include <windows.h>

#include <filesystem>
#include <fstream>

int main() {
  wchar_t own[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
  if (length == 0 || length == MAX_PATH)
    return 1;
  const std::filesystem::path program(own);
  const auto cache = program.parent_path().parent_path() / "cache";
  {
    std::ofstream out(cache / "started.tmp", std::ios::binary);
    out << program.string() << "\n" << std::filesystem::current_path().string() << "\n";
  }
  std::filesystem::rename(cache / "started.tmp", cache / "started");
  return 0;
}
