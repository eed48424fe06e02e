#pragma once

#include "forms/browser_view.h"

#include <QUrl>
#include <QWebEngineView>

// The chat window's browser: a Qt WebEngine view. Besides showing the page
// it tells the page whether the chat window is the active one, asks for the
// user's attention when the page counts more unseen messages while the window
// is away, and passes the page's notifications to the desktop. Only pages of
// the origin it was asked to open get any of this.
class web_browser : public QWebEngineView, public browser_view {
  Q_OBJECT
public:
  explicit web_browser(QWidget* parent);
  ~web_browser() override;
  QWidget* widget() override { return this; }
  void navigate(const QString& address) override;
  void refresh() override;

  // Whether `url` is of the origin this view was asked to open.
  bool trusts(const QUrl& url) const;

signals:
  // Emitted each time the view asks the window system for the user's attention.
  void attention_requested();

private:
  void tell_window_state();
  void title_changed(const QString& title);

  QUrl origin_;
  int unseen_ = 0;
};
