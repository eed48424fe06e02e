/*
 * Draws a pixmap stretched over the widget's whole rectangle, and emits clicked when a left press
 * is followed by a left release inside that rectangle.
 */
#include "forms/picture.h"

#include <QMouseEvent>
#include <QPainter>

picture::picture(QWidget* parent, QPixmap pixmap) : QWidget(parent), pixmap_(std::move(pixmap)) {}

void picture::set_pixmap(QPixmap pixmap) {
  pixmap_ = std::move(pixmap);
  update();
}

void picture::paintEvent(QPaintEvent*) {
  if (pixmap_.isNull())
    return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawPixmap(rect(), pixmap_);
}

void picture::mousePressEvent(QMouseEvent* event) {
  // A press of any other button clears the flag, so a later left release on its own is no click.
  pressed_ = event->button() == Qt::LeftButton;
}

// A click is a press and a release of the left button over the picture.
void picture::mouseReleaseEvent(QMouseEvent* event) {
  const bool click =
      pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  if (click)
    emit clicked();
}
