#include "core/Error.h"
#include "core/text/Cp932.h"

#include <gtest/gtest.h>

TEST(Cp932, EncodesTheCodePagesOwnCharacters) {
    struct Case {
        const char16_t* text;
        QByteArray bytes;
    } cases[] = {
        {u"root", "root"},
        {u"新しいフォルダ1", QByteArray::fromHex("905682b582a283748348838b835f31")},
        {u"ﾊﾟｽﾜｰﾄﾞ", QByteArray::fromHex("cadfbddcb0c4de")},
        {u"①", QByteArray::fromHex("8740")},
        {u"～", QByteArray::fromHex("8160")},
        {u"ⅰ", QByteArray::fromHex("fa40")},
        {u"髙", QByteArray::fromHex("fbfc")},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(Cp932::encode(text).toHex(), c.bytes.toHex()) << text.toStdString();
        EXPECT_EQ(Cp932::decodeStrict(c.bytes), text);
    }
}

TEST(Cp932, RefusesCharactersItLacksInsteadOfSubstituting) {
    // The wave dash U+301C is refused although its lookalike U+FF5E encodes as 81 60 above.
    for (const char16_t* text : {u"a〜b", u"−", u"¥100", u"😀"}) {
        EXPECT_THROW(Cp932::encode(QString::fromUtf16(text)), RudoError);
        // The preset value shows that a failed tryEncode leaves the caller's buffer alone.
        QByteArray out = "untouched";
        EXPECT_FALSE(Cp932::tryEncode(QString::fromUtf16(text), out));
        EXPECT_EQ(out, "untouched");
    }
    try {
        Cp932::encode(QStringLiteral("ok〜"));
        FAIL();
    } catch (const RudoError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("U+301C")));
    }
}

TEST(Cp932, DecodingBrokenBytes) {
    const QByteArray broken = QByteArray("ab") + char(0x82); // lead byte without its trail byte
    EXPECT_THROW(Cp932::decodeStrict(broken), RudoError);
    EXPECT_TRUE(Cp932::decode(broken).startsWith(QStringLiteral("ab")));
    // The decoder keeps no state between calls: a cut-off text does not spoil the next one.
    EXPECT_EQ(Cp932::decodeStrict(QByteArray::fromHex("8740")), QString::fromUtf16(u"①"));
}
