#pragma once

#include <QPixmap>
#include <QWidget>

// A picture stretched to fill its element; a click on it is reported.
class picture : public QWidget {
  Q_OBJECT
public:
  explicit picture(QWidget* parent, QPixmap pixmap = {});
  void set_pixmap(QPixmap pixmap);
  bool has_picture() const { return !pixmap_.isNull(); }

signals:
  void clicked();

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  QPixmap pixmap_;
  bool pressed_ = false;
};
