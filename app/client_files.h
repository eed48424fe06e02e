#pragma once

#include <QString>

// Where the client finds its files. A Linux build has them in folders fixed
// when it is built (the tree, or its install prefix); on Windows they lie
// beside mek_im.exe, but for the send picture, read from a folder fixed when
// the client is built.
namespace client_files {
QString asset_folder();  // fonts.conf and Qt's Chinese texts
QString module_folder(); // the web browser module
QString send_picture();
} // namespace client_files
