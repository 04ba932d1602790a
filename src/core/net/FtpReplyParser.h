#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// One reply of the server on the control connection.
struct FtpReply {
    int code = 0;
    // The reply's text: its lines joined by "\n", without the code in front of the first and last
    // line (nor in front of inner lines that repeat it as "123-"). This is what an error shows.
    QString text;
    // The lines as received (line ends removed), for transcripts.
    QStringList lines;

    bool isPreliminary() const { return code >= 100 && code < 200; }
    bool isPositive() const { return code >= 200 && code < 400; }
};

// Splits the bytes of a control connection into replies, without any I/O: feed what arrived, then
// take the replies that are complete. Lines end with CR LF or a bare LF and are CP932. A reply is
// "DDD text", or "DDD-text" followed by any lines up to one that starts with "DDD " (or is "DDD"),
// where DDD is the same code; inner lines may begin with digits.
//
// Anything else is a protocol error and throws RudoError naming the offending line. Lines and
// replies are bounded in size, so a peer that never ends a line or a reply cannot make the buffer
// grow without limit. After an error the parser is reset; the connection is useless anyway.
class FtpReplyParser {
  public:
    static constexpr qsizetype MaxLineBytes = 8 * 1024;
    static constexpr qsizetype MaxReplyBytes = 256 * 1024;

    void feed(const char* data, qsizetype size);
    void feed(const QByteArray& bytes) { feed(bytes.constData(), bytes.size()); }

    // Takes the next complete reply; returns false when more bytes are needed.
    bool next(FtpReply& out);

    // True while bytes of an unfinished reply are held: a connection that ends now cut a reply off.
    bool hasPartialReply() const;

    void reset();

  private:
    [[noreturn]] void fail(const QString& why, const QByteArray& line);

    QByteArray m_buf;
    qsizetype m_pos = 0;    // start of the first line not yet consumed
    bool m_inMulti = false; // inside a "DDD-" reply
    char m_code[3] = {};    // code of the reply in progress
    qsizetype m_replyBytes = 0;
    FtpReply m_cur;
};
