// rudosim maker: the maker's site as curl sees it, kept inside its folder, and the generated images
// as the simulated routers judge them.

#include "../fixtures/ReadyProcess.h"
#include "SimTestSupport.h"

#include "sim/maker/SimMakerSite.h"
#include "sim/router/SimFirmwareImage.h"
#include "sim/router/SimRouterConfig.h"

#include <QDir>
#include <QFile>

namespace {

using simtest::curl;

// Runs the simulator as a child process on a port it picks itself, and learns that port from the
// text the child reports once it is up. The URLs are built from that text, so a test has to assert
// ready() before it uses url().
class MakerProcess {
  public:
    // The result of the start is not looked at here; a failed start shows up as ready() being
    // false. The caller's arguments come after the fixed ones.
    explicit MakerProcess(const QStringList& args) {
        m_proc.start(QStringLiteral(RUDO_BINARY_DIR "/src/sim/rudosim"),
                     QStringList{"maker", "--port", "0", "--quiet", "--stdin-eof"} + args);
    }
    bool ready() const { return m_proc.readyText().startsWith(QLatin1String("127.0.0.1:")); }
    // The path is pasted straight after the port, so it needs its leading slash. The
    // three-argument arg() fills all places in one pass, so a percent sign in the path is not
    // taken for another place.
    QString url(const QString& path, const QString& user = "anonymous") const {
        return QStringLiteral("ftp://%1:x@%2%3").arg(user, m_proc.readyText(), path);
    }

  private:
    ReadyProcess m_proc;
};

} // namespace

TEST(SimMaker, ServesItsFolderReadOnlyToAnonymousOnly) {
    QTemporaryDir root, outside;
    ASSERT_TRUE(QDir().mkpath(root.filePath("pub/firm/korvanet/k70/03.00")));
    QFile img(root.filePath("pub/firm/korvanet/k70/03.00/k70.frm"));
    ASSERT_TRUE(img.open(QIODevice::WriteOnly));
    img.write("KORVA-FIRM k70 03.00\nabc");
    img.close();
    QFile secret(outside.filePath("secret"));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("secret");
    secret.close();
    // The link lies inside the served folder and its target really exists, so the fetch through it
    // further down cannot fail merely for want of a file.
    ASSERT_TRUE(QFile::link(outside.path(), root.filePath("pub/out")));
    MakerProcess maker({"--root", root.path()});
    ASSERT_TRUE(maker.ready());

    const auto listing = curl({maker.url("/pub/firm/korvanet/")});
    EXPECT_EQ(listing.exitCode, 0) << listing.err.toStdString();
    EXPECT_TRUE(listing.out.startsWith("drwxr-xr-x")) << listing.out.toStdString();
    EXPECT_TRUE(listing.out.trimmed().endsWith(" k70"));
    const auto image = curl({maker.url("/pub/firm/korvanet/k70/03.00/k70.frm")});
    EXPECT_EQ(image.out, "KORVA-FIRM k70 03.00\nabc");
    // Relative CWDs as curl's --ftp-method singlecwd would not send them.
    EXPECT_EQ(curl({"--ftp-method", "nocwd", maker.url("/pub/firm/korvanet/k70/03.00/k70.frm")}).out,
              "KORVA-FIRM k70 03.00\nabc");

    // Nothing outside the folder: "..", a symbolic link out of it, another user, a write.
    EXPECT_NE(curl({"--path-as-is", maker.url("/pub/../../../../etc/passwd")}).exitCode, 0);
    EXPECT_NE(curl({maker.url("/pub/out/secret")}).exitCode, 0);
    // The same folder was listed for the anonymous user above, so the user name is what makes this
    // one fail.
    EXPECT_NE(curl({maker.url("/pub/firm/korvanet/", "root")}).exitCode, 0);
    const QString upload = root.filePath("upload.txt");
    QFile up(upload);
    ASSERT_TRUE(up.open(QIODevice::WriteOnly));
    up.write("x");
    up.close();
    EXPECT_NE(curl({"-T", upload, maker.url("/pub/new.frm")}).exitCode, 0);
    // A failing curl alone would not show that the folder stayed unchanged, so the file's absence
    // is checked as well.
    EXPECT_FALSE(QFile::exists(root.filePath("pub/new.frm")));
}

TEST(SimMaker, GeneratedImagesAreValidForTheirModelOnly) {
    for (const QString& model : SimModels::keys()) {
        for (qint64 size : {1, 300, 100000}) {
            const QByteArray bytes = SimMakerSite::imageBytes(model, "03.00(01)", size);
            // The header line is kept whole even when it is longer than the size asked for: with
            // size 1 the image is just that line, while 100000 gives exactly 100000 bytes.
            EXPECT_EQ(bytes.size(), qMax<qint64>(size, bytes.indexOf('\n') + 1));
            SimFirmwareImage own(model);
            own.add(bytes.constData(), bytes.size());
            const auto v = own.finish(true);
            EXPECT_TRUE(v.valid) << model.toStdString() << " " << v.reason.toStdString();
            EXPECT_EQ(v.version, "03.00(01)");
            // The k70 image is tried against k7, whose name is a prefix of its own, so a check
            // that compared only the beginning of the name would be caught.
            SimFirmwareImage other(model == "k70" ? "k7" : "k70");
            other.add(bytes.constData(), bytes.size());
            EXPECT_FALSE(other.finish(true).valid);
        }
    }
    QTemporaryDir root;
    SimMakerSite::generateTree(root.path(), {"1.0", "2.0"}, 1000);
    EXPECT_EQ(QDir(root.filePath("pub/firm/korvanet")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(),
              SimModels::keys().size());
    EXPECT_TRUE(QFile::exists(root.filePath("pub/firm/korvanet/k70/2.0/k70_2.0.frm")));
    // Unlike the k70 file, this one has no version in its name; the folder above it is what tells
    // the versions apart.
    EXPECT_TRUE(QFile::exists(root.filePath("pub/firm/korvanet/j6/1.0/J6FIRM")));
}

TEST(SimMaker, RefusesBadArguments) {
    // In order: no source of files at all, a root that does not exist, an address outside
    // loopback, and a version that would climb out of the tree, since versions become folder
    // names.
    for (const QStringList& args : {QStringList{}, QStringList{"--root", "/nonexistent/x"},
                                    QStringList{"--generate", "--address", "10.1.2.3"},
                                    QStringList{"--generate", "--versions", "a,..,b"}}) {
        QProcess p;
        p.start(QStringLiteral(RUDO_BINARY_DIR "/src/sim/rudosim"),
                QStringList{"maker", "--port", "0"} + args);
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 1) << args.join(' ').toStdString();
        EXPECT_TRUE(p.readAllStandardError().startsWith("rudosim: "));
    }
}
