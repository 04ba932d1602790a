#include "cli/NetworkReason.h"

#include <QStringList>

#include <algorithm>
#include <cerrno>

namespace NetworkReason {

QString withTarget(const QString& host, quint16 port, const QString& message) {
    static const QStringList reasons = [] {
        QStringList r{QStringLiteral("No reply from the server within"),
                      QStringLiteral("The server took no command for")};
        for (const int e : {ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, ENETUNREACH, ENETDOWN, EHOSTDOWN,
                            ECONNRESET, ECONNABORTED, EPIPE, EADDRNOTAVAIL})
            r << qt_error_string(e);
        return r;
    }();
    const bool bare =
        std::any_of(reasons.begin(), reasons.end(), [&](const QString& r) { return message.startsWith(r); });
    return bare ? QStringLiteral("%1:%2: %3").arg(host).arg(port).arg(message) : message;
}

} // namespace NetworkReason
