/*
 * Installs itself as an application-wide event filter and removes it on destruction; eventFilter
 * calls `seen` once, on the first matching paint, and never consumes any event.
 */
#include "bench/startup/first_paint.h"

#include <QCoreApplication>
#include <QEvent>

first_paint::first_paint(std::function<bool(QObject*)> matches, std::function<void()> seen)
    : matches_(std::move(matches)), seen_(std::move(seen)) {
  QCoreApplication::instance()->installEventFilter(this);
}

first_paint::~first_paint() {
  if (auto* app = QCoreApplication::instance())
    app->removeEventFilter(this);
}

bool first_paint::eventFilter(QObject* watched, QEvent* event) {
  if (!done_ && event->type() == QEvent::Paint && matches_(watched)) {
    done_ = true;
    seen_();
  }
  return false;
}
