#pragma once

// Helpers of the FTP client tests: a recording observer, the pyftpdlib server of
// tests/fixtures/ftpd.py, and a scripted server for peers that misbehave on purpose.

#include "core/net/FtpTypes.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Records every notice of the client. Notices come on the thread running the client; the lists are
// read after that thread is done.
struct Recorder : FtpObserver {
    QStringList statuses;
    QStringList sent;
    QStringList received;
    QList<qint64> begins;
    QList<qint64> progress;
    int ends = 0;
    int logins = 0;

    void ftpStatus(const QString& text) override { statuses.append(text); }
    void ftpLoginDone() override { ++logins; }
    void ftpTransferBegin(qint64 size) override { begins.append(size); }
    void ftpProgress(qint64 bytes) override { progress.append(bytes); }
    void ftpTransferEnd() override { ++ends; }
    void ftpWire(bool isSent, const QString& line) override { (isSent ? sent : received).append(line); }

    // The commands sent that begin with `verb` ("TYPE", "PORT" ...).
    QStringList sentStartingWith(const QString& verb) const;
};

QByteArray randomBytes(qsizetype size, quint32 seed);
// Writes bytes to a file, creating folders; returns false on failure.
bool writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);

// A port on 127.0.0.1 with nothing listening (bound and released again).
quint16 closedPort();

// Closes a socket with a reset (RST) instead of an orderly end.
void resetSocket(QTcpSocket& socket);
// Writes everything queued in a socket, at most 5 s.
void flushSocket(QTcpSocket& socket);

// tests/fixtures/ftpd.py serving `root`, with the user "u" / "p" and anonymous read-only access.
class Ftpd {
  public:
    explicit Ftpd(const QString& root, const QStringList& extraArgs = {});
    ~Ftpd();
    Ftpd(const Ftpd&) = delete;
    Ftpd& operator=(const Ftpd&) = delete;

    bool ok() const { return m_port != 0; }
    QString error() const { return m_error; }
    quint16 port() const { return m_port; }
    FtpEndpoint endpoint(const QString& user = QStringLiteral("u"),
                         const QString& password = QStringLiteral("p")) const;

  private:
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
};

// The server end of one control connection, driven by a test script on the server's thread. Every
// wait is bounded (5 s unless told), and a failed expectation throws, ending the script.
class ScriptPeer {
  public:
    explicit ScriptPeer(QTcpSocket& control) : m_control(control) {}

    QTcpSocket& control() { return m_control; }
    void send(const QByteArray& raw);
    // Reads one command line and checks that it begins with `prefix`; returns the line.
    QByteArray expect(const QByteArray& prefix, int timeoutMs = 5000);
    // 220 greeting, USER/331, PASS/230, FEAT (a multi-line reply), TYPE/200, SYST/215.
    void login();
    // Reads "PORT ..." (answering 200) and returns where the client listens.
    std::pair<QHostAddress, quint16> expectPort();
    // Connects to an address announced by PORT, optionally from a given local address.
    std::unique_ptr<QTcpSocket> connectData(const std::pair<QHostAddress, quint16>& to,
                                            const QHostAddress& from = QHostAddress());
    // The data connection of one transfer in the mode the client chose. beginData() answers its PORT
    // (200) or PASV (227, listening on loopback); openData(), after the preliminary reply, connects to
    // the PORT address or accepts the client's connection.
    struct DataChannel {
        bool passive = false;
        std::pair<QHostAddress, quint16> port;
        std::unique_ptr<QTcpServer> listener;
    };
    DataChannel beginData();
    std::unique_ptr<QTcpSocket> openData(DataChannel& channel);
    // Waits until the client closes the control connection.
    bool waitClosed(int timeoutMs = 5000);

  private:
    QTcpSocket& m_control;
};

// A one-connection server on 127.0.0.1 running `script` on a thread of its own.
class ScriptedServer {
  public:
    using Script = std::function<void(ScriptPeer&)>;
    explicit ScriptedServer(Script script);
    ~ScriptedServer(); // waits for the script to end
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    quint16 port() const { return m_port; }
    FtpEndpoint endpoint() const;
    // Waits for the script to end; returns its failure, or an empty text.
    QString finish();

  private:
    std::thread m_thread;
    quint16 m_port = 0;
    std::mutex m_mutex;
    QString m_failure;
    bool m_joined = false;
};
