// Widths, tables, the colour decision and the progress line's text, as a terminal shows them.

#include "cli/Output.h"
#include "cli/ProgressLine.h"

#include <gtest/gtest.h>

TEST(TerminalText, DisplayWidthCountsCells) {
    const struct {
        const char* text;
        int cells;
    } cases[] = {
        {"", 0},
        {"office/r1.ini", 13},
        {"東京/本社.ini", 13},   // four wide characters and five narrow ones
        {"ﾄｳｷｮｳ", 5},            // half-width katakana stay narrow
        {"ＡＢ", 4},             // full-width Latin is wide
        {"\xea\xb0\x80", 2},     // Hangul
        {"e\xcc\x81", 1},        // a combining accent takes no cell
        {"\xf0\xa0\x80\x8b", 2}, // a CJK character beyond the BMP
        {"ファームアップ成功", 18},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Output::displayWidth(QString::fromUtf8(c.text)), c.cells) << c.text;
}

TEST(TerminalText, TableColumnsStartInTheSameCell) {
    const QList<QStringList> rows{{"record", "address", "status"},
                                  {"東京本社", "127.0.0.1", "ファームアップ成功"},
                                  {"osaka-branch-office", "10.0.0.2", "接続失敗"},
                                  {"ﾅｺﾞﾔ", "192.168.100.200", ""}};
    const QStringList lines = Output::table(rows).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // The address starts after the widest record (19 cells) and two blanks; the status after the
        // widest address (15) and two blanks; the last column is not padded.
        const QString line = lines[i];
        const qsizetype address = line.indexOf(rows[i][1]);
        ASSERT_GE(address, 0) << line.toStdString();
        EXPECT_EQ(Output::displayWidth(line.left(address)), 21) << line.toStdString();
        EXPECT_EQ(Output::displayWidth(line), 21 + 15 + 2 + Output::displayWidth(rows[i][2]))
            << line.toStdString();
        EXPECT_TRUE(line.endsWith(rows[i][2].isEmpty() ? QStringLiteral("  ") : rows[i][2]));
    }
}

TEST(TerminalText, ColourFollowsTheOptionThenTheEnvironment) {
    using C = Output::Colour;
    const struct {
        C option;
        bool terminal;
        const char* noColor;
        const char* term;
        bool colour;
    } cases[] = {
        {C::Auto, true, "", "xterm-256color", true},
        {C::Auto, false, "", "xterm", false}, // a pipe or a file
        {C::Auto, true, "1", "xterm", false}, // NO_COLOR, whatever its value
        {C::Auto, true, "", "dumb", false},
        {C::Auto, true, "", "", true}, // no TERM is not a dumb one
        {C::Never, true, "", "xterm", false},
        {C::Always, false, "", "xterm", true},
        {C::Always, true, "1", "dumb", true}, // the option given says more than the environment
    };
    for (const auto& c : cases)
        EXPECT_EQ(Output::colourFor(c.option, c.terminal, c.noColor, c.term), c.colour)
            << int(c.option) << " terminal=" << c.terminal << " NO_COLOR=" << c.noColor << " TERM=" << c.term;
}

TEST(TerminalText, ProgressTextKeepsItsTimeAndFitsTheTerminal) {
    EXPECT_EQ(ProgressLine::compose("3 / 10 routers, 7 waiting", 65'400, 80),
              "3 / 10 routers, 7 waiting  1:05");
    EXPECT_EQ(ProgressLine::compose("x", 3'725'000, 80), "x  62:05");
    // A long text is cut to the terminal, by cells, with the time kept: never the last cell, so that
    // no terminal wraps the line.
    const QString wide = QString(60, QChar(0x6771)); // 120 cells
    for (const int columns : {40, 80, 200}) {
        const QString shown = ProgressLine::compose(wide, 0, columns);
        EXPECT_TRUE(shown.endsWith("  0:00")) << shown.toStdString();
        EXPECT_LE(Output::displayWidth(shown), columns - 1) << columns;
        EXPECT_EQ(shown.contains("..."), columns < 130) << columns;
    }
    EXPECT_EQ(ProgressLine::byteCount(512), "512 B");
    EXPECT_EQ(ProgressLine::byteCount(300000), "293.0 KiB");
    EXPECT_EQ(ProgressLine::byteCount(5 * 1024 * 1024 + 512 * 1024), "5.5 MiB");
}
