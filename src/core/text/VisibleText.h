#pragma once

#include <QString>

// Text from routers, servers and files is shown to people on terminals and in the window. Control
// characters in it must not act (ESC sequences retitle or clear a terminal, BEL rings, a stray CR
// overwrites a line), so they are shown as visible escapes instead.
namespace VisibleText {

// Every C0 control (U+0000-U+001F) and DEL/C1 control (U+007F-U+009F) becomes an escape: "\t", "\r",
// "\n" for the usual ones, "\e" for ESC, "\xHH" (or "\u{HHHH}" above 0xFF) for the rest; a backslash
// stays as it is. With keepLineBreaks, LF, CR LF and TAB pass unchanged (multi-line reports stay
// readable) while every other control is escaped, a lone CR included. Bidirectional overrides and
// isolates (U+202A-U+202E, U+2066-U+2069) are escaped too, as they reorder what the reader sees.
QString escaped(const QString& text, bool keepLineBreaks = false);

// True when escaped() would change the text.
bool hasControls(const QString& text, bool keepLineBreaks = false);

} // namespace VisibleText
