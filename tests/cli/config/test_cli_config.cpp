/*
 * Changes and reads settings through separate rudoctl processes, with RUDODOVU_CONFIG naming a
 * file in a temporary folder, then inspects that file's bytes, existence and mode. Values pass
 * from one run to the next through the file alone.
 */
#include "../RudoctlRun.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class ConfigCli : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    CliRun rudoctl(const QStringList& args) { return runRudoctl(args, rudoctlEnvironment(configPath())); }
    // The fixture does not create the "settings" folder, so the first successful set has to.
    QString configPath() const { return dir.filePath("settings/rudodovu.ini"); }
    QTemporaryDir dir;
};

TEST_F(ConfigCli, ValuesReadBackExactlyAsSet) {
    // Each value holds something INI readers such as QSettings treat specially: list commas, a
    // comment sign, an escape, a variant marker, quotes.
    for (const QString& value :
         {QStringLiteral("alpha, beta"), QStringLiteral("list,"), QStringLiteral("abc;def"),
          QStringLiteral("a\\b"), QStringLiteral("@Variant(x)"), QStringLiteral("\"q\"")}) {
        SCOPED_TRACE(value.toStdString());
        const CliRun set = rudoctl({"config", "set", "cipher.pass_phrase", value});
        ASSERT_EQ(set.exitCode, 0) << set.err.toStdString();
        const CliRun get = rudoctl({"config", "get", "cipher.pass_phrase"});
        EXPECT_EQ(get.exitCode, 0) << get.err.toStdString();
        EXPECT_EQ(get.out, value + "\n");
    }
    QFile f(configPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Each set replaced the one before, and the quotes are stored as typed, without escapes.
    EXPECT_EQ(f.readAll(), "[cipher]\npass_phrase=\"q\"\n");
}

TEST_F(ConfigCli, BadValuesAreRefusedWithTheKeyAndValue) {
    for (const char* value : {"nan", "inf", "1e-9", "-1", ""}) {
        SCOPED_TRACE(value);
        const CliRun r = rudoctl({"config", "set", "timeouts.reply", value});
        EXPECT_NE(r.exitCode, 0);
        EXPECT_TRUE(r.err.contains(QStringLiteral("timeouts.reply = \"%1\"").arg(value)))
            << r.err.toStdString();
    }
    const CliRun port = rudoctl({"config", "set", "router.telnet_port", "70000"});
    EXPECT_NE(port.exitCode, 0);
    EXPECT_TRUE(port.err.contains("1 to 65535")) << port.err.toStdString();
    // None of the refused values, including the port, may create the file.
    EXPECT_FALSE(QFile::exists(configPath()));
}

TEST_F(ConfigCli, TighteningAFileWithThePassPhraseIsReported) {
    ASSERT_EQ(rudoctl({"config", "set", "maker.host", "ftp.example.net"}).exitCode, 0);
    // Widens the file to 0644 while it holds no secret; the next set adds the pass phrase and has
    // to narrow it.
    ASSERT_TRUE(QFile::setPermissions(configPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                                        QFile::ReadOther));
    const CliRun r = rudoctl({"config", "set", "cipher.pass_phrase", "abcde"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("mode 0644")) << r.err.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(configPath()).constData(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
