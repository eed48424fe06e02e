/*
 * Builds exchange folders from a root path; the standard root is fixed on Windows and under the
 * data home elsewhere.
 */
#include "exchange/exchange_folder.h"

#include "common/data_home.h"

namespace exchange {

exchange_folder::exchange_folder(std::filesystem::path root) : root_(std::move(root)) {}

exchange_folder exchange_folder::standard() {
#ifdef _WIN32
  return exchange_folder("D:\\mek");
#else
  return exchange_folder(mek::data_home() / "mek");
#endif
}

} // namespace exchange
