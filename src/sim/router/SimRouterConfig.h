#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

// One simulated router as the fleet file describes it (see docs/rudosim.md).

struct SimRouterFaults {
    bool refuseLogin = false;            // every PASS gets 530
    bool refuseAllStores = false;        // every STOR gets 550 before data
    QList<QByteArray> refusedStoreNames; // or only these names
    qint64 dropAfterBytes = -1;          // a RETR/STOR breaks off after this many bytes
    bool dropControl = false;            // ... and takes the control connection with it
    qint64 bytesPerSecond = 0;           // cap of every data transfer, both directions
    bool resetNeverAnswered = false;     // STOR RESET gets no final reply
    int unreachableSeconds = 2;          // not listening for this long after a RESET
};

struct SimSideConfig {
    QString version; // firmware version shown after "FIRM VER:"
    bool invalid = false;
    QByteArray config; // configuration text, CP932 bytes as served
};

// The router's SNMP agent and Telnet service (docs/rudosim.md). Texts are templates: "{version}" is
// replaced by the firmware version of the side the router boots from, "{name}" by the model's name
// ("K70" for k70 and k70v2). Unset texts get the model's defaults (SimProbeTexts).
struct SimSnmpConfig {
    std::optional<QString> sysDescr;
    QByteArray community = "public"; // requests with another community are ignored, as agents do
    bool silent = false;             // never answers
};

struct SimTelnetConfig {
    QString prompt;                     // ">" or "#"; empty: "#" for single-image models, else ">"
    std::optional<QByteArray> user;     // login name; unset: the router's FTP user
    std::optional<QByteArray> password; // login password; unset: the router's FTP password
    QString complaint;   // "", "illegal password" (after every password) or "no more jobs" (at once)
    bool silent = false; // accepts the connection and never says anything
    int splitBytes = 0;  // > 0: every text goes out in pieces of this many bytes, 20 ms apart
    std::optional<QString> versionAnswer; // answer to "show version"
    std::optional<QString> hereisAnswer;  // answer to "hereis"
};

struct SimRouterConfig {
    QHostAddress address;
    int port = -1; // -1: the fleet's default port
    QString model; // model key
    QByteArray user = "root";
    QByteArray password;
    bool noPassword = false; // USER alone logs in (230)
    bool feat = true;        // false: FEAT is answered 502
    std::array<SimSideConfig, 2> sides;
    int bootFirmware = 0; // 0 = side A, 1 = side B
    int bootConfig = 0;
    std::optional<QByteArray> confinfo; // fixed CONFINFO text, else generated
    std::optional<QByteArray> firminfo; // fixed FIRMINFO text until the first firmware write
    SimRouterFaults faults;
    SimSnmpConfig snmp;
    SimTelnetConfig telnet;
};

namespace SimModels {

inline const QStringList& keys() {
    static const QStringList k = {QStringLiteral("k5"),    QStringLiteral("k7"),   QStringLiteral("k7v2"),
                                  QStringLiteral("k9"),    QStringLiteral("k9v2"), QStringLiteral("k70"),
                                  QStringLiteral("k70v2"), QStringLiteral("j4"),   QStringLiteral("j6"),
                                  QStringLiteral("k3")};
    return k;
}

// J4, J6 and K3 hold one firmware image, stored under the image's own file name.
inline bool isSingleImage(const QString& model) {
    return model == QLatin1String("j4") || model == QLatin1String("j6") || model == QLatin1String("k3");
}

} // namespace SimModels
