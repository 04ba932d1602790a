#include "DesktopEntryReader.h"
#include "core/Error.h"
#include "gui/main/CommandLine.h"
#include "gui/shared/DesktopShortcut.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The program path comes fifth here although it is the first member, so that most callers can
// leave it out. The braces fill the members by position; as they are nearly all strings, a changed
// member order would compile and silently swap values.
DesktopShortcut::Fields fields(const QString& address, const QString& stored, const QString& model,
                               const QString& login,
                               const QString& program = QStringLiteral("/opt/rudo/rudodovu"),
                               const QString& configFile = {}) {
    // The settings file is passed on even when empty, so entries built through this helper do not
    // pick up a default for it.
    return {program, address, stored, model, login, configFile, {}};
}

// The entry's keys with their values unescaped; fails the calling test on a malformed entry.
QMap<QString, QString> values(const QString& text) {
    bool ok = false;
    const auto raw = DesktopEntryReader::rawValues(text, &ok);
    QMap<QString, QString> out;
    // An empty map is the failure signal: a lookup in it gives an empty string, which then fails
    // the caller's comparison with a non-empty expected value.
    if (!ok)
        return out;
    for (auto it = raw.begin(); it != raw.end(); ++it) {
        QString v;
        // One value that cannot be unescaped discards the whole map, including the keys already
        // converted.
        if (!DesktopEntryReader::unescapeValue(it.value(), v))
            return {};
        out.insert(it.key(), v);
    }
    return out;
}

// Undoes the two layers of Exec in the order a launcher must: first the escapes common to entry
// values, then the quoting of the command line. The marker returned on failure cannot equal a real
// argument list and shows up in the comparison's message.
QStringList execArguments(const QString& text) {
    QStringList args;
    if (!DesktopEntryReader::splitExec(values(text).value(QStringLiteral("Exec")), args))
        return {QStringLiteral("<malformed Exec>")};
    return args;
}

const QString kBuildProgram = QStringLiteral(RUDO_BINARY_DIR "/src/gui/rudodovu");

// A file that cannot be opened reads as an empty string, the same as an empty file, so a check
// that some text is absent proves something only after a check that other text is present.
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
    // The rows differ in the characters they carry through the two layers of escaping. Each row
    // gives the plain values; the expected arguments are built from the same columns in
    // entryRoundTrip.
    void entryRoundTrip_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("config");
        const QString prog = QStringLiteral("/opt/rudo/rudodovu");
        QTest::newRow("plain") << prog << "192.168.0.1"
                               << "TB94IkZEUr+uldU="
                               << "k70"
                               << "root" << QString();
        // Empty values must survive as arguments of their own. If they were dropped, the login
        // would move up from the fourth position and be read as another field.
        QTest::newRow("empty fields") << prog << "10.0.0.1"
                                      << ""
                                      << ""
                                      << "" << QString();
        // The blank in "a b" must not split the argument, and the ones at the start of " lead" and
        // the end of "trail " must not be trimmed.
        QTest::newRow("blanks") << QStringLiteral("/opt/my tools/rudodovu") << "a b"
                                << " lead"
                                << "k7 v2"
                                << "trail " << QString();
        QTest::newRow("quotes") << prog << "r\"1"
                                << "'single'"
                                << "\"\""
                                << "a\"b'c" << QString();
        // None of this may be expanded: "$HOME" has to arrive as five characters, not as a folder.
        QTest::newRow("shell") << prog << "$HOME"
                               << "`id`"
                               << "$(x)"
                               << "a;b|c&d" << QString();
        // The last field is the four characters \s\n, which look like the entry escapes for a
        // blank and a line feed but must come back unchanged. The lone backslash ends its
        // argument, where it could swallow a closing quote if it were not escaped.
        QTest::newRow("backslash") << QStringLiteral("/opt/back\\slash/rudodovu") << "c:\\x"
                                   << "\\\\"
                                   << "\\"
                                   << "\\s\\n"
                                   << QString();
        // A percent sign starts a field code in Exec, so a literal one has to be doubled. The two
        // signs of "%%" must come back as two, not collapse into one.
        QTest::newRow("percent") << prog << "%u"
                                 << "%%"
                                 << "100%"
                                 << "%f%F" << QString();
        QTest::newRow("japanese") << QStringLiteral("/opt/ルーター/rudodovu") << "本社ルーター"
                                  << "ﾊﾟｽ"
                                  << "機種"
                                  << "管理者" << QString();
        // Settings given to the running program: "--config FILE" comes before the four arguments.
        QTest::newRow("config") << prog << "192.168.0.1"
                                << "TB94IkZEUr+uldU="
                                << "k70"
                                << "root" << QStringLiteral("/home/op/rudodovu.ini");
        // Quotes, dollar, backticks, percent, backslash and blanks meet in one path here, so the
        // option's value is shown to get the same escaping as the positional fields.
        QTest::newRow("config needing quotes")
            << prog << "10.0.0.1"
            << "p$w"
            << ""
            << "root" << QStringLiteral("/home/op/my \"demo\" $HOME `x`/50%\\set.ini");
        QTest::newRow("config japanese") << QStringLiteral("/opt/ルーター/rudodovu") << "本社ルーター"
                                         << "ﾊﾟｽ"
                                         << "k7"
                                         << "管理者" << QStringLiteral("/home/運用/設定 1.ini");
    }

    void entryRoundTrip() {
        QFETCH(QString, program);
        QFETCH(QString, address);
        QFETCH(QString, stored);
        QFETCH(QString, model);
        QFETCH(QString, login);
        QFETCH(QString, config);
        const QString text =
            DesktopShortcut::entryText(fields(address, stored, model, login, program, config));

        bool ok = false;
        // The entry is read step by step instead of through values(), so that each failing layer
        // stops the case with its own message.
        const auto raw = DesktopEntryReader::rawValues(text, &ok);
        QVERIFY2(ok, qPrintable(text));
        QCOMPARE(raw.value(QStringLiteral("Type")), QStringLiteral("Application"));
        QCOMPARE(raw.value(QStringLiteral("Terminal")), QStringLiteral("false"));

        QString name, exec, path;
        QVERIFY(DesktopEntryReader::unescapeValue(raw.value(QStringLiteral("Name")), name));
        QVERIFY(DesktopEntryReader::unescapeValue(raw.value(QStringLiteral("Exec")), exec));
        QVERIFY(DesktopEntryReader::unescapeValue(raw.value(QStringLiteral("Path")), path));
        QCOMPARE(name, address);
        // Path is the folder of the program, without the quoting Exec needs: "/opt/my
        // tools/rudodovu" gives "/opt/my tools".
        QCOMPARE(path, QFileInfo(program).absolutePath());

        QStringList args;
        QVERIFY2(DesktopEntryReader::splitExec(exec, args), qPrintable(exec));
        QStringList expected{program};
        // Without a settings file the option must be absent altogether; an empty value after it
        // would still count as two more arguments.
        if (!config.isEmpty())
            expected << QStringLiteral("--config") << config;
        expected << address << stored << model << login;
        QCOMPARE(args, expected);
        // The positional arguments read back the way the program started from the entry reads them.
        const CommandLine started = CommandLine::parse(args.mid(1));
        // The program's own path was dropped before parsing. In rows without a settings file both
        // sides are empty here.
        QCOMPARE(started.configPath, config);
        QCOMPARE(started.positional, (QStringList{address, stored, model, login}));
    }

    // New fields take the settings file the running program was given, so the window's shortcut
    // carries it without being told.
    void fieldsTakeTheRunsSettingsFile() {
        // Builds the fields by default construction, not through fields(), which would overwrite
        // the settings file under test. Each call makes new fields, so it sees the setting in
        // force at that moment.
        const auto entryFor = [] {
            DesktopShortcut::Fields f;
            f.programPath = QStringLiteral("/opt/rudo/rudodovu");
            f.address = QStringLiteral("127.0.42.1");
            f.login = QStringLiteral("root");
            return DesktopShortcut::entryText(f);
        };
        DesktopShortcut::setSettingsFile(QStringLiteral("/srv/rudo/demo.ini"));
        const QString withSettings = entryFor();
        // Besides preparing the second entry, this clears the setting for later cases. It comes
        // before the comparisons because a failed QCOMPARE leaves the function at once and would
        // skip it.
        DesktopShortcut::setSettingsFile({});
        const QString without = entryFor();
        // The two empty strings are the stored and model fields nobody set; they keep their places
        // so that "root" stays last.
        QCOMPARE(execArguments(withSettings),
                 (QStringList{QStringLiteral("/opt/rudo/rudodovu"), QStringLiteral("--config"),
                              QStringLiteral("/srv/rudo/demo.ini"), QStringLiteral("127.0.42.1"), QString(),
                              QString(), QStringLiteral("root")}));
        QCOMPARE(execArguments(without),
                 (QStringList{QStringLiteral("/opt/rudo/rudodovu"), QStringLiteral("127.0.42.1"), QString(),
                              QString(), QStringLiteral("root")}));
    }

    // The settings file of a run: --config, else the environment, always absolute.
    void settingsFileOfARun_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("environment");
        QTest::addColumn<QString>("expected");
        // Relative paths are expected to resolve against the directory the test runs in, so the
        // expected values are built at run time: "r.ini" becomes that directory plus "/r.ini".
        const QString cwd = QDir::currentPath();
        QTest::newRow("neither") << QStringList{QStringLiteral("10.0.0.1")} << QString() << QString();
        QTest::newRow("option absolute")
            << QStringList{QStringLiteral("--config"), QStringLiteral("/etc/r.ini")} << QString()
            << QStringLiteral("/etc/r.ini");
        // This row also covers the "--config=FILE" spelling, where the others give the file as a
        // separate argument.
        QTest::newRow("option relative") << QStringList{QStringLiteral("--config=build/demo/r.ini")}
                                         << QString() << cwd + QStringLiteral("/build/demo/r.ini");
        QTest::newRow("environment relative")
            << QStringList{} << QStringLiteral("r.ini") << cwd + QStringLiteral("/r.ini");
        QTest::newRow("option wins") << QStringList{QStringLiteral("--config"), QStringLiteral("/a.ini")}
                                     << QStringLiteral("/b.ini") << QStringLiteral("/a.ini");
    }

    void settingsFileOfARun() {
        QFETCH(QStringList, args);
        QFETCH(QString, environment);
        QFETCH(QString, expected);
        // The environment's value is passed in as a parameter, so the rows need not change the
        // environment of the test process.
        QCOMPARE(CommandLine::parse(args).settingsFile(environment), expected);
    }

    // In the build tree the entry names the icon copied beside the program.
    void iconInBuildTree() {
        const QString icon = DesktopShortcut::iconFileFor(kBuildProgram);
        QCOMPARE(icon, QFileInfo(kBuildProgram).absolutePath() + QStringLiteral("/rudodovu.svg"));
        // Needs a build that has already put the icon beside the program; a correct path alone is
        // not enough.
        QVERIFY(QFileInfo(icon).isFile());
        const auto v = values(DesktopShortcut::entryText(
            fields(QStringLiteral("10.0.0.1"), {}, {}, QStringLiteral("root"), kBuildProgram)));
        QCOMPARE(v.value(QStringLiteral("Icon")), icon);
    }

    // After "cmake --install" the program and its icon lie where the entry of the installed program
    // finds the icon; a program without an icon beside it gets the theme's icon name.
    void iconOfInstalledProgram() {
        QTemporaryDir prefix;
        QVERIFY(prefix.isValid());
        QProcess install;
        // Runs the project's real install step into a throwaway prefix, limited to the "gui"
        // component, so the GUI program must have been built before this case runs.
        install.start(QStringLiteral(RUDO_CMAKE_COMMAND),
                      {QStringLiteral("--install"), QStringLiteral(RUDO_BINARY_DIR),
                       QStringLiteral("--prefix"), prefix.path(), QStringLiteral("--component"),
                       QStringLiteral("gui")});
        // False covers a timeout after 60 seconds as well as a command that could not be started.
        QVERIFY(install.waitForFinished(60000));
        // The exit code means something only after a normal exit, so the status is tested first.
        QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0,
                 install.readAllStandardError().constData());

        const QString program = prefix.filePath(QStringLiteral("bin/rudodovu"));
        QVERIFY(QFileInfo(program).isExecutable());
        const QString icon = DesktopShortcut::iconFileFor(program);
        // Only the folder is fixed here; the file itself is identified by comparing its bytes with
        // the source icon below.
        QVERIFY(icon.startsWith(prefix.path() + QStringLiteral("/share/icons/hicolor/scalable/apps/")));
        QFile installed(icon), source(QStringLiteral(RUDO_SOURCE_DIR "/src/gui/resources/rudodovu.svg"));
        QVERIFY(installed.open(QIODevice::ReadOnly) && source.open(QIODevice::ReadOnly));
        QCOMPARE(installed.readAll(), source.readAll());
        const auto v = values(DesktopShortcut::entryText(
            fields(QStringLiteral("10.0.0.1"), {}, {}, QStringLiteral("root"), program)));
        QCOMPARE(v.value(QStringLiteral("Icon")), icon);

        // Relies on the test machine having no icon installed for a program at this path.
        QVERIFY(DesktopShortcut::iconFileFor(QStringLiteral("/opt/rudo/rudodovu")).isEmpty());
        const auto bare = values(DesktopShortcut::entryText(fields(QStringLiteral("10.0.0.1"), {}, {}, {})));
        QCOMPARE(bare.value(QStringLiteral("Icon")), QStringLiteral("rudodovu"));
    }

    void refusesControlCharacters_data() {
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("value");
        // The number is an index into the list in refusesControlCharacters: 0 program, 1 address,
        // 2 stored, 3 model, 4 login. Five fields with three characters each give 15 rows.
        for (int field = 0; field < 5; ++field) {
            QTest::addRow("field %d line feed", field) << field << QStringLiteral("a\nb");
            QTest::addRow("field %d carriage return", field) << field << QStringLiteral("a\rb");
            QTest::addRow("field %d tab", field) << field << QStringLiteral("a\tb");
        }
        // U+2028 belongs to Unicode's line separators, not to its control characters, so a test
        // for control characters alone would let it through.
        QTest::newRow("line separator") << 4 << QStringLiteral("a\u2028b");
        QTest::newRow("escape") << 2 << QStringLiteral("\x1b[0m");
    }

    void refusesControlCharacters() {
        QFETCH(int, field);
        QFETCH(QString, value);
        // Every value starts out acceptable and just one is replaced, so an exception can be put
        // down to that field.
        QStringList v{QStringLiteral("/opt/rudodovu"), QStringLiteral("10.0.0.1"), QStringLiteral("x"),
                      QStringLiteral("k7"), QStringLiteral("root")};
        v[field] = value;
        // v[0] goes last because fields() takes the program after the login.
        QVERIFY_THROWS_EXCEPTION(RudoError, DesktopShortcut::entryText(fields(v[1], v[2], v[3], v[4], v[0])));
    }

    void fileNames_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("ipv4") << "192.168.1.1" << true;
        QTest::newRow("host name") << "router-01.example" << true;
        QTest::newRow("japanese") << "本社" << true;
        // With the suffix added, an empty address would name the hidden file ".desktop".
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
        // An accepted address becomes the file name unchanged, "本社" giving "本社.desktop"; a refused
        // one throws and is not repaired.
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
        // The comparison is exact: with the "User" bits masked off, a missing execute bit fails
        // it, and so does an extra write bit for the group.
        QCOMPARE(mode, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                           QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                           QFileDevice::ExeOther);
        QVERIFY(readAll(path).contains(QStringLiteral("\"AAA=\"")));

        // The same address gives the same file name, so this write meets the file of the first
        // one.
        DesktopShortcut::write(
            fields(QStringLiteral("10.0.0.1"), QStringLiteral("BBB="), {}, QStringLiteral("root")), desktop);
        const QString again = readAll(path);
        QVERIFY(again.contains(QStringLiteral("\"BBB=\"")));
        // Searched without the quotes, so a leftover of the old content is found even outside a
        // quoted argument. The check before it has shown that the file could be read.
        QVERIFY(!again.contains(QStringLiteral("AAA=")));
    }

    void refusedAddressWritesNothing() {
        QTemporaryDir tmp;
        const QString desktop = tmp.filePath(QStringLiteral("Desktop"));
        // The folder exists beforehand, so the empty listing at the end comes from a folder that
        // can really be listed.
        QVERIFY(QDir().mkpath(desktop));
        QVERIFY_THROWS_EXCEPTION(RudoError,
                                 DesktopShortcut::write(fields(QStringLiteral("../x"), {}, {}, {}), desktop));
        // From inside the Desktop folder, "../x" would have landed here, one level up.
        QVERIFY(!QFileInfo::exists(tmp.filePath(QStringLiteral("x.desktop"))));
        // Hidden entries are listed too, so a temporary file left by an abandoned write would be
        // noticed.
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
            // The scope closes the file, which flushes "keep" to disk before the shortcut is
            // written.
            QFile f(outside);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("keep");
        }
        const QString path = desktop + QStringLiteral("/10.0.0.9.desktop");
        // Creates the link at the shortcut's path, pointing at the outside file.
        QVERIFY(QFile::link(outside, path));
        DesktopShortcut::write(fields(QStringLiteral("10.0.0.9"), {}, {}, QStringLiteral("root")), desktop);
        QCOMPARE(readAll(outside), QStringLiteral("keep"));
        QVERIFY(!QFileInfo(path).isSymLink());
        QVERIFY(readAll(path).startsWith(QStringLiteral("[Desktop Entry]")));
    }

    void unwritableFolderIsAnError() {
        QTemporaryDir tmp;
        // A plain file in the folder's place stops the write even for root, whom missing write
        // permission would not stop.
        const QString blocker = tmp.filePath(QStringLiteral("file"));
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // A desktop "folder" that is a file cannot be created or written into.
        QVERIFY_THROWS_EXCEPTION(
            RudoError, DesktopShortcut::write(fields(QStringLiteral("10.0.0.1"), {}, {}, {}), blocker));
    }
};

// No case needs a window, so the test runs without a display.
QTEST_GUILESS_MAIN(TestDesktopShortcut)
#include "test_desktop_shortcut.moc"
