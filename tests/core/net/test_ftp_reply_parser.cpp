/*
 * Checks how the FTP reply parser turns a raw byte stream into replies. Bytes go in through
 * feed(), and next() is called until it returns false, since one chunk may complete several
 * replies or none. The cases cover chunk boundaries, multi-line replies, CP932 text, malformed
 * input and size limits, where next() reports failure by throwing RudoError.
 */
#include "core/Error.h"
#include "core/net/FtpReplyParser.h"
#include "core/text/Cp932.h"

#include <gtest/gtest.h>

namespace {

// Feeds `bytes` in pieces of `step` bytes and collects every reply.
QList<FtpReply> parseAll(const QByteArray& bytes, qsizetype step) {
    FtpReplyParser p;
    QList<FtpReply> out;
    // step must be positive, or the loop would not advance; mid() shortens the last piece by
    // itself.
    for (qsizetype i = 0; i < bytes.size(); i += step) {
        p.feed(bytes.mid(i, step));
        FtpReply r;
        // Draining after each feed takes a reply out as soon as its last byte is in, so out keeps
        // stream order.
        while (p.next(r))
            out.append(r);
    }
    return out;
}

struct GoodCase {
    const char* name;
    QByteArray bytes;
    int code;
    QString text;
    // Counts raw lines, blank ones and the closing one included: "150-a", "150-b", "" and "150 c"
    // make 4.
    int lines;
};

} // namespace

TEST(FtpReplyParser, ParsesRepliesWhateverTheChunking) {
    const GoodCase cases[] = {
        {"single line, CR LF", "220 Welcome here\r\n", 220, "Welcome here", 1},
        {"bare LF", "230 ok\n", 230, "ok", 1},
        {"code alone", "200\r\n", 200, "", 1},
        {"multi-line with inner lines that look like codes",
         "211-Features:\r\n MDTM\r\n211-inner\r\n123 other code\r\n2110 longer number\r\n211x\r\n211 End\r\n",
         211, "Features:\n MDTM\ninner\n123 other code\n2110 longer number\n211x\nEnd", 7},
        {"multi-line ended by the bare code", "226-Done\n226\n", 226, "Done", 2},
        {"multi-line, inner line of the same code and a blank", "150-a\r\n150-b\r\n\r\n150 c\r\n", 150,
         "a\nb\n\nc", 4},
        {"CR inside a line is kept", "550 a\rb\r\n", 550, "a\rb", 1},
    };
    for (const GoodCase& c : cases) {
        // Steps of 1 split the code's digits and part CR from LF; the last step delivers
        // everything in one feed.
        for (qsizetype step : {qsizetype(1), qsizetype(3), c.bytes.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(step));
            const QList<FtpReply> replies = parseAll(c.bytes, step);
            ASSERT_EQ(replies.size(), 1);
            EXPECT_EQ(replies[0].code, c.code);
            EXPECT_EQ(replies[0].text, c.text);
            EXPECT_EQ(replies[0].lines.size(), c.lines);
        }
    }
}

TEST(FtpReplyParser, SeveralRepliesInOneChunkComeOutInOrder) {
    const QList<FtpReply> replies =
        parseAll("150 Opening\r\n226-Transfer\r\n226 complete\r\n421 Bye\r\n", 1000);
    ASSERT_EQ(replies.size(), 3);
    EXPECT_EQ(replies[0].code, 150);
    EXPECT_TRUE(replies[0].isPreliminary());
    EXPECT_EQ(replies[1].code, 226);
    EXPECT_EQ(replies[1].text, "Transfer\ncomplete");
    // lines keeps the code prefixes that text drops.
    EXPECT_EQ(replies[1].lines, QStringList({"226-Transfer", "226 complete"}));
    EXPECT_EQ(replies[2].code, 421);
}

TEST(FtpReplyParser, DecodesCp932) {
    const QString text = QStringLiteral("ファイルがありません ～①");
    // Chunks of 2 cut characters in half: the prefix takes 4 bytes, the ten kana 20 and the blank
    // 1, so the last two characters start at odd offsets 25 and 27.
    const QList<FtpReply> replies = parseAll("550 " + Cp932::encode(text) + "\r\n", 2);
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0].text, text);
}

TEST(FtpReplyParser, UnfinishedRepliesWaitForMoreBytes) {
    // In the last case "211" could still become the closing line or an inner one such as "2110",
    // so only the line end decides.
    for (const QByteArray& partial :
         {QByteArray("220 hel"), QByteArray("211-start\r\n inner\r\n"), QByteArray("211-start\r\n211")}) {
        SCOPED_TRACE(partial.toStdString());
        FtpReplyParser p;
        p.feed(partial);
        FtpReply r;
        EXPECT_FALSE(p.next(r));
        EXPECT_TRUE(p.hasPartialReply());
    }
    FtpReplyParser p;
    p.feed("200 ok\r\n");
    FtpReply r;
    ASSERT_TRUE(p.next(r));
    EXPECT_FALSE(p.hasPartialReply());
    // A reply is handed out once; a second call must not repeat it.
    EXPECT_FALSE(p.next(r));
}

TEST(FtpReplyParser, MalformedRepliesAreClearErrors) {
    // The first "too long" case has no line end, so the limit must apply to bytes still waiting
    // for one; the second is a complete line.
    const struct {
        QByteArray bytes;
        const char* messagePart;
    } cases[] = {
        {"hello there\r\n", "malformed reply: \"hello there\""},
        {"22 short\r\n", "malformed"},
        {"2200 too many digits\r\n", "malformed"},
        {"600 no such class\r\n", "malformed"},
        {"099 no such class\r\n", "malformed"},
        {"\r\n", "malformed"},
        {"22a bad digit\r\n", "malformed"},
        {"220\tTab instead of blank\r\n", "malformed"},
        {"SSH-2.0-OpenSSH_9.2\r\n", "malformed"},
        {QByteArray(FtpReplyParser::MaxLineBytes + 10, 'x'), "too long"},
        {"220 " + QByteArray(FtpReplyParser::MaxLineBytes + 10, 'x') + "\r\n", "too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.left(40).toStdString());
        FtpReplyParser p;
        p.feed(c.bytes);
        FtpReply r;
        try {
            p.next(r);
            ADD_FAILURE() << "no error";
        } catch (const RudoError& e) {
            EXPECT_TRUE(e.message().contains(QLatin1String(c.messagePart))) << e.message().toStdString();
        }
    }
}

TEST(FtpReplyParser, AReplyThatNeverEndsIsBounded) {
    FtpReplyParser p;
    p.feed("211-begin\r\n");
    const QByteArray filler = QByteArray(100, 'y') + "\r\n";
    FtpReply r;
    qsizetype fed = 0;
    bool failed = false;
    // The factor 4 ends the loop even if next() never throws, and failed then stays false.
    while (!failed && fed < 4 * FtpReplyParser::MaxReplyBytes) {
        p.feed(filler);
        fed += filler.size();
        try {
            EXPECT_FALSE(p.next(r));
        } catch (const RudoError& e) {
            EXPECT_TRUE(e.message().contains(QLatin1String("too long")));
            failed = true;
        }
    }
    EXPECT_TRUE(failed);
    // The error may come at the latest with the filler line that crosses the limit, hence one
    // filler of slack.
    EXPECT_LE(fed, FtpReplyParser::MaxReplyBytes + filler.size());
}

TEST(FtpReplyParser, StartsAfreshAfterAnError) {
    FtpReplyParser p;
    p.feed("garbage\r\n");
    FtpReply r;
    EXPECT_THROW(p.next(r), RudoError);
    // The throw must also discard the bad line, or the 220 reply below would not start on a clean
    // buffer.
    EXPECT_FALSE(p.hasPartialReply());
    p.feed("220 fine\r\n");
    ASSERT_TRUE(p.next(r));
    EXPECT_EQ(r.code, 220);
}
