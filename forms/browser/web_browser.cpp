#include "web_browser.h"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QUrl>

// Exported by QtGui, though not declared in its public headers. Qt WebEngine
// needs a global shared OpenGL context before its first view. It normally
// makes one while the application starts, but that happens only when the
// engine is linked into the program, and it costs every start of the client.
void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace {

void ensure_global_share_context() {
  if (QOpenGLContext::globalShareContext())
    return;
  auto* context = new QOpenGLContext(qApp);
  context->create();
  qt_gl_set_global_share_context(context);
}

} // namespace

web_browser::web_browser(QWidget* parent) : QWebEngineView(parent) {}

void web_browser::navigate(const QString& address) {
  load(QUrl::fromUserInput(address));
}

void web_browser::refresh() {
  if (!url().isEmpty())
    reload();
}

extern "C" Q_DECL_EXPORT browser_view* mek_create_browser_view(QWidget* parent) {
  ensure_global_share_context();
  return new web_browser(parent);
}
