// The FIRMINFO report rules and the configuration bytes, without a router.

#include "core/Error.h"
#include "core/router/RouterOperations.h"
#include "core/text/Cp932.h"

#include <gtest/gtest.h>

namespace {

struct VersionCase {
    const char* line;
    const char* shown;
};

TEST(FirmInfoRules, VersionTextKeepsWhatFollowsTheLastMarker) {
    const VersionCase cases[] = {
        {"SIDE-A FIRM VER:02.01(00)", "FIRM VER:02.01(00)"}, // leading text dropped
        {"SIDE-A FIRM VER:", "FIRM VER:"},                   // marker with nothing after it
        {"FIRM VER:02.01(00)", "FIRM VER:02.01(00)"},        // marker first, no second: unchanged
        {"FIRM VER:01 FIRM VER:02", "FIRM VER:02"},          // twice: only what follows the second
        {"x FIRM VER:01 y FIRM VER:02 z", "FIRM VER:02 z"},
        {"SIDE-A 02.01(00)", "SIDE-A 02.01(00)"},     // no marker: the whole line
        {"SIDE-A firm ver:02", "SIDE-A firm ver:02"}, // the marker is case-sensitive
        {"SIDE-A\tFIRM VER: 2 ", "FIRM VER: 2 "},     // blanks after the marker are kept
        {"", ""},
        {"ＳＩＤＥ－Ａ FIRM VER:版2", "FIRM VER:版2"},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(RouterOps::versionText(QString::fromUtf8(c.line)), QString::fromUtf8(c.shown));
    }
}

TEST(FirmInfoRules, ParsedSidesGiveTheVersionAloneAndWhetherTheSideIsThereAndValid) {
    struct Case {
        const char* report;
        RouterSide side;
        bool present;
        bool valid;
        const char* version;
    };
    const Case cases[] = {
        {"SIDE-A FIRM VER:01.10(02)\r\nSIDE-B INVALID\r\n", RouterSide::A, true, true, "01.10(02)"},
        {"SIDE-A FIRM VER:01.10(02)\r\nSIDE-B INVALID\r\n", RouterSide::B, true, false, ""},
        {"SIDE-A FIRM VER:01.10(02)\r\n", RouterSide::B, false, false, ""}, // one line: no side B
        {"", RouterSide::A, false, false, ""},
        {"\r\nSIDE-B FIRM VER:2\r\n", RouterSide::A, false, false, ""}, // a blank line is no line
        {" \t\nSIDE-B FIRM VER:2", RouterSide::B, true, true, "2"},
        {"x FIRM VER:01 y FIRM VER: 02 \n", RouterSide::A, true, true, "02"}, // the last marker, trimmed
        {"SIDE-A 02.01\n", RouterSide::A, true, true, ""},                    // valid, version unknown
        {"SIDE-A INVALID FIRM VER:3\n", RouterSide::A, true, false, "3"},
        {"SIDE-A invalid\n", RouterSide::A, true, true, ""}, // only upper case counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        const RouterOps::FirmInfoSide s = RouterOps::firmInfoSide(QString::fromUtf8(c.report), c.side);
        EXPECT_EQ(s.present, c.present);
        EXPECT_EQ(s.valid, c.valid);
        EXPECT_EQ(s.version, QString::fromUtf8(c.version));
        EXPECT_EQ(s.line,
                  RouterOps::reportLine(QString::fromUtf8(c.report), c.side == RouterSide::A ? 0 : 1));
    }
}

// The verdict on a written side: valid with its version, or why not, with the side's line as the
// report has it. Line 0 is side A, and the one image of a single-image model.
TEST(FirmInfoRules, WrittenSideVerdictSaysWhyTheSideIsNotValid) {
    using Reason = RouterOps::WrittenSideVerdict::Reason;
    struct Case {
        const char* what;
        const char* report;
        int line;
        Reason reason;
        const char* version;
    };
    const Case cases[] = {
        {"valid A", "SIDE-A FIRM VER:05.00(01)\r\nSIDE-B INVALID\r\n", 0, Reason::Valid, "05.00(01)"},
        {"valid B", "SIDE-A INVALID\r\nSIDE-B FIRM VER: 06.10 \r\n", 1, Reason::Valid, "06.10"},
        {"INVALID", "SIDE-A FIRM VER:05.00(01)\r\nSIDE-B INVALID FIRM VER:06.10\r\n", 1, Reason::Invalid, ""},
        {"empty", "", 0, Reason::EmptyReport, ""},
        {"blank", " \r\n\r\n", 1, Reason::EmptyReport, ""},
        {"missing line", "SIDE-A FIRM VER:05.00(01)\r\n", 1, Reason::NoLine, ""},
        {"blank line", "\r\nSIDE-B FIRM VER:06.10\r\n", 0, Reason::NoLine, ""},
        {"single image", "J4FIRM FIRM VER:01.10\r\n", 0, Reason::Valid, "01.10"},
        {"single image INVALID", "J4FIRM INVALID\r\n", 0, Reason::Invalid, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString report = QString::fromUtf8(c.report);
        const RouterOps::WrittenSideVerdict v = RouterOps::judgeWrittenSide(report, c.line);
        EXPECT_EQ(v.reason, c.reason);
        EXPECT_EQ(v.valid(), c.reason == Reason::Valid);
        EXPECT_EQ(v.version, QString::fromUtf8(c.version));
        EXPECT_EQ(v.line, RouterOps::reportLine(report, c.line));
    }
    // The side names the same lines.
    const QString both = QStringLiteral("SIDE-A FIRM VER:1\r\nSIDE-B INVALID\r\n");
    EXPECT_EQ(RouterOps::judgeWrittenSide(both, RouterSide::A).reason, Reason::Valid);
    EXPECT_EQ(RouterOps::judgeWrittenSide(both, RouterSide::B).reason, Reason::Invalid);
}

TEST(FirmInfoRules, InvalidIsAnUpperCaseSubstring) {
    const std::pair<const char*, bool> cases[] = {
        {"SIDE-B INVALID", true},
        {"INVALID", true},
        {"SIDE-AINVALIDX FIRM VER:1", true},
        {"SIDE-B invalid", false},
        {"SIDE-B Invalid", false},
        {"SIDE-B FIRM VER:02.00(00)", false},
        {"", false},
    };
    for (const auto& [line, invalid] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(RouterOps::lineIsInvalid(QString::fromUtf8(line)), invalid);
    }
}

TEST(FirmInfoRules, ReportLinesSplitAtAnyLineBreakAndAreEmptyWhenMissing) {
    struct Case {
        const char* report;
        const char* line1;
        const char* line2;
    };
    const Case cases[] = {
        {"SIDE-A FIRM VER:1\r\nSIDE-B INVALID\r\n", "SIDE-A FIRM VER:1", "SIDE-B INVALID"},
        {"A\nB", "A", "B"},
        {"A\rB\r", "A", "B"},
        {"A only\r\n", "A only", ""}, // a one-line report: side B counts as empty
        {"A only", "A only", ""},
        {"", "", ""},
        {"\r\nB\r\nC\r\n", "", "B"}, // an empty first line stays a line
        {"A\r\n\r\n", "A", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        const QString report = QString::fromUtf8(c.report);
        EXPECT_EQ(RouterOps::reportLine(report, 0), QString::fromUtf8(c.line1));
        EXPECT_EQ(RouterOps::reportLine(report, 1), QString::fromUtf8(c.line2));
    }
    EXPECT_EQ(RouterOps::reportLine("A\nB", 2), QString());
    EXPECT_EQ(RouterOps::reportLine("A\nB", -1), QString());
}

TEST(ConfigurationBytes, EachLineIsFollowedByCrLfInCp932) {
    const std::pair<QString, QByteArray> cases[] = {
        {"hostname r1\nip address 1.2.3.4", "hostname r1\r\nip address 1.2.3.4\r\n"},
        {"hostname r1\r\nip address 1.2.3.4\r\n", "hostname r1\r\nip address 1.2.3.4\r\n"}, // as read
        {"a\rb\r", "a\r\nb\r\n"},
        {"a\n\nb\n", "a\r\n\r\nb\r\n"}, // empty lines in between are kept
        {"a\n\n", "a\r\n\r\n"},         // only the final line break adds nothing
        {"\n", "\r\n"},
        {"", ""},
        {QString::fromUtf8("hostname 本社①\n"),
         QByteArray("hostname ") + QByteArray::fromHex("967B8ED08740") + "\r\n"},
    };
    for (const auto& [pane, bytes] : cases) {
        SCOPED_TRACE(pane.toStdString());
        EXPECT_EQ(RouterOps::configBytes(pane), bytes);
    }
}

TEST(ConfigurationBytes, TextThatWouldNotComeBackAsWrittenIsRefusedWithTheCharacter) {
    const std::pair<QString, const char*> cases[] = {
        {QString::fromUtf8("hostname a〜b\n"), "U+301C"},  // CP932 lacks it
        {QString::fromUtf8("hostname a\x1a\n"), "U+001A"}, // stands for bytes that were not CP932
        {QString::fromUtf8("hostname \xef\xbf\xbd\n"), "U+FFFD"},
    };
    for (const auto& [pane, character] : cases) {
        SCOPED_TRACE(character);
        try {
            RouterOps::configBytes(pane);
            ADD_FAILURE() << "no error";
        } catch (const RudoError& e) {
            EXPECT_TRUE(e.message().contains(QLatin1String(character))) << e.message().toStdString();
        }
    }
}

} // namespace
