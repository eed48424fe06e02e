/*
 * Resolves the browser module's factory at run time and falls back to a label view that shows why
 * no browser could be made.
 */
#include "forms/browser_view.h"

#include <QLabel>
#include <QLibrary>

namespace {

// Stands in for the browser when its module is missing or broken.
class unavailable_view : public QLabel, public browser_view {
public:
  unavailable_view(QWidget* parent, const QString& reason)
      : QLabel(QStringLiteral("无法加载网页浏览组件。\n%1").arg(reason), parent) {
    setAlignment(Qt::AlignCenter);
    setWordWrap(true);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
  }
  QWidget* widget() override { return this; }
  // navigate and refresh do nothing here, so callers need no special case for a missing browser.
  void navigate(const QString&) override {}
  void refresh() override {}
};

} // namespace

browser_view* load_browser_view(QWidget* parent, const QString& module_path) {
  QLibrary module(module_path);
  // Destroying the QLibrary object does not unload the module, so a returned view's code stays
  // mapped.
  const auto create = reinterpret_cast<create_browser_view_fn>(module.resolve(create_browser_view_symbol));
  if (!create)
    return new unavailable_view(parent, module.errorString());
  if (auto* view = create(parent))
    return view;
  return new unavailable_view(parent, QStringLiteral("系统的网页浏览控件无法创建。"));
}
