#pragma once

#include <QString>

// The value that generation n of the crash test writes: its number, then a large filler that differs
// from one generation to the next, so a record mixing two generations cannot pass for either.
inline QString crashValue(qint64 generation) {
    return QString::number(generation) + u':' + QString(256 * 1024, QChar(u'a' + int(generation % 26))) +
           QStringLiteral("新しい接続先");
}
