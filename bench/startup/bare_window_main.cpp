#include "bench/startup/first_paint.h"
#include "bench/startup/process_figures.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <cmath>

using namespace std::chrono_literals;

// The yardstick for the login window: a bare Qt Widgets window of the same
// size, with a label and a line edit, timed to its first paint as the client is.
int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  const double dpi = QGuiApplication::primaryScreen()->logicalDotsPerInch();
  const auto px = [dpi](int twips) { return int(std::lround(twips * dpi / 1440.0)); };

  QWidget window;
  window.resize(px(12645), px(7110));
  auto* label = new QLabel(QStringLiteral("Mek即时通讯软件"), &window);
  label->setGeometry(px(2760), px(1320), px(4335), px(615));
  auto* edit = new QLineEdit(&window);
  edit->setGeometry(px(7920), px(3360), px(3375), px(375));

  first_paint probe([&window](QObject* o) { return o == &window; },
                    [] {
                      process_figures::print_time_and_memory("bare_window_paint",
                                                             process_figures::ms_since_start());
                      QTimer::singleShot(0, qApp, &QCoreApplication::quit);
                    });
  process_figures::give_up_after(60s);
  window.show();
  return app.exec();
}
