#include "app/client_files.h"
#include "app/version.h"
#include "app/window_switcher.h"
#include "bench/startup/client_probe.h"
#include "bench/startup/process_figures.h"
#include "bench/startup/stamping_clock.h"
#include "client/folder_exchange.h"
#include "exchange/exchange_folder.h"
#include "forms/window_clock.h"

#include <QApplication>
#include <QFile>

#include <cstdlib>

// The client started step for step as app/main.cpp starts it, with a probe
// watching its windows. The one argument names what to measure.
int main(int argc, char* argv[]) {
  const auto what = client_probe::parse(argc > 1 ? argv[1] : "");
  if (!what)
    process_figures::fail("usage: startup_client login|chat-by-answer|chat-and-page", 1);

#ifndef _WIN32
  // Before the application opens its first font, as the client does.
  const QByteArray fonts = (client_files::asset_folder() + QStringLiteral("/fonts.conf")).toLocal8Bit();
  if (!std::getenv("FONTCONFIG_FILE") && QFile::exists(QString::fromLocal8Bit(fonts)))
    ::setenv("FONTCONFIG_FILE", fonts.constData(), 1);
#endif
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("mek_im"));
  QApplication::setApplicationVersion(QLatin1String(mek_version));

  client::folder_exchange exchange(exchange::exchange_folder::standard());
  window_clock clock;
  stamping_clock ticks(clock);
  window_switcher windows(
      exchange, ticks,
      {client_files::send_picture(), client_files::module_folder() + QStringLiteral("/mek_browser")});
  client_probe probe(windows, ticks, *what);
  windows.start();
  return app.exec();
}
