#pragma once

#include "answer_file.h"
#include "exchange_folder.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class picture;

// The login window: account and password go to the login companion, whose
// answer either opens the chat window or is refused.
class login_form : public QWidget {
  Q_OBJECT
public:
  explicit login_form(exchange::exchange_folder folder);

signals:
  // The companion accepted the login: the frame switches to the chat window.
  void login_accepted();

private:
  void Form_Load();
  void Command1_Click();
  void Timer1_Timer();

  exchange::exchange_folder folder_;
  exchange::answer_watch answer_;
  int logins_unanswered_ = 0; // login companions started in this wait, not yet answered
  bool judged_ = true;        // whether this wait's answer has been acted on

  picture* Image2;
  picture* Image1;
  QLabel* Label1;
  QLabel* Label2;
  QLineEdit* Text1;
  QLabel* Label3;
  QLineEdit* Text2;
  QPushButton* Command1;
  QTimer* Timer1;
};
