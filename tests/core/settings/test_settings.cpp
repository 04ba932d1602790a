/*
 * Checks how settings are stored in an ini file and read back, down to the bytes and the mode bits
 * on disk. Apart from the path lookup at the end, a test works in a temporary folder: it puts text
 * there by hand or through set(), then looks at it through get(), the typed accessors and the raw
 * file. A second Settings object on the same path shares nothing with the first but the file, so
 * agreement between the two shows that the value was really stored. Refusals arrive as RudoError
 * and are matched by a part of their message; notices come through a callback and are counted.
 */
#include "core/Error.h"
#include "core/settings/Settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <vector>

namespace {

// A file that cannot be opened gives a marker text instead of an empty array, so a comparison with
// expected content fails visibly and a missing file is not taken for an empty one.
QByteArray readBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// The mode is set by chmod after the write because the mode of a newly created file depends on the
// umask, and truncating an existing file leaves its old mode. The return type has to be void for
// the ASSERT macros; a failed one leaves this helper but not the calling test.
void writeBytes(const QString& path, const QByteArray& bytes, mode_t mode = 0600) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// Follows symbolic links, so a link reports the mode of its target. The mask keeps the set-id and
// sticky bits beside the permissions, and a failed stat gives 07777, which matches none of the
// modes expected below.
mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// The message of the RudoError that `f` throws, or "<no error>".
template <typename F> std::string errorOf(F&& f) {
    // Another exception type passes through and fails the test. The "<no error>" text holds none
    // of the message parts the tests search for, so a call that wrongly succeeds fails the search
    // too.
    try {
        f();
    } catch (const RudoError& e) {
        return e.message().toStdString();
    }
    return "<no error>";
}

} // namespace

// Reading must not leave a file behind: the path is still absent after all the defaults were asked
// for. An unknown key has no default to fall back on, so get() throws.
TEST(Settings, DefaultsWhenNothingIsStored) {
    QTemporaryDir dir;
    Settings s(dir.filePath("none.ini"));
    EXPECT_EQ(s.routerFtpPort(), 21);
    EXPECT_EQ(s.routerTelnetPort(), 23);
    EXPECT_EQ(s.routerSnmpPort(), 161);
    EXPECT_EQ(s.makerUser(), "anonymous");
    EXPECT_EQ(s.replyTimeoutMs(), 30000);
    EXPECT_EQ(s.minTransferRate(), 1024);
    EXPECT_EQ(s.pseudoFileMaxBytes(), 16777216);
    EXPECT_FALSE(QFile::exists(dir.filePath("none.ini")));
    EXPECT_THROW(s.get("no.such"), RudoError);
}

// Neither "sub" nor "folder" exists at the start, so storing the phrase has to create them.
TEST(Settings, GeneratesThePassPhraseOnceAndSaysSo) {
    QTemporaryDir dir;
    const QString path = dir.filePath("sub/folder/rudodovu.ini");
    Settings s(path);
    QStringList notices;
    const QByteArray first = s.passPhrase([&](const QString& n) { notices << n; });
    // The new object has to find the first phrase in the file. Had it generated its own, there
    // would be two notices and the phrases would differ.
    const QByteArray second = Settings(path).passPhrase([&](const QString& n) { notices << n; });
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].contains(path));
    EXPECT_EQ(first, second);
    EXPECT_GE(first.size(), 16);
    EXPECT_EQ(modeOf(path), 0600u);
    // An explicit set replaces the generated phrase, and the object that generated it must give
    // the new one from then on.
    s.set("cipher.pass_phrase", "abcde");
    EXPECT_EQ(s.passPhrase(), "abcde");
}

// Hand-edited files: every value reads exactly as written, and a pass phrase that is present is
// used or refused, never replaced.
TEST(Settings, PassPhraseFilesReadAsWrittenAndAreNeverReplaced) {
    // A row fills either phrase or error and leaves the other empty; an empty phrase is what
    // selects the error branch in the loop.
    struct Case {
        const char* name;
        QByteArray content;
        QByteArray phrase; // expected CP932 bytes; empty: an error is expected
        const char* error; // part of the expected message besides the path
    };
    const Case cases[] = {
        {"comma and blank", "[cipher]\npass_phrase=alpha, beta\n", "alpha, beta", ""},
        {"trailing comma", "[cipher]\npass_phrase=list,\n", "list,", ""},
        {"variant syntax", "[cipher]\npass_phrase=@Variant(x)\n", "@Variant(x)", ""},
        {"semicolon", "[cipher]\npass_phrase=abc;def\n", "abc;def", ""},
        {"backslash", "[cipher]\npass_phrase=a\\b\n", "a\\b", ""},
        {"quotes stay (as an old writer left them)", "[cipher]\npass_phrase=\"alpha, beta\"\n",
         "\"alpha, beta\"", ""},
        {"blanks trimmed, rest after the first =", "[cipher]\n pass_phrase =\t x=y \r\n", "x=y", ""},
        {"comments and other sections ignored",
         "; pass_phrase=no\n[other]\npass_phrase=no\n[cipher]\n#pass_phrase=no\npass_phrase=yes\n", "yes",
         ""},
        {"Japanese text as CP932", "[cipher]\npass_phrase=合言葉\n", "\x8d\x87\x8c\xbe\x97\x74", ""},
        {"Latin-1 byte", "[cipher]\npass_phrase=caf\xe9!\n", "", "line 2 holds bytes that are not UTF-8"},
        {"empty value present", "[cipher]\npass_phrase=\n", "", "has an empty cipher.pass_phrase"},
        {"not representable in CP932", "[cipher]\npass_phrase=\xf0\x9f\x98\x80\n", "", "code page 932"},
        {"written twice", "[cipher]\npass_phrase=a\n[cipher]\npass_phrase=b\n", "", "more than once"},
        {"header with a trailing comment", "[x]\n[cipher] ; mine\npass_phrase=a\n", "",
         "line 2 that is neither"},
        {"key without =", "[cipher]\npass_phrase\n", "", "line 2 that is neither"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("rudodovu.ini");
        // A mode open to others makes a change visible: if reading tightened the file, the mode
        // check at the end of the loop would see 0600.
        writeBytes(path, c.content, 0644);
        int notices = 0;
        Settings s(path);
        // Shared by both branches: errorOf() drops the returned phrase and keeps the message,
        // while the other branch compares the phrase itself.
        const auto call = [&] { return s.passPhrase([&](const QString&) { ++notices; }); };
        if (c.phrase.isEmpty()) {
            const std::string message = errorOf(call);
            EXPECT_NE(message.find(path.toStdString()), std::string::npos) << message;
            EXPECT_NE(message.find(c.error), std::string::npos) << message;
        } else {
            EXPECT_EQ(call(), c.phrase);
        }
        // Holds for refused rows as well: a phrase that cannot be used must not lead to a newly
        // generated one, which would be announced here and would change the bytes compared next.
        EXPECT_EQ(notices, 0);
        EXPECT_EQ(readBytes(path), c.content);
        EXPECT_EQ(modeOf(path), 0644u); // only read, so nothing tightened
    }
}

TEST(Settings, SetReadsBackUnchangedAndKeepsEverythingElse) {
    QTemporaryDir dir;
    const QString path = dir.filePath("rudodovu.ini");
    // Holds what a careless rewrite would lose: CRLF line ends, comments, a key and a section that
    // Settings does not know, and a value with a comma and quotes.
    const QByteArray before = "; kept comment\r\n"
                              "[maker]\r\n"
                              "host=old.example\r\n"
                              "# another comment\r\n"
                              "future_key=@Variant(x), \"kept\"\r\n"
                              "\r\n"
                              "[unknown section]\r\n"
                              "k=v\r\n";
    writeBytes(path, before, 0640);
    Settings s(path);
    // The values contain characters that ini dialects often treat as separators, escapes, quotes
    // or comment starts. A fresh Settings reads each one, so the text has to survive the file and
    // not just the memory of the writing object.
    for (const QString& v : {QStringLiteral("a,b;c\\d"), QStringLiteral("@Variant(y)"),
                             QStringLiteral("\"q\"=x#;"), QStringLiteral("合言葉")}) {
        s.set("maker.user", v);
        EXPECT_EQ(Settings(path).makerUser(), v);
    }
    // Covers the two remaining places for a value: a key that exists is replaced where it stands,
    // and a section that does not exist is added at the end after a blank line. The user key from
    // the loop shows the third: a new key goes after the last key of its section, before the blank
    // line.
    s.set("maker.host", "new.example");
    s.set("timeouts.connect", "2.5");
    // The four writes to maker.user leave one line with the last value, and the added lines take
    // over the CRLF of the rest.
    EXPECT_EQ(readBytes(path), "; kept comment\r\n"
                               "[maker]\r\n"
                               "host=new.example\r\n"
                               "# another comment\r\n"
                               "future_key=@Variant(x), \"kept\"\r\n"
                               "user=合言葉\r\n"
                               "\r\n"
                               "[unknown section]\r\n"
                               "k=v\r\n"
                               "\r\n"
                               "[timeouts]\r\n"
                               "connect=2.5\r\n");
    EXPECT_EQ(modeOf(path), 0640u); // no pass phrase in it: the owner's choice of mode stays
    // Time limits are stored in seconds and handed out in milliseconds: 2.5 becomes 2500.
    EXPECT_EQ(s.connectTimeoutMs(), 2500);
}

// The settings and the records share one ini engine but not its rules: here names keep their letter
// case and "#" starts a comment, where a record would fold the case and keep "#..." as a line.
TEST(Settings, NamesAreCaseSensitiveAndHashIsAComment) {
    QTemporaryDir dir;
    const QString path = dir.filePath("rudodovu.ini");
    // Three near misses for maker.host: the right key in a section of another case, a key of
    // another case in the right section, and a commented-out line.
    writeBytes(path, "[Maker]\nhost=upper.example\n[maker]\nHost=mixed.example\n#host=comment.example\n");
    Settings s(path);
    EXPECT_EQ(s.makerHost(), "ftp.korvanet.example"); // the default: no "host" in a "[maker]" block
    EXPECT_FALSE(s.isSet("maker.host"));
    s.set("maker.host", "set.example");
    // The new line lands in "[maker]", directly after its last key and so before the comment; the
    // three near misses stay as they were.
    EXPECT_EQ(readBytes(path), "[Maker]\nhost=upper.example\n[maker]\nHost=mixed.example\nhost=set.example\n"
                               "#host=comment.example\n");
    EXPECT_EQ(s.makerHost(), "set.example");
}

// One Settings object keeps what it parsed, yet sees every change made to the file by someone else,
// even one that leaves the size alone and comes within the file system's timestamp tick.
TEST(Settings, SeesChangesMadeOnDisk) {
    QTemporaryDir dir;
    const QString path = dir.filePath("rudodovu.ini");
    Settings s(path);
    EXPECT_EQ(s.makerUser(), "anonymous");
    // The names have the same length and are written right after one another, so neither the size
    // nor a coarse modification time tells the versions apart.
    for (const char* user : {"aaa", "bbb", "ccc"}) {
        writeBytes(path, QByteArray("[maker]\nuser=") + user + "\n");
        EXPECT_EQ(s.makerUser(), user);
    }
    // With the file gone the parsed content must not live on: the default comes back, not "ccc".
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_EQ(s.makerUser(), "anonymous");
}

// What stands at the settings path decides whether it may be read or written at all.
TEST(Settings, WritesOnlyRegularFilesAtomicallyAndPrivately) {
    QTemporaryDir dir;

    {
        SCOPED_TRACE("device node");
        const QString dev = dir.filePath("dev-null");
        // On Linux, character device 1:3 is the null device. Creating a node needs a privilege
        // that a test run often lacks, so a failure here skips the row instead of failing the
        // test.
        if (::mknod(QFile::encodeName(dev).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
            std::cout << "[  SKIPPED ] device node row: mknod not permitted (" << std::strerror(errno)
                      << ")\n";
        } else {
            Settings s(dev);
            EXPECT_NE(errorOf([&] { s.set("maker.host", "h"); }).find("not a regular file"),
                      std::string::npos);
            EXPECT_NE(errorOf([&] { s.passPhrase(); }).find("not a regular file"), std::string::npos);
            EXPECT_NE(errorOf([&] { s.get("maker.host"); }).find(dev.toStdString()), std::string::npos);
            // Saving by renaming a new file over the path would have replaced the node with a
            // regular file; lstat shows that it is still a device.
            struct stat st {};
            ASSERT_EQ(::lstat(QFile::encodeName(dev).constData(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode));
        }
    }
    {
        SCOPED_TRACE("folder and pipe");
        const QString fifo = dir.filePath("fifo");
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // Opening a pipe for reading normally blocks until a writer comes, so a read that did not
        // check the file type first could hang here.
        for (const QString& p : {dir.path(), fifo}) {
            EXPECT_NE(errorOf([&] { Settings(p).set("maker.host", "h"); }).find("not a regular file"),
                      std::string::npos);
            EXPECT_NE(errorOf([&] { Settings(p).get("maker.host"); }).find("not a regular file"),
                      std::string::npos);
        }
    }
    {
        SCOPED_TRACE("symbolic link to a regular 0644 file");
        // The target gets a folder of its own, so that the listing below shows just what the write
        // left beside it.
        QDir().mkpath(dir.filePath("real"));
        const QString target = dir.filePath("real/settings.ini");
        const QString link = dir.filePath("link.ini");
        writeBytes(target, "[maker]\nhost=h\n", 0644);
        ASSERT_TRUE(QFile::link(target, link));
        QStringList notices;
        const QByteArray phrase = Settings(link).passPhrase([&](const QString& n) { notices << n; });
        // A rename onto the link itself would have turned it into a regular file and left the
        // target without the phrase.
        EXPECT_EQ(QFileInfo(link).symLinkTarget(), target);
        EXPECT_TRUE(readBytes(target).startsWith("[maker]\nhost=h\n\n[cipher]\npass_phrase=" + phrase));
        EXPECT_EQ(modeOf(target), 0600u);
        // One notice tells of the mode going from 0644 to 0600, which has to come first; the other
        // belongs to the generated phrase.
        ASSERT_EQ(notices.size(), 2);
        EXPECT_TRUE(notices[0].contains("mode 0644")) << notices[0].toStdString();
        EXPECT_TRUE(notices[0].contains("0600"));
        EXPECT_EQ(QDir(dir.filePath("real")).entryList(QDir::Files | QDir::Hidden),
                  QStringList({".settings.ini.lock", "settings.ini"})); // no temporary file left behind
    }
    {
        SCOPED_TRACE("symbolic link to nothing");
        const QString link = dir.filePath("dangling.ini");
        ASSERT_TRUE(QFile::link(dir.filePath("absent/x.ini"), link));
        EXPECT_NE(errorOf([&] { Settings(link).set("maker.host", "h"); }).find("leads to no file"),
                  std::string::npos);
        // Missing folders are created for an ordinary path, but not for the target of a dangling
        // link.
        EXPECT_FALSE(QFile::exists(dir.filePath("absent")));
    }
    {
        SCOPED_TRACE("set of the pass phrase into a 0644 file; later sets keep it 0600 silently");
        const QString path = dir.filePath("open.ini");
        writeBytes(path, "", 0644);
        QStringList notices;
        Settings(path).set("cipher.pass_phrase", "abcde", [&](const QString& n) { notices << n; });
        EXPECT_EQ(modeOf(path), 0600u);
        EXPECT_EQ(notices.size(), 1);
        // The file now holds a pass phrase, so a write to an unrelated key must keep it at 0600.
        // There is nothing left to tighten, hence no second notice.
        Settings(path).set("maker.host", "h", [&](const QString& n) { notices << n; });
        EXPECT_EQ(notices.size(), 1);
        EXPECT_EQ(modeOf(path), 0600u);
    }
}

TEST(Settings, ConcurrentWritersLoseNothingAndAgreeOnOnePassPhrase) {
    QTemporaryDir dir;
    const QString path = dir.filePath("rudodovu.ini");
    const char* ports[] = {"maker.port", "router.ftp_port", "router.telnet_port", "router.snmp_port"};
    std::vector<QByteArray> phrases(4);
    std::vector<std::thread> threads;
    // Eight threads, each with its own Settings object, meet only in the file. A write that did
    // not take in the others' changes would drop a port or the phrase. The index is captured by
    // value because the loop variable moves on, and each phrase goes into its own element, so the
    // vector needs no lock.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] { phrases[i] = Settings(path).passPhrase(); });
        threads.emplace_back([&, i] { Settings(path).set(ports[i], QString::number(1000 + i)); });
    }
    for (std::thread& t : threads)
        t.join();
    // The phrases may be compared only after the joins. Equal ones mean that a single thread
    // generated the phrase and the others took it over; the ports must read 1000 to 1003.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(phrases[i], phrases[0]);
        EXPECT_EQ(Settings(path).get(ports[i]), QString::number(1000 + i));
    }
    EXPECT_EQ(Settings(path).passPhrase(), phrases[0]);
}

// set() refuses what the accessors would refuse, and the accessors refuse the same text written by
// hand; both name the key and the value.
TEST(Settings, ValidationOfKnownKeys) {
    struct Case {
        const char* key;
        QString value;
        qint64 expected; // what the accessor gives (milliseconds for time limits); -1: refused
    };
    // The rows sit on the edges of the ranges. Time limits run from one millisecond (0.001) to one
    // day (86400 seconds, 86400000 ms); 0.0004 would be less than one millisecond and is refused,
    // not rounded to zero. The twenty-digit size does not fit into a qint64, and 1e999 does not
    // fit into a double.
    const Case cases[] = {
        {"timeouts.connect", "2.5", 2500},    {"timeouts.connect", "86400", 86400000},
        {"timeouts.connect", "0.001", 1},     {"timeouts.connect", "1e2", 100000},
        {"timeouts.connect", "nan", -1},      {"timeouts.connect", "inf", -1},
        {"timeouts.connect", "1e-9", -1},     {"timeouts.connect", "0.0004", -1},
        {"timeouts.connect", "-1", -1},       {"timeouts.connect", "0", -1},
        {"timeouts.connect", "86401", -1},    {"timeouts.connect", "1e999", -1},
        {"timeouts.data_idle", "", -1},       {"router.ftp_port", "1", 1},
        {"router.ftp_port", "65535", 65535},  {"router.ftp_port", "0", -1},
        {"router.ftp_port", "65536", -1},     {"router.ftp_port", "+21", -1},
        {"router.ftp_port", "21.0", -1},      {"maker.port", "ftp", -1},
        {"timeouts.min_rate", "1", 1},        {"timeouts.min_rate", "0", -1},
        {"timeouts.min_rate", "1.5", -1},     {"limits.pseudo_file_max", "16777216", 16777216},
        {"limits.pseudo_file_max", "-5", -1}, {"limits.pseudo_file_max", "99999999999999999999", -1},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.toStdString());
        const QString key = QLatin1String(c.key);
        const QString path = dir.filePath(QStringLiteral("set.ini"));
        // All rows share this path, so the file of an earlier row has to go before a refused row
        // can check that set() created none.
        QFile::remove(path);
        Settings s(path);
        // Picks the typed accessor for the key of the row. The last return serves
        // limits.pseudo_file_max, so a row with a new key needs a branch of its own above it.
        const auto accessor = [&](const Settings& from) -> qint64 {
            if (key == "timeouts.connect")
                return from.connectTimeoutMs();
            if (key == "timeouts.data_idle")
                return from.dataIdleTimeoutMs();
            if (key == "router.ftp_port")
                return from.routerFtpPort();
            if (key == "maker.port")
                return from.makerPort();
            if (key == "timeouts.min_rate")
                return from.minTransferRate();
            return from.pseudoFileMaxBytes();
        };
        // Splits at the first dot: "router.ftp_port" gives the section "router" and the name
        // "ftp_port".
        const QString section = key.section('.', 0, 0);
        const QString name = key.section('.', 1);
        const QString byHand = dir.filePath("hand.ini");
        // Goes around set() and its checks, so that the accessor meets the same text as in a
        // hand-edited file.
        writeBytes(byHand, ("[" + section + "]\n" + name + "=" + c.value + "\n").toUtf8());
        if (c.expected < 0) {
            const std::string refusal = errorOf([&] { s.set(key, c.value); });
            EXPECT_NE(refusal.find(c.key), std::string::npos) << refusal;
            EXPECT_NE(refusal.find("\"" + c.value.toStdString() + "\""), std::string::npos) << refusal;
            EXPECT_FALSE(QFile::exists(path));
            const std::string onRead = errorOf([&] { accessor(Settings(byHand)); });
            EXPECT_NE(onRead.find(c.key), std::string::npos) << onRead;
        } else {
            s.set(key, c.value);
            // get() gives back the text as written, while the accessor converts it: "1e2" stays
            // "1e2" and reads as 100000 ms.
            EXPECT_EQ(s.get(key), c.value);
            EXPECT_EQ(accessor(s), c.expected);
            EXPECT_EQ(accessor(Settings(byHand)), c.expected);
        }
    }
}

// Values that would not read back as given, and pass phrases that cannot be used.
TEST(Settings, SetRefusesValuesThatWouldNotReadBack) {
    QTemporaryDir dir;
    const QString path = dir.filePath("rudodovu.ini");
    writeBytes(path, "[maker]\nuser=before\n");
    Settings s(path);
    // Blanks around a value are trimmed when it is read, so " lead" would come back as "lead"; a
    // line break would split the value into two lines of the file.
    const struct {
        const char* key;
        QString value;
        const char* error;
    } cases[] = {
        {"maker.user", " lead", "blanks"},
        {"maker.user", "trail\t", "blanks"},
        {"maker.user", "two\nlines", "control"},
        {"maker.user", "cr\r", "control"},
        {"maker.user", QString("esc\x1b]0;x"), "control"},
        {"maker.host", "", "host name"},
        {"cipher.pass_phrase", "", "cannot be empty"},
        {"cipher.pass_phrase", QString::fromUtf8("\xf0\x9f\x98\x80"), "code page 932"},
        {"no.such", "x", "Unknown setting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string message = errorOf([&] { s.set(c.key, c.value); });
        EXPECT_NE(message.find(c.error), std::string::npos) << message;
        // The message quotes the refused value, and a raw escape character in it could start a
        // control sequence on the terminal that shows it.
        EXPECT_EQ(message.find('\x1b'), std::string::npos) << "control characters are shown escaped";
    }
    // Compared once after all rows: none of the refused calls may have touched the file.
    EXPECT_EQ(readBytes(path), "[maker]\nuser=before\n");
}

// The sources are tried from strongest to weakest, and each has to be removed before the next can
// show. The override is process-wide and has to be cleared for the same reason. RUDODOVU_CONFIG
// and the override name the file itself, while XDG_CONFIG_HOME names a base folder to which
// "rudodovu/rudodovu.ini" is added.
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
