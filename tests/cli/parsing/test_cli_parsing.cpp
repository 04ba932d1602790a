/*
 * Runs rudoctl as a separate process and checks how it reads its command line: help, misspelt
 * names, refused lines and values that look like options. The fixture gives each test its own
 * temporary folder and settings file, so what one call stores is there for the next call of the
 * same test and for no other test. Refusals go through one shared check of exit code, empty stdout
 * and reason. The help test takes its commands and options from what the program itself declares,
 * so a newly declared one is covered without a change here.
 */
#include "../RudoctlRun.h"

#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class ParsingCli : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with paths in a
    // folder that was not created.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    CliRun rudoctl(const QStringList& args) {
        return runRudoctl(args, rudoctlEnvironment(dir.filePath("settings.ini")), 30000, dir.path());
    }

    // A refused command line: exit 1, nothing on stdout, the reason on one line, then the usage.
    void expectRefused(const QStringList& args, const QString& reason) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const CliRun r = rudoctl(args);
        EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        // Only the first line is searched for the reason, so a match in the usage text below it
        // does not count.
        const QString first = r.err.section('\n', 0, 0);
        EXPECT_TRUE(first.startsWith("rudoctl: ")) << r.err.toStdString();
        EXPECT_TRUE(first.contains(reason)) << r.err.toStdString();
        // This looks for a backslash followed by the letter n, which would mean that a line break
        // was printed as its escape instead of breaking the line.
        EXPECT_FALSE(r.err.contains("\\n")) << r.err.toStdString();
    }

    QTemporaryDir dir;
};

// The declarations the program reports: "COMMAND [ACTION]" lines, each followed by its options.
QMap<QString, QStringList> declared(const CliRun& r) {
    QMap<QString, QStringList> options;
    for (const QString& line : r.out.split('\n', Qt::SkipEmptyParts)) {
        // The line is cut at the first blank followed by two dashes: "router put-firmware --force"
        // gives the key "router put-firmware" and the option "--force". A line without an option
        // still gets its key, with an empty list, so a command that has no options is tested too.
        const qsizetype at = line.indexOf(" --");
        if (at < 0)
            options[line];
        else
            options[line.left(at)] << line.mid(at + 1);
    }
    return options;
}

TEST_F(ParsingCli, EveryCommandAndActionHasItsOwnHelp) {
    const CliRun list = rudoctl({"--list-declared"});
    ASSERT_EQ(list.exitCode, 0) << list.err.toStdString();
    const QMap<QString, QStringList> options = declared(list);
    // These two checks guard the loop below: with an empty or wrongly split map it would run over
    // nothing and pass.
    ASSERT_TRUE(options.contains("router put-firmware"));
    ASSERT_TRUE(options.value("router put-firmware").contains("--force"));
    for (auto it = options.begin(); it != options.end(); ++it) {
        const QStringList words = it.key().split(' ');
        // Help can be asked for in three ways, and each must give the same result: "router
        // put-firmware --help", "router put-firmware -h" and "help router put-firmware".
        for (const QStringList& args :
             {words + QStringList{"--help"}, words + QStringList{"-h"}, QStringList{"help"} + words}) {
            SCOPED_TRACE(args.join(' ').toStdString());
            const CliRun r = rudoctl(args);
            EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
            // The blank after the name makes it match as a whole, so the usage of a command whose
            // name merely begins the same way does not pass. The option check below ends in a
            // blank for the same reason.
            EXPECT_TRUE(r.out.contains("Usage: rudoctl " + it.key() + " ")) << r.out.toStdString();
            EXPECT_FALSE(r.out.contains("\\n")) << r.out.toStdString();
            for (const QString& option : it.value())
                EXPECT_TRUE(r.out.contains(option + ' ')) << option.toStdString();
        }
    }
}

TEST_F(ParsingCli, TyposGetTheNearestDeclaredName) {
    struct Case {
        QStringList args;
        const char* reason;
    };
    // With several words wrong, the leftmost level is reported: "routr firminfo --pasive" names
    // the command and not the option. The suggestion must also come when the option carries its
    // value after "=", when it stands before the action, and for names given to help.
    const QList<Case> cases{
        {{"routr", "firminfo"}, "Unknown command \"routr\"; did you mean \"router\"?"},
        {{"router", "firminf", "127.0.0.1"}, "Unknown router action \"firminf\"; did you mean \"firminfo\"?"},
        {{"routr", "firminfo", "--pasive"}, "Unknown command \"routr\"; did you mean \"router\"?"},
        {{"router", "reboto", "127.0.0.1", "--boot-firm", "A"}, "did you mean \"reboot\"?"},
        {{"router", "firminfo", "127.0.0.1", "--pasive"}, "Unknown option --pasive; did you mean --passive?"},
        {{"router", "reboot", "127.0.0.1", "--boot-frim=A"}, "did you mean --boot-firm?"},
        {{"inventory", "--dri", "x", "stats"}, "did you mean --dir?"},
        {{"backup", "run", "--recurse"}, "did you mean --recursive?"},
        {{"upgrade", "--dry-rnu"}, "did you mean --dry-run?"},
        {{"help", "invetory"}, "did you mean \"inventory\"?"},
        {{"help", "maker", "donwload"}, "did you mean \"download\"?"},
        // An option of another action is no typo of this one's.
        {{"router", "firminfo", "127.0.0.1", "--boot-firm", "A"}, "Unknown option --boot-firm"},
    };
    for (const Case& c : cases)
        expectRefused(c.args, c.reason);
    // Nothing declared is near this name. The newline directly after it in the expected text shows
    // that no suggestion is added.
    const CliRun far = rudoctl({"router", "firminfo", "127.0.0.1", "--zzzzzz"});
    EXPECT_EQ(far.exitCode, 1);
    EXPECT_TRUE(far.err.startsWith("rudoctl: Unknown option --zzzzzz\n")) << far.err.toStdString();
}

TEST_F(ParsingCli, CommandLinesThatCannotBeRunNameTheProblemThenTheUsage) {
    struct Case {
        QStringList args;
        const char* reason;
    };
    const QList<Case> cases{
        {{"inventory"}, "No inventory action given"},
        {{"cipher"}, "No cipher action given"},
        {{"config"}, "No config action given"},
        {{"record"}, "No record action given"},
        {{"record", "get", "--default"}, "The option --default needs a value"},
        {{"record", "get", "--default", "a", "--default", "b", "r.ini", "s", "k"}, "given more than once"},
        {{"cipher", "decipher", "--hex=no", "XQ=="}, "The option --hex takes no value"},
        {{"config", "get", "a", "b"}, "Wrong number of arguments"},
        // A word too many is the command's, even when it names another command.
        {{"config", "path", "backup"}, "Wrong number of arguments"},
    };
    // The shared check covers the first line of stderr. The command is then run again to look at
    // the second line, which must be the usage of the command that was named, and not a general
    // one.
    for (const Case& c : cases) {
        expectRefused(c.args, c.reason);
        const CliRun r = rudoctl(c.args);
        EXPECT_TRUE(r.err.section('\n', 1, 1).startsWith("Usage: rudoctl " + c.args.first()))
            << r.err.toStdString();
        // More than two newlines means that at least one further line follows the reason and the
        // usage line.
        EXPECT_GT(r.err.count('\n'), 2) << r.err.toStdString();
    }
}

TEST_F(ParsingCli, ValuesAndOperandsArriveAsGiven) {
    const QString record = dir.filePath("r.ini");
    // "--" makes everything after it an operand; a command's name is an operand where one is wanted.
    expectRefused({"record", "set", record, "connect", "IP", "--x"}, "Unknown option --x");
    // This call and the next fill the record that the cases below read: IP becomes "--x" and ID
    // becomes "backup". PORT stays unset, which is what brings --default into play.
    ASSERT_EQ(rudoctl({"record", "set", "--", record, "connect", "IP", "--x"}).exitCode, 0);
    ASSERT_EQ(rudoctl({"record", "set", record, "connect", "ID", "backup"}).exitCode, 0);
    struct Case {
        QStringList args;
        QString out;
    };
    // A value may begin with a dash whether it follows "=" or stands as the next word, and "-x"
    // passes as an ordinary operand. A key that is not there, or an empty default, gives a blank
    // line and still exit 0. --config works before the command as well as after it.
    const QList<Case> cases{
        {{"record", "get", record, "connect", "IP"}, "--x\n"},
        {{"record", "get", record, "connect", "ID"}, "backup\n"},
        {{"record", "get", "--default=-d", record, "connect", "PORT"}, "-d\n"},
        {{"record", "get", "--default", "-d", record, "connect", "PORT"}, "-d\n"},
        {{"record", "get", record, "-x", "PORT"}, "\n"},
        {{"record", "get", record, "connect", "PORT", "--default", "v w"}, "v w\n"},
        {{"record", "get", "--default=", record, "connect", "PORT"}, "\n"},
        {{"config", "path", "--config", dir.filePath("other.ini")}, dir.filePath("other.ini") + "\n"},
        {{"--config=" + dir.filePath("third.ini"), "config", "path"}, dir.filePath("third.ini") + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CliRun r = rudoctl(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, c.out);
    }
    const CliRun json = rudoctl({"record", "get", record, "connect", "IP", "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err.toStdString();
    EXPECT_TRUE(json.out.contains("\"value\":\"--x\"")) << json.out.toStdString();
}

} // namespace
