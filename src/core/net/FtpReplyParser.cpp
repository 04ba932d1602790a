/*
 * Collects the bytes of a control connection and hands them out as whole replies. feed() appends
 * to m_buf; next() consumes lines from m_pos on and keeps a multi-line reply in m_cur across calls
 * until its last line arrives. One feed() may complete several replies, so next() is to be called
 * until it returns false.
 */
#include "core/net/FtpReplyParser.h"

#include "core/Error.h"
#include "core/text/Cp932.h"

#include <cstring>

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "DDD" with a first digit 1 to 5, as every reply code has.
bool startsWithCode(const QByteArray& line) {
    return line.size() >= 3 && line[0] >= '1' && line[0] <= '5' && isDigit(line[1]) && isDigit(line[2]);
}

QString shown(const QByteArray& line) {
    constexpr qsizetype Max = 120;
    QString s = Cp932::decode(line.left(Max));
    if (line.size() > Max)
        s += QStringLiteral("...");
    return s;
}

} // namespace

void FtpReplyParser::feed(const char* data, qsizetype size) {
    // Consumed bytes are removed only once they make up half of the buffer, which spares moving
    // the rest on every call.
    if (m_pos > 0 && m_pos >= m_buf.size() / 2) {
        m_buf.remove(0, m_pos);
        m_pos = 0;
    }
    m_buf.append(data, size);
}

bool FtpReplyParser::hasPartialReply() const {
    // Between two lines of a multi-line reply the buffer can be fully consumed, so m_inMulti
    // counts too.
    return m_inMulti || m_pos < m_buf.size();
}

void FtpReplyParser::reset() {
    m_buf.clear();
    m_pos = 0;
    m_inMulti = false;
    m_replyBytes = 0;
    m_cur = {};
}

void FtpReplyParser::fail(const QString& why, const QByteArray& line) {
    reset();
    throw RudoError(QStringLiteral("%1: \"%2\"").arg(why, shown(line)));
}

bool FtpReplyParser::next(FtpReply& out) {
    for (;;) {
        const qsizetype nl = m_buf.indexOf('\n', m_pos);
        const qsizetype end = nl < 0 ? m_buf.size() : nl;
        // The extra byte allows for the CR. Testing before the LF is found bounds an unfinished
        // line as well.
        if (end - m_pos > MaxLineBytes + 1)
            fail(QStringLiteral("The server sent a reply line that is too long"), m_buf.mid(m_pos, 120));
        if (nl < 0)
            return false;

        QByteArray line = m_buf.mid(m_pos, nl - m_pos);
        m_replyBytes += nl + 1 - m_pos;
        m_pos = nl + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (m_replyBytes > MaxReplyBytes)
            fail(QStringLiteral("The server sent a reply that is too long"), line);

        if (!m_inMulti) {
            const char sep = line.size() > 3 ? line[3] : ' ';
            if (!startsWithCode(line) || (sep != ' ' && sep != '-'))
                fail(QStringLiteral("The server sent a malformed reply"), line);
            m_cur = {};
            m_cur.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
            m_cur.lines.append(Cp932::decode(line));
            m_cur.text = Cp932::decode(line.mid(4));
            if (sep == '-') {
                m_inMulti = true;
                std::memcpy(m_code, line.constData(), 3);
                continue;
            }
        } else {
            const bool sameCode = line.size() >= 3 && std::memcmp(line.constData(), m_code, 3) == 0;
            const bool last = sameCode && (line.size() == 3 || line[3] == ' ');
            const QString decoded = Cp932::decode(line);
            m_cur.lines.append(decoded);
            m_cur.text += QLatin1Char('\n');
            // "220-Hi", "221 x", "220 Bye" give "Hi\n221 x\nBye". line[3] exists here, since the
            // same code without a fourth character is already the last line.
            m_cur.text += (sameCode && (last || line[3] == '-')) ? decoded.mid(4) : decoded;
            if (!last)
                continue;
            while (m_cur.text.endsWith(QLatin1Char('\n')))
                m_cur.text.chop(1);
        }
        out = std::move(m_cur);
        m_cur = {};
        m_inMulti = false;
        m_replyBytes = 0;
        return true;
    }
}
