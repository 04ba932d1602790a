/*
 * Formats received command lines and side notes as UTF-8 text and writes them out. command()
 * passes the raw bytes through printable(), so control characters cannot split an entry, and hands
 * the result to write(), which serves the file and stderr independently. note() bypasses write()
 * and reaches stderr alone.
 */
#include "sim/SimLog.h"

#include "core/Error.h"
#include "core/text/Cp932.h"

#include <cstdio>

void SimLog::openFile(const QString& path) {
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append))
        throw RudoError(QStringLiteral("Cannot open the log file %1: %2").arg(path, m_file.errorString()));
}

QString SimLog::printable(const QByteArray& raw) {
    QString text;
    try {
        // Strict decoding throws on the first invalid sequence, so one bad byte turns the whole
        // line into the byte-wise form, valid Japanese text included.
        text = Cp932::decodeStrict(raw);
    } catch (const RudoError&) {
        // Not CP932: show every byte outside printable ASCII as an escape.
        for (char ch : raw) {
            const auto b = static_cast<unsigned char>(ch);
            text += (b >= 0x20 && b < 0x7F) ? QString(QLatin1Char(ch))
                                            : QStringLiteral("\\x%1").arg(b, 2, 16, QLatin1Char('0'));
        }
        return text;
    }
    QString out;
    for (QChar c : text) {
        // Escapes are padded to two hex digits: a tab (0x09) becomes \x09.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

void SimLog::command(const QString& who, const QByteArray& line) {
    write((who + QLatin1Char(' ') + printable(line)).toUtf8());
}

void SimLog::note(const QString& who, const QString& text) {
    // Notes go to stderr only: the file holds nothing but received commands, which tests compare.
    if (m_stderr) {
        const QByteArray b = (who + QStringLiteral(" -- ") + text + QLatin1Char('\n')).toUtf8();
        std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
        std::fflush(stderr);
    }
}

void SimLog::write(const QByteArray& utf8Line) {
    // Without openFile() this branch is skipped and only the stderr echo, if switched on, remains.
    if (m_file.isOpen()) {
        m_file.write(utf8Line + '\n');
        m_file.flush();
    }
    if (m_stderr) {
        std::fwrite(utf8Line.constData(), 1, size_t(utf8Line.size()), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}
