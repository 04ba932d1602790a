// The maker-site client against tests/fixtures/maker_ftpd.py (pyftpdlib): what it lists, which version
// is the newest, which image a version offers, and that a name that is not plain never reaches the
// server as part of a path.

#include "core/firmware/MakerSiteClient.h"

#include "FirmwareTestSupport.h"

#include "core/Error.h"

#include <gtest/gtest.h>

#include <QFile>

namespace {

// Every control line the client sends.
struct SentLines : FtpObserver {
    void ftpWire(bool sent, const QString& line) override {
        if (sent)
            lines << line;
    }
    QStringList lines;
};

QList<std::pair<QString, bool>> namesAndPlain(const QList<MakerSiteClient::Entry>& entries) {
    QList<std::pair<QString, bool>> out;
    for (const MakerSiteClient::Entry& e : entries)
        out.append({e.name, e.plain});
    return out;
}

class MakerSiteClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureApp();
        const QString top = site.filePath(QStringLiteral("pub/firm/korvanet"));
        // pyftpdlib lists a folder sorted by name.
        ASSERT_TRUE(putSiteImage(site.path(), "K70", "01.00", "k70.frm", QByteArray(100, 'a')));
        ASSERT_TRUE(putSiteImage(site.path(), "K70", "02.00 beta", "a.frm", QByteArray(50, 'b')));
        // Listed after a.frm, so the image rule would take it, were it a plain name.
        ASSERT_TRUE(putSiteImage(site.path(), "K70", "02.00 beta", "notes\x07.frm", QByteArray(70, 'c')));
        ASSERT_TRUE(putSiteImage(site.path(), "K70", "02.00 beta", "FIRMINFO", QByteArray(10, 'd')));
        ASSERT_TRUE(putSiteImage(site.path(), "K70", "03.00\x1b[2J", "k70.frm", QByteArray(100, 'e')));
        ASSERT_TRUE(putSiteImage(site.path(), "k7", "1.0", "k7.frm", QByteArray(100, 'f')));
        ASSERT_TRUE(putSiteImage(site.path(), "m\x1bx", "1.0", "m.frm", QByteArray(100, 'g')));
        ASSERT_TRUE(writeBytes(top + "/readme.txt", "not a model\n"));
        ASSERT_TRUE(QFile::link(top + "/K70", top + "/k9"));
        server = std::make_unique<MakerServer>(site.path());
        ASSERT_TRUE(server->ok()) << server->error().toStdString();
        ftp.setObserver(&sent);
        client.connect(server->site());
    }

    QTemporaryDir site;
    std::unique_ptr<MakerServer> server;
    FtpConnection ftp;
    SentLines sent;
    MakerSiteClient client{ftp};
};

} // namespace

TEST_F(MakerSiteClientTest, ListsModelsVersionsTheNewestAndAnImage) {
    // Folders and links to them, as listed; a file at the top is no model.
    EXPECT_EQ(
        namesAndPlain(client.models()),
        (QList<std::pair<QString, bool>>{{"K70", true}, {"k7", true}, {"k9", true}, {"m\x1bx", false}}));

    const QList<MakerSiteClient::Entry> versions = client.versions("K70");
    EXPECT_EQ(namesAndPlain(versions), (QList<std::pair<QString, bool>>{
                                           {"01.00", true}, {"02.00 beta", true}, {"03.00\x1b[2J", false}}));
    // The last one listed is the newest even when it cannot be used: no older one stands in for it.
    const MakerSiteClient::Entry* newest = MakerSiteClient::newest(versions);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->name, "03.00\x1b[2J");
    EXPECT_FALSE(newest->plain);
    EXPECT_EQ(MakerSiteClient::newest({}), nullptr);

    const MakerSiteClient::Image image = client.image("K70", "02.00 beta");
    EXPECT_EQ(image.name, "a.frm");
    EXPECT_EQ(image.size, 50);
    EXPECT_EQ(image.skipped, QStringList{"notes\x07.frm"});
    EXPECT_EQ(client.image("k7", "1.0").name, "k7.frm");
    EXPECT_EQ(client.image("k9", "01.00").name, "k70.frm"); // through the link

    // Names are addressed as listed; a name from a record finds its listed spelling ignoring case.
    const QStringList models = MakerSiteClient::names(client.models());
    EXPECT_EQ(MakerSiteClient::indexOf(models, "k70"), 0);
    EXPECT_EQ(MakerSiteClient::indexOf(models, "K7"), 1);
    EXPECT_EQ(MakerSiteClient::indexOf(models, "k8"), -1);
}

TEST_F(MakerSiteClientTest, ANameThatIsNotPlainIsNeverSent) {
    struct Case {
        QString model;
        QString version; // empty: the model's versions are asked for
    } cases[] = {
        {"m\x1bx", {}},
        {"..", {}},
        {".", {}},
        {{}, {}},
        {"../K70", {}},
        {"K70\\..", {}},
        {"K70", "03.00\x1b[2J"},
        {"K70", "01.00/../02.00 beta"},
        {"K70", ".."},
        {"..", "02.00 beta"},
    };
    for (const Case& c : cases) {
        const qsizetype before = sent.lines.size();
        try {
            if (c.version.isEmpty())
                client.versions(c.model);
            else
                client.image(c.model, c.version);
            ADD_FAILURE() << "accepted " << c.model.toStdString() << " " << c.version.toStdString();
        } catch (const RudoError& e) {
            EXPECT_TRUE(e.message().startsWith("Not a plain ")) << e.message().toStdString();
            EXPECT_FALSE(e.message().contains(QChar(0x1b))) << "control characters are shown escaped";
        }
        EXPECT_EQ(sent.lines.mid(before), QStringList()) << c.model.toStdString();
    }
    // The connection is as good as before.
    EXPECT_EQ(client.models().size(), 4);
}
