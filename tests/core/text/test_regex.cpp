#include "core/Error.h"
#include "core/text/Regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct ReplaceCase {
    const char* pattern;
    const char* replacement;
    const char* text;
    const char* expected;
};

// Every replacement the program performs, on texts shaped like the ones it meets: record paths
// written with "\", FIRMINFO lines, sysDescr replies, Telnet chunks and stored version texts.
const ReplaceCase replaceCases[] = {
    // FIRMINFO line: keep the text from the last "FIRM VER:".
    {".+FIRM VER:(.*)", "FIRM VER:$1", "SIDE-A FIRM VER:V02.01(00)", "FIRM VER:V02.01(00)"},
    {".+FIRM VER:(.*)", "FIRM VER:$1", "A FIRM VER:V01.00 B FIRM VER:V02.00", "FIRM VER:V02.00"},
    {".+FIRM VER:(.*)", "FIRM VER:$1", "FIRM VER:V03", "FIRM VER:V03"}, // ".+" needs a character before
    {".+FIRM VER:(.*)", "FIRM VER:$1", "SIDE-A FIRM VER:V1\r", "FIRM VER:V1\r"},
    {".+FIRM VER:(.*)", "FIRM VER:$1", "BOOT SIDE: A", "BOOT SIDE: A"},
    // CSV export, column 1: the node path of a record.
    {"^.*\\\\DB\\\\(.*)\\\\(.*)\\.ini", "$1", "C:\\RUDODovu\\DB\\Tokyo\\Shop12\\r1.ini", "Tokyo\\Shop12"},
    {"^.*\\\\DB\\\\(.*)\\\\(.*)\\.ini", "$1", "C:\\RUDODovu\\DB\\Tokyo\\r1.ini", "Tokyo"},
    {"^.*\\\\DB\\\\(.*)\\\\(.*)\\.ini", "$1", "C:\\DB\\RUDODovu\\DB\\Tokyo\\r1.ini", "Tokyo"},
    {"^.*\\\\DB\\\\(.*)\\\\(.*)\\.ini", "$1", "C:\\R\\DB\\DB\\r1.ini", "DB"},
    {"^.*\\\\DB\\\\(.*)\\\\(.*)\\.ini", "$1", "C:\\RUDODovu\\DB\\r1.ini", "C:\\RUDODovu\\DB\\r1.ini"},
    {"^.*\\\\DB\\\\(.*)\\\\(.*)\\.ini", "$1", "C:\\RUDODovu\\DB\\Tokyo\\r1.ini.bak", "Tokyo.bak"},
    {"^.*\\\\DB\\\\(.*)\\\\(.*)\\.ini", "$1", "C:\\RUDODovu\\DB\\東京\\新しいフォルダ1\\新しい接続先.ini",
     "東京\\新しいフォルダ1"},
    {"^.*\\\\DB\\\\(.*)\\\\(.*)\\.ini", "$1", "/home/u/DB/Tokyo/r1.ini", "/home/u/DB/Tokyo/r1.ini"},
    // Column 2: the record name (here ".ini" is written with an unescaped ".").
    {"^.*\\\\DB\\\\(.*)\\\\(.*).ini", "$2", "C:\\RUDODovu\\DB\\Tokyo\\Shop12\\r1.ini", "r1"},
    {"^.*\\\\DB\\\\(.*)\\\\(.*).ini", "$2", "C:\\RUDODovu\\DB\\Tokyo\\r1xini", "r1"},
    {"^.*\\\\DB\\\\(.*)\\\\(.*).ini", "$2", "C:\\RUDODovu\\DB\\r1.ini", "C:\\RUDODovu\\DB\\r1.ini"},
    {"^.*\\\\DB\\\\(.*)\\\\(.*).ini", "$2", "C:\\RUDODovu\\DB\\東京\\新しい接続先.ini", "新しい接続先"},
    // List loader: the record name from the file name.
    {"^(.*)\\.ini", "$1", "r1.ini", "r1"},
    {"^(.*)\\.ini", "$1", "a.ini.ini", "a.ini"},
    {"^(.*)\\.ini", "$1", "a.ini.bak", "a.bak"},
    {"^(.*)\\.ini", "$1", "R1.INI", "R1.INI"},
    // SNMP probe: version from sysDescr, and the second cut for single-image models.
    {".*Ver.* V(.*)", "V$1", "KORVAnet K70 Ver 02.00 V02.01(00) 2020/01/01", "V02.01(00) 2020/01/01"},
    {".*Ver.* V(.*)", "V$1", "K7 Ver 1 V01.00 V02.00", "V02.00"},
    {".*Ver.* V(.*)", "V$1", "KORVAnet K9\r\nVer 02.00\r\n V02.01(00)\r\n", "V02.01(00)\r\n"},
    {".*Ver.* V(.*)", "V$1", "KORVAnet K5 V01", "KORVAnet K5 V01"},
    {".* A V(.*)", "V$1", "V01.00 A V01.02 A V01.03", "V01.03"},
    {".* A V(.*)", "V$1", "V01.00", "V01.00"},
    // Telnet probe, "show version" answer: up to the first line feed after the last usable label.
    {".*Firmware version: (.+?)\\n.*", "$1",
     "show version\r\nModel: K70\r\nFirmware version: V02.01(00)\r\nSerial: 123\r\n>", "V02.01(00)\r"},
    {".*Firmware version: (.+?)\\n.*", "$1", "Firmware version: A\nFirmware version: B\nx", "B"},
    {".*Firmware version: (.+?)\\n.*", "$1", "Firmware version: A\nFirmware version: B", "A"},
    {".*Firmware version: (.+?)\\n.*", "$1", "Firmware version: V1", "Firmware version: V1"},
    // Telnet probe, "hereis" answer: the description, then the version in it.
    {".*description: (.+)\\(.+", "$1", "hereis\r\ndescription: KORVAnet K3 A V01.02(03)\r\n#",
     "KORVAnet K3 A V01.02"},
    {".*description: (.+)\\(.+", "$1", "description: K3 (a) (b)", "K3 (a) "},
    {".*description: (.+)\\(.+", "$1", "description: K3 V1(", "description: K3 V1("},
    {".*A V(.+)", "V$1", "KORVAnet K3 A V01.02", "V01.02"},
    {".*A V(.+)", "V$1", "J4 A V1 A V2", "V2"},
    {".*A V(.+)", "V$1", "KORVAnet K3", "KORVAnet K3"},
    // Bulk upgrade: the installed version without its date.
    {"^(.*) .+", "$1", "V02.01(00) 2020/01/01", "V02.01(00)"},
    {"^(.*) .+", "$1", "a b c", "a b"},
    {"^(.*) .+", "$1", "V02", "V02"},
    {"^(.*) .+", "$1", "V02 ", "V02 "},
    {"^(.*) .+", "$1", "V1 x\r\ny", "V1"},
    // The replacement rules themselves.
    {"[0-9]+", "#", "a1b22c", "a#b#c"},       // every match, text between kept
    {"<(.+?)>", "[$1]", "<a><b>", "[a][b]"},  // lazy
    {"<(.+)>", "[$1]", "<a><b>", "[a><b]"},   // greedy
    {"(a)(b)?", "$2$1$9|", "ab a", "ba| a|"}, // a group that took no part, or none at all: empty
    {"b", "<$0>", "abc", "a<b>c"},            // $0 is the whole match
    {"(b)", "US$ $10", "abc", "aUS$ b0c"},    // "$" without a digit is literal; one digit only
    {"(b)", "\\1", "abc", "a\\1c"},           // backslashes in the replacement are literal
    {"x*", "-", "abc", "-a-b-c-"},            // empty matches: replaced once each, scan ends
    {"", "-", "ab", "-a-b-"},
    {"a.b", "x", "a😀b", "x"}, // "." takes a whole character outside the BMP
};

TEST(RegexReplace, QuotedPatternsOnRealisticTexts) {
    for (const ReplaceCase& c : replaceCases) {
        SCOPED_TRACE(std::string("pattern ") + c.pattern + " text " + c.text);
        EXPECT_EQ(RegexReplace(QString::fromUtf8(c.text), QString::fromUtf8(c.pattern),
                               QString::fromUtf8(c.replacement)),
                  QString::fromUtf8(c.expected));
    }
}

struct MatchCase {
    const char* pattern;
    const char* text;
    bool matches;
};

const MatchCase matchCases[] = {
    // Record files, CSV names, single-image models, firmware images, version-2 markers.
    {".+\\.ini", "r1.ini", true},
    {".+\\.ini", "r1.ini.bak", true},
    {".+\\.ini", "R1.INI", false},
    {".+\\.ini", ".ini", false},
    {".+\\.ini", "r1xini", false},
    {".+\\.csv", "list.csv.txt", true},
    {".+\\.csv", "inventory", false},
    {"j4|j6|k3", "j4", true},
    {"j4|j6|k3", "xk3", true},
    {"j4|j6|k3", "J4", false},
    {"j4|j6|k3", "k70v2", false},
    {".frm", "k70_0201.frm", true},
    {".frm", "frm", false},
    {".frm", "FIRM.bin", false},
    {"FIRM", "FIRMWARE.bin", true},
    {"FIRM", "firm.frm", false},
    {"V02\\.", "KORVAnet K70 Ver 02.00 V02.01", true},
    {"V02\\.", "KORVAnet K70 V021", false},
    {"V02", "KORVAnet K70 V021", true},
    {"K70", "KORVAnet K70 Ver", true},
    // The conventions.
    {"^abc$", "abc", true},
    {"^abc$", "abc\n", false}, // "$" is the very end, not before a final line feed
    {"abc$", "abc\r\n", false},
    {"^b", "a\nb", false}, // "^" is the very start, not after a line break
    {"a$", "a\nb", false},
    {"a.b", "a\nb", true}, // "." crosses line breaks
    {"a.b", "a\rb", true},
    {"a\\r\\nb", "a\r\nb", true},
    {"a\\tb", "a\tb", true},
    {"a b#c", "xa b#cx", true}, // blanks and "#" are literal
    {"ABC", "abc", false},      // case-sensitive
    {"[$]", "a$b", true},       // "$" inside a class, escaped or quoted is a dollar sign
    {"[]$]", "$", true},
    {"[[:digit:]$]", "$", true},
    {"\\$", "US$", true},
    {"a\\Q$\\E", "a$", true},
    {"x$|y", "x\n", false},
    {"x$|y", "x", true},
};

TEST(RegexMatch, QuotedPatternsAndConventions) {
    for (const MatchCase& c : matchCases) {
        SCOPED_TRACE(std::string("pattern ") + c.pattern + " text " + c.text);
        EXPECT_EQ(RegexMatch(QString::fromUtf8(c.pattern), QString::fromUtf8(c.text)), c.matches);
    }
}

TEST(Regex, InvalidPatternsRaiseTheCompilersMessage) {
    for (const char* pattern : {"(", "a[", "*a", "a{2,1}"}) {
        SCOPED_TRACE(pattern);
        try {
            RegexMatch(QString::fromLatin1(pattern), QStringLiteral("a"));
            ADD_FAILURE() << "no error";
        } catch (const RudoError& e) {
            EXPECT_TRUE(e.message().contains(QString::fromLatin1(pattern))) << e.message().toStdString();
        }
        EXPECT_THROW(RegexReplace(QStringLiteral("a"), QString::fromLatin1(pattern), QStringLiteral("b")),
                     RudoError);
    }
    try {
        RegexMatch(QStringLiteral("(a"), QStringLiteral("a"));
        ADD_FAILURE() << "no error";
    } catch (const RudoError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("missing closing parenthesis")))
            << e.message().toStdString();
    }
}

// The cache is per thread; many threads running the same patterns at once must all get right answers.
TEST(Regex, SamePatternsFromManyThreads) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 500; ++i) {
                const QString version = QStringLiteral("V0%1.%2").arg(t).arg(i);
                if (RegexReplace(QStringLiteral("KORVAnet K70 Ver 02.00 ") + version,
                                 QStringLiteral(".*Ver.* V(.*)"), QStringLiteral("V$1")) != version)
                    ++wrong;
                const QString key = QStringLiteral("k%1").arg(i);
                if (RegexMatch(QStringLiteral("j4|j6|k3"), key) != key.startsWith(QLatin1String("k3")))
                    ++wrong;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
