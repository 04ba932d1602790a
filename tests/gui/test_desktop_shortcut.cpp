#include "DesktopEntryReader.h"
#include "DesktopShortcut.h"
#include "Error.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

DesktopShortcut::Fields fields(const QString& address, const QString& stored, const QString& model,
                               const QString& login,
                               const QString& program = QStringLiteral("/opt/rudo/rudodovu")) {
    return {program, address, stored, model, login};
}

QString readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

} // namespace

class TestDesktopShortcut : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void entryRoundTrip_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("login");
        const QString prog = QStringLiteral("/opt/rudo/rudodovu");
        QTest::newRow("plain") << prog << "192.168.0.1"
                               << "TB94IkZEUr+uldU="
                               << "k70"
                               << "root";
        QTest::newRow("empty fields") << prog << "10.0.0.1"
                                      << ""
                                      << ""
                                      << "";
        QTest::newRow("blanks") << QStringLiteral("/opt/my tools/rudodovu") << "a b"
                                << " lead"
                                << "k7 v2"
                                << "trail ";
        QTest::newRow("quotes") << prog << "r\"1"
                                << "'single'"
                                << "\"\""
                                << "a\"b'c";
        QTest::newRow("shell") << prog << "$HOME"
                               << "`id`"
                               << "$(x)"
                               << "a;b|c&d";
        QTest::newRow("backslash") << QStringLiteral("/opt/back\\slash/rudodovu") << "c:\\x"
                                   << "\\\\"
                                   << "\\"
                                   << "\\s\\n";
        QTest::newRow("percent") << prog << "%u"
                                 << "%%"
                                 << "100%"
                                 << "%f%F";
        QTest::newRow("japanese") << QStringLiteral("/opt/ルーター/rudodovu") << "本社ルーター"
                                  << "ﾊﾟｽ"
                                  << "機種"
                                  << "管理者";
    }

    void entryRoundTrip() {
        QFETCH(QString, program);
        QFETCH(QString, address);
        QFETCH(QString, stored);
        QFETCH(QString, model);
        QFETCH(QString, login);
        const QString text = DesktopShortcut::entryText(fields(address, stored, model, login, program));

        bool ok = false;
        const auto raw = DesktopEntryReader::rawValues(text, &ok);
        QVERIFY2(ok, qPrintable(text));
        QCOMPARE(raw.value(QStringLiteral("Type")), QStringLiteral("Application"));
        QCOMPARE(raw.value(QStringLiteral("Terminal")), QStringLiteral("false"));

        QString name, exec, path;
        QVERIFY(DesktopEntryReader::unescapeValue(raw.value(QStringLiteral("Name")), name));
        QVERIFY(DesktopEntryReader::unescapeValue(raw.value(QStringLiteral("Exec")), exec));
        QVERIFY(DesktopEntryReader::unescapeValue(raw.value(QStringLiteral("Path")), path));
        QCOMPARE(name, address);
        QCOMPARE(path, QFileInfo(program).absolutePath());

        QStringList args;
        QVERIFY2(DesktopEntryReader::splitExec(exec, args), qPrintable(exec));
        QCOMPARE(args, (QStringList{program, address, stored, model, login}));
    }

    void refusesControlCharacters_data() {
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("value");
        for (int field = 0; field < 5; ++field) {
            QTest::addRow("field %d line feed", field) << field << QStringLiteral("a\nb");
            QTest::addRow("field %d carriage return", field) << field << QStringLiteral("a\rb");
            QTest::addRow("field %d tab", field) << field << QStringLiteral("a\tb");
        }
        QTest::newRow("line separator") << 4 << QStringLiteral("a\u2028b");
        QTest::newRow("escape") << 2 << QStringLiteral("\x1b[0m");
    }

    void refusesControlCharacters() {
        QFETCH(int, field);
        QFETCH(QString, value);
        QStringList v{QStringLiteral("/opt/rudodovu"), QStringLiteral("10.0.0.1"), QStringLiteral("x"),
                      QStringLiteral("k7"), QStringLiteral("root")};
        v[field] = value;
        QVERIFY_THROWS_EXCEPTION(RudoError, DesktopShortcut::entryText(fields(v[1], v[2], v[3], v[4], v[0])));
    }

    void fileNames_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("ipv4") << "192.168.1.1" << true;
        QTest::newRow("host name") << "router-01.example" << true;
        QTest::newRow("japanese") << "本社" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("parent") << "../x" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("hidden") << ".hidden" << false;
        QTest::newRow("slash inside") << "a/b" << false;
        QTest::newRow("absolute") << "/etc/x" << false;
        QTest::newRow("line feed") << "a\nb" << false;
    }

    void fileNames() {
        QFETCH(QString, address);
        QFETCH(bool, accepted);
        if (accepted)
            QCOMPARE(DesktopShortcut::fileNameFor(address), address + QStringLiteral(".desktop"));
        else
            QVERIFY_THROWS_EXCEPTION(RudoError, DesktopShortcut::fileNameFor(address));
    }

    void writesExecutableFileAndReplacesIt() {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString desktop = tmp.filePath(QStringLiteral("Desktop")); // not there yet: created
        const QString path = DesktopShortcut::write(
            fields(QStringLiteral("10.0.0.1"), QStringLiteral("AAA="), {}, QStringLiteral("root")), desktop);
        QCOMPARE(path, desktop + QStringLiteral("/10.0.0.1.desktop"));
        // rwxr-xr-x (the "User" bits of QFile::permissions describe the caller, not the mode).
        const auto mode = QFile::permissions(path) & QFileDevice::Permissions(0x7077);
        QCOMPARE(mode, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                           QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                           QFileDevice::ExeOther);
        QVERIFY(readAll(path).contains(QStringLiteral("\"AAA=\"")));

        DesktopShortcut::write(
            fields(QStringLiteral("10.0.0.1"), QStringLiteral("BBB="), {}, QStringLiteral("root")), desktop);
        const QString again = readAll(path);
        QVERIFY(again.contains(QStringLiteral("\"BBB=\"")));
        QVERIFY(!again.contains(QStringLiteral("AAA=")));
    }

    void refusedAddressWritesNothing() {
        QTemporaryDir tmp;
        const QString desktop = tmp.filePath(QStringLiteral("Desktop"));
        QVERIFY(QDir().mkpath(desktop));
        QVERIFY_THROWS_EXCEPTION(RudoError,
                                 DesktopShortcut::write(fields(QStringLiteral("../x"), {}, {}, {}), desktop));
        QVERIFY(!QFileInfo::exists(tmp.filePath(QStringLiteral("x.desktop"))));
        QCOMPARE(QDir(desktop).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
    }

    // A link of the shortcut's name in the desktop folder is replaced, never written through.
    void replacesSymbolicLinkInsteadOfFollowingIt() {
        QTemporaryDir tmp;
        const QString desktop = tmp.filePath(QStringLiteral("Desktop"));
        QVERIFY(QDir().mkpath(desktop));
        const QString outside = tmp.filePath(QStringLiteral("outside.txt"));
        {
            QFile f(outside);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("keep");
        }
        const QString path = desktop + QStringLiteral("/10.0.0.9.desktop");
        QVERIFY(QFile::link(outside, path));
        DesktopShortcut::write(fields(QStringLiteral("10.0.0.9"), {}, {}, QStringLiteral("root")), desktop);
        QCOMPARE(readAll(outside), QStringLiteral("keep"));
        QVERIFY(!QFileInfo(path).isSymLink());
        QVERIFY(readAll(path).startsWith(QStringLiteral("[Desktop Entry]")));
    }

    void unwritableFolderIsAnError() {
        QTemporaryDir tmp;
        const QString blocker = tmp.filePath(QStringLiteral("file"));
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // A desktop "folder" that is a file cannot be created or written into.
        QVERIFY_THROWS_EXCEPTION(
            RudoError, DesktopShortcut::write(fields(QStringLiteral("10.0.0.1"), {}, {}, {}), blocker));
    }
};

QTEST_GUILESS_MAIN(TestDesktopShortcut)
#include "test_desktop_shortcut.moc"
