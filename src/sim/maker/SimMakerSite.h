#pragma once

#include "sim/SimLog.h"
#include "sim/ftpd/FtpdSession.h"
#include "sim/ftpd/FtpdSessionList.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

// The maker's public firmware site: a read-only FTP server with anonymous login that serves a folder
// on disk as "/". Each connection has its own working directory; names are resolved inside the folder
// only ("..", symbolic links and absolute paths cannot leave it).
struct SimMakerOptions {
    QString root; // the folder served as "/"
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 21;
    QString logPath;
    bool logToStderr = false;
    qint64 bytesPerSecond = 0; // cap of every RETR, 0: none
    FtpdLimits limits;
};

class SimMakerSite : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMaxSessions = 64;

    explicit SimMakerSite(const SimMakerOptions& options, QObject* parent = nullptr);
    ~SimMakerSite() override;

    void start();             // throws RudoError
    QString endpoint() const; // "127.0.0.1:2121"
    quint16 port() const { return m_server.serverPort(); }

    // Writes a demo tree under root: /pub/firm/korvanet/<model>/<version>/<image> for every model key,
    // versions `versions` (listed in this order, the last is the newest), each image a valid image for
    // the simulated routers (header "KORVA-FIRM <model> <version> <size>") of `imageBytes` bytes.
    // Two-side models get "<model>_<version>.frm", single-image models "<MODEL>FIRM". Throws RudoError.
    static void generateTree(const QString& root, const QStringList& versions, qint64 imageBytes);
    // The image bytes generateTree writes.
    static QByteArray imageBytes(const QString& model, const QString& version, qint64 size);

  private:
    void onNewConnection();

    SimMakerOptions m_options;
    SimLog m_log;
    QTcpServer m_server;
    FtpdSessionList m_sessions{this, kMaxSessions};
};
