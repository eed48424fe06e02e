/*
 * Converts the answer to the ANSI code page, appends CRLF and writes the file in one atomic
 * replacement, reporting the file's name on failure.
 */
#include "companions/answers.h"

#include "companions/program.h"
#include "exchange/atomic_file.h"
#include "exchange/code_page.h"

#include <string>

namespace companion {

bool write_answer(const std::filesystem::path& file, std::string_view line, bool owner_only) {
  const std::string content = exchange::to_ansi(line) + "\r\n";
  if (exchange::write_file_atomically(file, content, owner_only))
    return true;
  report("could not write " + file.filename().string());
  return false;
}

} // namespace companion
