/*
 * Checks how FTP directory listings become entries, first one line at a time and then as a whole
 * answer in bytes. Tables of sample lines go through parseLine, which returns whether the line is
 * an entry and fills the caller's FtpListEntry. The last test hands parse a mixed CP932 answer and
 * expects the entries alone, in listing order. No server is needed, and the tests share no state.
 */
#include "core/net/FtpListing.h"
#include "core/text/Cp932.h"

#include <gtest/gtest.h>

namespace {

struct LineCase {
    QString line;
    // For a link this is the part before the first arrow: "a -> b -> c" gives "a".
    QString name;
    // 64 bits wide, as one row expects 12345678901234. A DOS directory line has no size and gives
    // -1, while a Unix one keeps the number it shows, such as 4096.
    qint64 size;
    bool isDir;
    bool isLink;
};

} // namespace

TEST(FtpListing, ParsesUnixAndDosLines) {
    // Several rows pin where the name starts. In "10 Feb 3 12:00 Mar 4 2020 y" the first date ends
    // the columns, so the size is 10 and the name "Mar 4 2020 y". Blanks inside or after a name
    // belong to it.
    const LineCase cases[] = {
        // pyftpdlib, vsftpd and ls -l as they come
        {"-rw-r--r--   1 root     root      5000000 Dec 15 04:40 big.bin", "big.bin", 5000000, false, false},
        {"drwxr-xr-x   2 0        0            4096 Mar  5  2020 k70", "k70", 4096, true, false},
        {"-rw-r--r--   1 owner group  5 Jan  1 12:00 name with  blanks.txt ", "name with  blanks.txt ", 5,
         false, false},
        {"lrwxrwxrwx   1 root root 7 Jan 1 12:00 latest -> V02.01", "latest", 7, false, true},
        {"lrwxrwxrwx   1 root root 7 Jan 1 12:00 a -> b -> c", "a", 7, false, true},
        {"-rw-r--r-- 1 owner 1234 Jan 01 12:00 no group column", "no group column", 1234, false, false},
        {"-rw-r--r-- 1 1000 1000 99 dec 31 2019 lower-case month", "lower-case month", 99, false, false},
        {"-rw-r--r--+ 1 a b 10 Feb 29 2020 acl", "acl", 10, false, false},
        {"-rw-r--r-- 1 a b 10 2020-01-31 12:00 iso date", "iso date", 10, false, false},
        // an owner named like a month, and a name that looks like a date
        {"-rw-r--r-- 1 Jan staff 10 Feb 3 12:00 x", "x", 10, false, false},
        {"-rw-r--r-- 1 a b 10 Feb 3 12:00 Mar 4 2020 y", "Mar 4 2020 y", 10, false, false},
        {"-rw-r--r-- 1 a b 12345678901234 Feb 3 12:00 huge.frm", "huge.frm", 12345678901234LL, false, false},
        {QStringLiteral("drwxr-xr-x 2 u g 0 Feb 3 12:00 新しいフォルダ1"), QStringLiteral("新しいフォルダ1"),
         0, true, false},
        {"-rw-r--r-- 1 a b 10 Feb 3 12:00 dos line end\r", "dos line end", 10, false, false},
        // DOS / IIS
        {"01-02-20  10:00AM       <DIR>          folder name", "folder name", -1, true, false},
        {"12-31-2019  11:59PM             1,234 K70-FIRM.frm", "K70-FIRM.frm", 1234, false, false},
        {"07/04/21  23:15                  42 a.cfg", "a.cfg", 42, false, false},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        FtpListEntry e;
        // A failed ASSERT ends the whole test, so the fields of an unfilled entry are never
        // compared and later rows do not run.
        ASSERT_TRUE(FtpListing::parseLine(c.line, e));
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.size, c.size);
        EXPECT_EQ(e.isDir, c.isDir);
        EXPECT_EQ(e.isLink, c.isLink);
        // The entry's raw text is the input line without its closing carriage return; everything
        // else, trailing blanks included, stays.
        QString raw = c.line;
        if (raw.endsWith(QLatin1Char('\r')))
            raw.chop(1);
        EXPECT_EQ(e.raw, raw);
    }
}

TEST(FtpListing, RejectsLinesThatAreNoEntries) {
    const QString lines[] = {
        "",
        "total 12",
        "garbage line here",
        "-rw-r--r-- 1 a b size Jan 1 12:00 non-numeric size",
        "drwxr-xr-x 2 a b 4096 Jan 1 12:00",
        "drwxr-xr-x 2 a b 4096 Jan 1 12:00 ",
        "-rw-r--r-- 1 a b 10 Foo 1 12:00 no month",
        "-rw-r--r-- 1 a b 10 Jan 32 12:00 day out of range",
        "-rw-r--r-- 1 a b 10 Jan 3 25:00 hour out of range",
        "xrw-r--r-- 1 a b 10 Jan 3 12:00 bad type",
        "-rwq-r--r-- 1 a b 10 Jan 3 12:00 bad permission",
        "13-01-20  10:00AM       <DIR>          month 13",
        "01-02-20  10:00AM       <FILE>         neither dir nor size",
        "01-02-20  10:00AM       <DIR>",
        "226 Transfer complete.",
    };
    for (const QString& line : lines) {
        SCOPED_TRACE(line.toStdString());
        FtpListEntry e;
        // A marker: a rejected line must leave the caller's name as it was.
        e.name = "untouched";
        EXPECT_FALSE(FtpListing::parseLine(line, e));
        EXPECT_EQ(e.name, "untouched");
    }
}

TEST(FtpListing, ParsesAWholeAnswerInCp932) {
    // Eight lines with mixed line ends, of which three count: the total, both dot directories, the
    // blank line and the stray text are dropped.
    const QByteArray listing =
        "total 3\r\n"
        "drwxr-xr-x 2 u g 4096 Jan 1 12:00 .\r\n"
        "drwxr-xr-x 2 u g 4096 Jan 1 12:00 ..\n"
        "-rw-r--r-- 1 u g 100 Jan 1 12:00 V01.00\n"
        "\r\n"
        "not a listing line\r\n" +
        Cp932::encode(QStringLiteral("-rw-r--r-- 1 u g 5 Jan 1 12:00 設定 ファイル.cfg")) +
        "\r\n"
        "drwxr-xr-x 2 u g 4096 Jan 1 2021 V02.01"; // no line end at the very end
    const QList<FtpListEntry> entries = FtpListing::parse(listing);
    // Must stop here on a wrong count, since the checks below index the list.
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0].name, "V01.00");
    EXPECT_EQ(entries[0].size, 100);
    EXPECT_EQ(entries[1].name, QStringLiteral("設定 ファイル.cfg"));
    EXPECT_EQ(entries[2].name, "V02.01");
    EXPECT_TRUE(entries[2].isDir);
    EXPECT_TRUE(FtpListing::parse(QByteArray()).isEmpty());
}
