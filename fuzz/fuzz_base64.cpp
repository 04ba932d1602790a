// Stored password text comes from record files, CSV imports and shortcut command lines, any of which
// may hold anything. Deciphering must take every input; whatever it yields must encipher back to text
// that reads back the same bytes.
#include "core/crypto/PasswordCipher.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {
void check(bool ok) {
    if (!ok)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the pass phrase: the deployed five-letter kind, or a few input bytes.
    QByteArray phrase = "abcde";
    if (size > 0 && (data[0] & 1)) {
        const size_t n = std::min<size_t>(data[0] >> 1, size - 1);
        phrase = QByteArray(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(n));
    }
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    const QByteArray decoded = PasswordCipher::base64DecodeLenient(text);
    const qsizetype groups = text.size() / 4;
    check(decoded.size() >= groups && decoded.size() <= 3 * groups);
    // Encoding is canonical: whatever was decoded encodes to text that decodes to the same bytes.
    const QByteArray reencoded = PasswordCipher::base64Encode(decoded);
    check(reencoded.size() == (decoded.size() + 2) / 3 * 4);
    check(PasswordCipher::base64DecodeLenient(reencoded) == decoded);

    const QByteArray plain = PasswordCipher::decipher(text, phrase);
    check(plain.size() == decoded.size());
    const QByteArray stored = PasswordCipher::encipher(plain, phrase);
    check(PasswordCipher::decipher(stored, phrase) == plain);
    // Text made only of full canonical groups is exactly what encipher writes for its plain bytes.
    if (text == reencoded)
        check(stored == text);

    // The same text arriving as a QString (a field, a command line) must be taken as well.
    // ASCII text is the same bytes either way.
    const QByteArray fromText = PasswordCipher::decipherText(QString::fromUtf8(text), phrase);
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }))
        check(fromText == plain);
    (void)DecipherPassword(QString::fromUtf8(text), phrase);
    return 0;
}
