// A program started from the window's desktop shortcut reads the settings the creating program was
// given, so it deciphers the stored password on its command line with the same pass phrase.

#include "DesktopEntryReader.h"
#include "core/crypto/PasswordCipher.h"
#include "core/settings/Settings.h"
#include "gui/main/CommandLine.h"
#include "gui/main/TForm1.h"
#include "gui/shared/DialogService.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString kPassword = QStringLiteral("demo-pass"); // nine characters, as in the demo
const QString kAddress = QStringLiteral("127.0.42.1");

bool writeSettings(const QString& path, const QByteArray& passPhrase) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write("[cipher]\npass_phrase=" + passPhrase + "\n") > 0;
}

} // namespace

class TestShortcutStart : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QString m_startDir;
    ScriptedDialogService m_dialogs;

    // Creates the shortcut from a window started with `args`, returns the entry's keys and values;
    // `shownPassword` receives the password that window shows.
    QMap<QString, QString> shortcutOf(const QStringList& args, QString* shownPassword) {
        const CommandLine commandLine = CommandLine::parse(args);
        commandLine.useSettingsFile();
        TForm1 form(m_dialogs, commandLine.positional);
        *shownPassword = form.Enable_pass->text();
        QFile f(m_home.filePath(QStringLiteral("Desktop/") + kAddress + QStringLiteral(".desktop")));
        f.remove();
        form.CreateShortcut->click();
        QMap<QString, QString> out;
        if (!f.open(QIODevice::ReadOnly))
            return out;
        bool ok = false;
        const auto raw = DesktopEntryReader::rawValues(QString::fromUtf8(f.readAll()), &ok);
        for (auto it = raw.begin(); ok && it != raw.end(); ++it) {
            QString v;
            if (DesktopEntryReader::unescapeValue(it.value(), v))
                out.insert(it.key(), v);
        }
        return out;
    }

    // Starts a window as the desktop would from the entry: a fresh environment without
    // RUDODOVU_CONFIG, the entry's folder current, its Exec's arguments; returns the password shown.
    QString passwordShownWhenStartedFrom(const QStringList& exec, const QString& folder) {
        qunsetenv("RUDODOVU_CONFIG");
        Settings::setPathOverride({});
        QDir::setCurrent(folder);
        const CommandLine commandLine = CommandLine::parse(exec.mid(1));
        commandLine.useSettingsFile();
        TForm1 form(m_dialogs, commandLine.positional);
        return form.Enable_pass->text();
    }

    QString storedPassword() const { return EncipherPassword(kPassword, "rudodovu-demo"); }

  private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_home.isValid());
        m_startDir = QDir::currentPath();
        qputenv("HOME", m_home.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral(".config")).toLocal8Bit());
        // The default settings hold another pass phrase than the demo's own settings file.
        QVERIFY(writeSettings(m_home.filePath(QStringLiteral(".config/rudodovu/rudodovu.ini")),
                              "default-phrase"));
        QVERIFY(writeSettings(m_home.filePath(QStringLiteral("demo/rudodovu.ini")), "rudodovu-demo"));
    }

    void cleanup() {
        QDir::setCurrent(m_startDir);
        qunsetenv("RUDODOVU_CONFIG");
        Settings::setPathOverride({});
        m_dialogs.clear();
    }

    // Given relative to the creating program's current directory, by option or by environment.
    void startedFromShortcutReadsTheSameSettings_data() {
        QTest::addColumn<bool>("byOption");
        QTest::newRow("--config") << true;
        QTest::newRow("RUDODOVU_CONFIG") << false;
    }

    void startedFromShortcutReadsTheSameSettings() {
        QFETCH(bool, byOption);
        QDir::setCurrent(m_home.path());
        QStringList args{kAddress, storedPassword(), QStringLiteral("k70"), QStringLiteral("root")};
        if (byOption)
            args = QStringList{QStringLiteral("--config"), QStringLiteral("demo/rudodovu.ini")} + args;
        else
            qputenv("RUDODOVU_CONFIG", "demo/rudodovu.ini");

        QString created;
        const auto entry = shortcutOf(args, &created);
        QCOMPARE(created, kPassword);
        QVERIFY2(m_dialogs.shown().isEmpty(),
                 qPrintable(m_dialogs.texts(ScriptedDialogService::Kind::Error).join(' ')));
        QStringList exec;
        QVERIFY(DesktopEntryReader::splitExec(entry.value(QStringLiteral("Exec")), exec));
        QCOMPARE(exec.mid(1, 2), (QStringList{QStringLiteral("--config"),
                                              m_home.filePath(QStringLiteral("demo/rudodovu.ini"))}));
        // The model of the router in hand, also while the maker's page is not connected.
        QCOMPARE(exec.mid(3),
                 (QStringList{kAddress, storedPassword(), QStringLiteral("k70"), QStringLiteral("root")}));
        QVERIFY(!entry.value(QStringLiteral("Icon")).isEmpty());
        // It starts where the creating program started, so it finds the same inventory.
        QCOMPARE(entry.value(QStringLiteral("Path")), m_home.path());

        const QString folder = entry.value(QStringLiteral("Path"));
        QCOMPARE(passwordShownWhenStartedFrom(exec, folder), kPassword);
        // Without the settings file the same arguments decipher to something else: what the entry
        // gave before it carried the file.
        QStringList withoutSettings = exec;
        withoutSettings.remove(1, 2);
        QVERIFY(passwordShownWhenStartedFrom(withoutSettings, folder) != kPassword);
    }

    // A program that reads the default settings writes an entry that reads them too.
    void defaultSettingsAreNotNamed() {
        const QString stored = EncipherPassword(kPassword, "default-phrase");
        QString created;
        const auto entry = shortcutOf({kAddress, stored, QString(), QStringLiteral("root")}, &created);
        QCOMPARE(created, kPassword);
        QStringList exec;
        QVERIFY(DesktopEntryReader::splitExec(entry.value(QStringLiteral("Exec")), exec));
        QCOMPARE(exec.mid(1), (QStringList{kAddress, stored, QString(), QStringLiteral("root")}));
        QCOMPARE(passwordShownWhenStartedFrom(exec, entry.value(QStringLiteral("Path"))), kPassword);
    }

    // The model comes from the router in hand (a record opened from the inventory), not from the
    // maker's page, which lists models only while connected.
    void modelOfTheRouterInHand() {
        const QString stored = EncipherPassword(kPassword, "default-phrase");
        const CommandLine commandLine = CommandLine::parse({});
        commandLine.useSettingsFile();
        TForm1 form(m_dialogs, commandLine.positional);
        form.openRouter(kAddress, QStringLiteral("admin"), kPassword, QStringLiteral("k5"));
        QFile f(m_home.filePath(QStringLiteral("Desktop/") + kAddress + QStringLiteral(".desktop")));
        f.remove();
        form.CreateShortcut->click();
        QVERIFY(f.open(QIODevice::ReadOnly));
        bool ok = false;
        const auto raw = DesktopEntryReader::rawValues(QString::fromUtf8(f.readAll()), &ok);
        QVERIFY(ok);
        QString execLine;
        QVERIFY(DesktopEntryReader::unescapeValue(raw.value(QStringLiteral("Exec")), execLine));
        QStringList exec;
        QVERIFY(DesktopEntryReader::splitExec(execLine, exec));
        QCOMPARE(exec.mid(1), (QStringList{kAddress, stored, QStringLiteral("k5"), QStringLiteral("admin")}));
    }
};

QTEST_MAIN(TestShortcutStart)
#include "test_shortcut_start.moc"
