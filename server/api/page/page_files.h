#pragma once

#include <string_view>

// The conversation page's style and script, kept as files of their own in
// this folder (so that tools can check them) and built into the service.
namespace mek::page_files {
extern const std::string_view style;
extern const std::string_view script;
} // namespace mek::page_files
