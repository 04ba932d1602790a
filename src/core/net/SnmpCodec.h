#pragma once

#include <QByteArray>

#include <optional>

// The one SNMP exchange the probes need: an SNMPv1 GetRequest for sysDescr.0 and the value in the
// answer. General SNMP libraries put NULL in a request's binding; the routers are asked with an empty
// OCTET STRING, as the original tool did, so the few bytes are built here.
namespace SnmpCodec {

// sysDescr.0, 1.3.6.1.2.1.1.1.0.
inline constexpr char kSysDescrOid[] = "1.3.6.1.2.1.1.1.0";

// Communities longer than this are refused: the whole request must fit one UDP datagram.
inline constexpr qsizetype kMaxCommunityBytes = 60000;

// SEQUENCE { version 0, community, GetRequest (0xA0) { request-id, error-status 0, error-index 0,
// SEQUENCE { SEQUENCE { OID sysDescr.0, OCTET STRING "" } } } }, BER definite lengths, shortest form
// (the request-id as a signed INTEGER of the fewest bytes). Returns an empty array when the community is
// longer than kMaxCommunityBytes.
QByteArray encodeSysDescrRequest(const QByteArray& community, qint32 requestId = 0);

// What a GetResponse says about the request it answers, and the sysDescr.0 text it carries.
struct SysDescrAnswer {
    qint32 requestId = 0;
    QByteArray community;
    std::optional<QByteArray> sysDescr; // nullopt: no sysDescr.0 binding holding an OCTET STRING
};

// Any well-formed GetResponse (0xA2) filling the datagram exactly, with or without a sysDescr.0 text;
// nullopt for everything decodeSysDescrResponse refuses as malformed or of another PDU type. A
// request-id of more than four bytes is refused: ours never are.
std::optional<SysDescrAnswer> decodeSysDescrAnswer(const QByteArray& datagram);

// The bytes of the OCTET STRING bound to sysDescr.0 in a GetResponse (0xA2). nullopt for anything
// else: a datagram that is not one well-formed SNMP message filling it exactly (truncated, trailing
// bytes, a length running past its container, indefinite or over-long lengths, wrong tags), another
// PDU type, no sysDescr.0 binding, or a value that is not an OCTET STRING. The error status is not
// looked at. Never reads outside `datagram`.
std::optional<QByteArray> decodeSysDescrResponse(const QByteArray& datagram);

} // namespace SnmpCodec
