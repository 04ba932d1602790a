#include "core/text/VisibleText.h"

#include <gtest/gtest.h>

TEST(VisibleText, EscapesControlsThatWouldActOnATerminal) {
    struct Case {
        QString in;
        bool keepBreaks;
        QString out;
    } cases[] = {
        {QStringLiteral("Login incorrect."), false, QStringLiteral("Login incorrect.")},
        {QStringLiteral("Login \x1b]0;OWNED\x07"), false, QStringLiteral("Login \\e]0;OWNED\\x07")},
        {QStringLiteral("\x1b[2J\x1b[H"), true, QStringLiteral("\\e[2J\\e[H")},
        {QStringLiteral("a\r\nb\tc\n"), false, QStringLiteral("a\\r\\nb\\tc\\n")},
        {QStringLiteral("a\r\nb\tc\n"), true, QStringLiteral("a\r\nb\tc\n")},
        {QStringLiteral("over\rwrite"), true, QStringLiteral("over\\rwrite")},
        {QStringLiteral("tail\r"), true, QStringLiteral("tail\\r")},
        {QString(QChar(0)) + QStringLiteral("x\x7f"), false, QStringLiteral("\\x00x\\x7F")},
        {QString(QChar(0x9b)) + QStringLiteral("31m"), false, QStringLiteral("\\x9B31m")},
        {QStringLiteral("abc") + QChar(0x202E) + QStringLiteral("gpj"), false,
         QStringLiteral("abc\\u{202E}gpj")},
        {QStringLiteral("C:\\path 新しいフォルダ"), false, QStringLiteral("C:\\path 新しいフォルダ")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VisibleText::escaped(c.in, c.keepBreaks), c.out) << c.in.toStdString();
        EXPECT_EQ(VisibleText::hasControls(c.in, c.keepBreaks), c.in != c.out) << c.in.toStdString();
    }
}
