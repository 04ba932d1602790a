#pragma once

// Helpers of the probe tests: records in a temporary folder, an in-process simulated fleet, net-snmp's
// snmpd on loopback, and a bounded wait on the event loop.

#include "core/probes/ProbeTypes.h"
#include "core/store/RecordStore.h"
#include "sim/router/SimFleet.h"
#include "sim/router/SimFleetFile.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <functional>
#include <memory>
#include <ostream>

// Readable QString values in GoogleTest's failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace probetest {

// Runs the event loop until `done` or the time limit; returns `done()`.
inline bool waitUntil(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return done();
}

// A free UDP port on `host` and the same TCP port, chosen at random in the high range.
inline quint16 freePort(const QString& host) {
    for (int i = 0; i < 50; ++i) {
        const quint16 port = quint16(QRandomGenerator::global()->bounded(20000, 60000));
        QUdpSocket probe;
        if (probe.bind(QHostAddress(host), port))
            return port;
    }
    return 0;
}

class Records {
  public:
    Records() { QDir(m_dir.path()).mkpath(QStringLiteral("DB/Tokyo")); }
    QString folder() const { return m_dir.filePath(QStringLiteral("DB/Tokyo")); }
    QString path(const QString& name) const {
        return folder() + QLatin1Char('/') + name + QStringLiteral(".ini");
    }

    // A record with an address, as the list shows it; returns its target.
    ProbeTarget add(const QString& name, const QString& address,
                    const QString& community = QStringLiteral("public"),
                    const QString& login = QStringLiteral("root"), const QString& loginPassword = {}) {
        WriteRecordValues(path(name), {{"connect", "IP", address},
                                       {"connect", "MODEL", "old"},
                                       {"Information", "VERSION", "old version"}});
        return ProbeTarget{path(name), address, community, login, loginPassword};
    }
    QByteArray bytes(const QString& name) const {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString model(const QString& name) const {
        return ReadRecordValue(path(name), "connect", "MODEL", "(none)");
    }
    QString version(const QString& name) const {
        return ReadRecordValue(path(name), "Information", "VERSION", "(none)");
    }

  private:
    QTemporaryDir m_dir;
};

// A fleet of simulated routers in this process, from fleet-file JSON.
inline std::unique_ptr<SimFleet> startFleet(const QJsonObject& fleet, std::optional<quint16> snmpPort,
                                            std::optional<quint16> telnetPort) {
    SimFleetOptions options;
    options.ftp = false;
    options.snmpPort = snmpPort;
    options.telnetPort = telnetPort;
    auto f =
        std::make_unique<SimFleet>(SimFleetFile::parse(QJsonDocument(fleet).toJson(), "test fleet"), options);
    f->start();
    return f;
}

// net-snmp's snmpd, a real agent that nobody here wrote, on one loopback address and a high port.
class Snmpd {
  public:
    Snmpd(const QString& host, quint16 port, const QByteArray& sysDescr) : m_host(host), m_port(port) {
        const QString conf = m_dir.filePath("snmpd.conf");
        QFile f(conf);
        if (!f.open(QIODevice::WriteOnly)) {
            m_error = "cannot write snmpd.conf";
            return;
        }
        f.write("[snmp] persistentDir " + m_dir.filePath("persist").toUtf8() + "\n");
        f.write(QStringLiteral("agentAddress udp:%1:%2\n").arg(host).arg(port).toUtf8());
        f.write("rocommunity public 127.0.0.0/8\n");
        f.write("sysDescr " + sysDescr + "\n");
        f.close();
        m_proc.start("/usr/sbin/snmpd", {"-f", "-C", "-c", conf, "-m", "", "-M", "/nonexistent", "-Lf",
                                         m_dir.filePath("log"), "-p", m_dir.filePath("pid")});
        if (!m_proc.waitForStarted(5000)) {
            m_error = "snmpd did not start: " + m_proc.errorString();
            return;
        }
        // Ready once it answers snmpget-style requests; bounded.
        const QByteArray ask =
            QByteArray::fromHex("302602010004067075626c6963a019020100020100020100300e300c0608"
                                "2b060102010101000400");
        QUdpSocket s;
        for (int i = 0; i < 50 && m_proc.state() == QProcess::Running; ++i) {
            s.writeDatagram(ask, QHostAddress(host), port);
            if (s.waitForReadyRead(100)) {
                m_ready = true;
                return;
            }
        }
        m_error = "snmpd did not answer: " + QString::fromUtf8(m_proc.readAllStandardError());
    }
    ~Snmpd() {
        m_proc.terminate();
        if (!m_proc.waitForFinished(5000)) {
            m_proc.kill();
            m_proc.waitForFinished(2000);
        }
    }
    bool ready() const { return m_ready; }
    QString error() const { return m_error; }

  private:
    QTemporaryDir m_dir;
    QProcess m_proc;
    QString m_host;
    quint16 m_port;
    bool m_ready = false;
    QString m_error;
};

} // namespace probetest
