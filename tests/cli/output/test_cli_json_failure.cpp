// With --json a failing command still prints one JSON document, holding the reason it prints on
// stderr, and exits 1.

#include "../RudoctlRun.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

// Each case runs twice, and stderr and stdout are checked separately, so the reason must reach
// both. The last run drops --json to show that the document comes from that option alone.
TEST(JsonFailure, EveryFailingCommandPrintsOneDocument) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The folder exists but holds no records, so the "no routers selected" case fails because
    // nothing is selected and not because the folder is missing.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("DB/office")));
    const QProcessEnvironment env = rudoctlEnvironment(dir.filePath("settings.ini"));

    struct Case {
        const char* name;
        QStringList args;
        const char* error; // part of the reason
    };
    const QList<Case> cases{
        {"unknown command", {"nosuch"}, "Unknown command \"nosuch\""},
        {"usage error", {"backup"}, "No backup action given"},
        {"option without its value", {"backup", "log", "--repo"}, "needs a value"},
        {"no such record", {"backup", "run", "office/none.ini", "--dir", dir.path()}, "none.ini"},
        {"no history yet", {"backup", "log", "--dir", dir.path()}, "No backup history at"},
        {"no routers selected", {"backup", "run", "--folder", "office", "--dir", dir.path()}, "no routers"},
        {"setting refused", {"config", "set", "timeouts.connect", "nan"}, "timeouts.connect"},
        {"reason with control characters", {"nosuch\x1b]0;x\x07"}, "Unknown command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The option must work at either end of the line. In the "--repo" case the trailing --json
        // directly follows the option lacking its value, and must neither be taken as that value
        // nor lose its own effect.
        for (const bool jsonFirst : {true, false}) {
            const QStringList args =
                jsonFirst ? QStringList{"--json"} + c.args : c.args + QStringList{"--json"};
            const CliRun r = runRudoctl(args, env, 30000, dir.path());
            EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
            ASSERT_TRUE(r.err.startsWith("rudoctl: ")) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains(c.error)) << r.err.toStdString();
            // One line, one object.
            ASSERT_TRUE(r.out.endsWith('\n')) << r.out.toStdString();
            // Together with the check above, a count of one puts the only newline at the very end,
            // so the document is not spread over lines.
            EXPECT_EQ(r.out.count('\n'), 1) << r.out.toStdString();
            QJsonParseError parse;
            const QJsonDocument doc = QJsonDocument::fromJson(r.out.toUtf8(), &parse);
            ASSERT_TRUE(doc.isObject()) << parse.errorString().toStdString() << ": " << r.out.toStdString();
            // A missing or non-string "error" reads as an empty string, which fails the next check
            // because each case names a non-empty reason.
            const QString error = doc.object().value("error").toString();
            EXPECT_TRUE(error.contains(c.error)) << r.out.toStdString();
            EXPECT_FALSE(doc.object().contains("interrupted"));
            // Control characters of the reason are escaped in the document, never sent raw.
            EXPECT_FALSE(r.out.contains(QChar(0x1b)));
        }
    }

    // Without --json a failure prints nothing on stdout.
    const CliRun plain = runRudoctl({"nosuch"}, env, 30000, dir.path());
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_EQ(plain.out, QString());
}
