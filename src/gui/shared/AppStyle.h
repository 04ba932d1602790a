#pragma once

#include <QFont>
#include <QIcon>
#include <QLocale>
#include <QString>

// Look shared by the program's windows.
namespace AppStyle {

// The application title: task bar, simple message boxes and the standard error box.
QString title();

// The windows' Japanese sans-serif at the given pixel size: "ＭＳ Ｐゴシック" where installed,
// else IPAPGothic (or the system's sans-serif with Japanese glyphs).
QFont font(int pixelSize = 12);

// The program's icon (task bar, window frames).
QIcon windowIcon();

// Loads Qt's own Japanese translations (standard buttons, file dialog) from Qt's translations folder
// and installs them in the application, whatever the system locale: the user interface is Japanese.
// Returns false, leaving Qt's English texts, when the catalogue is missing or unreadable.
bool installQtTranslations();

// The locale of the user interface, whatever the system's: Japanese, as written in Japan (dates as
// "2027/01/04 9:30", sizes in バイト).
QLocale locale();

// Makes locale() the program's default (QLocale() everywhere: numbers, dates, the controls that show
// them) and installs Qt's translations. Returns installQtTranslations()'s answer.
bool useJapanese();

// The narrowest width, in pixels, at which a dialog's frame can show `caption` in full: the caption
// in a window manager's title font (taken larger and bold, as title bars often are) plus room for the
// frame's icon, its buttons and margins.
int captionMinimumWidth(const QString& caption);

} // namespace AppStyle
