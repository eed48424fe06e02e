#pragma once

#include "exchange/exchange_folder.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace companion {

// The file:// URL of an absolute path: UTF-8, every byte other than an
// unreserved character or '/' percent-encoded; a Windows drive path becomes
// file:///C:/...
std::string file_url(const std::filesystem::path& absolute);

// Shows `message` (Simplified Chinese, UTF-8) as a small page, cache/notice.html,
// in place of the conversation page, and returns the page's file:// URL. A
// failure to write the page is reported on stderr; the URL is returned anyway.
std::string write_local_page(const exchange::exchange_folder& folder, std::string_view message);

} // namespace companion
