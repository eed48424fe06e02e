#include "app/client_files.h"
#include "app/version.h"
#include "app/window_switcher.h"
#include "client/folder_exchange.h"
#include "exchange/exchange_folder.h"
#include "forms/form_look.h"
#include "forms/window_clock.h"

#include <QApplication>
#include <QFile>

#include <cstdlib>

int main(int argc, char* argv[]) {
#ifndef _WIN32
  // 宋体 maps to a Song face for the widgets and the web view alike; fontconfig
  // reads this before the application opens its first font.
  const QByteArray fonts = (client_files::asset_folder() + QStringLiteral("/fonts.conf")).toLocal8Bit();
  if (!std::getenv("FONTCONFIG_FILE") && QFile::exists(QString::fromLocal8Bit(fonts)))
    ::setenv("FONTCONFIG_FILE", fonts.constData(), 1);
#endif
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("mek_im"));
  QApplication::setApplicationVersion(QLatin1String(mek_version));
  // Before the windows are made: the message box's button and the text
  // boxes' context menus are then Chinese too.
  form_look::load_qt_texts(client_files::asset_folder());

  client::folder_exchange exchange(exchange::exchange_folder::standard());
  window_clock clock;
  window_switcher windows(
      exchange, clock,
      {client_files::send_picture(), client_files::module_folder() + QStringLiteral("/mek_browser")});
  QObject::connect(&windows, &window_switcher::finished, &app, &QCoreApplication::quit);
  windows.start();
  return app.exec();
}
