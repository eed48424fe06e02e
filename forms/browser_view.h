#pragma once

#include <QString>

class QWidget;

// The embedded web browser of the chat window. The real one lives in a module
// loaded on first use, so that the login window never pays for the web engine.
class browser_view {
public:
  virtual ~browser_view() = default;
  virtual QWidget* widget() = 0;
  // Loads an address as given; one without a scheme as an address bar would.
  virtual void navigate(const QString& address) = 0;
  // Reloads the page on show; nothing happens before the first page.
  virtual void refresh() = 0;
};

// Loads the browser module at `module_path` and makes a view in `parent`. A
// module that cannot be loaded gives a view that says so and loads nothing.
browser_view* load_browser_view(QWidget* parent, const QString& module_path);

// The module's one entry point; nothing when the module cannot make a view.
using create_browser_view_fn = browser_view* (*)(QWidget* parent);
inline constexpr const char* create_browser_view_symbol = "mek_create_browser_view";
