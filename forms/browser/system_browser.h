#pragma once

#include "forms/browser_view.h"

#include <QWidget>

struct IOleObject;
struct IWebBrowser2;
class browser_site;

// The chat window's browser on Windows: the system's web browser control
// (CLSID_WebBrowser, in ieframe.dll) hosted in a native child window. The
// client uses its Navigate and Refresh and none of its events.
class system_browser : public QWidget, public browser_view {
public:
  explicit system_browser(QWidget* parent);
  ~system_browser() override;
  // Whether the control was made: not on a system without it.
  bool ready() const;
  QWidget* widget() override { return this; }
  void navigate(const QString& address) override;
  void refresh() override;

protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // The control paints its own window; Qt must not paint over it.
  QPaintEngine* paintEngine() const override { return nullptr; }

private:
  void place_control();

  browser_site* site_ = nullptr;
  IOleObject* object_ = nullptr;
  IWebBrowser2* browser_ = nullptr;
  bool navigated_ = false;
};
