#include "core/text/Cp932.h"

#include "core/Error.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace {

// A fresh converter per call: Qt's converters keep an error flag that resetState() does not clear
// reliably, and they must not be shared between threads.
QStringEncoder encoder() {
    return QStringEncoder("CP932", QStringConverter::Flag::Stateless);
}
QStringDecoder decoder() {
    return QStringDecoder("CP932", QStringConverter::Flag::Stateless);
}

void requireValid(bool valid) {
    if (!valid)
        throw RudoError(QStringLiteral("CP932 conversion is not available in this Qt build"));
}

} // namespace

namespace Cp932 {

bool tryEncode(const QString& text, QByteArray& out) {
    QStringEncoder enc = encoder();
    requireValid(enc.isValid());
    QByteArray bytes = enc.encode(text);
    if (enc.hasError())
        return false;
    out = std::move(bytes);
    return true;
}

QByteArray encode(const QString& text) {
    QByteArray out;
    if (!tryEncode(text, out)) {
        // Halves of a surrogate pair mean nothing alone, so they are skipped; text whose only
        // unencodable characters lie above U+FFFF gets the general message below.
        for (const QChar ch : text) {
            QByteArray probe;
            if (!ch.isSurrogate() && !tryEncode(QString(ch), probe))
                throw RudoError(
                    QStringLiteral("The character \"%1\" (U+%2) cannot be written in CP932")
                        .arg(ch)
                        .arg(QString::number(ch.unicode(), 16).toUpper().rightJustified(4, u'0')));
        }
        throw RudoError(QStringLiteral("The text cannot be written in CP932"));
    }
    return out;
}

QString decode(const QByteArray& bytes) {
    QStringDecoder dec = decoder();
    requireValid(dec.isValid());
    return dec.decode(bytes);
}

QString decodeStrict(const QByteArray& bytes) {
    QStringDecoder dec = decoder();
    requireValid(dec.isValid());
    QString s = dec.decode(bytes);
    if (dec.hasError())
        throw RudoError(QStringLiteral("The text is not valid CP932"));
    return s;
}

// Without the Stateless flag the decoder remembers a trailing lead byte: 0x82 ending one piece and
// 0xA0 opening the next give one "あ".
StreamDecoder::StreamDecoder() : m_decoder("CP932") {
    requireValid(m_decoder.isValid());
}

} // namespace Cp932
