#include "forms/login_form.h"

#include "forms/form_look.h"
#include "forms/picture.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using form_look::song_font;
using namespace std::chrono_literals;

login_form::login_form(client::companion_exchange& exchange, client::clock& clock) : login_(exchange, clock) {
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

  Timer1 = clock.make_timer(200ms, [this] { Timer1_Timer(); });

  setTabOrder(Text1, Text2);
  setTabOrder(Text2, Command1);
  Text1->setFocus();

  connect(Command1, &QPushButton::clicked, this, &login_form::Command1_Click);
  Form_Load();
}

void login_form::Form_Load() {
  Timer1->stop();
}

// A request that cannot be written is refused at once. While the companion
// answers nothing else changes: the boxes keep their text and the button
// stays usable; the busy cursor shows the wait.
void login_form::Command1_Click() {
  if (!login_.request({Text1->text().toStdString(), Text2->text().toStdString()})) {
    form_look::show_message(this, QStringLiteral("密码错误！"));
    return;
  }
  setCursor(Qt::BusyCursor);
  Timer1->start();
}

// The delay ticks on while the flow waits for an answer. It starts again
// before the message box, which keeps the window system running while open.
void login_form::Timer1_Timer() {
  Timer1->stop();
  const auto verdict = login_.check();
  if (login_.waiting())
    Timer1->start();
  if (verdict == client::login_flow::verdict::none)
    return;
  unsetCursor();
  if (verdict == client::login_flow::verdict::accepted)
    emit login_accepted();
  else
    form_look::show_message(this, QStringLiteral("密码错误！"));
}
