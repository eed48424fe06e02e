#pragma once

#include "browser_view.h"

#include <QWebEngineView>

// The chat window's browser: a Qt WebEngine view.
class web_browser : public QWebEngineView, public browser_view {
  Q_OBJECT
public:
  explicit web_browser(QWidget* parent);
  QWidget* widget() override { return this; }
  void navigate(const QString& address) override;
  void refresh() override;
};
