/*
 * Answers SNMPv1 reads for many routers through one UDP socket. addRouter() fills a table keyed by
 * IPv4 address; onReadyRead() looks up each datagram's destination there, hands the bytes to
 * answer() and sends the result with sendFrom(). answer() takes the request apart layer by layer
 * with readAll() and builds the reply from the inside out with tlv(). The table holds plain
 * pointers, so a router must live as long as the agent can receive requests for it.
 */
#include "sim/snmp/SimSnmpAgent.h"

#include "core/Error.h"
#include "core/text/Cp932.h"
#include "sim/SimLog.h"
#include "sim/router/SimRouter.h"
#include "sim/snmp/SimProbeTexts.h"

#include <QNetworkDatagram>
#include <QVariant>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// The simulator reads requests with a small BER reader of its own, apart from the client's codec, so
// each checks the other.
struct Element {
    unsigned char tag = 0;
    QByteArray content;
};

// Reads one tag, length and content at pos and leaves pos just behind it. After false, pos may
// already have moved and e may be half filled, so the caller must stop there.
bool readElement(const QByteArray& in, qsizetype& pos, Element& e) {
    if (pos + 2 > in.size())
        return false;
    e.tag = quint8(in[pos++]);
    qsizetype length = quint8(in[pos++]);
    // Long form: the low seven bits count the length bytes that follow. 82 01 2C gives n = 2 and a
    // length of 0x012C = 300. A count of 0 (indefinite length) is refused.
    if (length & 0x80) {
        const int n = length & 0x7F;
        if (n < 1 || n > 3 || pos + n > in.size())
            return false;
        length = 0;
        for (int i = 0; i < n; ++i)
            length = (length << 8) | quint8(in[pos++]);
    }
    if (length > in.size() - pos)
        return false;
    e.content = in.mid(pos, length);
    pos += length;
    return true;
}

// Splits a content into the elements lying side by side in it. Empty input gives an empty list
// with ok true, so callers check the count too; with ok false the last entry is the half-read one.
QList<Element> readAll(const QByteArray& in, bool& ok) {
    QList<Element> out;
    qsizetype pos = 0;
    ok = true;
    while (ok && pos < in.size()) {
        Element e;
        ok = readElement(in, pos, e);
        out.append(e);
    }
    return out;
}

// Picks the shortest length form: 100 bytes give 64, 200 give 81 C8, 300 give 82 01 2C. Two length
// bytes are the largest form, enough for 65535 bytes of content.
QByteArray tlv(unsigned char tag, const QByteArray& content) {
    QByteArray out(1, char(tag));
    const qsizetype n = content.size();
    if (n < 0x80)
        out.append(char(n));
    else if (n < 0x100)
        out.append(char(0x81)).append(char(n));
    else
        out.append(char(0x82)).append(char(n >> 8)).append(char(n & 0xFF));
    return out + content;
}

const QByteArray kSysDescr = QByteArray::fromHex("2b06010201010100");

// Two's complement in the fewest bytes.
QByteArray minimalInteger(qint32 v) {
    QByteArray b;
    for (int shift = 24; shift >= 0; shift -= 8)
        b.append(char((v >> shift) & 0xFF));
    // A leading byte goes only if the next one still carries the sign: 1 shrinks to 01, but 128
    // stays 00 80, because 80 alone would read as -128. Zero keeps one byte.
    while (b.size() > 1 && ((b[0] == 0 && !(b[1] & 0x80)) || (b[0] == char(0xFF) && (b[1] & 0x80))))
        b.remove(0, 1);
    return b;
}

// Sends from the address the request came to. Qt passes that address to the kernel in the field that
// Linux ignores when sending (in_pktinfo.ipi_addr), so the answer would leave from 127.0.0.1; the
// source is set here in ipi_spec_dst instead.
bool sendFrom(int fd, const QByteArray& data, const QHostAddress& from, const QHostAddress& to,
              quint16 port) {
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(port);
    dest.sin_addr.s_addr = htonl(to.toIPv4Address());
    iovec iov{const_cast<char*>(data.constData()), size_t(data.size())};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof dest;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // CMSG_FIRSTHDR looks at msg_control and msg_controllen, so both must be set before this.
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(from.toIPv4Address());
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return ::sendmsg(fd, &msg, 0) == data.size();
}

} // namespace

SimSnmpAgent::SimSnmpAgent(SimLog& log, QObject* parent) : QObject(parent), m_log(log) {
    connect(&m_socket, &QUdpSocket::readyRead, this, &SimSnmpAgent::onReadyRead);
}

void SimSnmpAgent::addRouter(const SimRouter* router) {
    // Adding a second router with the same address replaces the first.
    m_routers.insert(router->config().address.toIPv4Address(), router);
}

void SimSnmpAgent::listen(quint16 port) {
    if (!m_socket.bind(QHostAddress::AnyIPv4, port))
        throw RudoError(QStringLiteral("Cannot open the SNMP agents' UDP port %1: %2")
                            .arg(port)
                            .arg(m_socket.errorString()));
    // A fleet of thousands is asked at once; keep as many requests queued as the system allows.
    m_socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(8 * 1024 * 1024));
}

std::optional<QByteArray> SimSnmpAgent::answer(const QByteArray& request, const SimRouter& router) {
    bool ok = false;
    // Exactly one outer element is accepted, so bytes trailing the message mean no answer.
    const QList<Element> top = readAll(request, ok);
    if (!ok || top.size() != 1 || top[0].tag != 0x30)
        return std::nullopt;
    const QList<Element> message = readAll(top[0].content, ok);
    if (!ok || message.size() != 3 || message[0].tag != 0x02 || message[0].content != QByteArray(1, '\0') ||
        message[1].tag != 0x04 || message[2].tag != 0xA0)
        return std::nullopt;
    if (message[1].content != router.config().snmp.community)
        return std::nullopt;
    // Request-id, error-status, error-index and the bindings, in that order. The tags of the
    // middle two are not looked at.
    const QList<Element> pdu = readAll(message[2].content, ok);
    if (!ok || pdu.size() != 4 || pdu[0].tag != 0x02 || pdu[3].tag != 0x30)
        return std::nullopt;
    const QList<Element> bindings = readAll(pdu[3].content, ok);
    if (!ok)
        return std::nullopt;
    QByteArray outBindings;
    int errorStatus = 0;
    int errorIndex = 0;
    for (int i = 0; i < bindings.size(); ++i) {
        const QList<Element> b = readAll(bindings[i].content, ok);
        if (!ok || bindings[i].tag != 0x30 || b.size() != 2 || b[0].tag != 0x06)
            return std::nullopt;
        if (b[0].content == kSysDescr) {
            outBindings += tlv(0x30, tlv(0x06, kSysDescr) + tlv(0x04, Cp932::encode(SimProbeTexts::sysDescr(
                                                                          router.config(), router.state()))));
        } else {
            // This entry only counts as the marker of an unknown object: the error it raises makes
            // the reply carry the request's own bindings. errorIndex counts from 1 and names the
            // first unknown object, so sysDescr followed by two unknown ones gives 2.
            outBindings += tlv(0x30, tlv(0x06, b[0].content) + tlv(0x05, {}));
            if (errorStatus == 0) {
                errorStatus = 2; // noSuchName
                errorIndex = i + 1;
            }
        }
    }
    if (errorStatus != 0) // SNMPv1 answers an error with the request's bindings unchanged
        outBindings = pdu[3].content;
    // The request-id goes back as the same number, encoded in the fewest bytes (as agents do, and as
    // clients that read answers at fixed places expect).
    const QByteArray& id = pdu[0].content;
    if (id.isEmpty() || id.size() > 4)
        return std::nullopt;
    // The first byte is read as signed, so that a shorter id keeps its sign: FF 80 starts at -1
    // and becomes -128, which goes back as the single byte 80. The shifts run unsigned because
    // shifting into the sign bit is the aim here.
    qint32 value = qint8(id[0]);
    for (qsizetype i = 1; i < id.size(); ++i)
        value = qint32(quint32(value) << 8 | quint8(id[i]));
    const QByteArray requestId = minimalInteger(value);
    const QByteArray response = tlv(0x02, requestId) + tlv(0x02, QByteArray(1, char(errorStatus))) +
                                tlv(0x02, QByteArray(1, char(errorIndex))) + tlv(0x30, outBindings);
    return tlv(0x30, tlv(0x02, QByteArray(1, '\0')) + tlv(0x04, message[1].content) + tlv(0xA2, response));
}

void SimSnmpAgent::onReadyRead() {
    // Takes every waiting datagram in one go, as one readyRead can stand for several. A request
    // that gets no answer is skipped without ending the loop.
    while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram d = m_socket.receiveDatagram();
        if (!d.isValid())
            break;
        // The address the request was sent to decides which router answers.
        const SimRouter* router = m_routers.value(d.destinationAddress().toIPv4Address());
        if (!router || !router->state().up || router->config().snmp.silent)
            continue;
        const std::optional<QByteArray> reply = answer(d.data(), *router);
        if (!reply)
            continue;
        // Logged before sending, while m_answered grows only when the whole reply was handed to
        // the system.
        m_log.command(router->config().address.toString(), QByteArrayLiteral("SNMP GetRequest"));
        if (sendFrom(int(m_socket.socketDescriptor()), *reply, router->config().address, d.senderAddress(),
                     quint16(d.senderPort())))
            ++m_answered;
    }
}
