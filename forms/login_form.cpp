#include "login_form.h"

#include "companion.h"
#include "form_look.h"
#include "picture.h"
#include "requests.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

using form_look::song_font;

login_form::login_form(exchange::exchange_folder folder) : folder_(std::move(folder)) {
  const auto units = form_look::twips::of_screen();
  form_look::set_up_window(this, units, 12645, 7110);

  // The white band lies beneath the logo and the title.
  Image2 = new picture(this, QPixmap(QStringLiteral(":/pictures/white.png")));
  Image2->setObjectName(QStringLiteral("Image2"));
  Image2->setGeometry(units.rect(0, 720, 12615, 1815));

  Image1 = new picture(this, QPixmap(QStringLiteral(":/pictures/logo.png")));
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(units.rect(960, 1080, 1215, 1095));

  Label1 = new QLabel(QStringLiteral("Mek即时通讯软件"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(units.rect(2760, 1320, 4335, 615));
  Label1->setFont(song_font(26.25));

  Label2 = new QLabel(QStringLiteral("Mek号"), this);
  Label2->setObjectName(QStringLiteral("Label2"));
  Label2->setGeometry(units.rect(7080, 3360, 975, 375));
  Label2->setFont(song_font(15));

  Text1 = new QLineEdit(this);
  Text1->setObjectName(QStringLiteral("Text1"));
  Text1->setGeometry(units.rect(7920, 3360, 3375, 375));
  Text1->setFont(song_font(12));

  Label3 = new QLabel(QStringLiteral("密码"), this);
  Label3->setObjectName(QStringLiteral("Label3"));
  Label3->setGeometry(units.rect(7080, 3960, 975, 375));
  Label3->setFont(song_font(15));

  // The password is a secret: it never shows in the clear.
  Text2 = new QLineEdit(this);
  Text2->setObjectName(QStringLiteral("Text2"));
  Text2->setGeometry(units.rect(7920, 3960, 3375, 375));
  Text2->setFont(song_font(12));
  Text2->setEchoMode(QLineEdit::Password);

  Command1 = new QPushButton(QStringLiteral("登录"), this);
  Command1->setObjectName(QStringLiteral("Command1"));
  Command1->setGeometry(units.rect(7920, 4560, 3375, 495));
  Command1->setFont(song_font(14.25));
  Command1->setAutoDefault(false);

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(200);

  setTabOrder(Text1, Text2);
  setTabOrder(Text2, Command1);
  Text1->setFocus();

  connect(Command1, &QPushButton::clicked, this, &login_form::Command1_Click);
  connect(Timer1, &QTimer::timeout, this, &login_form::Timer1_Timer);
  Form_Load();
}

void login_form::Form_Load() {
  Timer1->stop();
}

// A request whose entries cannot be written starts no companion: init.exe
// would sign in with the account and password of an earlier request.
void login_form::Command1_Click() {
  if (!exchange::write_request(
          folder_, exchange::login_request{Text1->text().toStdString(), Text2->text().toStdString()})) {
    form_look::show_message(this, QStringLiteral("密码错误！"));
    return;
  }
  answer_.start(folder_.login_answer(), exchange::answer_watch::clock::now());
  exchange::run_companion(folder_, exchange::companion::init);
  ++logins_unanswered_;
  judged_ = false;
  setCursor(Qt::BusyCursor);
  Timer1->start();
}

// Only a fresh answer counts: until the companion has written its answer
// file, the check looks again on the next tick, for a few seconds at most.
// The first answer (or the end of the wait) is judged, once. The password is
// blanked in the information file as soon as no login companion started in
// this wait may still have to read it.
void login_form::Timer1_Timer() {
  Timer1->stop();
  const auto now = exchange::answer_watch::clock::now();
  const auto answer = answer_.check(now);
  if (answer.state == exchange::answer_watch::outcome::waiting) {
    Timer1->start();
    return;
  }
  const bool judge = !judged_;
  judged_ = true;
  const bool accepted =
      answer.state == exchange::answer_watch::outcome::answered && exchange::is_login_accepted(answer.line);
  if (judge)
    unsetCursor();

  if (answer.state == exchange::answer_watch::outcome::answered && --logins_unanswered_ > 0) {
    answer_.start(folder_.login_answer(), now);
    Timer1->start();
  } else {
    logins_unanswered_ = 0;
    exchange::blank_password(folder_);
  }

  if (!judge)
    return;
  if (accepted)
    emit login_accepted();
  else
    form_look::show_message(this, QStringLiteral("密码错误！"));
}
