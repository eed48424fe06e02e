#include "forms/main_form.h"

#include "common/client_id.h"
#include "forms/browser_view.h"
#include "forms/form_look.h"
#include "forms/picture.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

using form_look::song_font;
using namespace std::chrono_literals;

main_form::main_form(client::companion_exchange& exchange, client::clock& clock, files paths)
    : paths_(std::move(paths)), page_(exchange, clock),
      sends_(exchange, clock, [] { return mek::new_client_id(); }) {
  const auto units = form_look::twips::of_screen();
  form_look::set_up_window(this, units, 15180, 9270);
  const QPixmap white(QStringLiteral(":/pictures/white.png"));

  // The two white bands lie beneath everything that overlaps them.
  Image2 = new picture(this, white);
  Image2->setObjectName(QStringLiteral("Image2"));
  Image2->setGeometry(units.rect(4920, 0, 10665, 585));
  Image5 = new picture(this, white);
  Image5->setObjectName(QStringLiteral("Image5"));
  Image5->setGeometry(units.rect(4920, 8520, 10665, 585));

  Label1 = new QLabel(QStringLiteral("发送至："), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(units.rect(120, 840, 1335, 375));
  Label1->setFont(song_font(14.25));

  Text2 = new QLineEdit(this);
  Text2->setObjectName(QStringLiteral("Text2"));
  Text2->setGeometry(units.rect(480, 1200, 3135, 375));
  Text2->setFont(song_font(12));

  Command2 = new QPushButton(QStringLiteral("确定"), this);
  Command2->setObjectName(QStringLiteral("Command2"));
  Command2->setGeometry(units.rect(3600, 1200, 855, 375));
  Command2->setAutoDefault(false);

  Image1 = new picture(this, QPixmap(QStringLiteral(":/pictures/back.png")));
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(units.rect(5040, 120, 360, 360));

  WebBrowser1 = load_browser_view(this, paths_.browser_module);
  WebBrowser1->widget()->setObjectName(QStringLiteral("WebBrowser1"));
  WebBrowser1->widget()->setGeometry(units.rect(4920, 600, 10215, 6495));

  Text1 = new QPlainTextEdit(this);
  Text1->setObjectName(QStringLiteral("Text1"));
  Text1->setGeometry(units.rect(4920, 7080, 10215, 1455));
  Text1->setFont(song_font(12));
  Text1->setFrameShape(QFrame::NoFrame);
  Text1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Text1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Text1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Text1->setTabChangesFocus(true);

  Image4 = new picture(this, QPixmap(QStringLiteral(":/pictures/refresh.png")));
  Image4->setObjectName(QStringLiteral("Image4"));
  Image4->setGeometry(units.rect(12240, 8640, 360, 360));

  Image3 = new picture(this, QPixmap(QStringLiteral(":/pictures/picture.png")));
  Image3->setObjectName(QStringLiteral("Image3"));
  Image3->setGeometry(units.rect(12840, 8640, 360, 360));

  Picture1 = new picture(this);
  Picture1->setObjectName(QStringLiteral("Picture1"));
  Picture1->setGeometry(units.rect(13560, 8520, 1455, 495));
  Picture1->setAutoFillBackground(true);
  Picture1->setBackgroundRole(QPalette::Base);
  Picture1->setForegroundRole(QPalette::Text);
  Picture1->setFocusPolicy(Qt::StrongFocus);

  Timer1 = clock.make_timer(200ms, [this] { Timer1_Timer(); });
  // Watches for send.exe's receipt while a message is being handed over.
  Timer2 = clock.make_timer(50ms, [this] { Timer2_Timer(); });

  QWidget* const browser = WebBrowser1->widget();
  browser->setFocusPolicy(Qt::StrongFocus);
  setTabOrder(browser, Text1);
  setTabOrder(Text1, Text2);
  setTabOrder(Text2, Command2);
  setTabOrder(Command2, Picture1);
  browser->setFocus();

  connect(Command2, &QPushButton::clicked, this, &main_form::Command2_Click);
  connect(Picture1, &picture::clicked, this, &main_form::Picture1_Click);
  connect(Image4, &picture::clicked, this, &main_form::Image4_Click);
  connect(Image1, &picture::clicked, this, &main_form::back_requested);
  Form_Load();
}

// A send picture that is missing or unreadable leaves the button blank and usable.
void main_form::Form_Load() {
  Timer1->stop();
  Picture1->set_pixmap(QPixmap(paths_.send_picture));
}

// A recipient that cannot be written starts no companion: the page stays.
void main_form::Command2_Click() {
  if (page_.request({Text2->text().toStdString()}))
    Timer1->start();
}

// Only a fresh address is loaded; with no answer in time the page stays as
// it was.
void main_form::Timer1_Timer() {
  Timer1->stop();
  const auto address = page_.check();
  if (page_.waiting())
    Timer1->start();
  else if (address)
    WebBrowser1->navigate(QString::fromStdString(*address));
}

// The box empties at once, and the message goes now or waits its turn in the
// window. A message that cannot be written stays in the box.
void main_form::Picture1_Click() {
  const auto taken = sends_.send(Text1->toPlainText().toStdString());
  if (taken == client::send_queue::taken::not_written)
    return;
  Text1->clear();
  if (taken == client::send_queue::taken::handed_over)
    Timer2->start();
}

// The watch goes on for as long as a message is under way. Messages that were
// not handed over go back into the box.
void main_form::Timer2_Timer() {
  const auto progress = sends_.check();
  if (!progress.settled)
    return;
  if (sends_.sending())
    Timer2->start();
  else
    Timer2->stop();
  if (!progress.returned.empty())
    put_back(progress.returned);
  if (!sends_.sending())
    emit all_handed_over();
}

// Puts `messages` back into the box, one a line, before what it holds now.
void main_form::put_back(const std::vector<std::string>& messages) {
  QStringList back;
  for (const std::string& message : messages)
    back.append(QString::fromStdString(message));
  if (!Text1->toPlainText().isEmpty())
    back.append(Text1->toPlainText());
  Text1->setPlainText(back.join(QLatin1Char('\n')));
}

void main_form::Image4_Click() {
  WebBrowser1->refresh();
}
