#include "core/probes/TelnetDialogue.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

using Line = TelnetDialogue::Line;
using End = TelnetDialogue::End;

// What a dialogue did over a list of chunks: the statuses shown, the lines sent, how it ended.
struct DialogueRun {
    QStringList shown; // "word / detail"
    // Steps that send nothing are left out, so index 0 is the first line really sent.
    QList<Line> sent;
    // Stays End::No when the chunks run out before the dialogue has ended.
    End end = End::No;
    QString model;
    QString version;
};

// Goes on feeding after the end, so a dialogue that ended a second time would be caught.
DialogueRun run(const QStringList& chunks) {
    TelnetDialogue d;
    DialogueRun r;
    for (const QString& c : chunks) {
        const TelnetDialogue::Step s = d.feed(c);
        if (s.statusChanged)
            r.shown << s.statusWord + " / " + s.statusDetail;
        if (s.send != Line::None)
            r.sent << s.send;
        if (s.end != End::No) {
            // A non-fatal check, since GoogleTest's ASSERT macros cannot be used in a function
            // that returns a value.
            EXPECT_EQ(r.end, End::No) << "ended twice";
            r.end = s.end;
            r.model = s.model;
            r.version = s.version;
        }
    }
    return r;
}

// Every way of cutting `text` into two chunks.
std::vector<QStringList> twoWaySplits(const QString& text) {
    std::vector<QStringList> out;
    // Starts at 1 and stops before the size so that neither piece is empty: the 7 characters of
    // "Login: " give 6 splits.
    for (qsizetype i = 1; i < text.size(); ++i)
        out.push_back({text.left(i), text.mid(i)});
    return out;
}

TEST(TelnetDialogue, ShowVersionStyleLogin) {
    const DialogueRun r = run({"\r\nKORVAnet\r\nLogin: ", "password: ", "\r\nK70> ",
                               "show version\r\nKORVAnet K70\r\nFirmware version: V02.01(00)\r\nK70> "});
    EXPECT_EQ(r.shown,
              QStringList({"input / login", "input / pass", "input / show version", "k70v2 / V02.01(00)\r"}));
    // The last chunk ends in a "> " prompt too, but the version in it decides first, so show
    // version is not sent again.
    EXPECT_EQ(r.sent, QList<Line>({Line::LoginName, Line::LoginPassword, Line::ShowVersion}));
    EXPECT_EQ(r.end, End::Version);
    EXPECT_EQ(r.model, "k70v2");
    EXPECT_EQ(r.version, "V02.01(00)\r");
}

TEST(TelnetDialogue, HereisStyleLogin) {
    const DialogueRun r = run({"Login: ", "password: ", "router# ",
                               "hereis\r\ndescription: KORVAnet K3 J4 A V1.02 (build 5)\r\nrouter# "});
    EXPECT_EQ(r.sent, QList<Line>({Line::LoginName, Line::LoginPassword, Line::Hereis}));
    EXPECT_EQ(r.end, End::Version);
    EXPECT_EQ(r.model, "k3"); // K3 is looked for before J4
    // Here the version stops before the "(", which leaves the blank: "V1.02 (build 5)" gives
    // "V1.02 ".
    EXPECT_EQ(r.version, "V1.02 ");
}

TEST(TelnetDialogue, RowsDecideInTheirOrder) {
    struct {
        const char* chunk;
        const char* shown; // "" when nothing matches
        Line sent;
        End end;
    } cases[] = {
        {"Login incorrect\r\nLogin: ", "error / Login incorrect", Line::None, End::Complaint},
        {"password: illegal password", "error / illegal password", Line::None, End::Complaint},
        {"no more jobs\r\n", "error / no more jobs", Line::None, End::Complaint},
        // A prompt in the same chunk comes first.
        {"no more jobs\r\n> ", "input / show version", Line::ShowVersion, End::No},
        {"Firmware version: V1\r\nK5> ", "k5 / V1\r", Line::None, End::Version},
        {"description: J6 A V2 (x)\r\n# ", "j6 / V2 ", Line::None, End::Version},
        // "#" before ">".
        {"> # ", "input / hereis", Line::Hereis, End::No},
        // A banner with a prompt character makes the command go out before any login.
        {"Welcome <guest>\r\n", "input / show version", Line::ShowVersion, End::No},
        // Case matters.
        {"Password: ", "", Line::None, End::No},
        {"login: ", "", Line::None, End::No},
        {"LOGIN INCORRECT", "", Line::None, End::No},
    };
    for (const auto& c : cases) {
        const DialogueRun r = run({c.chunk});
        // value(0) gives an empty string when no status was shown, so the rows that match nothing
        // need no branch of their own.
        EXPECT_EQ(r.shown.value(0), c.shown) << c.chunk;
        EXPECT_EQ(r.sent.value(0, Line::None), c.sent) << c.chunk;
        EXPECT_EQ(r.end, c.end) << c.chunk;
    }
}

TEST(TelnetDialogue, VersionSplitBeforeItsLineFeedTakesTheWholeFirstChunk) {
    const DialogueRun r = run({"KORVAnet K70 V02\r\nFirmware version: V02.01(00)", "\r\nK70> "});
    // The line feed after the first "V02" does not end the version, because it stands before
    // "Firmware version:" and none follows that text in this chunk.
    EXPECT_EQ(r.end, End::Version);
    EXPECT_EQ(r.model, "k70v2");
    EXPECT_EQ(r.version, "KORVAnet K70 V02\r\nFirmware version: V02.01(00)");
}

TEST(TelnetDialogue, PromptsCutAnywhereAreStillRecognised) {
    for (const char* text :
         {"Login: ", "password: ", "Login incorrect", "illegal password", "no more jobs"}) {
        const DialogueRun whole = run({text});
        for (const QStringList& split : twoWaySplits(text)) {
            // Prompts are matched over the joined text, unlike the version: "Log" alone shows
            // nothing, and "in: " then completes the login prompt.
            const DialogueRun r = run(split);
            // A piece that is itself a row's text ("Login" of "Login incorrect" is not) decides early;
            // otherwise the whole text decides once it is complete.
            EXPECT_EQ(r.shown.last(), whole.shown.last()) << split.join("|").toStdString();
            EXPECT_EQ(r.end, whole.end) << split.join("|").toStdString();
        }
    }
}

TEST(TelnetDialogue, NothingAfterTheEnd) {
    TelnetDialogue d;
    EXPECT_TRUE(d.feed("Login incorrect").statusChanged);
    EXPECT_TRUE(d.ended());
    EXPECT_FALSE(d.feed("Login: ").statusChanged);
    // On a live dialogue this prompt would send hereis.
    EXPECT_FALSE(d.feed("# ").statusChanged);
}

TEST(TelnetDialogue, UnmatchedTextIsBounded) {
    TelnetDialogue d;
    const QString noise(4096, QLatin1Char('x'));
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(d.feed(noise).statusChanged);
    // The prompt follows 409600 characters of noise (100 times 4096) with no line break between,
    // so it need not start a line.
    const TelnetDialogue::Step s = d.feed("Login: ");
    EXPECT_EQ(s.send, Line::LoginName);
}

} // namespace
