#pragma once

#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>

class QWidget;

// What the two windows share: caption, icon, layout units, fonts and the
// message box.
namespace form_look {

inline const QString application_title = QStringLiteral("mek_im");
inline const QString window_caption = QStringLiteral("Mek_im");

// Layout in twips (1440 to the inch), turned into pixels at the screen's
// logical resolution, so that the windows keep their size in inches.
class twips {
public:
  explicit twips(double dots_per_inch) : dpi_(dots_per_inch) {}
  // At the logical resolution of the primary screen.
  static twips of_screen();

  int px(int t) const;
  QRect rect(int left, int top, int width, int height) const;
  QSize size(int width, int height) const;

private:
  double dpi_;
};

// "宋体" at the given point size, regular.
QFont song_font(double points);

// Caption, icon and fixed client-area size (in twips) of a window.
void set_up_window(QWidget* window, const twips& units, int width, int height);

// A modal message: the title "mek_im", one OK button, no icon; no window of
// the client takes input until it is closed. Returns when it is closed.
void show_message(QWidget* parent, const QString& text);

// Loads Qt's own Simplified Chinese texts (the standard buttons, the text
// boxes' context menus) into the running application: from `shipped_folder`
// when the client ships them there, else from Qt's translations. Returns
// whether they were found.
bool load_qt_texts(const QString& shipped_folder);

} // namespace form_look
