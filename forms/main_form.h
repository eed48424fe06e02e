#pragma once

#include "answer_file.h"
#include "exchange_folder.h"

#include <QString>
#include <QWidget>

#include <deque>
#include <string>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class browser_view;
class picture;

// The chat window: names a recipient, shows the conversation page that the
// companion finds for it, and hands typed messages to the send companion.
class main_form : public QWidget {
  Q_OBJECT
public:
  struct files {
    QString send_picture;   // the send button's picture, read at start-up
    QString browser_module; // the web browser, loaded here on first use
  };
  main_form(exchange::exchange_folder folder, files paths);

  browser_view* browser() const { return WebBrowser1; }
  // Whether messages are still to be handed to send.exe (or confirmed).
  bool sending() const { return !sending_id_.empty() || !unsent_.empty(); }

signals:
  // The back icon: the frame switches to the login window.
  void back_requested();
  // The last message waiting in the window has been handed over.
  void all_handed_over();

private:
  void Form_Load();
  void Command2_Click();
  void Timer1_Timer();
  void Picture1_Click();
  bool hand_over(const QString& text);
  void Timer2_Timer();
  void put_back(const QString& message);
  void Image4_Click();

  exchange::exchange_folder folder_;
  files paths_;
  exchange::answer_watch answer_;
  std::string sending_id_; // the message send.exe has not yet confirmed, if any
  QString sending_text_;   // and its text
  exchange::answer_watch::clock::time_point send_deadline_{};
  std::deque<QString> unsent_; // messages sent meanwhile, oldest first

  picture* Image2;
  picture* Image5;
  QLabel* Label1;
  QLineEdit* Text2;
  QPushButton* Command2;
  picture* Image1;
  browser_view* WebBrowser1;
  QPlainTextEdit* Text1;
  picture* Image4;
  picture* Image3;
  picture* Picture1;
  QTimer* Timer1;
  QTimer* Timer2;
};
