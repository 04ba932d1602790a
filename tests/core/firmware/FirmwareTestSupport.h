/*
 * Lets a firmware test build its whole surroundings on one machine. Images made in memory are
 * written below a root folder, which a server process then offers over FTP; site() turns its port
 * into the settings an upgrade run needs. The run reports to a recorder that appends each call to
 * plain lists, which the test compares afterwards. The server's port is known only once it is
 * ready, so ok() is to be checked before site() is used.
 */
#pragma once

// Helpers of the firmware tests: the maker's site (tests/fixtures/maker_ftpd.py, pyftpdlib on
// loopback) over a tree written by the test, images the simulated routers accept, and a reporter that
// records every effect.

#include "core/firmware/BulkUpgrade.h"

#include "../../fixtures/ReadyProcess.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

// An image in the simulated routers' format: header line with model, version and total size.
inline QByteArray firmwareImage(const QString& model, const QString& version, qint64 size) {
    const QByteArray head = QStringLiteral("KORVA-FIRM %1 %2 ").arg(model, version).toLatin1();
    // The total counts its own digits, so raising it can lengthen the header again; the loop ends
    // once header and total agree. For k70 04.00 the head is 21 bytes: a size of 1000 gives a
    // 26-byte header and 974 bytes of filler, while a size of 10 is raised to 24, the bare header.
    qint64 total = size;
    while (head.size() + QByteArray::number(total).size() + 1 > total)
        total = head.size() + QByteArray::number(total).size() + 1;
    QByteArray out = head + QByteArray::number(total) + '\n';
    while (out.size() < total)
        out += char('a' + out.size() % 26);
    return out;
}

inline bool writeBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // A short write counts as failure; a folder that could not be made shows up as a failed open.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Puts an image at /pub/firm/korvanet/<model>/<version>/<name> under root.
inline bool putSiteImage(const QString& root, const QString& model, const QString& version,
                         const QString& name, const QByteArray& bytes) {
    return writeBytes(QStringLiteral("%1/pub/firm/korvanet/%2/%3/%4").arg(root, model, version, name), bytes);
}

// A process-wide application object, for the tests that run an event loop.
inline void ensureApp() {
    if (QCoreApplication::instance())
        return;
    // QCoreApplication keeps references to argc and argv, so they must live as long as the
    // application does, hence static.
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

class MakerServer {
  public:
    // Extra arguments go to the server script as they are, for example {"--rate", "2000"} for a
    // slow site.
    explicit MakerServer(const QString& root, const QStringList& faults = {}) {
        m_proc.start(QStringLiteral("/usr/bin/python3"),
                     QStringList{QStringLiteral(RUDO_SOURCE_DIR "/tests/fixtures/maker_ftpd.py"),
                                 QStringLiteral("--root"), root, QStringLiteral("--time-limit"),
                                 QStringLiteral("240")} +
                         faults);
    }
    // Port 0 stands for a server that did not become ready; error() then has the reason.
    bool ok() const { return port() != 0; }
    QString error() const { return m_proc.error(); }
    quint16 port() const { return m_proc.readyPort(); }
    MakerSite site() const {
        MakerSite s;
        s.endpoint = FtpEndpoint{QStringLiteral("127.0.0.1"), port(), QStringLiteral("anonymous"),
                                 QStringLiteral("test@example.com")};
        s.timeouts.connectMs = 5000;
        s.timeouts.replyMs = 10000;
        s.timeouts.dataIdleMs = 10000;
        return s;
    }

  private:
    ReadyProcess m_proc;
};

// Records every effect; safe to call from several threads.
class RecordingReporter : public UpgradeReporter {
  public:
    void log(const QString& line) override {
        lock([&] { logLines << line; });
    }
    void rowStatus(const QString& recordPath, const QString& text) override {
        lock([&] { statuses[recordPath] << text; });
    }
    void progress(qint64 done, qint64 expected) override {
        lock([&] { progressCalls << qMakePair(done, expected); });
    }
    bool ask(const QString& question) override {
        lock([&] { questions << question; });
        return overwriteAnswer;
    }
    void showLogPage() override {
        lock([&] { ++logPageShown; });
    }
    void uploadStarting(const QString& side) override {
        lock([&] { uploads << side; });
    }
    void uploadEnded() override {
        lock([&] { uploads << QStringLiteral("ended"); });
    }
    void busy(const QString& text) override {
        lock([&] { busyTexts << text; });
    }
    void runStarting() override {
        lock([&] { ++runsStarted; });
    }
    void rowExcluded(const QString& recordPath) override {
        lock([&] { excluded << recordPath; });
    }
    void lookupFailed(const QString& error) override {
        lock([&] { lookupErrors << error; });
    }
    void treeEnabled(bool enabled) override {
        lock([&] { tree << enabled; });
    }
    void runEnded(const UpgradeSummary& s) override {
        lock([&] { summaries << s.text(); });
    }

    // Statuses of a row with the byte counts left out.
    QStringList stepsOf(const QString& recordPath) const {
        QStringList out;
        // Byte counts such as "1200/60000" vary with timing, so they are dropped and the remaining
        // steps can be compared exactly, in the order they came.
        for (const QString& s : statuses.value(recordPath))
            if (!QRegularExpression(QStringLiteral("^[0-9]+/[0-9]+$")).match(s).hasMatch())
                out << s;
        return out;
    }

    QStringList logLines;
    QHash<QString, QStringList> statuses;
    // Done and expected bytes; a first entry also tells a waiting test that the download is under
    // way.
    QList<QPair<qint64, qint64>> progressCalls;
    QStringList questions;
    QStringList uploads; // the upload notices: each side as it starts, "ended" as it ends
    QStringList busyTexts;
    QStringList excluded;
    QStringList lookupErrors;
    QList<bool> tree;
    QStringList summaries;
    int runsStarted = 0;
    int logPageShown = 0;

    // Questions are answered no unless a test sets this; set it before the run starts, as ask()
    // reads it outside the mutex.
    bool overwriteAnswer = false;

  private:
    // Runs f with the mutex held. The mutex is not recursive, so f must not call another recording
    // method, or it would wait for itself forever.
    template <typename F> void lock(F&& f) {
        QMutexLocker l(&m_mutex);
        f();
    }
    QMutex m_mutex;
};
