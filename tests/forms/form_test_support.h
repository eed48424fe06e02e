#pragma once

#include "temp_folder.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QMessageBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWidget>

#include <QAbstractButton>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/mount.h>
#include <unistd.h>

// Installs a companion script into the exchange folder's configurations/.
// Every start is appended to configurations/<name>.log, which stays writable
// when cache/ is not.
inline void install_companion(const exchange::exchange_folder& folder, const std::string& name,
                              const std::string& body) {
  const auto path = folder.configurations() / name;
  temp_exchange::write(path, "#!/bin/sh\necho started >> " + name + ".log\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A shell line that writes an answer file whole, as a companion must.
inline std::string write_answer(const std::string& file, const std::string& line) {
  return "printf '%s\\r\\n' '" + line + "' > ../cache/" + file + ".tmp && mv ../cache/" + file +
         ".tmp ../cache/" + file + "\n";
}

inline int starts_of(const exchange::exchange_folder& folder, const std::string& name) {
  const std::string log = temp_exchange::read(folder.configurations() / (name + ".log"));
  return int(std::count(log.begin(), log.end(), '\n'));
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

// Makes an exchange folder's cache/ refuse every write: a read-only file
// system, or a full one. Both are a small tmpfs mounted over cache/ and need
// the right to mount; without it, a read-only cache/ falls back to its
// permissions, and a full disk cannot be made.
class failing_cache {
public:
  enum class kind { read_only, full };
  explicit failing_cache(const exchange::exchange_folder& folder, kind k) : cache_(folder.cache()) {
    const unsigned long flags = k == kind::read_only ? MS_RDONLY : 0;
    mounted_ = ::mount("tmpfs", cache_.c_str(), "tmpfs", flags, "size=64k") == 0;
    if (mounted_ && k == kind::full) {
      std::ofstream filler(cache_ / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
      }
    } else if (!mounted_ && k == kind::read_only && ::geteuid() != 0) {
      std::filesystem::permissions(cache_,
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
      chmodded_ = true;
    }
  }
  ~failing_cache() {
    if (mounted_)
      ::umount2(cache_.c_str(), MNT_DETACH);
    if (chmodded_)
      std::filesystem::permissions(cache_, std::filesystem::perms::owner_all);
  }
  failing_cache(const failing_cache&) = delete;
  failing_cache& operator=(const failing_cache&) = delete;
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
