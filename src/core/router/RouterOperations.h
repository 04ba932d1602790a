#pragma once

#include "core/Error.h"
#include "core/net/FtpConnection.h"

#include <QString>
#include <QStringList>

#include <array>

// The single-router operations of the maintenance FTP service. Each runs the router-operation frame
// from connect to close: connect and log in, CWD "/", its own steps, and in every case closing the
// connection (without QUIT) before an error propagates. All calls block; run them off the UI thread.
// Failures throw RudoError with the server's reply text or the network error's description.

enum class RouterSide { A, B };

// Thrown by reboot() when RESET was sent but its final reply did not come within the limit, or the
// connection dropped after the RESET data had gone out: the router is most likely restarting, which
// is not the same as a refused reboot. The message says so and names the cause.
class RouterRestartUnconfirmed : public RudoError {
  public:
    using RudoError::RudoError;
};

struct RouterTarget {
    QString host;
    quint16 port = 21;
    QString user = QStringLiteral("root");
    QString password; // plain text; CP932 on the wire
};

// Notices beyond the FTP client's own.
class RouterOpObserver : public FtpObserver {
  public:
    // The operation's own transfer step is about to start (after login and CWD): the window clears its
    // operation log here, so a failure before this point leaves the log as it was.
    virtual void transferStepStarting() {}
    // Reboot only: the RESET data transfer has started (the window logs "装置を再起動します。" and
    // starts its timer).
    virtual void resetStarted() {}
};

// Passes every notice on to `inner`: a watcher that keeps something of what it hears derives from it
// and overrides only the notices it looks at, calling on.
class ForwardingRouterObserver : public RouterOpObserver {
  public:
    explicit ForwardingRouterObserver(RouterOpObserver& inner) : m_inner(inner) {}
    void transferStepStarting() override { m_inner.transferStepStarting(); }
    void resetStarted() override { m_inner.resetStarted(); }
    void ftpStatus(const QString& text) override { m_inner.ftpStatus(text); }
    void ftpLoginDone() override { m_inner.ftpLoginDone(); }
    void ftpTransferBegin(qint64 size) override { m_inner.ftpTransferBegin(size); }
    void ftpProgress(qint64 n) override { m_inner.ftpProgress(n); }
    void ftpTransferEnd() override { m_inner.ftpTransferEnd(); }
    void ftpWire(bool sent, const QString& line) override { m_inner.ftpWire(sent, line); }

  protected:
    RouterOpObserver& inner() { return m_inner; }

  private:
    RouterOpObserver& m_inner;
};

namespace RouterOps {

// `ftp` is the main router connection: one object for the whole run, whose transfer type survives
// from one operation to the next. Texts are CP932 on the wire and decoded here.
QString getFirmInfo(FtpConnection& ftp, const RouterTarget& t, RouterOpObserver& obs);
QString getConfInfo(FtpConnection& ftp, const RouterTarget& t, RouterOpObserver& obs);
QString getConfig(FtpConnection& ftp, const RouterTarget& t, RouterSide side, RouterOpObserver& obs);
// Sends the text's lines joined by CR LF (a text configBytes refuses is refused before connecting).
void putConfig(FtpConnection& ftp, const RouterTarget& t, RouterSide side, const QString& text,
               RouterOpObserver& obs);

// getConfig and putConfig byte for byte, without the CP932 decoding and encoding: bytes that are not
// CP932 pass unchanged both ways (a configuration put back from the history must be exactly the kept
// one). Same steps, limits and errors.
QByteArray getConfigBytes(FtpConnection& ftp, const RouterTarget& t, RouterSide side, RouterOpObserver& obs);
void putConfigBytes(FtpConnection& ftp, const RouterTarget& t, RouterSide side, const QByteArray& bytes,
                    RouterOpObserver& obs);
// The same for a caller with no observer of its own: the connection keeps whatever observer its owner
// set, and there is no transferStepStarting() notice.
QByteArray getConfigBytes(FtpConnection& ftp, const RouterTarget& t, RouterSide side);
void putConfigBytes(FtpConnection& ftp, const RouterTarget& t, RouterSide side, const QByteArray& bytes);

// Writes a firmware image file to a side (TYPE I, streamed), opening the file only after login.
// `reReadDue` is set when the connection was still open when the write closed it: the caller then
// re-reads FIRMINFO (getFirmInfo), also when this call throws.
void putFirmware(FtpConnection& ftp, const RouterTarget& t, RouterSide side, const QString& imagePath,
                 RouterOpObserver& obs, bool& reReadDue);

// Boot selections: empty means "do not change"; else "SIDE-A.frm"/"SIDE-B.frm" and
// "SIDE-A.cfg"/"SIDE-B.cfg". Runs on a connection of its own: BOOTFIRM, BOOTCONF, then RESET carrying
// the last boot line written (or no bytes). Waits for RESET's final reply at most
// `timeouts.replyMs`; throws RouterRestartUnconfirmed when it does not come (see above).
void reboot(const RouterTarget& t, const FtpTimeouts& timeouts, const QString& bootFirm,
            const QString& bootConf, RouterOpObserver& obs);
// The same on a client the caller owns (so it can abort the reboot); its time limits apply.
void reboot(FtpConnection& ftp, const RouterTarget& t, const QString& bootFirm, const QString& bootConf,
            RouterOpObserver& obs);

// One side's line of a FIRMINFO report, as far as the report tells.
struct FirmInfoSide {
    QString line;         // the report's line for the side; empty when absent
    bool present = false; // the report has a non-blank line for the side
    bool valid = false;   // present and without "INVALID"
    QString version;      // the text after the last "FIRM VER:", trimmed; empty without the marker
};
// Sides A and B of a FIRMINFO report: line 1 and line 2.
std::array<FirmInfoSide, 2> parseFirmInfo(const QString& report);
inline FirmInfoSide firmInfoSide(const QString& report, RouterSide side) {
    return parseFirmInfo(report)[side == RouterSide::A ? 0 : 1];
}

// What the FIRMINFO report read after a firmware write says of the side written: the one judgement
// of a written side, whoever wrote it.
struct WrittenSideVerdict {
    enum class Reason {
        Valid,       // the side's line is there, without "INVALID"
        EmptyReport, // the report is empty (or blank): whether the side took the image is unknown
        NoLine,      // the report has no line for the side: unknown as well
        Invalid,     // the side's line says "INVALID": the router holds no valid firmware there
    };
    Reason reason = Reason::EmptyReport;
    QString line;    // the report's line for the side, as it stands; empty when absent
    QString version; // Valid only: the text after the line's last "FIRM VER:", trimmed
    bool valid() const { return reason == Reason::Valid; }
};
// `line` is the side's line of the report: 0 for side A, and for the one image of a single-image
// model; 1 for side B.
WrittenSideVerdict judgeWrittenSide(const QString& report, int line);
inline WrittenSideVerdict judgeWrittenSide(const QString& report, RouterSide side) {
    return judgeWrittenSide(report, side == RouterSide::A ? 0 : 1);
}

// The names of a side: "A"/"B", and its pseudo-files "SIDE-A.cfg" and "SIDE-A.frm".
QString sideLetter(RouterSide side);
QString configFileName(RouterSide side);
QString firmwareFileName(RouterSide side);

// FIRMINFO rules.
QString versionText(const QString& line); // ".+FIRM VER:(.*)" -> "FIRM VER:$1"
bool lineIsInvalid(const QString& line);  // contains "INVALID"
// The lines of a text split at CR LF, CR or LF; a final line break adds no empty line.
QStringList splitLines(const QString& text);
// Line n (0-based) of a text; empty when absent.
QString reportLine(const QString& text, int n);
// A configuration as sent to the router: each line of the text followed by CR LF, in CP932. Throws
// RudoError for a character CP932 lacks and for U+001A, the stand-in of bytes that could not be read.
QByteArray configBytes(const QString& paneText);

} // namespace RouterOps
