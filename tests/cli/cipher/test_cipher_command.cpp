#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct Outcome {
    // Stays -1 after a timeout or a crash, so it matches neither the 0 nor the 1 that the tests
    // expect.
    int exitCode = -1;
    QString out;
    QString err;
};

class CipherCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        configPath = dir.filePath("rudodovu.ini");
        QFile f(configPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[cipher]\npass_phrase=abcde\n");
    }

    // Runs rudoctl with the given settings file and `input` on its stdin; output is UTF-8 text.
    Outcome rudoctl(const QStringList& args, const QString& config = {}, const QByteArray& input = {}) const {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("RUDODOVU_CONFIG");
        env.insert("XDG_CONFIG_HOME", dir.filePath("xdg"));
        p.setProcessEnvironment(env);
        p.start(RUDO_BINARY_DIR "/src/cli/rudoctl",
                QStringList{"--config", config.isEmpty() ? configPath : config} + args);
        p.write(input);
        p.closeWriteChannel();
        Outcome r;
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished(5000);
            ADD_FAILURE() << "rudoctl did not finish: " << args.join(' ').toStdString();
            return r;
        }
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    QJsonObject json(const QStringList& args) const {
        // Output that is not a JSON object parses to an empty one, whose members read as empty
        // strings, so the caller's comparison fails.
        const Outcome r = rudoctl(QStringList{"--json"} + QStringList(args));
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return QJsonDocument::fromJson(r.out.toUtf8()).object();
    }

    QTemporaryDir dir;
    QString configPath;
};

} // namespace

// Pass phrase "abcde"; the Japanese text is the one make_vectors.py enciphered with pycryptodome.
TEST_F(CipherCommand, KnownAnswersBothWays) {
    const QList<std::pair<QString, QString>> cases = {
        {"a", "XQ=="},
        {"abcd", "XcWNKw=="},
        {"password123", "TB94IkZEUr+uldU="},
        {QStringLiteral(u"パスワード"), "v5VjIAMx3UrMbw=="},
    };
    for (const auto& [plain, stored] : cases) {
        Outcome r = rudoctl({"cipher", "encipher", plain});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, stored + '\n');
        EXPECT_EQ(r.err, QString());
        r = rudoctl({"cipher", "decipher", stored});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, plain + '\n');
        EXPECT_EQ(json({"cipher", "encipher", plain})["stored"].toString(), stored);
        EXPECT_EQ(json({"cipher", "decipher", stored})["plain"].toString(), plain);
    }
}

TEST_F(CipherCommand, JapanesePasswordRoundTripAndHex) {
    // Mixes widths: 3 full-width characters (6 bytes), 7 half-width ones with their sound marks
    // (7) and the circled digit (2) make 15 bytes, hence 20 Base64 characters.
    const QString password = QStringLiteral(u"新しいﾊﾟｽﾜｰﾄﾞ①");
    const Outcome enc = rudoctl({"cipher", "encipher", password});
    ASSERT_EQ(enc.exitCode, 0) << enc.err.toStdString();
    const QString stored = enc.out.trimmed();
    EXPECT_EQ(stored.size(), 4 * ((15 + 2) / 3)); // 15 CP932 bytes
    EXPECT_EQ(rudoctl({"cipher", "decipher", stored}).out, password + '\n');

    EXPECT_EQ(rudoctl({"cipher", "decipher", "--hex", "v5VjIAMx3UrMbw=="}).out, "83708358838f815b8368\n");
    const QJsonObject o = json({"cipher", "decipher", "--hex", "v5VjIAMx3UrMbw=="});
    EXPECT_EQ(o["hex"].toString(), "83708358838f815b8368");
    EXPECT_EQ(o["plain"].toString(), QStringLiteral(u"パスワード"));
    // Text after "--" is taken as it is, even when it looks like an option.
    const Outcome dashed = rudoctl({"cipher", "encipher", "--", "--hex"});
    // Getting "--hex" back shows that the word itself was enciphered and not taken as an option.
    EXPECT_EQ(rudoctl({"cipher", "decipher", "--", dashed.out.trimmed()}).out, "--hex\n");
}

// Text that was never enciphered (or a wrong pass phrase) deciphers to some bytes: shown in hex, with
// a note, never as raw bytes on the terminal; the empty text is the empty password.
TEST_F(CipherCommand, UnreadableResultIsShownInHex) {
    const Outcome r = rudoctl({"cipher", "decipher", "hunter2!"});
    // Unreadable text is no failure: the hex goes to stdout and the note to stderr, so a script
    // can still read the result alone.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "baefd9827914\n");
    EXPECT_TRUE(r.err.contains("hexadecimal")) << r.err.toStdString();
    EXPECT_EQ(rudoctl({"cipher", "decipher", "XQ"}).out, "\n");
    EXPECT_EQ(rudoctl({"cipher", "encipher", ""}).out, "\n");
}

TEST_F(CipherCommand, GeneratedPassPhraseIsAnnouncedOnce) {
    // Neither the file nor its folder exists, so the first run has to create both.
    const QString fresh = dir.filePath("fresh/rudodovu.ini");
    const Outcome first = rudoctl({"cipher", "encipher", "secret"}, fresh);
    const Outcome second = rudoctl({"cipher", "encipher", "secret"}, fresh);
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(first.err.count("No cipher pass phrase"), 1) << first.err.toStdString();
    EXPECT_EQ(second.err, QString());
    // Equal output shows that the second run read the stored pass phrase back instead of
    // generating another.
    EXPECT_EQ(first.out, second.out);
    EXPECT_NE(first.out, rudoctl({"cipher", "encipher", "secret"}).out); // not "abcde"
    EXPECT_EQ(rudoctl({"cipher", "decipher", first.out.trimmed()}, fresh).out, "secret\n");
}

// A password given as an argument shows in every user's process list: without one it is read from
// stdin (or asked for on a terminal), one line, and enciphers to what the argument would.
TEST_F(CipherCommand, EnciphersThePasswordFromStdin) {
    for (const QByteArray& input :
         {QByteArray("s3cret pass\n"), QByteArray("s3cret pass\r\n"), QByteArray("s3cret pass")}) {
        const Outcome piped = rudoctl({"cipher", "encipher"}, {}, input);
        ASSERT_EQ(piped.exitCode, 0) << piped.err.toStdString();
        EXPECT_EQ(rudoctl({"cipher", "decipher", piped.out.trimmed()}).out, "s3cret pass\n");
    }
    const Outcome twoLines = rudoctl({"cipher", "encipher", "--"}, {}, "a\nb\n");
    EXPECT_EQ(twoLines.exitCode, 1);
    EXPECT_TRUE(twoLines.err.contains("more than one line")) << twoLines.err.toStdString();
}

TEST_F(CipherCommand, MisuseFailsWithTheReasonOnStderr) {
    const QString fresh = dir.filePath("untouched/rudodovu.ini");
    const QList<std::pair<QStringList, QString>> cases = {
        {{"cipher"}, "Usage"},
        {{"cipher", "scramble", "x"}, "Unknown cipher action"},
        {{"cipher", "encipher"}, "The password file stdin is empty"},
        {{"cipher", "encipher", "a", "b"}, "Wrong number of arguments"},
        {{"cipher", "decipher", "--", "a", "b"}, "Wrong number of arguments"},
        {{"cipher", "encipher", "x", "--hex"}, "Unknown option --hex"},
        {{"cipher", "decipher", "--bad", "XQ=="}, "Unknown option --bad"},
        {{"cipher", "encipher", QStringLiteral(u"pass〜word")}, "U+301C"},
    };
    for (const auto& [args, reason] : cases) {
        const Outcome r = rudoctl(args, fresh);
        EXPECT_EQ(r.exitCode, 1) << args.join(' ').toStdString();
        EXPECT_TRUE(r.err.startsWith("rudoctl: ") && r.err.contains(reason)) << r.err.toStdString();
        EXPECT_EQ(r.out, QString()) << args.join(' ').toStdString();
    }
    // Refused commands do not generate and store a pass phrase as a side effect.
    EXPECT_FALSE(QFile::exists(fresh));
}
