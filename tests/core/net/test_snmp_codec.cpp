#include "core/net/SnmpCodec.h"

#include <QSet>

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace {

QByteArray tlv(unsigned char tag, const QByteArray& content) {
    QByteArray out(1, char(tag));
    const qsizetype n = content.size();
    if (n < 0x80) {
        out.append(char(n));
    } else if (n < 0x100) {
        out.append(char(0x81)).append(char(n));
    } else {
        out.append(char(0x82)).append(char(n >> 8)).append(char(n & 0xFF));
    }
    return out + content;
}

const QByteArray kSysDescrOid = QByteArray::fromHex("2b06010201010100");
const QByteArray kZero = QByteArray::fromHex("020100");

QByteArray binding(const QByteArray& oid, unsigned char valueTag, const QByteArray& value) {
    return tlv(0x30, tlv(0x06, oid) + tlv(valueTag, value));
}

QByteArray response(const QByteArray& bindings, unsigned char pduTag = 0xA2) {
    const QByteArray pdu = tlv(pduTag, kZero + QByteArray::fromHex("020102") + kZero + tlv(0x30, bindings));
    return tlv(0x30, kZero + tlv(0x04, "public") + pdu);
}

QByteArray answer(const QByteArray& text) {
    return response(binding(kSysDescrOid, 0x04, text));
}

TEST(SnmpCodec, RequestBytesAreTheHandCheckedVector) {
    // SEQUENCE(38) { INTEGER 0, OCTET STRING "public", GetRequest(25) { INTEGER 0, INTEGER 0, INTEGER 0,
    // SEQUENCE(14) { SEQUENCE(12) { OID 1.3.6.1.2.1.1.1.0, OCTET STRING "" } } } }
    EXPECT_EQ(SnmpCodec::encodeSysDescrRequest("public").toHex(' '),
              QByteArray("30 26 02 01 00 04 06 70 75 62 6c 69 63 a0 19 02 01 00 02 01 00 02 01 00 "
                         "30 0e 30 0c 06 08 2b 06 01 02 01 01 01 00 04 00"));
    // An empty community is sent as an empty OCTET STRING.
    EXPECT_EQ(SnmpCodec::encodeSysDescrRequest("").toHex(' '),
              QByteArray("30 20 02 01 00 04 00 a0 19 02 01 00 02 01 00 02 01 00 "
                         "30 0e 30 0c 06 08 2b 06 01 02 01 01 01 00 04 00"));
}

TEST(SnmpCodec, RequestIdsGoOutAndComeBackAsTheSameNumber) {
    // The fewest two's-complement bytes: a leading 00 where the top bit would read as a sign.
    const struct {
        qint32 id;
        const char* bytes;
    } cases[] = {{1, "02 01 01"},
                 {127, "02 01 7f"},
                 {128, "02 02 00 80"},
                 {0x12345678, "02 04 12 34 56 78"},
                 {std::numeric_limits<qint32>::max(), "02 04 7f ff ff ff"},
                 {-1, "02 01 ff"}};
    for (const auto& c : cases) {
        const QByteArray request = SnmpCodec::encodeSysDescrRequest("public", c.id);
        // SEQUENCE, version, community "public", GetRequest tag and length, then the request-id.
        EXPECT_EQ(request.mid(15, qsizetype(std::strlen(c.bytes) + 1) / 3).toHex(' '), QByteArray(c.bytes))
            << c.id;
        // The same message as a GetResponse gives the id and community back.
        QByteArray answer = request;
        answer[13] = char(0xA2);
        const std::optional<SnmpCodec::SysDescrAnswer> a = SnmpCodec::decodeSysDescrAnswer(answer);
        ASSERT_TRUE(a.has_value()) << c.id;
        EXPECT_EQ(a->requestId, c.id);
        EXPECT_EQ(a->community, "public");
        EXPECT_EQ(a->sysDescr, QByteArray(""));
    }
    // A GetResponse without sysDescr.0 is still an answer to its request, with no text.
    const std::optional<SnmpCodec::SysDescrAnswer> none = SnmpCodec::decodeSysDescrAnswer(
        response(binding(QByteArray::fromHex("2b06010201010500"), 0x04, "x")));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->requestId, 0);
    EXPECT_EQ(none->sysDescr, std::nullopt);
}

TEST(SnmpCodec, LongCommunitiesUseLongFormLengths) {
    const QByteArray c200(200, 'c');
    const QByteArray r = SnmpCodec::encodeSysDescrRequest(c200);
    EXPECT_EQ(r.left(3).toHex(' '),
              QByteArray("30 81 e9")); // 3 + 3 + 200 + 27 = 233; with 300 bytes: 3 + 4 + 300 + 27 = 334
    EXPECT_EQ(r.mid(6, 3).toHex(' '), QByteArray("04 81 c8"));
    const QByteArray c300(300, 'c');
    EXPECT_EQ(SnmpCodec::encodeSysDescrRequest(c300).left(4).toHex(' '), QByteArray("30 82 01 4e"));
    EXPECT_TRUE(
        SnmpCodec::encodeSysDescrRequest(QByteArray(SnmpCodec::kMaxCommunityBytes + 1, 'x')).isEmpty());
}

TEST(SnmpCodec, DecodesTheSysDescrBinding) {
    EXPECT_EQ(SnmpCodec::decodeSysDescrResponse(answer("KORVAnet K70 Ver 02.00 V02.01(00)")),
              QByteArray("KORVAnet K70 Ver 02.00 V02.01(00)"));
    // Another binding first; the value may be long (long-form length) and hold any bytes.
    const QByteArray text = QByteArray(300, 'x') + QByteArray("\r\n\0\xff", 4);
    EXPECT_EQ(SnmpCodec::decodeSysDescrResponse(
                  response(binding(QByteArray::fromHex("2b06010201010500"), 0x04, "name") +
                           binding(kSysDescrOid, 0x04, text))),
              text);
    // An empty text is a value (the probe treats it as no answer).
    EXPECT_EQ(SnmpCodec::decodeSysDescrResponse(answer("")), QByteArray(""));
}

TEST(SnmpCodec, AnythingElseIsNoAnswer) {
    const QByteArray good = answer("K5 V1");
    struct Case {
        const char* what;
        QByteArray datagram;
    } cases[] = {
        {"empty", {}},
        {"trailing byte", good + '\0'},
        {"GetRequest instead of GetResponse", response(binding(kSysDescrOid, 0x04, "K5"), 0xA0)},
        {"NULL value", response(binding(kSysDescrOid, 0x05, ""))},
        {"noSuchObject", response(binding(kSysDescrOid, 0x80, ""))},
        {"other OID only", response(binding(QByteArray::fromHex("2b06010201010500"), 0x04, "K5"))},
        {"OID prefix only", response(binding(QByteArray::fromHex("2b060102010101"), 0x04, "K5"))},
        {"no bindings", response({})},
        {"binding with three elements",
         response(tlv(0x30, tlv(0x06, kSysDescrOid) + tlv(0x04, "a") + tlv(0x04, "b")))},
        {"indefinite length", QByteArray::fromHex("3080") + good.mid(2) + QByteArray::fromHex("0000")},
        {"five length bytes", QByteArray::fromHex("30850000000010") + good.mid(2)},
        {"multi-byte tag", QByteArray::fromHex("1f01") + good.mid(2)},
        {"not a sequence", QByteArray::fromHex("0401ff")},
        {"request-id of five bytes",
         tlv(0x30, kZero + tlv(0x04, "p") +
                       tlv(0xA2, QByteArray::fromHex("02050000000000") + kZero + kZero +
                                     tlv(0x30, binding(kSysDescrOid, 0x04, "K5"))))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SnmpCodec::decodeSysDescrResponse(c.datagram), std::nullopt) << c.what;

    // Every cut of a good answer, and every inner length made one too long, is refused.
    for (qsizetype n = 0; n < good.size(); ++n)
        EXPECT_EQ(SnmpCodec::decodeSysDescrResponse(good.left(n)), std::nullopt) << "cut at " << n;
    // Changing any one byte of the structure (a tag, a length, the OID) makes it no answer; only the
    // integers' values, the community and the text may change. Layout of `good`: 30 L | 02 01 [00] |
    // 04 06 [public] | A2 L | 02 01 [00] | 02 01 [02] | 02 01 [00] | 30 L | 30 L | 06 08 oid | 04 05 [K5 V1]
    const QSet<qsizetype> freeBytes = {4, 7, 8, 9, 10, 11, 12, 17, 20, 23, 40, 41, 42, 43, 44};
    ASSERT_EQ(good.size(), 45);
    for (qsizetype i = 0; i < good.size(); ++i) {
        QByteArray bad = good;
        bad[i] = char(quint8(bad[i]) + 1);
        EXPECT_EQ(SnmpCodec::decodeSysDescrResponse(bad).has_value(), freeBytes.contains(i)) << "byte " << i;
    }
}

} // namespace
