#pragma once

#include <QFont>
#include <QString>

// Look shared by the program's windows.
namespace AppStyle {

// The application title: task bar, simple message boxes and the standard error box.
QString title();

// The windows' Japanese sans-serif at the given pixel size: "ＭＳ Ｐゴシック" where installed,
// else IPAPGothic (or the system's sans-serif with Japanese glyphs).
QFont font(int pixelSize = 12);

} // namespace AppStyle
