#include "core/firmware/FirmwareTransfer.h"

#include "core/Error.h"
#include "core/firmware/MakerSiteClient.h"
#include "core/router/FirmwareWrite.h"
#include "core/router/RouterOperations.h"
#include "core/text/Cp932.h"
#include "core/text/Regex.h"
#include "core/text/VisibleText.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using FirmwareRules::isPlainName;

const QString kOverwriteQuestion = QStringLiteral("既にダウンロード済みです、上書きしますか？");

// Transfer notices of modes 1 to 4: begin logs, progress moves the bar, the end (when wanted) resets it.
// It also keeps how far the transfer in progress got, for the line of one that was aborted.
class MakerNotices : public FtpObserver {
  public:
    MakerNotices(TransferReporter& r, qint64 expected, bool download, bool withEnd)
        : m_r(r), m_expected(expected), m_download(download), m_withEnd(withEnd) {}
    void setExpected(qint64 expected) { m_expected = expected; }
    bool began() const { return m_began; }
    qint64 moved() const { return m_moved; }
    qint64 expected() const { return m_expected; }
    bool download() const { return m_download; }
    void ftpTransferBegin(qint64) override {
        m_done = 0;
        m_moved = 0;
        m_began = true;
        m_r.log(m_download ? QStringLiteral("ダウンロードを開始します。")
                           : QStringLiteral("アップロードを開始します。"));
    }
    void ftpProgress(qint64 n) override {
        m_done = n;
        m_moved = n;
        m_r.progress(m_done, m_expected);
    }
    void ftpTransferEnd() override {
        if (!m_withEnd)
            return;
        m_done = 0;
        m_r.progress(0, m_expected);
    }

  private:
    TransferReporter& m_r;
    qint64 m_expected;
    qint64 m_done = 0;
    qint64 m_moved = 0; // like m_done, but kept when the transfer ends
    bool m_began = false;
    bool m_download;
    bool m_withEnd;
};

QString byteCount(qint64 n) {
    return QLocale(QLocale::Japanese, QLocale::Japan).toString(n);
}

// The line of a job that the operator (or the window's closing) aborted: how far the transfer in
// progress got, or only that it stopped when none was under way.
QString abortedLine(const MakerNotices& n) {
    if (!n.began())
        return QStringLiteral("中断しました。");
    return QStringLiteral("転送が中断されました（%1 / %2 バイト%3）。")
        .arg(byteCount(n.moved()), byteCount(n.expected()),
             n.download() ? QStringLiteral("受信") : QStringLiteral("送信"));
}

bool aborted(const TransferAbort* abort) {
    return abort && abort->requested();
}

// The image a version folder offers (MakerSiteClient); the names that cannot be file names are logged
// and skipped. No name when it offers none.
FtpListEntry offeredImage(FtpConnection& ftp, const QString& dir, TransferReporter& r) {
    const MakerSiteClient::Image offered = MakerSiteClient(ftp).imageIn(dir);
    for (const QString& name : offered.skipped)
        r.log(QStringLiteral("%1 の一覧にある名前「%2」はファイル名にできないため、無視しました。")
                  .arg(dir, VisibleText::escaped(name)));
    FtpListEntry image;
    image.name = offered.name;
    image.size = offered.size;
    return image;
}

QString sizeMismatch(qint64 got, qint64 listed) {
    if (listed < 0)
        return QStringLiteral(
                   "一覧にファイルのサイズがないため、受信したファイルを確かめられません（%1 バイト受信）。")
            .arg(got);
    if (listed == 0)
        return QStringLiteral("一覧のサイズが 0 バイトのファームウェアは使えません。");
    return QStringLiteral("受信したサイズ（%1 バイト）が一覧のサイズ（%2 バイト）と違います。")
        .arg(got)
        .arg(listed);
}

bool arrivedWhole(qint64 got, qint64 listed) {
    return listed > 0 && got == listed;
}

QString errnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

void syncPath(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// The folder a download receives its image into, beside the version folder it will become. While the
// download lives it holds an exclusive flock(2) on the folder, so the next download that finds it can
// tell a live download's folder (locked) from a killed one's (no lock: the kernel dropped it with the
// process), whatever their ages. Removed on destruction unless keep() was called.
class StagingFolder {
  public:
    explicit StagingFolder(const QString& parent) {
        // A folder that a sweeping download locked before us is its to remove: take another one.
        for (int attempt = 0; attempt < 8 && m_path.isEmpty(); ++attempt) {
            QByteArray name = QFile::encodeName(parent) + "/.download-XXXXXX";
            if (!::mkdtemp(name.data()))
                throw RudoError(
                    QStringLiteral("Cannot create a temporary folder in %1: %2").arg(parent, errnoText()));
            const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                continue;
            struct stat st {};
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                if (::fstat(fd, &st) == 0 && st.st_nlink > 0) {
                    m_fd = fd;
                    m_path = QFile::decodeName(name);
                }
            } else if (errno != EWOULDBLOCK) {
                // No locks on this file system: the folder is ours all the same, and the sweep falls
                // back to its age.
                m_fd = fd;
                m_path = QFile::decodeName(name);
            }
            if (m_fd != fd)
                ::close(fd);
        }
        if (m_path.isEmpty())
            throw RudoError(QStringLiteral("Cannot create a temporary folder in %1").arg(parent));
    }
    ~StagingFolder() {
        if (!m_keep)
            QDir(m_path).removeRecursively();
        ::close(m_fd);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    QString path() const { return m_path; }
    QString filePath(const QString& name) const { return m_path + u'/' + name; }
    void keep() { m_keep = true; }

  private:
    QString m_path;
    int m_fd = -1;
    bool m_keep = false;
};

// Removes the staging folders under `parent` that no live download holds: those of downloads that were
// killed or crashed, at any age. A folder whose lock cannot be asked about (a file system without
// flock) is removed only once nothing has written to it for an hour: a live download writes as bytes
// arrive, and a transfer that moves nothing for far less than that has failed already.
void removeStaleStagingIn(const QString& parent) {
    const QDateTime limit = QDateTime::currentDateTime().addSecs(-3600);
    const QDir dir(parent);
    for (const QFileInfo& info : dir.entryInfoList({QStringLiteral(".download-*")},
                                                   QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (info.isSymLink())
            continue;
        const int fd = ::open(QFile::encodeName(info.filePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        bool stale = false;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            stale = true;
        } else if (errno != EWOULDBLOCK) {
            QDateTime newest = info.lastModified();
            for (const QFileInfo& f :
                 QDir(info.filePath()).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
                newest = std::max(newest, f.lastModified());
            stale = newest < limit;
        }
        // Removed while the lock is held, so a download that just made this folder and has not locked
        // it yet finds it gone once it has, and takes another.
        if (stale)
            QDir(info.filePath()).removeRecursively();
        ::close(fd);
    }
}

// Moves the received image into `localDir`. A new version folder appears in one rename with the image
// and its marker already in it. In an existing folder the image is renamed over the old one first and
// the marker last, so at every moment the marker names a whole image or the folder counts as not
// holding one. Each rename is made durable before the download reports the image in place.
void putInPlace(StagingFolder& staging, const QString& name, const QString& localDir) {
    const QString parent = QFileInfo(localDir).absolutePath();
    if (!QFileInfo::exists(localDir)) {
        if (std::rename(QFile::encodeName(staging.path()).constData(),
                        QFile::encodeName(localDir).constData()) == 0) {
            staging.keep();
            // A temporary folder is private; the version folder is an ordinary one.
            QFile::setPermissions(localDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::ExeOther);
            syncPath(parent);
            return;
        }
        if (!QFileInfo(localDir).isDir())
            throw RudoError(QStringLiteral("Cannot create the folder %1: %2").arg(localDir, errnoText()));
    }
    for (const QString& file : {name, FirmwareRules::imageMarkerName()}) {
        const QString target = QDir(localDir).filePath(file);
        if (std::rename(QFile::encodeName(staging.filePath(file)).constData(),
                        QFile::encodeName(target).constData()) != 0)
            throw RudoError(QStringLiteral("Cannot move the image to %1: %2").arg(target, errnoText()));
        syncPath(localDir);
    }
}

// Receives the listed image into a staging folder beside `localDir` and, once it arrived whole, moves
// it into place, with the marker that records which file is its image and its size. The image never
// sits in memory. Throws RudoError; a short or long transfer gives Failed with its reason.
DownloadResult fetchImage(FtpConnection& ftp, const FtpListEntry& image, const QString& localDir,
                          TransferReporter& r, FtpObserver& notices, bool logReady) {
    DownloadResult res;
    // The parents of the folder may appear now; the folder itself only with a whole image.
    const QString parent = QFileInfo(QDir::cleanPath(localDir)).absolutePath();
    if (!QDir().mkpath(parent))
        throw RudoError(QStringLiteral("Cannot create the folder %1").arg(parent));
    removeStaleStagingIn(parent);
    StagingFolder staging(parent);
    const QString staged = staging.filePath(image.name);
    if (logReady)
        r.log(QStringLiteral("ストリーム準備完了") + image.name);
    ftp.setObserver(&notices);
    try {
        // A server that sends more than it listed is cut off instead of filling the disk.
        ftp.retrieveToFile(image.name, staged, image.size);
    } catch (const FtpSizeLimitExceeded&) {
        throw RudoError(QStringLiteral("RETR %1: the server sent more than the %2 bytes it listed; the "
                                       "transfer was broken off")
                            .arg(image.name)
                            .arg(image.size));
    }
    ftp.setObserver(nullptr);
    ftp.close();
    const qint64 got = QFileInfo(staged).size();
    if (!arrivedWhole(got, image.size)) {
        res.outcome = TransferOutcome::Failed;
        res.error = sizeMismatch(got, image.size);
        return res;
    }
    // The image's bytes are on the disk before the marker that vouches for them, and the marker is
    // written last: a folder without it never counts as holding an image.
    syncPath(staged);
    FirmwareRules::writeImageMarker(staging.path(), image.name, got);
    putInPlace(staging, image.name, localDir);
    res.outcome = TransferOutcome::Done;
    res.imagePath = QDir(localDir).filePath(image.name);
    return res;
}

// What a failure that is not a RudoError says: most likely the memory ran out.
QString describe(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return QStringLiteral("メモリが足りないため中断しました。");
    return QStringLiteral("中断しました：") + QString::fromLocal8Bit(e.what());
}

void logLines(TransferReporter& r, const QString& prefix, const QString& text) {
    for (const QString& line : RouterOps::splitLines(text))
        r.log(prefix + line);
}

// The write of modes 2-4 as the log tells it: each side announced, the upload's notices on the bar and
// in the log (`notices`), the status read after it line by line.
class MakerWriteReporter : public FirmwareWriteReporter {
  public:
    MakerWriteReporter(TransferReporter& r, MakerNotices& notices) : m_r(r), m_notices(notices) {}
    void ftpTransferBegin(qint64 size) override { m_notices.ftpTransferBegin(size); }
    void ftpProgress(qint64 n) override { m_notices.ftpProgress(n); }
    void ftpTransferEnd() override { m_notices.ftpTransferEnd(); }
    void sideStarting(const QString& side) override {
        m_r.log(QStringLiteral("ファームウェアを") + side + QStringLiteral("にアップロードしています。"));
    }
    void uploadStarting(const QString& side) override { m_r.uploadStarting(side); }
    void uploadEnded(const FirmwareUpload&) override { m_r.uploadEnded(); }
    bool reReadStarting() override {
        m_r.log(QStringLiteral("ファームの状態を確認します。"));
        return true;
    }
    void reReadEnded(bool ok, const QString& report) override {
        if (ok)
            logLines(m_r, QString(), report);
    }

  private:
    TransferReporter& m_r;
    MakerNotices& m_notices;
};

} // namespace

namespace FirmwareTransfer {

namespace {

DownloadResult downloadImpl(const MakerSite& site, const DownloadJob& job, TransferReporter& r,
                            TransferAbort* abort) {
    DownloadResult res;
    if (job.localDir.isEmpty())
        return res;
    FtpConnection ftp(site.timeouts);
    const TransferAbort::Watch watch(abort, ftp);
    ftp.setDataMode(site.dataMode);
    MakerNotices notices(r, 0, true, true);
    try {
        ftp.connectToHost(site.endpoint);
        const FtpListEntry image = offeredImage(ftp, job.remoteDir, r);
        if (image.name.isEmpty()) {
            ftp.close();
            res.error = QStringLiteral("%1 holds no firmware image").arg(job.remoteDir);
            return res;
        }
        if (image.size <= 0) {
            // Nothing to check a download against: not fetched at all.
            ftp.close();
            res.outcome = TransferOutcome::Failed;
            res.error = sizeMismatch(0, image.size);
            r.log(image.name + QStringLiteral(" : ") + res.error);
            return res;
        }
        // Only a whole image of the listed size counts as downloaded already; anything less (a folder
        // without its marker, a file cut short) is replaced without a question.
        const bool present = !FirmwareRules::completeImage(job.localDir, image.name, image.size).isEmpty();
        if (present && job.askOverwrite && !r.ask(kOverwriteQuestion)) {
            ftp.close();
            return res;
        }
        notices.setExpected(image.size);
        res = fetchImage(ftp, image, job.localDir, r, notices, true);
        if (res.outcome != TransferOutcome::Done)
            r.log(image.name + QStringLiteral(" : ") + res.error +
                  QStringLiteral("ファイルは保存しませんでした。"));
        else
            // The only sign that the download is over and where the image now lies.
            r.log(QStringLiteral("ダウンロードが完了しました：%1（%2 バイト）")
                      .arg(QDir::toNativeSeparators(res.imagePath),
                           byteCount(QFileInfo(res.imagePath).size())));
        return res;
    } catch (const RudoError& e) {
        ftp.setObserver(nullptr);
        ftp.close();
        res.outcome = TransferOutcome::Failed;
        res.error = e.message();
        if (aborted(abort))
            r.log(abortedLine(notices));
        else
            r.log(QStringLiteral("ダウンロードできませんでした：") + e.message());
        return res;
    }
}

TransferOutcome downloadAndWriteImpl(const MakerSite& site, TransferMode mode, const WriteTarget& target,
                                     TransferReporter& r, const FtpTimeouts& routerTimeouts,
                                     const QString& startDir, TransferAbort* abort) {
    if (mode != TransferMode::WriteA && mode != TransferMode::WriteB && mode != TransferMode::WriteAB)
        return TransferOutcome::NothingDone;
    if (!target.ready)
        return TransferOutcome::NothingDone;
    const MakerChoice& choice = target.choice;
    FtpListEntry image;
    QString imagePath;
    {
        FtpConnection maker(site.timeouts);
        const TransferAbort::Watch watch(abort, maker);
        maker.setDataMode(site.dataMode);
        MakerNotices notices(r, 0, true, false);
        try {
            r.log(site.endpoint.host + QStringLiteral("に接続します"));
            maker.connectToHost(site.endpoint);
            r.log(QStringLiteral("接続しました"));
            // The image passes through the cache folder of this model and version.
            if (!isPlainName(choice.model) || !isPlainName(choice.version))
                throw RudoError(
                    QStringLiteral("「%1」「%2」はフォルダ名にできません。")
                        .arg(VisibleText::escaped(choice.model), VisibleText::escaped(choice.version)));
            const QString dir = FirmwareRules::versionDir(choice.model, choice.version);
            image = offeredImage(maker, dir, r);
            if (image.name.isEmpty()) {
                maker.close();
                return TransferOutcome::NothingDone;
            }
            if (image.size <= 0) {
                maker.close();
                r.log(image.name + QStringLiteral(" : ") + sizeMismatch(0, image.size) +
                      QStringLiteral("装置には書き込みませんでした。"));
                return TransferOutcome::Failed;
            }
            r.showLogPage();
            r.log(QStringLiteral("ファームウェアをFTPサイトからダウンロードしています。"));
            notices.setExpected(image.size);
            const DownloadResult fetched =
                fetchImage(maker, image, FirmwareRules::cacheDir(startDir, choice.model, choice.version), r,
                           notices, false);
            if (fetched.outcome != TransferOutcome::Done) {
                r.log(image.name + QStringLiteral(" : ") + fetched.error +
                      QStringLiteral("装置には書き込みませんでした。"));
                return TransferOutcome::Failed;
            }
            imagePath = fetched.imagePath;
        } catch (const RudoError& e) {
            maker.setObserver(nullptr);
            maker.close();
            r.log(aborted(abort) ? abortedLine(notices) : e.message());
            return TransferOutcome::Failed;
        }
    }

    const RouterInHand& hand = target.router;
    FtpConnection router(routerTimeouts);
    const TransferAbort::Watch watch(abort, router);
    MakerNotices notices(r, image.size, false, false);
    try {
        r.log(QStringLiteral("対象装置にFTP接続を開始します。"));
        const auto sides = [&] {
            std::vector<FirmwareSideWrite> w;
            if (FirmwareRules::isSingleImageModel(choice.model)) {
                const QString name = FirmwareRules::routerImageName(choice.model, image.name, false);
                if (name.isEmpty())
                    throw RudoError(image.name +
                                    QStringLiteral("は装置の特別なファイル名のため書き込みません。"));
                w.push_back({name, name, 0});
                return w;
            }
            if (mode != TransferMode::WriteB)
                w.push_back({QStringLiteral("SIDE-A"),
                             FirmwareRules::routerImageName(choice.model, image.name, false), 0});
            if (mode != TransferMode::WriteA)
                w.push_back({QStringLiteral("SIDE-B"),
                             FirmwareRules::routerImageName(choice.model, image.name, true), 1});
            return w;
        };
        MakerWriteReporter reporter(r, notices);
        const FirmwareSidesRun run = RouterOps::writeFirmwareOnOneLogin(
            router, FtpEndpoint{hand.address, hand.port, hand.login, hand.password}, imagePath, sides,
            reporter);
        bool ok = true;
        for (size_t i = 0; i < run.verdicts.size(); ++i) {
            if (!run.verdicts[i].valid()) {
                ok = false;
                r.log(QStringLiteral("SIDE-%1のファームが正常ではありません")
                          .arg(run.written[i].line == 0 ? QLatin1Char('A') : QLatin1Char('B')));
            }
        }
        return ok ? TransferOutcome::Done : TransferOutcome::Failed;
    } catch (const RudoError& e) {
        router.setObserver(nullptr);
        router.close();
        r.log(aborted(abort) ? abortedLine(notices) : e.message());
        return TransferOutcome::Failed;
    }
}

} // namespace

void removeStaleDownloads(const QString& parent) {
    removeStaleStagingIn(parent);
}

// No failure of a job may end the program or leave its row without a result: anything that escapes
// the job (the memory running out included) ends it as failed, with the reason in the log.
DownloadResult download(const MakerSite& site, const DownloadJob& job, TransferReporter& r,
                        TransferAbort* abort) {
    try {
        return downloadImpl(site, job, r, abort);
    } catch (const std::exception& e) {
        DownloadResult res;
        res.outcome = TransferOutcome::Failed;
        res.error = describe(e);
        r.log(QStringLiteral("ダウンロードできませんでした：") + res.error);
        return res;
    }
}

TransferOutcome downloadAndWrite(const MakerSite& site, TransferMode mode, const WriteTarget& target,
                                 TransferReporter& r, const FtpTimeouts& routerTimeouts,
                                 const QString& startDir, TransferAbort* abort) {
    try {
        return downloadAndWriteImpl(site, mode, target, r, routerTimeouts, startDir, abort);
    } catch (const std::exception& e) {
        r.log(describe(e));
        return TransferOutcome::Failed;
    }
}

UpgradePlacement placeUpgrade(const QString& modelKey, const QString& imageFile, const QString& bootLine) {
    UpgradePlacement p;
    if (FirmwareRules::isSingleImageModel(modelKey)) {
        const QString name = QFileInfo(imageFile).fileName();
        p.target = FirmwareRules::routerImageName(modelKey, name, false);
        if (p.target.isEmpty())
            p.error = name + QStringLiteral("は装置の特別なファイル名のため書き込みません。");
        p.status = QStringLiteral("Put SIDE-A.frm");
        p.logText = p.target + QStringLiteral("をアップロードします。");
    } else if (bootLine.contains(QLatin1String("SIDE-A"))) {
        p.target = QStringLiteral("SIDE-A.frm");
        p.status = QStringLiteral("Put SIDE-A.frm");
        p.logText = QStringLiteral("ファームウェアをSIDE-Aにアップロードします。");
    } else if (bootLine.contains(QLatin1String("SIDE-B"))) {
        p.target = QStringLiteral("SIDE-B.frm");
        p.line = 1;
        p.status = QStringLiteral("Put SIDE-B.frm");
        p.logText = QStringLiteral("ファームウェアをSIDE-Bにアップロードします。");
    } else {
        // Writing to a guessed side could overwrite the firmware the router starts from.
        p.error = QStringLiteral("BOOTFIRMが起動面を示していないため、書き込みませんでした（%1）。")
                      .arg(VisibleText::escaped(bootLine.left(200)));
    }
    return p;
}

} // namespace FirmwareTransfer

void TransferAbort::abort() {
    const std::lock_guard lock(m_mutex);
    m_requested = true;
    for (FtpConnection* c : m_clients)
        c->abort();
}

bool TransferAbort::requested() const {
    const std::lock_guard lock(m_mutex);
    return m_requested;
}

TransferAbort::Watch::Watch(TransferAbort* abort, FtpConnection& client) : m_abort(abort), m_client(client) {
    if (!m_abort)
        return;
    const std::lock_guard lock(m_abort->m_mutex);
    m_abort->m_clients.push_back(&m_client);
    // An abort that came before the connection existed stops it at its first call.
    if (m_abort->m_requested)
        m_client.abort();
}

TransferAbort::Watch::~Watch() {
    if (!m_abort)
        return;
    const std::lock_guard lock(m_abort->m_mutex);
    std::erase(m_abort->m_clients, &m_client);
}

void QueuedTransferReporter::log(const QString& line) {
    HandOff::post(m_context, [t = &m_target, line] { t->log(line); });
}
void QueuedTransferReporter::rowStatus(const QString& recordPath, const QString& text) {
    HandOff::post(m_context, [t = &m_target, recordPath, text] { t->rowStatus(recordPath, text); });
}
void QueuedTransferReporter::progress(qint64 done, qint64 expected) {
    HandOff::post(m_context, [t = &m_target, done, expected] { t->progress(done, expected); });
}
bool QueuedTransferReporter::ask(const QString& question) {
    return HandOff::wait<bool>(m_context, [&] { return m_target.ask(question); });
}
void QueuedTransferReporter::showLogPage() {
    HandOff::post(m_context, [t = &m_target] { t->showLogPage(); });
}
