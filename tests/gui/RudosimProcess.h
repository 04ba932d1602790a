#pragma once

// rudosim routers as a process of the GUI tests: a fleet written from JSON, free ports on loopback, the
// command log and the state file in a temporary folder. Every wait is bounded; the simulator also
// stops when the test process dies (--stdin-eof).

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

class RudosimProcess {
  public:
    // Starts the simulator; error() says why when it did not get ready.
    explicit RudosimProcess(const QJsonObject& fleet) {
        const QString fleetPath = m_dir.filePath(QStringLiteral("fleet.json"));
        QFile f(fleetPath);
        if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(fleet).toJson()) < 0) {
            m_error = QStringLiteral("cannot write the fleet file");
            return;
        }
        f.close();
        m_proc.setProgram(QStringLiteral(RUDO_BINARY_DIR "/src/sim/rudosim"));
        m_proc.setArguments({"routers", "--fleet", fleetPath, "--port", "0", "--quiet", "--stdin-eof",
                             "--log", logPath(), "--state", statePath()});
        m_proc.start();
        QElapsedTimer t;
        t.start();
        QByteArray out;
        while (!out.contains('\n') && t.elapsed() < 15000 && m_proc.state() != QProcess::NotRunning) {
            m_proc.waitForReadyRead(200);
            out += m_proc.readAllStandardOutput();
        }
        const QByteArray line = out.left(out.indexOf('\n')).trimmed();
        if (!line.startsWith("READY ")) {
            m_error = QStringLiteral("rudosim did not get ready: %1 %2")
                          .arg(QString::fromUtf8(line), QString::fromUtf8(m_proc.readAllStandardError()));
            return;
        }
        for (const QByteArray& ep : line.mid(6).split(' '))
            m_endpoints << QString::fromUtf8(ep);
    }
    ~RudosimProcess() { stop(); }
    RudosimProcess(const RudosimProcess&) = delete;
    RudosimProcess& operator=(const RudosimProcess&) = delete;

    bool ready() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

    // Ends the run by closing stdin; returns the exit code, -1 when it had to be killed.
    int stop() {
        if (m_proc.state() == QProcess::NotRunning)
            return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1;
        m_proc.closeWriteChannel();
        if (!m_proc.waitForFinished(10000)) {
            m_proc.kill();
            m_proc.waitForFinished(2000);
            return -1;
        }
        return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1;
    }

    QString host(int i) const { return m_endpoints.value(i).section(QLatin1Char(':'), 0, 0); }
    quint16 port(int i) const { return quint16(m_endpoints.value(i).section(QLatin1Char(':'), 1).toUInt()); }
    QString tempPath(const QString& name) const { return m_dir.filePath(name); }

    // The command lines router i received, without the address prefix.
    QStringList logOf(int i) const {
        QFile f(logPath());
        QStringList lines;
        if (!f.open(QIODevice::ReadOnly))
            return lines;
        const QString prefix = host(i) + QLatin1Char(' ');
        for (const QByteArray& l : f.readAll().split('\n')) {
            const QString s = QString::fromUtf8(l);
            if (s.startsWith(prefix))
                lines << s.mid(prefix.size());
        }
        return lines;
    }

    QJsonObject state(int i) const {
        QFile f(statePath());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(f.readAll())
            .object()[QStringLiteral("routers")]
            .toArray()[i]
            .toObject();
    }

  private:
    QString logPath() const { return m_dir.filePath(QStringLiteral("commands.log")); }
    QString statePath() const { return m_dir.filePath(QStringLiteral("state.json")); }

    QTemporaryDir m_dir;
    QProcess m_proc;
    QStringList m_endpoints;
    QString m_error;
};
