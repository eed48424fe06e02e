#include "bench/startup/process_figures.h"

#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>

#include <cmath>

using namespace std::chrono_literals;

// The yardstick for the chat window's page: a bare Qt WebEngine view of the
// chat window's browser size, timed from its start to the end of loading the
// address given as its one argument.
int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  if (argc != 2)
    process_figures::fail("usage: startup_bare_view ADDRESS", 1);
  const double dpi = QGuiApplication::primaryScreen()->logicalDotsPerInch();
  const auto px = [dpi](int twips) { return int(std::lround(twips * dpi / 1440.0)); };

  QWebEngineView view;
  view.resize(px(10215), px(6495));
  QObject::connect(&view, &QWebEngineView::loadFinished, &app, [](bool ok) {
    const double ms = process_figures::ms_since_start();
    if (!ok)
      process_figures::fail("the page did not load");
    process_figures::print_time_and_memory("bare_view_loaded", ms);
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  });
  process_figures::give_up_after(60s);
  view.load(QUrl(QString::fromLocal8Bit(argv[1])));
  view.show();
  return app.exec();
}
