#pragma once

#include <QString>

// Folders fixed when the client is built: a build run from the tree finds its
// files in the tree, an installed build in its install prefix.
namespace client_files {
QString asset_folder();  // send.jpg, fonts.conf and, installed, Qt's Chinese texts
QString module_folder(); // the web browser module
} // namespace client_files
