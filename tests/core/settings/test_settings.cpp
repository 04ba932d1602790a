#include "Error.h"
#include "settings/Settings.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(Settings, DefaultsWhenNothingIsStored) {
    QTemporaryDir dir;
    Settings s(dir.filePath("none.ini"));
    EXPECT_EQ(s.routerFtpPort(), 21);
    EXPECT_EQ(s.routerTelnetPort(), 23);
    EXPECT_EQ(s.routerSnmpPort(), 161);
    EXPECT_EQ(s.makerUser(), "anonymous");
    EXPECT_GT(s.replyTimeoutMs(), 0);
    EXPECT_FALSE(QFile::exists(dir.filePath("none.ini")));
    EXPECT_THROW(s.get("no.such"), RudoError);
}

TEST(Settings, SetCreatesAPrivateFileAndReadsBack) {
    QTemporaryDir dir;
    const QString path = dir.filePath("sub/rudodovu.ini");
    Settings s(path);
    s.set("router.ftp_port", "2121");
    EXPECT_EQ(Settings(path).routerFtpPort(), 2121);
    EXPECT_EQ(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    s.set("router.ftp_port", "99999");
    EXPECT_THROW(s.routerFtpPort(), RudoError);
}

TEST(Settings, GeneratesThePassPhraseOnceAndSaysSo) {
    QTemporaryDir dir;
    const QString path = dir.filePath("rudodovu.ini");
    Settings s(path);
    int notices = 0;
    const QByteArray first = s.passPhrase([&](const QString&) { ++notices; });
    const QByteArray second = Settings(path).passPhrase([&](const QString&) { ++notices; });
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(first, second);
    EXPECT_GE(first.size(), 16);
    s.set("cipher.pass_phrase", "abcde");
    EXPECT_EQ(s.passPhrase(), "abcde");
}

TEST(Settings, PathFromOverrideThenEnvironment) {
    qputenv("RUDODOVU_CONFIG", "/tmp/from-env.ini");
    EXPECT_EQ(Settings::defaultPath(), "/tmp/from-env.ini");
    Settings::setPathOverride("/tmp/from-option.ini");
    EXPECT_EQ(Settings::defaultPath(), "/tmp/from-option.ini");
    Settings::setPathOverride({});
    qunsetenv("RUDODOVU_CONFIG");
    qputenv("XDG_CONFIG_HOME", "/tmp/xdg");
    EXPECT_EQ(Settings::defaultPath(), "/tmp/xdg/rudodovu/rudodovu.ini");
}
