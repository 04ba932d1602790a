#pragma once

// The main window against simulated routers (rudosim): a scratch home with its settings file, the
// simulator running a test's fleet, scripted dialogs, and the helpers the window tests use to aim a
// window at a router, click and wait, and read what went over the wire. A test class derives from
// QObject and from this, and calls startSimulatedFleet / stopSimulatedFleet from its initTestCase /
// cleanupTestCase.

#include "../fixtures/RudosimProcess.h"
#include "ShotFolder.h"
#include "core/settings/Settings.h"
#include "gui/main/TForm1.h"
#include "gui/shared/BackgroundJob.h"
#include "gui/shared/DialogService.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The password every router of the test fleets has.
inline const QString kRouterPassword = QStringLiteral("secret");

// A firmware image the simulated k70 takes: header line, then `size` bytes in all.
inline QByteArray firmwareImage(const QByteArray& header, int size) {
    QByteArray image = header + '\n';
    QRandomGenerator rng(4711);
    while (image.size() < size)
        image.append(char(rng.bounded(256)));
    return image;
}

class TForm1SimFixture {
  protected:
    QTemporaryDir m_dir;
    QString m_ini;
    std::unique_ptr<RudosimProcess> m_sim;
    ScriptedDialogService m_dialogs;

    // Points HOME, the configuration, the settings file and the history into the scratch folder, sets
    // short timeouts and starts the simulator with `fleet`.
    void startSimulatedFleet(const QJsonObject& fleet) {
        QVERIFY(m_dir.isValid());
        m_ini = m_dir.filePath(QStringLiteral("rudodovu.ini"));
        qputenv("RUDODOVU_CONFIG", m_ini.toLocal8Bit());
        qputenv("HOME", m_dir.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral(".config")).toLocal8Bit());
        Settings s(m_ini);
        s.set(QStringLiteral("cipher.pass_phrase"), QStringLiteral("abcde"));
        s.set(QStringLiteral("timeouts.connect"), QStringLiteral("5"));
        s.set(QStringLiteral("timeouts.reply"), QStringLiteral("10"));
        s.set(QStringLiteral("timeouts.reset_reply"), QStringLiteral("2"));
        // The window's writes are recorded in the history: kept in the scratch folder too.
        s.set(QStringLiteral("backup.repo"), m_dir.filePath(QStringLiteral("backup")));
        m_sim = std::make_unique<RudosimProcess>(fleet);
        QVERIFY2(m_sim->ready(), qPrintable(m_sim->error()));
    }

    // Waits for every router job to end, then stops the simulator, which must exit cleanly.
    void stopSimulatedFleet() {
        QVERIFY(BackgroundJob::waitForAllThreads(10000));
        QCOMPARE(m_sim->stop(), 0);
    }

    // A window aimed at router `r`: its address and password in the fields, its port in the settings.
    std::unique_ptr<TForm1> formFor(int r) {
        aimSettingsAt(r);
        m_dialogs.clear();
        auto form = std::make_unique<TForm1>(m_dialogs, QStringList{m_sim->host(r)});
        form->Enable_pass->setText(kRouterPassword);
        return form;
    }

    // The FTP port in the settings: router r's, or any other server's.
    void aimSettingsAt(int r) { aimSettingsAtPort(m_sim->port(r)); }
    void aimSettingsAtPort(quint16 port) {
        Settings(m_ini).set(QStringLiteral("router.ftp_port"), QString::number(port));
    }

    // Clicks and waits until the operation has shown its result.
    static bool clickAndWait(TForm1& form, QPushButton* button, int timeoutMs = 15000) {
        QSignalSpy finished(&form, &TForm1::routerOperationFinished);
        button->click();
        return finished.wait(timeoutMs) || finished.size() > 0;
    }

    // Router r's command lines from line `from` on, PORT without its numbers.
    QStringList commands(int r, qsizetype from = 0) const {
        QStringList out = m_sim->logOf(r).mid(from);
        for (QString& line : out)
            if (line.startsWith(QLatin1String("PORT ")))
                line = QStringLiteral("PORT");
        return out;
    }

    // The message of the newest commit in the history the window records its writes in, as git
    // reads it.
    QString lastRecord() const {
        QProcess git;
        git.start(QStringLiteral("git"),
                  {QStringLiteral("-C"), m_dir.filePath(QStringLiteral("backup")), QStringLiteral("log"),
                   QStringLiteral("-1"), QStringLiteral("--format=%B")});
        git.closeWriteChannel();
        git.waitForFinished(60000);
        return QString::fromUtf8(git.readAllStandardOutput());
    }

    // The lines of a login that leaves the connection in transfer type `type`.
    static QStringList loginLines(const char* type) {
        return {"USER root", "PASS ***", "FEAT", QStringLiteral("TYPE %1").arg(QLatin1String(type)),
                "SYST",      "CWD /"};
    }

    // Writes `bytes` to `name` in the scratch folder; the path, or an empty text when that failed.
    QString writeImage(const QString& name, const QByteArray& bytes) {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return {};
        return path;
    }

    // A picture of `w` as <name>.png in the test run's screenshot folder (see ShotFolder.h).
    static void saveShot(QWidget* w, const QString& name) {
        const QString dir = shotFolder();
        QVERIFY(w->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
};
