#pragma once

#include <QObject>

#include <functional>

// Watches every event of the application for the first paint event delivered
// to a widget that `matches` accepts, and calls `seen` then, before the
// widget paints. Watching the whole application catches a paint however soon
// the window shows.
class first_paint : public QObject {
public:
  first_paint(std::function<bool(QObject*)> matches, std::function<void()> seen);
  ~first_paint() override;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  std::function<bool(QObject*)> matches_;
  std::function<void()> seen_;
  bool done_ = false;
};
