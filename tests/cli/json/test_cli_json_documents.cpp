// Every document rudoctl prints with --json, checked against its description in docs/json.md: the
// key tables are read from that page, so the page and the program cannot drift apart. Each command
// and action runs once against rudosim routers, rudosim's maker site, a scratch inventory and a
// scratch history.

#include "../../fixtures/ReadyProcess.h"
#include "../../fixtures/RudosimOnFreePort.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// One row of a key table: the type as the page words it, and whether the key must be present. A
// key is a dotted path, with [] after an array whose elements are meant.
struct KeySpec {
    QString type;
    bool required = false;
};
using Section = QHash<QString, KeySpec>;

// The key tables of docs/json.md, by section title.
QHash<QString, Section> documentedShapes() {
    QFile f(QStringLiteral(RUDO_SOURCE_DIR "/docs/json.md"));
    // EXPECT, because ASSERT needs a void function. An unreadable page gives no sections, which
    // the test over the whole page notices at once by asking for "Failure".
    EXPECT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
    // Takes rows of the form | `key` | type | yes |. A table's heading and its dashes have no
    // backquoted key and fall through. The row | `rows[].name` | string | no | would give the key
    // rows[].name, the type string, not required.
    const QRegularExpression row(QStringLiteral(R"(^\| `([^`]+)` \| ([^|]+?) \| (yes|no) \|)"));
    QHash<QString, Section> sections;
    QString title;
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        // Deeper headings such as "### " do not match, so their tables belong to the "## " section
        // above them.
        if (line.startsWith(QLatin1String("## "))) {
            title = line.mid(3).trimmed();
            continue;
        }
        const QRegularExpressionMatch m = row.match(line);
        // An entry is made by its first row, not by the heading, so a section of plain text asks
        // for no test case. Rows above the first heading are passed over.
        if (m.hasMatch() && !title.isEmpty())
            sections[title].insert(m.captured(1), {m.captured(2).trimmed(), m.captured(3) == u"yes"});
    }
    return sections;
}

// Last parts of keys whose strings are paths. In JSON these must use forward slashes, though the
// inventory commands print folders with backslashes as plain text.
const QSet<QString> kPathKeys{"record", "path", "root", "folder", "file", "image", "repository"};

// What in `obj` (at `prefix`, "" for the document) departs from `shape`.
void checkObject(const QJsonObject& obj, const QString& prefix, const Section& shape, QStringList& problems);

// Checks one value against the type its row gives, and goes back to checkObject for objects and
// array elements, so a document is walked to its full depth. Departures are added to problems and
// do not stop the walk, so one run shows them together.
void checkValue(const QJsonValue& v, const QString& path, const Section& shape, QStringList& problems) {
    // An unknown path would give an empty type and end in the last branch; checkObject rules that
    // out by looking the path up first.
    const QString type = shape.value(path).type;
    // The part after the last dot: routers[].record gives record, so the path rule holds at any
    // depth.
    const QString leaf = path.section(QLatin1Char('.'), -1);
    const auto fail = [&](const QString& what) { problems << path + QStringLiteral(": ") + what; };
    const auto checkString = [&](const QJsonValue& s) {
        if (!s.isString())
            return fail(QStringLiteral("not a string"));
        // An empty string is a departure even where the type is right: a document has to leave out
        // a key it has no value for.
        if (s.toString().isEmpty())
            fail(QStringLiteral("an empty string"));
        if (kPathKeys.contains(leaf) && s.toString().contains(QLatin1Char('\\')))
            fail(QStringLiteral("a path with a backslash: ") + s.toString());
    };
    if (type == u"string") {
        checkString(v);
    } else if (type == u"number") {
        // Qt reports whole numbers as doubles too, so this accepts counts as well as fractions.
        if (!v.isDouble())
            fail(QStringLiteral("not a number"));
    } else if (type == u"boolean") {
        if (!v.isBool())
            fail(QStringLiteral("not a boolean"));
    } else if (type == u"object") {
        if (!v.isObject())
            return fail(QStringLiteral("not an object"));
        // An object whose keys the page lists elsewhere (a failure's "done") is checked by its caller.
        bool described = false;
        // Searches the section for keys below this one. For done it looks for a key starting with
        // "done."; if there is none, being an object is enough at this point.
        for (auto it = shape.cbegin(); it != shape.cend(); ++it)
            described = described || it.key().startsWith(path + QLatin1Char('.'));
        if (described)
            checkObject(v.toObject(), path, shape, problems);
    } else if (type == u"array of string") {
        if (!v.isArray())
            return fail(QStringLiteral("not an array"));
        for (const QJsonValue& e : v.toArray())
            checkString(e);
    } else if (type == u"array of object") {
        if (!v.isArray())
            return fail(QStringLiteral("not an array"));
        // An array whose elements the page does not describe holds elements of the shape of the array
        // around it (a folder's children are folders).
        bool described = false;
        // Same search, one level into the elements: for rows it looks for a key starting with
        // "rows[].".
        for (auto it = shape.cbegin(); it != shape.cend(); ++it)
            described = described || it.key().startsWith(path + QStringLiteral("[]."));
        // With no description of its own an element takes the shape of what holds the array. For
        // folders[].children that is folders[], so each child is checked like its parent, to
        // whatever depth the tree has. For a top-level children the result is empty, which means
        // the document itself.
        const QString element =
            described ? path + QStringLiteral("[]") : path.section(QLatin1Char('.'), 0, -2);
        for (const QJsonValue& e : v.toArray()) {
            if (!e.isObject())
                return fail(QStringLiteral("an element that is no object"));
            checkObject(e.toObject(), element, shape, problems);
        }
    } else {
        // A type outside the ones above is an error in the page, so a misspelled type cannot
        // switch off the check of its key.
        fail(QStringLiteral("the page gives the type \"%1\"").arg(type));
    }
}

// Compares in both directions: first that the required keys directly below prefix are there, then
// that each key present is on the page and has the right type.
void checkObject(const QJsonObject& obj, const QString& prefix, const Section& shape, QStringList& problems) {
    for (auto it = shape.cbegin(); it != shape.cend(); ++it) {
        // The path without its last part: rows[].name belongs to rows[], and a key without a dot
        // to the document, whose prefix is empty.
        const QString parent =
            it.key().contains(QLatin1Char('.')) ? it.key().section(QLatin1Char('.'), 0, -2) : QString();
        // Comparing the parent with prefix means a required key is asked for just where its
        // enclosing object occurs. An optional object that is absent does not bring complaints
        // about the keys inside it.
        if (it.value().required && parent == prefix && !obj.contains(it.key().section(QLatin1Char('.'), -1)))
            problems << it.key() + QStringLiteral(": required, missing");
    }
    for (auto it = obj.constBegin(); it != obj.constEnd(); ++it) {
        // The version key is common to the documents and not part of the tables; the tests check
        // its value themselves.
        if (prefix.isEmpty() && it.key() == u"schema")
            continue;
        const QString path = prefix.isEmpty() ? it.key() : prefix + QLatin1Char('.') + it.key();
        if (!shape.contains(path))
            problems << path + QStringLiteral(": not on the page");
        else
            checkValue(it.value(), path, shape, problems);
    }
}

// The outcome of one rudoctl run. An exitCode of -1 means that it did not end by itself, and
// matches no expected code. The output stays raw bytes for the JSON parser.
struct Ran {
    int exitCode = -1;
    QByteArray out;
    QString err;
};

// Sets up a small world for rudoctl: a simulated maker site, two simulated routers, a settings
// file and an inventory with one record per router. The order in SetUp is needed: the simulators
// come first, because their ports go into the settings, then the pass phrase, because the password
// is enciphered with it, and last the records, which store the enciphered password.
class JsonDocuments : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Port 0 lets the system choose a free one; readyPort() tells which, and it is passed on
        // as maker.port.
        ASSERT_TRUE(maker.start(
            QStringLiteral(RUDO_BINARY_DIR "/src/sim/rudosim"),
            {"maker", "--generate", "--port", "0", "--quiet", "--stdin-eof", "--image-size", "100000"}));
        ASSERT_NE(maker.readyPort(), 0);
        quint16 port = 0;
        sim = rudosimOnFreePort(
            "127.0.141.1",
            [](quint16 p) {
                // Both routers use the same port on different loopback addresses, since
                // router.ftp_port is a single setting for the whole fleet. Their two sides hold
                // different configurations, so that one cannot be taken for the other.
                QJsonArray routers;
                for (int n = 1; n <= 2; ++n)
                    routers.append(QJsonObject{
                        {"address", QStringLiteral("127.0.141.%1").arg(n)},
                        {"port", p},
                        {"model", "k70"},
                        {"password", "pw"},
                        {"confinfo", QStringLiteral("CONF r%1\r\n").arg(n)},
                        {"sides", QJsonObject{{"A", QJsonObject{{"config", "hostname a\r\n"}}},
                                              {"B", QJsonObject{{"config", "hostname b\r\n"}}}}}});
                return QJsonObject{{"routers", routers}};
            },
            &port);
        // No simulator at all is possible too, so the message looks at the pointer before asking
        // it for an error.
        ASSERT_TRUE(sim && sim->ready()) << (sim ? sim->error().toStdString() : "no free port");
        // Written with the program's own config set into the settings.ini that rudoctl() names in
        // each run, so the later commands read them from there.
        for (const auto& [key, value] : {std::pair{"router.ftp_port", QString::number(port)},
                                         {"maker.host", QString("127.0.0.1")},
                                         {"maker.port", QString::number(maker.readyPort())},
                                         {"cipher.pass_phrase", QString("json-test")},
                                         {"backup.author_name", QString("Json Test")},
                                         {"backup.author_email", QString("json@test.example")},
                                         {"timeouts.connect", QString("5")},
                                         {"timeouts.reply", QString("10")},
                                         {"timeouts.snmp_answer", QString("0.5")},
                                         {"timeouts.telnet_connect", QString("2")}})
            ASSERT_EQ(rudoctl({"config", "set", key, value}).exitCode, 0) << key;
        // Has to come after cipher.pass_phrase is set. The result serves both as PASS in the
        // records and as the argument of --stored-password; trimming drops the line end.
        const Ran stored = rudoctl({"cipher", "encipher", "pw"});
        ASSERT_EQ(stored.exitCode, 0);
        pass = QString::fromUtf8(stored.out).trimmed();
        ASSERT_TRUE(QDir().mkpath(dir.filePath("DB/office")));
        for (int n = 1; n <= 2; ++n)
            writeFile(QStringLiteral("DB/office/r%1.ini").arg(n),
                      QStringLiteral("[connect]\r\nMODEL=k70\r\nIP=127.0.141.%1\r\nID=root\r\nPASS=%2\r\n")
                          .arg(n)
                          .arg(pass)
                          .toUtf8());
    }

    // Returns the full path, ready for use as a command's argument. The folder must exist already,
    // as nothing here makes it.
    QString writeFile(const QString& name, const QByteArray& bytes) const {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << name.toStdString();
        f.write(bytes);
        return f.fileName();
    }

    // rudoctl in the scratch folder, whose ./DB is the inventory.
    Ran rudoctl(const QStringList& args) const {
        QProcess p;
        // Relative arguments such as DB/office/r1.ini are resolved from here as well.
        p.setWorkingDirectory(dir.path());
        p.start(QStringLiteral(RUDO_BINARY_DIR "/src/cli/rudoctl"),
                QStringList{"--config", dir.filePath("settings.ini")} + args);
        // The child finds the end of its input at once, so a command that asks a question cannot
        // wait for an answer.
        p.closeWriteChannel();
        Ran r;
        // After two minutes the process is killed and the untouched result returned, with exitCode
        // still -1. The second wait collects the killed process.
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished(2000);
            return r;
        }
        // After a crash exitCode() means nothing, so it is replaced by -1.
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput();
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    // Declared first and therefore destroyed last, after the objects of the two simulators.
    QTemporaryDir dir;
    ReadyProcess maker;
    std::unique_ptr<RudosimProcess> sim;
    QString pass;
};

} // namespace

TEST_F(JsonDocuments, EveryDocumentIsAsThePageDescribesIt) {
    const QHash<QString, Section> shapes = documentedShapes();
    ASSERT_TRUE(shapes.contains("Failure"));
    // Differs from the "hostname b" the simulator starts with, so that uploading it gives the
    // second backup a change to record.
    const QString cfg = writeFile("side-b.cfg", "hostname changed\r\n");
    const QString pw = writeFile("pw", "pw\n");
    // Where maker download is expected to put the image when given the images folder; router
    // put-firmware then sends that very file.
    const QString image = dir.filePath("images/k70/02.01(00)/k70_02.01(00).frm");
    // For the commands that address a router directly instead of through a record.
    const QStringList host{"127.0.141.1", "--stored-password", pass};
    // The commands that rename and move things work on a second inventory, so that r1 and r2 stay
    // in DB/office for the backup, probe and upgrade cases.
    const QStringList db2{"--db", dir.filePath("DB2")};

    struct Case {
        const char* section; // its title on the page
        QStringList args;
        int exitCode;
    };
    // The cases run in this order and build on each other. The export feeds the import into DB2;
    // there mkdir makes office\新しいフォルダ1, which is renamed to branch and moved to the top, where it
    // receives r2b. The first backup, the upload to side B and the second backup make the two
    // revisions that diff and HEAD~1 need. The download comes before the firmware upload. Insert a
    // new case where its input already exists and later ones keep theirs.
    const QList<Case> cases{
        {"config set", {"config", "set", "timeouts.connect", "5"}, 0},
        {"config get", {"config", "get", "timeouts.connect"}, 0},
        {"config path", {"config", "path"}, 0},
        {"config keys", {"config", "keys"}, 0},
        {"cipher encipher", {"cipher", "encipher", "secret"}, 0},
        {"cipher decipher", {"cipher", "decipher", pass}, 0},
        {"record set", {"record", "set", "DB/office/r1.ini", "Information", "SNMP", "public"}, 0},
        {"record get", {"record", "get", "DB/office/r1.ini", "connect", "PORT", "--default", "21"}, 0},
        {"inventory stats", {"inventory", "stats"}, 0},
        {"inventory tree", {"inventory", "tree"}, 0},
        {"inventory list", {"inventory", "list", "office"}, 0},
        {"inventory export", {"inventory", "export", dir.filePath("fleet.csv")}, 0},
        {"inventory import", QStringList{"inventory", "import", dir.filePath("fleet.csv")} + db2, 0},
        {"inventory mkdir", QStringList{"inventory", "mkdir", "office"} + db2, 0},
        {"inventory rename", QStringList{"inventory", "rename", "office\\新しいフォルダ1", "branch"} + db2,
         0},
        {"inventory move", QStringList{"inventory", "move", "office\\branch", ""} + db2, 0},
        {"inventory rename-record", QStringList{"inventory", "rename-record", "office", "r2", "r2b"} + db2,
         0},
        {"inventory move-records",
         QStringList{"inventory", "move-records", "office", "branch", "r2b", "nope"} + db2, 1},
        {"inventory mkdir", QStringList{"inventory", "mkdir"} + db2, 0},
        {"inventory rmdir", QStringList{"inventory", "rmdir", "新しいフォルダ1"} + db2, 0},
        {"router firminfo", QStringList{"router", "firminfo"} + host, 0},
        {"router confinfo", QStringList{"router", "confinfo"} + host, 0},
        {"router get-config", QStringList{"router", "get-config"} + host + QStringList{"A"}, 0},
        {"backup run", {"backup", "run", "--folder", "office"}, 0},
        {"router put-config", QStringList{"router", "put-config", "--record", "DB/office/r1.ini", "B", cfg},
         0},
        {"backup run", {"backup", "run", "--folder", "office"}, 0},
        {"backup log", {"backup", "log", "office/r1.ini"}, 0},
        {"backup diff", {"backup", "diff", "office/r1.ini"}, 0},
        {"backup show", {"backup", "show", "office/r1.ini", "SIDE-B.cfg"}, 0},
        {"backup restore", {"backup", "restore", "office/r1.ini", "B", "--rev", "HEAD~1", "--yes"}, 0},
        {"maker models", {"maker", "models"}, 0},
        {"maker versions", {"maker", "versions", "k70"}, 0},
        {"maker download", {"maker", "download", "k70", "02.01(00)", dir.filePath("images")}, 0},
        {"maker write", {"maker", "write", "k70", "02.01(00)", "A", "127.0.141.2", "--password-file", pw}, 0},
        {"router put-firmware", QStringList{"router", "put-firmware"} + host + QStringList{"A", image}, 0},
        {"probe snmp", {"probe", "snmp", "--no-write", "--folder", "office"}, 1},
        {"probe telnet", {"probe", "telnet", "--no-write", "--folder", "office"}, 1},
        {"upgrade --dry-run", {"upgrade", "--folder", "office", "--dry-run"}, 0},
        {"upgrade", {"upgrade", "--folder", "office"}, 0},
        {"router reboot", QStringList{"router", "reboot"} + host, 0},
        {"Failure", {"inventory", "list", "nowhere"}, 1},
    };
    QSet<QString> checked;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        // Without a table each key would be reported as not on the page; this says plainly what is
        // absent and ends the test.
        ASSERT_TRUE(shapes.contains(c.section)) << "no section on the page";
        const Ran r = rudoctl(QStringList{"--json"} + c.args);
        // Not an ASSERT, so the document of a command with the wrong exit code is still checked.
        // Cases that expect 1 must print a full document too.
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString() << r.out.toStdString();
        // One line, one object.
        ASSERT_TRUE(r.out.endsWith('\n')) << r.out.toStdString();
        EXPECT_EQ(r.out.count('\n'), 1) << r.out.toStdString();
        QJsonParseError parse;
        const QJsonDocument doc = QJsonDocument::fromJson(r.out, &parse);
        ASSERT_TRUE(doc.isObject()) << parse.errorString().toStdString() << ": " << r.out.toStdString();
        // Compared as a JSON value, so the string "1" would not pass.
        EXPECT_EQ(doc.object().value("schema"), QJsonValue(1)) << r.out.toStdString();
        QStringList problems;
        checkObject(doc.object(), {}, shapes[c.section], problems);
        EXPECT_TRUE(problems.isEmpty()) << problems.join("\n").toStdString() << "\n" << r.out.toStdString();
        // A set, because some sections are run more than once. The loop after the cases compares
        // it with the page, so a new table there fails the test until a case prints its document.
        checked.insert(c.section);
    }
    // Every document the page describes was printed and checked above.
    for (auto it = shapes.cbegin(); it != shapes.cend(); ++it)
        EXPECT_TRUE(checked.contains(it.key())) << "not run: " << it.key().toStdString();
}

// A command that fails part way says what it had done: a backup run whose commit cannot take the
// history's lock names the routers it read, in the keys of its own document, and that nothing was
// committed.
TEST_F(JsonDocuments, AFailureSaysWhatWasDoneInTheKeysOfItsCommand) {
    const QHash<QString, Section> shapes = documentedShapes();
    // A first run that succeeds, so that the history and its folder exist before the lock file is
    // opened in it.
    ASSERT_EQ(rudoctl({"backup", "run", "--folder", "office"}).exitCode, 0);
    // O_CLOEXEC keeps this descriptor out of the rudoctl started below, so that closing it here is
    // enough to give up the lock.
    const int holder = ::open(QFile::encodeName(dir.filePath("backup/rudodovu.lock")).constData(),
                              O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    // An flock lock belongs to one opening of the file, so another process that opens the file
    // itself is kept out. It is held until the descriptor is closed after the run.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const Ran r = rudoctl({"--json", "backup", "run", "--folder", "office"});
    ::close(holder);
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    const QJsonObject doc = QJsonDocument::fromJson(r.out).object();
    QStringList problems;
    // The Failure table lists done without its inner keys, which depend on the command, so this
    // call does not look inside it.
    checkObject(doc, {}, shapes["Failure"], problems);
    // What was done before the failure: keys of the command's document, none of them required there.
    Section done = shapes["backup run"];
    // Works on a copy of the section and clears the flag at each depth. Keys that are present must
    // still be on the page and have the right type.
    for (KeySpec& k : done)
        k.required = false;
    // The prefix is empty because the keys inside done are written as they would be at the top of
    // the command's own document.
    checkObject(doc["done"].toObject(), {}, done, problems);
    EXPECT_TRUE(problems.isEmpty()) << problems.join("\n").toStdString() << "\n" << r.out.toStdString();
    EXPECT_EQ(doc["schema"], QJsonValue(1));
    // A missing key would be undefined and not equal to false, so the document has to state that
    // nothing was committed.
    EXPECT_EQ(doc["done"]["committed"], QJsonValue(false)) << r.out.toStdString();
    // Both routers of office were read before the commit failed, so both must be named.
    EXPECT_EQ(doc["done"]["routers"].toArray().size(), 2) << r.out.toStdString();
}
