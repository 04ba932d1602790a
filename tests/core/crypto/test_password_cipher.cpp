#include "core/Error.h"
#include "core/crypto/PasswordCipher.h"
#include "core/text/Cp932.h"

#include <QFile>
#include <QList>

#include <botan/block_cipher.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace PasswordCipher;

namespace {
const QByteArray kPhrase = "abcde";
}

// Eric Young's published Blowfish ECB vectors, through the same library calls the cipher uses: they
// fail if the library read blocks or keys in another byte order.
TEST(Blowfish, PublishedEcbVectors) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
        {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
        {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
        {"7ca110454a1a6e57", "01a1d6d039776742", "59c68245eb05282b"},
        {"f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677", "fedcba9876543210", "05044b62fa52d080"},
    };
    for (const auto& c : cases) {
        auto bf = Botan::BlockCipher::create_or_throw("Blowfish");
        const QByteArray key = QByteArray::fromHex(c.key);
        bf->set_key(reinterpret_cast<const uint8_t*>(key.constData()), static_cast<size_t>(key.size()));
        QByteArray block = QByteArray::fromHex(c.plain);
        bf->encrypt(reinterpret_cast<uint8_t*>(block.data()));
        EXPECT_EQ(block.toHex(), QByteArray(c.cipher)) << c.key;
    }
}

TEST(Base64, EncodesRfc4648VectorsAndEveryByteValue) {
    const QList<std::pair<QByteArray, QByteArray>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(base64Encode(plain), text);
        EXPECT_EQ(base64DecodeLenient(text), plain) << text.constData();
    }
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    for (int cut = 0; cut < 3; ++cut) {
        const QByteArray bytes = all.left(all.size() - cut);
        EXPECT_EQ(base64Encode(bytes), bytes.toBase64());
        EXPECT_EQ(base64DecodeLenient(base64Encode(bytes)), bytes);
    }
}

TEST(Base64, LenientDecodingTakesEachGroupOnItsOwn) {
    struct Case {
        const char* text;
        const char* hex;
    } cases[] = {
        {"QUJD", "414243"},
        {"QUJDRA", "414243"}, // 1 to 3 leftover characters are ignored
        {"QUJDREU", "414243"},
        {"QUJ", ""}, // shorter than one group: nothing
        {"Q", ""},
        {"QQ==QUI=QUJD", "41"
                         "4142"
                         "414243"}, // a pad shortens only its own group
        {"QQ=x", "41"},             // '=' third: one byte, whatever the fourth is
        {"QUJ=", "4142"},           // '=' fourth: two bytes
        {"QU==QUJD", "41"
                     "414243"},
        {"====", "00"},     // '=' in the first places counts as 0
        {"!!!!", "000000"}, // characters outside the alphabet count as 0
        {"Q\nJD", "400243"},
        {"////", "ffffff"},
        {"++++", "fbefbe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64DecodeLenient(c.text).toHex(), QByteArray(c.hex)) << c.text;
}

TEST(PasswordCipher, KnownAnswersAndStoredTextShape) {
    EXPECT_EQ(encipher("a", kPhrase), "XQ==");
    EXPECT_EQ(encipher("abcd", kPhrase), "XcWNKw==");
    EXPECT_EQ(encipher("password123", kPhrase), "TB94IkZEUr+uldU=");

    struct Case {
        QByteArray plain;
        int length;
        QByteArray ending; // padding the stored text ends in
    } cases[] = {
        {"", 0, ""}, {"x", 4, "=="}, {"xy", 4, "="}, {"xyz", 4, ""}, {"wxyz", 8, "=="},
    };
    for (const auto& c : cases) {
        const QByteArray stored = encipher(c.plain, kPhrase);
        EXPECT_EQ(stored.size(), c.length) << c.plain.constData();
        EXPECT_TRUE(stored.endsWith(c.ending)) << stored.constData();
        EXPECT_EQ(stored.count('='), c.ending.size()) << stored.constData();
        EXPECT_EQ(decipher(stored, kPhrase), c.plain);
    }
    EXPECT_EQ(decipher("", kPhrase), "");
}

TEST(PasswordCipher, SamePasswordSameTextAndCiphertextsArePrefixes) {
    EXPECT_EQ(encipher("secret", kPhrase), encipher("secret", kPhrase));
    const QByteArray longer = base64DecodeLenient(encipher("secret-and-more", kPhrase));
    for (const QByteArray& shorter : {QByteArray("s"), QByteArray("secr"), QByteArray("secret")})
        EXPECT_TRUE(longer.startsWith(base64DecodeLenient(encipher(shorter, kPhrase))))
            << shorter.constData();
    // A different first byte changes everything after it, not just that byte.
    const QByteArray other = base64DecodeLenient(encipher("Secret-and-more", kPhrase));
    EXPECT_NE(other.mid(1, 8), longer.mid(1, 8));
    // Another pass phrase gives another text, and the wrong pass phrase reads back other bytes.
    EXPECT_NE(encipher("secret", "abcdf"), encipher("secret", kPhrase));
    EXPECT_NE(decipher(encipher("secret", kPhrase), "abcdf"), "secret");
}

TEST(PasswordCipher, ExtraCharactersAndShortTextAreIgnored) {
    const QByteArray stored = encipher("password123", kPhrase);
    for (const QByteArray& tail : {QByteArray("A"), QByteArray("xy"), QByteArray("==="), QByteArray("Q==")})
        EXPECT_EQ(decipher(stored + tail, kPhrase), "password123") << tail.constData();
    for (const QByteArray& shortText :
         {QByteArray("X"), QByteArray("XQ"), QByteArray("XQ="), QByteArray("abc")})
        EXPECT_EQ(decipher(shortText, kPhrase), "") << shortText.constData();
    // Text written by hand in plain deciphers to unreadable bytes of the decoded length, never an error.
    EXPECT_EQ(decipher("hunter2!", kPhrase).size(), 6);
    EXPECT_EQ(decipher("\xff\x80 \x01\x7f", kPhrase).size(), 3);
}

TEST(PasswordCipher, JapanesePasswordsAsCp932Bytes) {
    const QString password = QStringLiteral(u"パスワード髙①");
    const QByteArray bytes = Cp932::encode(password);
    EXPECT_EQ(PasswordCipher::decipher(PasswordCipher::encipher(bytes, kPhrase), kPhrase), bytes);
    const QString stored = EncipherPassword(password, kPhrase);
    EXPECT_EQ(stored.toLatin1(), PasswordCipher::encipher(bytes, kPhrase));
    EXPECT_EQ(DecipherPassword(stored, kPhrase), password);
    EXPECT_EQ(EncipherPassword(QString(), kPhrase), QString());
    EXPECT_EQ(DecipherPassword(QString(), kPhrase), QString());
}

TEST(PasswordCipher, TextWrappersNeverSubstituteSilently) {
    // A character CP932 lacks would be stored as a different password: refuse it.
    EXPECT_THROW(EncipherPassword(QStringLiteral(u"pass〜word"), kPhrase), RudoError);
    // Reading accepts anything, including bytes that are no CP932 text.
    QString shown;
    EXPECT_NO_THROW(shown = DecipherPassword(QString::fromLatin1(encipher("\xff\x80x", kPhrase)), kPhrase));
    EXPECT_TRUE(shown.endsWith(u'x'));
    // Stored text holding Japanese or even non-CP932 characters is decoded as its 8-bit form: each
    // CP932 character is two bytes; a character outside CP932 counts as one byte.
    // "パスワ" is the bytes 83 70 83 58 83 8f: one group of four and two left over.
    EXPECT_EQ(decipherText(QStringLiteral(u"パスワ"), kPhrase), decipher("\x83p\x83X", kPhrase));
    EXPECT_EQ(decipherText(QStringLiteral(u"パスワ"), kPhrase).size(), 3);
    EXPECT_EQ(decipherText(QStringLiteral(u"〜〜〜〜"), kPhrase), decipher("????", kPhrase));
    EXPECT_EQ(decipherText(QStringLiteral(u"😀abc"), kPhrase), decipher("?abc", kPhrase));
    EXPECT_EQ(decipherText(QStringLiteral("XQ=="), kPhrase), "a");
}

// Stored texts computed by make_vectors.py with an independent implementation (pycryptodome).
TEST(PasswordCipher, MatchesIndependentImplementation) {
    QFile f(QStringLiteral(RUDO_SOURCE_DIR "/tests/core/crypto/vectors.txt"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
    const auto field = [](const QByteArray& s) { return s == "-" ? QByteArray() : s; };
    int checked = 0, japanese = 0, phrases = 0;
    QByteArray lastPhrase;
    bool lengths[21] = {};
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> parts = line.split(' ');
        ASSERT_EQ(parts.size(), 3) << line.constData();
        const QByteArray phrase = QByteArray::fromHex(field(parts[0]));
        const QByteArray plain = QByteArray::fromHex(field(parts[1]));
        const QByteArray stored = field(parts[2]);
        EXPECT_EQ(encipher(plain, phrase), stored) << line.constData();
        EXPECT_EQ(decipher(stored, phrase), plain) << line.constData();
        ++checked;
        if (phrase != lastPhrase)
            ++phrases, lastPhrase = phrase;
        if (plain.size() <= 20)
            lengths[plain.size()] = true;
        QByteArray reencoded;
        const QString text = Cp932::decode(plain);
        if (Cp932::tryEncode(text, reencoded) && reencoded == plain &&
            std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x3000; }))
            ++japanese;
    }
    EXPECT_GE(checked, 100);
    EXPECT_GE(phrases, 2);
    EXPECT_GE(japanese, 2);
    EXPECT_TRUE(std::all_of(std::begin(lengths), std::end(lengths), [](bool b) { return b; }));
}

// No state is shared between calls: many threads at once get the single-threaded answers.
TEST(PasswordCipher, ConcurrentCallsAgree) {
    const QByteArray expected = encipher("password123", kPhrase);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const QByteArray phrase = t % 2 ? kPhrase : QByteArray("qwert");
            const QByteArray mine = encipher("password123", phrase);
            for (int i = 0; i < 300; ++i)
                if (encipher("password123", phrase) != mine || decipher(mine, phrase) != "password123" ||
                    (t % 2 && mine != expected))
                    ++wrong;
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong, 0);
}
