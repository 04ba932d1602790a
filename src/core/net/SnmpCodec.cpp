#include "core/net/SnmpCodec.h"

namespace {

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kOid = 0x06;
constexpr unsigned char kGetRequest = 0xA0;
constexpr unsigned char kGetResponse = 0xA2;

// 1.3.6.1.2.1.1.1.0 in BER: 40*1+3, then one byte per arc.
const QByteArray& sysDescrOidBytes() {
    static const QByteArray b = QByteArray::fromHex("2b06010201010100");
    return b;
}

// Lengths below 128 take one byte. Longer ones get a first byte of 0x80 plus the number of length
// bytes, then the length with its highest byte first: 300 (0x12C) becomes 82 01 2C.
QByteArray lengthBytes(qsizetype n) {
    QByteArray out;
    if (n < 0x80) {
        out.append(char(n));
        return out;
    }
    QByteArray digits;
    for (qsizetype v = n; v > 0; v >>= 8)
        digits.prepend(char(v & 0xFF));
    out.append(char(0x80 | digits.size()));
    out.append(digits);
    return out;
}

QByteArray tlv(unsigned char tag, const QByteArray& content) {
    QByteArray out;
    out.append(char(tag));
    out.append(lengthBytes(content.size()));
    out.append(content);
    return out;
}

// A bounded view of the datagram; every read checks against its end.
class Reader {
  public:
    // Keeps bare pointers and copies nothing, so the datagram must outlive the Reader and those
    // cut from it.
    Reader(const unsigned char* begin, const unsigned char* end) : m_p(begin), m_end(end) {}

    bool atEnd() const { return m_p == m_end; }

    // Reads one element's tag and content; false when it is malformed or does not fit.
    bool next(unsigned char& tag, Reader& content) {
        if (m_end - m_p < 2)
            return false;
        tag = *m_p++;
        if ((tag & 0x1F) == 0x1F) // multi-byte tags are not part of SNMPv1
            return false;
        size_t length = *m_p++;
        if (length & 0x80) {
            const size_t count = length & 0x7F;
            // 0x80 is the indefinite form, which SNMP does not allow; more than 4 bytes cannot fit.
            if (count == 0 || count > 4 || size_t(m_end - m_p) < count)
                return false;
            length = 0;
            for (size_t i = 0; i < count; ++i)
                length = (length << 8) | *m_p++;
        }
        // Compared with the bytes left rather than added to m_p first, so a huge length cannot
        // carry the pointer past the end.
        if (length > size_t(m_end - m_p))
            return false;
        content = Reader(m_p, m_p + length);
        m_p += length;
        return true;
    }

    // The element is consumed even when its tag is not the wanted one; callers give up then
    // instead of trying another tag.
    bool expect(unsigned char wanted, Reader& content) {
        unsigned char tag = 0;
        return next(tag, content) && tag == wanted;
    }

    // An INTEGER of 1 to 4 content bytes, two's complement.
    bool readInteger(qint32& value) {
        Reader c(nullptr, nullptr);
        if (!expect(kInteger, c) || c.size() < 1 || c.size() > 4)
            return false;
        // Starts from the sign so that short values extend properly: FF gives -1, while 00 80
        // gives 128. Four content bytes push the starting value out entirely.
        quint32 v = (*c.m_p & 0x80) ? 0xFFFFFFFFu : 0u;
        for (const unsigned char* p = c.m_p; p != c.m_end; ++p)
            v = (v << 8) | *p;
        value = qint32(v);
        return true;
    }
    bool skipInteger() {
        qint32 ignored = 0;
        return readInteger(ignored);
    }

    size_t size() const { return size_t(m_end - m_p); }
    QByteArray bytes() const { return QByteArray(reinterpret_cast<const char*>(m_p), qsizetype(size())); }

  private:
    const unsigned char* m_p;
    const unsigned char* m_end;
};

} // namespace

namespace SnmpCodec {

QByteArray encodeSysDescrRequest(const QByteArray& community, qint32 requestId) {
    if (community.size() > kMaxCommunityBytes)
        return {};
    const QByteArray zero = tlv(kInteger, QByteArray(1, '\0'));
    // Two's complement, big-endian, without the leading bytes that only repeat the sign.
    QByteArray id;
    for (int shift = 24; shift >= 0; shift -= 8)
        id.append(char((quint32(requestId) >> shift) & 0xFF));
    // A leading byte may go only while the next one still shows the same sign: 128 shrinks from 00
    // 00 00 80 to 00 80, and -1 to a single FF. One byte stays for 0.
    while (id.size() > 1 && ((id[0] == '\0' && !(id[1] & 0x80)) || (id[0] == '\xFF' && (id[1] & 0x80))))
        id.remove(0, 1);
    const QByteArray binding = tlv(kSequence, tlv(kOid, sysDescrOidBytes()) + tlv(kOctetString, {}));
    const QByteArray pdu = tlv(kGetRequest, tlv(kInteger, id) + zero + zero + tlv(kSequence, binding));
    return tlv(kSequence, zero + tlv(kOctetString, community) + pdu);
}

std::optional<QByteArray> decodeSysDescrResponse(const QByteArray& datagram) {
    std::optional<SysDescrAnswer> answer = decodeSysDescrAnswer(datagram);
    if (!answer)
        return std::nullopt;
    return std::move(answer->sysDescr);
}

std::optional<SysDescrAnswer> decodeSysDescrAnswer(const QByteArray& datagram) {
    const auto* begin = reinterpret_cast<const unsigned char*>(datagram.constData());
    Reader whole(begin, begin + datagram.size());
    Reader message(nullptr, nullptr);
    if (!whole.expect(kSequence, message) || !whole.atEnd())
        return std::nullopt;
    Reader community(nullptr, nullptr);
    Reader pdu(nullptr, nullptr);
    if (!message.skipInteger() || !message.expect(kOctetString, community) ||
        !message.expect(kGetResponse, pdu) || !message.atEnd())
        return std::nullopt;
    SysDescrAnswer answer;
    answer.community = community.bytes();
    Reader bindings(nullptr, nullptr);
    if (!pdu.readInteger(answer.requestId) || !pdu.skipInteger() || !pdu.skipInteger() ||
        !pdu.expect(kSequence, bindings) || !pdu.atEnd())
        return std::nullopt;
    std::optional<QByteArray>& found = answer.sysDescr;
    // The loop goes on after a match, so a malformed later binding still refuses the whole
    // datagram.
    while (!bindings.atEnd()) {
        Reader binding(nullptr, nullptr);
        Reader oid(nullptr, nullptr);
        Reader value(nullptr, nullptr);
        unsigned char valueTag = 0;
        if (!bindings.expect(kSequence, binding) || !binding.expect(kOid, oid) ||
            !binding.next(valueTag, value) || !binding.atEnd())
            return std::nullopt;
        // The first match counts and later duplicates are ignored. An empty OCTET STRING still
        // sets the value, to an empty array, which differs from nullopt.
        if (!found && valueTag == kOctetString && oid.bytes() == sysDescrOidBytes())
            found = value.bytes();
    }
    return answer;
}

} // namespace SnmpCodec
