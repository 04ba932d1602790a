// SNMP answer decoder: any bytes give a value or nothing, never a crash or a read outside the input.
// A value, when there is one, lies inside the input; encoding and decoding agree on every community.

#include "core/net/SnmpCodec.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact copy on the heap, so the sanitizer sees any read past its end.
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<QByteArray> value = SnmpCodec::decodeSysDescrResponse(bytes);
    if (value && (value->size() > bytes.size() || !bytes.contains(*value)))
        std::abort();
    // The same bytes as a community: the request always decodes as a request, never as an answer.
    const QByteArray request = SnmpCodec::encodeSysDescrRequest(bytes);
    if (request.isEmpty() || !request.contains(bytes) || SnmpCodec::decodeSysDescrResponse(request))
        std::abort();
    // ... and with its PDU tag turned into a GetResponse it is one with an empty text.
    QByteArray answer = request;
    const qsizetype pdu = answer.lastIndexOf(QByteArray::fromHex("a019020100"));
    if (pdu < 0)
        std::abort();
    answer[pdu] = char(0xA2);
    const std::optional<QByteArray> empty = SnmpCodec::decodeSysDescrResponse(answer);
    if (!empty || !empty->isEmpty())
        std::abort();
    return 0;
}
