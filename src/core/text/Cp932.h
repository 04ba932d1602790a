#pragma once

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

// The one place where text crosses between QString and the CP932 (Shift_JIS, Windows code page 932)
// bytes used on disk and on the wire.
namespace Cp932 {

// Throws RudoError when the text holds a character that CP932 cannot represent: writing a
// substitute would lose data silently.
QByteArray encode(const QString& text);

// Returns false (and leaves out untouched) instead of throwing.
bool tryEncode(const QString& text, QByteArray& out);

// Lenient: bytes that are not valid CP932 become a substitute character (the converter's U+001A or
// U+FFFD) and a lead byte cut off at the end is dropped. Use only for text that is shown.
QString decode(const QByteArray& bytes);

// Strict: throws RudoError when the bytes are not valid CP932. Use where the text is written back.
QString decodeStrict(const QByteArray& bytes);

// Lenient, like decode(), for text that arrives in pieces (a connection's reads): a double-byte
// character split between two pieces stays whole. One per stream, used by one thread.
class StreamDecoder {
  public:
    StreamDecoder();
    QString decode(const QByteArray& piece) { return m_decoder.decode(piece); }

  private:
    QStringDecoder m_decoder;
};

} // namespace Cp932
