/*
 * Shared window helpers. twips turns layout units at 1440 to the inch into pixels at a stored
 * resolution, and the functions set a window's caption, icon and size, build the regular 宋体 font,
 * show the blocking message box and install Qt's Chinese texts.
 */
#include "forms/form_look.h"

#include <QGuiApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTranslator>
#include <QWidget>

#include <cmath>

namespace form_look {

twips twips::of_screen() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  // Without a primary screen, 96 dots per inch are assumed.
  return twips(screen ? screen->logicalDotsPerInch() : 96.0);
}

int twips::px(int t) const {
  // Rounded to the nearest pixel: 720 twips at 120 dpi give 720 * 120 / 1440 = 60 pixels.
  return int(std::lround(t * dpi_ / 1440.0));
}

QRect twips::rect(int left, int top, int width, int height) const {
  return QRect(px(left), px(top), px(width), px(height));
}

QSize twips::size(int width, int height) const {
  return QSize(px(width), px(height));
}

QFont song_font(double points) {
  QFont font(QStringLiteral("宋体"));
  font.setPointSizeF(points);
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  font.setUnderline(false);
  return font;
}

void set_up_window(QWidget* window, const twips& units, int width, int height) {
  window->setWindowTitle(window_caption);
  window->setWindowIcon(QIcon(QStringLiteral(":/pictures/icon.png")));
  window->resize(units.size(width, height));
}

void show_message(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, application_title, text, QMessageBox::Ok, parent);
  // Where the desktop's theme wants icons on dialog buttons (GNOME's and
  // KDE's do), the style gives 确定 one; this box shows no icon anywhere.
  box.button(QMessageBox::Ok)->setIcon(QIcon());
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

bool load_qt_texts(const QString& shipped_folder) {
  // Parenting the translator to the application keeps an installed one alive as long as the
  // application; the shipped folder is tried before Qt's own translations.
  auto* translator = new QTranslator(QCoreApplication::instance());
  const QString name = QStringLiteral("qtbase_zh_CN");
  if (translator->load(name, shipped_folder) ||
      translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(translator);
    return true;
  }
  delete translator;
  return false;
}

} // namespace form_look
