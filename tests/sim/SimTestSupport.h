#pragma once

// Helpers of the simulator tests: a rudosim process on loopback, curl as an independent FTP client, and
// a raw control-connection client for what curl will not send. Every wait is bounded.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "../fixtures/ReferenceCrc32.h"
#include "../fixtures/RudosimProcess.h"

#include <optional>

namespace simtest {

struct CurlResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    qint64 ms = 0;
};

inline CurlResult curl(const QStringList& args, int timeoutMs = 20000) {
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral("curl"),
            QStringList{"-sS", "--max-time", QString::number(timeoutMs / 1000)} + args);
    CurlResult r;
    if (!p.waitForStarted(5000)) {
        r.err = "curl did not start (is it installed?)";
        return r;
    }
    if (!p.waitForFinished(timeoutMs + 5000)) {
        p.kill();
        p.waitForFinished(2000);
        r.err = "curl did not finish in time";
        return r;
    }
    r.ms = t.elapsed();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// Data-mode flags: active mode forced to PORT, passive to PASV.
inline QStringList activeMode() {
    return {"-P", "-", "--disable-eprt"};
}
inline QStringList passiveMode() {
    return {"--disable-epsv"};
}

// rudosim routers with a fleet written from JSON, on free ports, logging to a file and keeping a state file.
class Rudosim : public RudosimProcess {
  public:
    explicit Rudosim(const QJsonObject& fleet) : RudosimProcess(fleet) {
        if (!ready())
            throw std::runtime_error(error().toStdString());
    }
};

inline QString writeFile(const Rudosim& sim, const QString& name, const QByteArray& bytes) {
    const QString path = sim.tempPath(name);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
    return path;
}

struct FtpReplyLine {
    int code = 0;
    QByteArray text; // every line of the reply, joined with '\n'
};

// A bare control connection for exchanges curl will not produce.
class RawFtp {
  public:
    bool connectTo(const QString& host, quint16 port, int timeoutMs = 5000) {
        m_sock.connectToHost(QHostAddress(host), port);
        if (!m_sock.waitForConnected(timeoutMs))
            return false;
        const auto greeting = reply(timeoutMs);
        return greeting && greeting->code == 220;
    }
    // Sends one line (CR LF added) and returns the reply, or nothing within the time limit.
    std::optional<FtpReplyLine> cmd(const QByteArray& line, int timeoutMs = 5000) {
        m_sock.write(line + "\r\n");
        m_sock.flush();
        return reply(timeoutMs);
    }
    // Reads one (possibly multi-line) reply.
    std::optional<FtpReplyLine> reply(int timeoutMs = 5000) {
        QElapsedTimer t;
        t.start();
        FtpReplyLine r;
        QByteArray code;
        while (t.elapsed() < timeoutMs) {
            while (m_sock.canReadLine()) {
                QByteArray line = m_sock.readLine().trimmed();
                r.text += (r.text.isEmpty() ? "" : "\n") + line;
                if (code.isEmpty() && line.size() >= 4 && line[3] == '-')
                    code = line.left(3);
                else if (line.size() >= 3 && (code.isEmpty() || line.startsWith(code + ' '))) {
                    r.code = line.left(3).toInt();
                    return r;
                }
            }
            if (m_sock.state() != QAbstractSocket::ConnectedState)
                return std::nullopt;
            m_sock.waitForReadyRead(int(std::max<qint64>(1, timeoutMs - t.elapsed())));
        }
        return std::nullopt;
    }
    // True when the server closed (or reset) the connection within the time limit.
    bool closedWithin(int timeoutMs) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            if (m_sock.state() == QAbstractSocket::UnconnectedState)
                return true;
            m_sock.readAll();
            m_sock.waitForReadyRead(50);
        }
        return m_sock.state() == QAbstractSocket::UnconnectedState;
    }
    QTcpSocket& socket() { return m_sock; }

  private:
    QTcpSocket m_sock;
};

// The data port of a "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)." reply.
inline quint16 pasvPort(const QByteArray& text) {
    const qsizetype open = text.indexOf('(');
    const QList<QByteArray> f = text.mid(open + 1, text.indexOf(')') - open - 1).split(',');
    return f.size() == 6 ? quint16(f[4].toUInt() * 256 + f[5].toUInt()) : 0;
}

using ::referenceCrc32;

} // namespace simtest
