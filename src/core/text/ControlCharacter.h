#pragma once

#include <QString>

// What this program calls a control character: the C0 controls (U+0000-U+001F), DEL and the C1
// controls (U+007F-U+009F), Unicode's general category Cc. Records and settings refuse them in what
// they store; text shown to people escapes them.
inline bool IsControlCharacter(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The index of the first control character in `text`, or -1.
inline qsizetype FirstControlCharacter(QStringView text) {
    for (qsizetype i = 0; i < text.size(); ++i)
        if (IsControlCharacter(text[i].unicode()))
            return i;
    return -1;
}
