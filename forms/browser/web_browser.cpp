#include "forms/browser/web_browser.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QHash>
#include <QOpenGLContext>
#include <QRegularExpression>
#include <QWebEngineNotification>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <vector>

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

std::vector<web_browser*>& live_views() {
  static std::vector<web_browser*> views;
  return views;
}

QUrl origin_of(const QUrl& url) {
  QUrl origin;
  origin.setScheme(url.scheme());
  origin.setHost(url.host());
  origin.setPort(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
  return origin;
}

// Hands a page's notification to the desktop's notification service, silent,
// its text as plain text (some services read markup in the body). A later
// notification with the same tag replaces the earlier one.
void present(std::unique_ptr<QWebEngineNotification> notification) {
  const auto& views = live_views();
  if (std::none_of(views.begin(), views.end(),
                   [&](const web_browser* view) { return view->trusts(notification->origin()); }))
    return;
  static QHash<QString, uint> shown; // tag -> the service's id of what it shows
  const QString tag = notification->tag();
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  call << QStringLiteral("mek_im") << shown.value(tag, 0u) << QString() << notification->title()
       << notification->message().toHtmlEscaped() << QStringList()
       << QVariantMap{{QStringLiteral("suppress-sound"), true},
                      {QStringLiteral("category"), QStringLiteral("im.received")}}
       << -1;
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), qApp);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [tag](QDBusPendingCallWatcher* done) {
    const QDBusPendingReply<uint> reply = *done;
    if (reply.isValid() && !tag.isEmpty())
      shown.insert(tag, reply.value());
    done->deleteLater();
  });
  notification->show();
}

// One profile for the module, kept on disk, so that the page's own settings
// (in its local storage) outlast the program.
QWebEngineProfile* shared_profile() {
  static QWebEngineProfile* profile = [] {
    auto* p = new QWebEngineProfile(QStringLiteral("mek_im"), qApp);
    p->setNotificationPresenter(present);
    return p;
  }();
  return profile;
}

} // namespace

web_browser::web_browser(QWidget* parent) : QWebEngineView(parent) {
  live_views().push_back(this);
  auto* page = new QWebEnginePage(shared_profile(), this);
  setPage(page);
  connect(page, &QWebEnginePage::featurePermissionRequested, this,
          [this, page](const QUrl& origin, QWebEnginePage::Feature feature) {
            const bool granted = feature == QWebEnginePage::Notifications && trusts(origin);
            page->setFeaturePermission(origin, feature,
                                       granted ? QWebEnginePage::PermissionGrantedByUser
                                               : QWebEnginePage::PermissionDeniedByUser);
          });
  connect(page, &QWebEnginePage::loadFinished, this, [this] {
    unseen_ = 0;
    tell_window_state();
  });
  connect(page, &QWebEnginePage::titleChanged, this, &web_browser::title_changed);
  // Queued: the widgets learn which window is active after this signal.
  connect(qApp, &QGuiApplication::focusWindowChanged, this, &web_browser::tell_window_state,
          Qt::QueuedConnection);
}

web_browser::~web_browser() {
  auto& views = live_views();
  views.erase(std::remove(views.begin(), views.end(), this), views.end());
}

// The address is loaded as given. Only a line without a scheme, which the view
// could not load at all, is read as an address bar would read it.
void web_browser::navigate(const QString& address) {
  const QUrl given(address, QUrl::TolerantMode);
  const QUrl url = given.scheme().isEmpty() ? QUrl::fromUserInput(address) : given;
  origin_ = origin_of(url);
  load(url);
}

void web_browser::refresh() {
  if (!url().isEmpty())
    reload();
}

bool web_browser::trusts(const QUrl& url) const {
  return !origin_.host().isEmpty() && origin_of(url) == origin_;
}

// The page cannot tell by itself: its focus is gone while the user types in
// the chat window's message box.
void web_browser::tell_window_state() {
  if (!trusts(url()))
    return;
  const QString state = isActiveWindow() ? QStringLiteral("active") : QStringLiteral("away");
  page()->runJavaScript(QStringLiteral("document.documentElement.dataset.window = \"%1\";").arg(state),
                        QWebEngineScript::ApplicationWorld);
}

// The page puts the count of unseen messages before its title: "(3) ...".
void web_browser::title_changed(const QString& title) {
  static const QRegularExpression count(QStringLiteral("^\\((\\d+)\\) "));
  const auto match = count.match(title);
  const int unseen = trusts(url()) && match.hasMatch() ? match.captured(1).toInt() : 0;
  if (unseen > unseen_ && !isActiveWindow()) {
    QApplication::alert(window());
    emit attention_requested();
  }
  unseen_ = unseen;
}

extern "C" Q_DECL_EXPORT browser_view* mek_create_browser_view(QWidget* parent) {
  ensure_global_share_context();
  return new web_browser(parent);
}
