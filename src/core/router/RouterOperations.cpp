#include "core/router/RouterOperations.h"

#include "core/Error.h"
#include "core/text/Cp932.h"
#include "core/text/Regex.h"

#include <QFile>

#include <type_traits>

namespace {

FtpEndpoint endpointOf(const RouterTarget& t) {
    return FtpEndpoint{t.host, t.port, t.user, t.password};
}

// Frame steps 5 and 7 (login, CWD "/"); step 6, the buffer, is the caller's. Without an observer the
// connection keeps the one its owner set.
void connectAndLogin(FtpConnection& ftp, const RouterTarget& t, RouterOpObserver* obs) {
    if (obs)
        ftp.setObserver(obs);
    ftp.connectToHost(endpointOf(t));
}

// One ASCII transfer as the own steps of an operation: log in, CWD "/", the transfer itself (`step`),
// close; the connection is closed on any failure too.
template <typename Step>
auto asciiTransfer(FtpConnection& ftp, const RouterTarget& t, RouterOpObserver* obs, Step step) {
    try {
        connectAndLogin(ftp, t, obs);
        ftp.cwd(QStringLiteral("/"));
        if (obs)
            obs->transferStepStarting();
        ftp.setTransferType(FtpType::Ascii);
        if constexpr (std::is_void_v<decltype(step())>) {
            step();
            ftp.close();
        } else {
            auto result = step();
            ftp.close();
            return result;
        }
    } catch (...) {
        ftp.close();
        throw;
    }
}

// RETR of a pseudo-file into memory, the bytes as the router sent them.
QByteArray readPseudoFile(FtpConnection& ftp, const RouterTarget& t, const QString& name,
                          RouterOpObserver* obs) {
    return asciiTransfer(ftp, t, obs, [&] {
        // A pseudo-file is a report or a configuration of some kilobytes; a server that sends without
        // end must not fill the memory.
        return ftp.retrieveToMemory(name, ftp.timeouts().memoryReadMaxBytes);
    });
}

QString readTextPseudoFile(FtpConnection& ftp, const RouterTarget& t, const QString& name,
                           RouterOpObserver& obs) {
    return Cp932::decode(readPseudoFile(ftp, t, name, &obs));
}

void storeBytes(FtpConnection& ftp, const QString& name, const QByteArray& bytes) {
    ftp.storeFromMemory(name, bytes);
}

// STOR of exactly these bytes as a side's configuration.
void writeConfigBytes(FtpConnection& ftp, const RouterTarget& t, RouterSide side, const QByteArray& bytes,
                      RouterOpObserver* obs) {
    asciiTransfer(ftp, t, obs, [&] { ftp.storeFromMemory(RouterOps::configFileName(side), bytes); });
}

// Turns the start of the RESET data transfer into resetStarted().
class ResetWatcher : public ForwardingRouterObserver {
  public:
    using ForwardingRouterObserver::ForwardingRouterObserver;
    bool watching = false;
    bool resetBegun = false; // the RESET data transfer has started
    qint64 resetSent = 0;    // bytes of it handed to the network so far
    void ftpTransferBegin(qint64 size) override {
        ForwardingRouterObserver::ftpTransferBegin(size);
        if (watching) {
            watching = false;
            resetBegun = true;
            inner().resetStarted();
        }
    }
    void ftpProgress(qint64 n) override {
        if (resetBegun)
            resetSent = n;
        ForwardingRouterObserver::ftpProgress(n);
    }
};

void checkBootSelection(const QString& value, const QString& a, const QString& b) {
    if (!value.isEmpty() && value != a && value != b)
        throw RudoError(QStringLiteral("Unknown boot selection \"%1\": use %2 or %3").arg(value, a, b));
}

} // namespace

namespace RouterOps {

QString sideLetter(RouterSide side) {
    return side == RouterSide::A ? QStringLiteral("A") : QStringLiteral("B");
}
QString configFileName(RouterSide side) {
    return QStringLiteral("SIDE-%1.cfg").arg(sideLetter(side));
}
QString firmwareFileName(RouterSide side) {
    return QStringLiteral("SIDE-%1.frm").arg(sideLetter(side));
}

QString getFirmInfo(FtpConnection& ftp, const RouterTarget& t, RouterOpObserver& obs) {
    return readTextPseudoFile(ftp, t, QStringLiteral("FIRMINFO"), obs);
}

QString getConfInfo(FtpConnection& ftp, const RouterTarget& t, RouterOpObserver& obs) {
    return readTextPseudoFile(ftp, t, QStringLiteral("CONFINFO"), obs);
}

QString getConfig(FtpConnection& ftp, const RouterTarget& t, RouterSide side, RouterOpObserver& obs) {
    return Cp932::decode(getConfigBytes(ftp, t, side, obs));
}

QByteArray getConfigBytes(FtpConnection& ftp, const RouterTarget& t, RouterSide side, RouterOpObserver& obs) {
    return readPseudoFile(ftp, t, configFileName(side), &obs);
}

QByteArray getConfigBytes(FtpConnection& ftp, const RouterTarget& t, RouterSide side) {
    return readPseudoFile(ftp, t, configFileName(side), nullptr);
}

QByteArray configBytes(const QString& paneText) {
    // The pane's lines, each followed by CR LF; a final line break adds no empty line, so a
    // configuration read and written back unchanged sends exactly the lines it had.
    // A configuration read with bytes that are not CP932 shows U+001A in their place (the lenient
    // decoding). Writing that back would put 0x1A where the router's own bytes were, so it is refused.
    if (paneText.contains(QChar(0x1A)))
        throw RudoError(
            QStringLiteral("The text holds the substitute character U+001A, which stands for bytes that "
                           "were not valid CP932 when the configuration was read; remove it before "
                           "writing, or the router's original bytes would be replaced"));
    QStringList lines = splitLines(paneText);
    QByteArray out;
    for (const QString& line : lines) {
        out += Cp932::encode(line);
        out += "\r\n";
    }
    return out;
}

void putConfig(FtpConnection& ftp, const RouterTarget& t, RouterSide side, const QString& text,
               RouterOpObserver& obs) {
    // A text that would not reach the router as written is refused here, before any connection.
    putConfigBytes(ftp, t, side, configBytes(text), obs);
}

void putConfigBytes(FtpConnection& ftp, const RouterTarget& t, RouterSide side, const QByteArray& bytes,
                    RouterOpObserver& obs) {
    writeConfigBytes(ftp, t, side, bytes, &obs);
}

void putConfigBytes(FtpConnection& ftp, const RouterTarget& t, RouterSide side, const QByteArray& bytes) {
    writeConfigBytes(ftp, t, side, bytes, nullptr);
}

void putFirmware(FtpConnection& ftp, const RouterTarget& t, RouterSide side, const QString& imagePath,
                 RouterOpObserver& obs, bool& reReadDue) {
    reReadDue = false;
    bool watchClose = false;
    try {
        connectAndLogin(ftp, t, &obs);
        // Checked here for a clear message; the upload reads the file by its path.
        QFile image(imagePath);
        if (!image.open(QIODevice::ReadOnly))
            throw RudoError(
                QStringLiteral("Cannot open the firmware file %1: %2").arg(imagePath, image.errorString()));
        image.close();
        ftp.cwd(QStringLiteral("/"));
        watchClose = true;
        obs.transferStepStarting();
        ftp.setTransferType(FtpType::Image);
        ftp.storeFromFile(firmwareFileName(side), imagePath);
        reReadDue = ftp.isConnected();
        ftp.close();
    } catch (...) {
        // The status is re-read only when the connection was still up when the write ended: a
        // refused write leaves it open, a lost connection does not.
        if (watchClose)
            reReadDue = ftp.isConnected();
        ftp.close();
        throw;
    }
}

void reboot(const RouterTarget& t, const FtpTimeouts& timeouts, const QString& bootFirm,
            const QString& bootConf, RouterOpObserver& obs) {
    FtpConnection ftp(timeouts);
    reboot(ftp, t, bootFirm, bootConf, obs);
}

void reboot(FtpConnection& ftp, const RouterTarget& t, const QString& bootFirm, const QString& bootConf,
            RouterOpObserver& obs) {
    checkBootSelection(bootFirm, QStringLiteral("SIDE-A.frm"), QStringLiteral("SIDE-B.frm"));
    checkBootSelection(bootConf, QStringLiteral("SIDE-A.cfg"), QStringLiteral("SIDE-B.cfg"));
    ResetWatcher watcher(obs);
    // The watcher lives only for this call: the client must not keep pointing at it.
    struct Detach {
        FtpConnection& ftp;
        ~Detach() { ftp.setObserver(nullptr); }
    } detach{ftp};
    try {
        ftp.setObserver(&watcher);
        ftp.connectToHost(endpointOf(t));
        QByteArray buffer;
        ftp.cwd(QStringLiteral("/"));
        ftp.setTransferType(FtpType::Ascii);
        if (!bootFirm.isEmpty()) {
            buffer = "boot firmware " + Cp932::encode(bootFirm) + "\r\n";
            storeBytes(ftp, QStringLiteral("BOOTFIRM"), buffer);
        }
        if (!bootConf.isEmpty()) {
            buffer = "boot configuration " + Cp932::encode(bootConf) + "\r\n";
            storeBytes(ftp, QStringLiteral("BOOTCONF"), buffer);
        }
        // RESET carries the last boot line written, or nothing.
        watcher.watching = true;
        try {
            storeBytes(ftp, QStringLiteral("RESET"), buffer);
        } catch (const RudoError& e) {
            // All of RESET went out and then the wait for its final reply ended without one (time
            // limit, or the connection dropped: the client is closed either way). A router that
            // restarts at once never answers, so this is not a refusal. A negative final reply leaves
            // the connection up and stays a plain failure, as does a transfer broken off part-way.
            if (watcher.resetBegun && watcher.resetSent >= buffer.size() && !ftp.isConnected())
                throw RouterRestartUnconfirmed(
                    QStringLiteral("The router did not answer the restart request; it may be restarting (%1)")
                        .arg(e.message()));
            throw;
        }
        ftp.close();
    } catch (...) {
        ftp.close();
        throw;
    }
}

std::array<FirmInfoSide, 2> parseFirmInfo(const QString& report) {
    static const QString marker = QStringLiteral("FIRM VER:");
    std::array<FirmInfoSide, 2> sides;
    for (int i = 0; i < 2; ++i) {
        FirmInfoSide& s = sides[i];
        s.line = reportLine(report, i);
        s.present = !s.line.trimmed().isEmpty();
        s.valid = s.present && !lineIsInvalid(s.line);
        const qsizetype at = s.line.lastIndexOf(marker);
        if (at >= 0)
            s.version = s.line.mid(at + marker.size()).trimmed();
    }
    return sides;
}

WrittenSideVerdict judgeWrittenSide(const QString& report, int line) {
    using Reason = WrittenSideVerdict::Reason;
    const FirmInfoSide side = parseFirmInfo(report)[line == 1 ? 1 : 0];
    WrittenSideVerdict v;
    v.line = side.line;
    if (report.trimmed().isEmpty())
        v.reason = Reason::EmptyReport;
    else if (!side.present)
        v.reason = Reason::NoLine;
    else if (!side.valid)
        v.reason = Reason::Invalid;
    else {
        v.reason = Reason::Valid;
        v.version = side.version;
    }
    return v;
}

QString versionText(const QString& line) {
    return RegexReplace(line, QStringLiteral(".+FIRM VER:(.*)"), QStringLiteral("FIRM VER:$1"));
}

bool lineIsInvalid(const QString& line) {
    return line.contains(QLatin1String("INVALID"));
}

QStringList splitLines(const QString& text) {
    QString normalised = text;
    normalised.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normalised.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    if (normalised.isEmpty())
        return {};
    if (normalised.endsWith(QLatin1Char('\n')))
        normalised.chop(1);
    return normalised.split(QLatin1Char('\n'));
}

QString reportLine(const QString& text, int n) {
    const QStringList lines = splitLines(text);
    return n >= 0 && n < lines.size() ? lines.at(n) : QString();
}

} // namespace RouterOps
