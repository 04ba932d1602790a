#include "core/crypto/PasswordCipher.h"

#include "core/text/Cp932.h"

#include <botan/block_cipher.h>
#include <botan/hash.h>

#include <array>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kBlock = 8;
constexpr size_t kKeyLength = 56; // Blowfish's largest key; the last 8 digest bytes are not used

using Block = std::array<uint8_t, kBlock>;

std::unique_ptr<Botan::BlockCipher> keyedBlowfish(const QByteArray& passPhrase) {
    auto sha = Botan::HashFunction::create_or_throw("SHA-512");
    sha->update(reinterpret_cast<const uint8_t*>(passPhrase.constData()),
                static_cast<size_t>(passPhrase.size()));
    const Botan::secure_vector<uint8_t> digest = sha->final();
    auto bf = Botan::BlockCipher::create_or_throw("Blowfish");
    bf->set_key(digest.data(), kKeyLength);
    return bf;
}

// CFB with 8-bit feedback. The register starts at Blowfish_K(0) for every string; each output byte is
// the input byte XOR the first byte of Blowfish_K(R), and the ciphertext byte is shifted into R from the
// right. Encipher and decipher differ only in which of the two bytes is the ciphertext.
enum class Direction { Encipher, Decipher };

QByteArray cfb8(const QByteArray& in, const QByteArray& passPhrase, Direction direction) {
    if (in.isEmpty())
        return {};
    const auto bf = keyedBlowfish(passPhrase);
    Block reg{};
    bf->encrypt(reg.data()); // IV
    QByteArray out(in.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < in.size(); ++i) {
        Block o = reg;
        bf->encrypt(o.data());
        const auto x = static_cast<uint8_t>(in[i]);
        const auto y = static_cast<uint8_t>(x ^ o[0]);
        out[i] = static_cast<char>(y);
        std::memmove(reg.data(), reg.data() + 1, kBlock - 1);
        reg[kBlock - 1] = direction == Direction::Encipher ? y : x;
    }
    return out;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 6-bit value of a Base64 character; anything outside the alphabet (including '=') counts as 0.
uint8_t sextet(char ch) {
    if (ch >= 'A' && ch <= 'Z')
        return static_cast<uint8_t>(ch - 'A');
    if (ch >= 'a' && ch <= 'z')
        return static_cast<uint8_t>(ch - 'a' + 26);
    if (ch >= '0' && ch <= '9')
        return static_cast<uint8_t>(ch - '0' + 52);
    if (ch == '+')
        return 62;
    if (ch == '/')
        return 63;
    return 0;
}

// Stored text as the 8-bit string it is on disk. Characters CP932 lacks cannot come from this system's
// own files; each stands for one byte so that the group boundaries stay where they would be.
QByteArray storedBytes(const QString& stored) {
    QByteArray out;
    if (Cp932::tryEncode(stored, out))
        return out;
    out.clear();
    for (qsizetype i = 0; i < stored.size(); ++i) {
        qsizetype n = 1;
        if (stored[i].isHighSurrogate() && i + 1 < stored.size() && stored[i + 1].isLowSurrogate())
            n = 2;
        QByteArray one;
        out += Cp932::tryEncode(stored.mid(i, n), one) ? one : QByteArray("?");
        i += n - 1;
    }
    return out;
}

} // namespace

namespace PasswordCipher {

QByteArray base64Encode(const QByteArray& bytes) {
    QByteArray out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (n - i == 1) {
        const uint32_t v = uint32_t(p[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

QByteArray base64DecodeLenient(const QByteArray& text) {
    QByteArray out;
    out.reserve(text.size() / 4 * 3);
    for (qsizetype i = 0; i + 4 <= text.size(); i += 4) {
        const char* g = text.constData() + i;
        const uint8_t a = sextet(g[0]), b = sextet(g[1]), c = sextet(g[2]), d = sextet(g[3]);
        out += static_cast<char>(static_cast<uint8_t>((a << 2) | (b >> 4)));
        if (g[2] == '=')
            continue;
        out += static_cast<char>(static_cast<uint8_t>((b << 4) | (c >> 2)));
        if (g[3] == '=')
            continue;
        out += static_cast<char>(static_cast<uint8_t>((c << 6) | d));
    }
    return out;
}

QByteArray decipherText(const QString& storedText, const QByteArray& passPhrase) {
    return decipher(storedBytes(storedText), passPhrase);
}

QByteArray encipher(const QByteArray& plain, const QByteArray& passPhrase) {
    return base64Encode(cfb8(plain, passPhrase, Direction::Encipher));
}

QByteArray decipher(const QByteArray& storedText, const QByteArray& passPhrase) {
    return cfb8(base64DecodeLenient(storedText), passPhrase, Direction::Decipher);
}

} // namespace PasswordCipher

QString EncipherPassword(const QString& plain, const QByteArray& passPhrase) {
    return QString::fromLatin1(PasswordCipher::encipher(Cp932::encode(plain), passPhrase));
}

QString DecipherPassword(const QString& stored, const QByteArray& passPhrase) {
    return Cp932::decode(PasswordCipher::decipherText(stored, passPhrase));
}
