#pragma once

#include "tests/exchange/temp_folder.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QMessageBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWidget>

#include <QAbstractButton>

#include <filesystem>
#include <string>

#include <sys/mount.h>
#include <unistd.h>

// Installs a companion script into the exchange folder's configurations/,
// for a test that runs the real companions.
inline void install_companion(const exchange::exchange_folder& folder, const std::string& name,
                              const std::string& body) {
  const auto path = folder.configurations() / name;
  temp_exchange::write(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Types text the way an input method commits it (QTest::keyClicks cannot
// type Chinese).
inline void commit_text(QWidget* widget, const QString& text) {
  widget->setFocus();
  QInputMethodEvent event;
  event.setCommitString(text);
  QApplication::sendEvent(widget, &event);
}

// Records and closes every message box that opens while it lives.
class message_box_catcher : public QObject {
public:
  message_box_catcher() {
    connect(&timer_, &QTimer::timeout, this, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        texts << box->windowTitle() + "|" + box->text();
        if (!box->iconPixmap().isNull())
          icons << "box";
        for (QAbstractButton* button : box->buttons()) {
          buttons << button->text();
          if (!button->icon().isNull())
            icons << button->text();
        }
        box->accept();
      }
    });
    timer_.start(20);
  }
  QStringList texts;
  QStringList buttons;
  QStringList icons; // "box" for the box's own icon, a button's text for its icon

private:
  QTimer timer_;
};

// Makes an exchange folder's cache/ refuse every write: a read-only tmpfs
// mounted over it, which needs the right to mount; without it, a user other
// than root is refused by the folder's permissions.
class read_only_cache {
public:
  explicit read_only_cache(const exchange::exchange_folder& folder) : cache_(folder.cache()) {
    mounted_ = ::mount("tmpfs", cache_.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
    if (!mounted_ && ::geteuid() != 0) {
      std::filesystem::permissions(cache_,
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
      chmodded_ = true;
    }
  }
  ~read_only_cache() {
    if (mounted_)
      ::umount2(cache_.c_str(), MNT_DETACH);
    if (chmodded_)
      std::filesystem::permissions(cache_, std::filesystem::perms::owner_all);
  }
  read_only_cache(const read_only_cache&) = delete;
  read_only_cache& operator=(const read_only_cache&) = delete;
  bool works() const { return mounted_ || chmodded_; }

private:
  std::filesystem::path cache_;
  bool mounted_ = false;
  bool chmodded_ = false;
};

// A tiny HTTP server on 127.0.0.1: each page's title names its path and how
// many requests the server has answered.
class page_server : public QObject {
public:
  page_server() {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          const QByteArray request = socket->readAll();
          const QByteArray path = request.split(' ').value(1);
          paths << QString::fromLatin1(path);
          const QByteArray body = "<html><head><title>" + path + " " + QByteArray::number(page_requests()) +
                                  "</title></head><body>ok</body></html>";
          socket->write(
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
              QByteArray::number(body.size()) + "\r\n\r\n" + body);
          socket->disconnectFromHost();
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  QString url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
  }
  // Requests for pages, leaving out the browser's own (the favicon).
  int page_requests() const {
    return int(
        std::count_if(paths.begin(), paths.end(), [](const QString& p) { return p != "/favicon.ico"; }));
  }
  QStringList paths;

private:
  QTcpServer server_;
};
