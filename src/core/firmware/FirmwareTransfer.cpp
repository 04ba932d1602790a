#include "firmware/FirmwareTransfer.h"

#include "Error.h"
#include "router/RouterOperations.h"
#include "text/Cp932.h"
#include "text/Regex.h"
#include "text/VisibleText.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {

using FirmwareRules::isPlainName;

const QString kOverwriteQuestion = QStringLiteral("既にダウンロード済みです、上書きしますか？");

// Transfer notices of modes 1 to 4: begin logs, progress moves the bar, the end (when wanted) resets it.
class MakerNotices : public FtpObserver {
  public:
    MakerNotices(TransferReporter& r, qint64 expected, bool download, bool withEnd)
        : m_r(r), m_expected(expected), m_download(download), m_withEnd(withEnd) {}
    void setUpload() { m_download = false; }
    void ftpTransferBegin(qint64) override {
        m_done = 0;
        m_r.log(m_download ? QStringLiteral("ダウンロードを開始します。")
                           : QStringLiteral("アップロードを開始します。"));
    }
    void ftpProgress(qint64 n) override {
        m_done = n;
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
    bool m_download;
    bool m_withEnd;
};

// The entries whose names may be used, in listing order; the others are logged and skipped.
QList<FtpListEntry> plainEntries(const QList<FtpListEntry>& entries, const QString& where,
                                 TransferReporter& r) {
    QList<FtpListEntry> out;
    for (const FtpListEntry& e : entries) {
        if (isPlainName(e.name))
            out << e;
        else
            r.log(QStringLiteral("%1 の一覧にある名前「%2」はファイル名にできないため、無視しました。")
                      .arg(where, VisibleText::escaped(e.name)));
    }
    return out;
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

// Passes received bytes on to `target` until more than `cap` would have arrived: a server that sends
// more than it listed is cut off instead of filling the memory or the disk.
class CappedSink : public QIODevice {
  public:
    CappedSink(QIODevice& target, qint64 cap) : m_target(target), m_cap(cap) { open(QIODevice::WriteOnly); }

  protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override {
        if (m_written + size > m_cap) {
            setErrorString(QStringLiteral("the server sent more than the %1 bytes it listed").arg(m_cap));
            return -1;
        }
        const qint64 n = m_target.write(data, size);
        if (n != size) {
            setErrorString(m_target.errorString());
            return -1;
        }
        m_written += n;
        return n;
    }

  private:
    QIODevice& m_target;
    qint64 m_cap;
    qint64 m_written = 0;
};

bool arrivedWhole(qint64 got, qint64 listed) {
    return listed > 0 && got == listed;
}

// Moves the received image into `localDir`: a new folder appears in one rename with the image in it;
// an existing folder gets the image renamed over the old one.
void putInPlace(QTemporaryDir& staging, const QString& name, const QString& localDir) {
    const QString staged = staging.filePath(name);
    if (!QFileInfo::exists(localDir)) {
        if (std::rename(QFile::encodeName(staging.path()).constData(),
                        QFile::encodeName(localDir).constData()) == 0) {
            staging.setAutoRemove(false);
            // A temporary folder is private; the version folder is an ordinary one.
            QFile::setPermissions(localDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::ExeOther);
            return;
        }
        if (!QFileInfo(localDir).isDir())
            throw RudoError(QStringLiteral("Cannot create the folder %1: %2")
                                .arg(localDir, QString::fromLocal8Bit(strerror(errno))));
    }
    const QString target = QDir(localDir).filePath(name);
    if (std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(target).constData()) != 0)
        throw RudoError(QStringLiteral("Cannot move the image to %1: %2")
                            .arg(target, QString::fromLocal8Bit(strerror(errno))));
}

void logLines(TransferReporter& r, const QString& prefix, const QString& text) {
    for (const QString& line : RouterOps::splitLines(text))
        r.log(prefix + line);
}

} // namespace

namespace FirmwareTransfer {

DownloadResult download(const MakerSite& site, const DownloadJob& job, TransferReporter& r) {
    DownloadResult res;
    if (job.localDir.isEmpty())
        return res;
    FtpClient ftp(site.timeouts);
    ftp.setDataMode(site.dataMode);
    try {
        ftp.connectToHost(site.endpoint);
        ftp.cwd(job.remoteDir);
        const QList<FtpListEntry> entries = plainEntries(ftp.list(), job.remoteDir, r);
        const int i = FirmwareRules::chooseImage(entries);
        if (i < 0) {
            ftp.close();
            res.error = QStringLiteral("%1 holds no firmware image").arg(job.remoteDir);
            return res;
        }
        const FtpListEntry image = entries[i];
        if (image.size <= 0) {
            // Nothing to check a download against: not fetched at all.
            ftp.close();
            res.outcome = TransferOutcome::Failed;
            res.error = sizeMismatch(0, image.size);
            r.log(image.name + QStringLiteral(" : ") + res.error);
            return res;
        }
        const QString finalPath = QDir(job.localDir).filePath(image.name);
        if (QFileInfo::exists(finalPath) && job.askOverwrite && !r.askOverwrite(kOverwriteQuestion)) {
            ftp.close();
            return res;
        }
        // The parents of the folder may appear now; the folder itself only with a whole image.
        const QString parent = QFileInfo(QDir::cleanPath(job.localDir)).absolutePath();
        if (!QDir().mkpath(parent))
            throw RudoError(QStringLiteral("Cannot create the folder %1").arg(parent));
        QTemporaryDir staging(parent + QStringLiteral("/.download-XXXXXX"));
        if (!staging.isValid())
            throw RudoError(QStringLiteral("Cannot create a temporary folder in %1: %2")
                                .arg(parent, staging.errorString()));
        QFile file(staging.filePath(image.name));
        if (!file.open(QIODevice::WriteOnly))
            throw RudoError(QStringLiteral("Cannot create %1: %2").arg(file.fileName(), file.errorString()));
        r.log(QStringLiteral("ストリーム準備完了") + image.name);
        MakerNotices notices(r, image.size, true, true);
        ftp.setObserver(&notices);
        CappedSink sink(file, image.size);
        ftp.retrieve(image.name, sink);
        ftp.setObserver(nullptr);
        const bool flushed = file.flush();
        file.close();
        ftp.close();
        const qint64 got = QFileInfo(file.fileName()).size();
        if (!flushed)
            throw RudoError(QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString()));
        if (!arrivedWhole(got, image.size)) {
            res.outcome = TransferOutcome::Failed;
            res.error = sizeMismatch(got, image.size);
            r.log(image.name + QStringLiteral(" : ") + res.error +
                  QStringLiteral("ファイルは保存しませんでした。"));
            return res;
        }
        putInPlace(staging, image.name, job.localDir);
        res.outcome = TransferOutcome::Done;
        res.imagePath = finalPath;
        // The only sign that the download is over and where the image now lies.
        r.log(QStringLiteral("ダウンロードが完了しました：%1（%2 バイト）")
                  .arg(QDir::toNativeSeparators(finalPath),
                       QLocale(QLocale::Japanese, QLocale::Japan).toString(got)));
        return res;
    } catch (const RudoError& e) {
        ftp.setObserver(nullptr);
        ftp.close();
        res.outcome = TransferOutcome::Failed;
        res.error = e.message();
        r.log(QStringLiteral("ダウンロードできませんでした：") + e.message());
        return res;
    }
}

TransferOutcome downloadAndWrite(const MakerSite& site, TransferMode mode, TransferReporter& r,
                                 const FtpTimeouts& routerTimeouts) {
    if (mode != TransferMode::WriteA && mode != TransferMode::WriteB && mode != TransferMode::WriteAB)
        return TransferOutcome::NothingDone;
    if (!r.checkTarget())
        return TransferOutcome::NothingDone;
    QByteArray bytes;
    FtpListEntry image;
    {
        FtpClient maker(site.timeouts);
        maker.setDataMode(site.dataMode);
        try {
            r.log(site.endpoint.host + QStringLiteral("に接続します"));
            maker.connectToHost(site.endpoint);
            r.log(QStringLiteral("接続しました"));
            const MakerChoice choice = r.makerChoice();
            const QString dir = FirmwareRules::versionDir(choice.model, choice.version);
            maker.cwd(dir);
            const QList<FtpListEntry> entries = plainEntries(maker.list(), dir, r);
            const int i = FirmwareRules::chooseImage(entries);
            if (i < 0) {
                maker.close();
                return TransferOutcome::NothingDone;
            }
            image = entries[i];
            if (image.size <= 0) {
                maker.close();
                r.log(image.name + QStringLiteral(" : ") + sizeMismatch(0, image.size) +
                      QStringLiteral("装置には書き込みませんでした。"));
                return TransferOutcome::Failed;
            }
            r.showLogPage();
            r.log(QStringLiteral("ファームウェアをFTPサイトからダウンロードしています。"));
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            MakerNotices notices(r, image.size, true, false);
            maker.setObserver(&notices);
            CappedSink sink(buffer, image.size);
            maker.retrieve(image.name, sink);
            maker.setObserver(nullptr);
            maker.close();
        } catch (const RudoError& e) {
            maker.setObserver(nullptr);
            maker.close();
            r.log(e.message());
            return TransferOutcome::Failed;
        }
    }
    if (!arrivedWhole(bytes.size(), image.size)) {
        r.log(image.name + QStringLiteral(" : ") + sizeMismatch(bytes.size(), image.size) +
              QStringLiteral("装置には書き込みませんでした。"));
        return TransferOutcome::Failed;
    }

    const RouterInHand target = r.routerInHand();
    FtpClient router(routerTimeouts);
    MakerNotices notices(r, image.size, false, false);
    try {
        r.log(QStringLiteral("対象装置にFTP接続を開始します。"));
        router.connectToHost(FtpEndpoint{target.address, target.port, target.login, target.password});
        router.cwd(QStringLiteral("/"));
        router.setObserver(&notices);
        QList<int> written; // 0: line 1 (A, or the single image), 1: line 2 (B)
        const auto put = [&](const QString& name) {
            QBuffer source(&bytes);
            source.open(QIODevice::ReadOnly);
            router.store(name, source);
        };
        if (RegexMatch(QStringLiteral("FIRM"), image.name)) {
            r.log(QStringLiteral("ファームウェアを") + image.name +
                  QStringLiteral("にアップロードしています。"));
            put(image.name);
            written << 0;
        } else {
            if (mode != TransferMode::WriteB) {
                r.log(QStringLiteral("ファームウェアをSIDE-Aにアップロードしています。"));
                put(QStringLiteral("SIDE-A.frm"));
                written << 0;
            }
            if (mode != TransferMode::WriteA) {
                r.log(QStringLiteral("ファームウェアをSIDE-Bにアップロードしています。"));
                put(QStringLiteral("SIDE-B.frm"));
                written << 1;
            }
        }
        router.setObserver(nullptr);
        r.log(QStringLiteral("ファームの状態を確認します。"));
        router.setTransferType(FtpType::Ascii);
        QByteArray info;
        QBuffer infoBuffer(&info);
        infoBuffer.open(QIODevice::WriteOnly);
        router.retrieve(QStringLiteral("FIRMINFO"), infoBuffer);
        router.close();
        const QString report = Cp932::decode(info);
        logLines(r, QString(), report);
        const auto sides = RouterOps::parseFirmInfo(report);
        bool ok = true;
        for (int side : written) {
            if (!sides[side].valid) {
                ok = false;
                r.log(QStringLiteral("SIDE-%1のファームが正常ではありません")
                          .arg(side == 0 ? QLatin1Char('A') : QLatin1Char('B')));
            }
        }
        return ok ? TransferOutcome::Done : TransferOutcome::Failed;
    } catch (const RudoError& e) {
        router.setObserver(nullptr);
        router.close();
        r.log(e.message());
        return TransferOutcome::Failed;
    }
}

namespace {

// Notices of mode 5's router connection.
class RowNotices : public FtpObserver {
  public:
    RowNotices(const UpgradeJob& job, TransferReporter& r) : m_job(job), m_r(r) {}
    bool transfers = false; // the transfer notices are attached
    void ftpStatus(const QString& text) override { m_r.log(m_job.address + QStringLiteral(" : ") + text); }
    void ftpLoginDone() override { m_r.rowStatus(m_job.recordPath, QStringLiteral("ログイン中")); }
    void ftpTransferBegin(qint64 size) override {
        if (!transfers)
            return;
        m_expected = size;
        m_done = 0;
    }
    void ftpProgress(qint64 n) override {
        if (!transfers)
            return;
        m_done = n;
        if (m_expected > 0)
            m_r.rowStatus(m_job.recordPath, QStringLiteral("%1/%2").arg(m_done).arg(m_expected));
    }
    void ftpTransferEnd() override {
        if (transfers)
            m_r.log(m_job.address + QStringLiteral(" : 転送完了しました。"));
    }

  private:
    const UpgradeJob& m_job;
    TransferReporter& m_r;
    qint64 m_expected = 0;
    qint64 m_done = 0;
};

} // namespace

TransferOutcome upgradeRouter(const UpgradeJob& job, TransferReporter& r) {
    const QString who = job.address + QStringLiteral(" : ");
    const auto status = [&](const QString& text) { r.rowStatus(job.recordPath, text); };
    FtpClient ftp(job.timeouts);
    RowNotices notices(job, r);
    ftp.setObserver(&notices);
    r.log(who + QStringLiteral("接続条件確認、") + job.modelKey + QStringLiteral("です。"));
    status(QStringLiteral("接続処理中"));
    try {
        ftp.connectToHost(FtpEndpoint{job.address, job.port, job.login, job.password});
    } catch (const RudoError&) {
        ftp.close();
        r.log(who + QStringLiteral("接続できませんでした。"));
        status(QStringLiteral("接続失敗"));
        return TransferOutcome::Failed;
    }
    status(QStringLiteral("接続中"));
    TransferOutcome outcome = TransferOutcome::NothingDone;
    try {
        ftp.cwd(QStringLiteral("/"));
        const bool single = FirmwareRules::isSingleImageModel(job.modelKey);
        QString bootLine;
        if (!single) {
            try {
                ftp.setTransferType(FtpType::Ascii);
                r.log(who + QStringLiteral("起動面を確認します。"));
                QByteArray boot;
                QBuffer bootBuffer(&boot);
                bootBuffer.open(QIODevice::WriteOnly);
                ftp.retrieve(QStringLiteral("BOOTFIRM"), bootBuffer);
                bootLine = RouterOps::reportLine(Cp932::decode(boot), 0);
            } catch (const RudoError&) {
                ftp.setObserver(nullptr);
                ftp.close();
                r.log(who + QStringLiteral("確認できませんでした。"));
                status(QStringLiteral("接続失敗"));
                return TransferOutcome::Failed;
            }
        }
        status(job.imageFile + QStringLiteral("読み込み中"));
        QFile image(job.imageFile);
        if (!image.open(QIODevice::ReadOnly))
            throw RudoError(QStringLiteral("Cannot read %1: %2").arg(job.imageFile, image.errorString()));
        ftp.setTransferType(FtpType::Image);
        notices.transfers = true;
        status(QStringLiteral("処理選択中"));
        QString target;
        int line = 0;
        if (single) {
            status(QStringLiteral("Put SIDE-A.frm"));
            target = QFileInfo(job.imageFile).fileName();
            r.log(who + target + QStringLiteral("をアップロードします。"));
        } else if (bootLine.contains(QLatin1String("SIDE-A"))) {
            status(QStringLiteral("Put SIDE-A.frm"));
            r.log(who + QStringLiteral("ファームウェアをSIDE-Aにアップロードします。"));
            target = QStringLiteral("SIDE-A.frm");
        } else if (bootLine.contains(QLatin1String("SIDE-B"))) {
            status(QStringLiteral("Put SIDE-B.frm"));
            r.log(who + QStringLiteral("ファームウェアをSIDE-Bにアップロードします。"));
            target = QStringLiteral("SIDE-B.frm");
            line = 1;
        }
        if (!target.isEmpty()) {
            ftp.store(target, image);
            r.log(who + QStringLiteral("転送終了しました、FIRMINFOを確認します"));
            ftp.setTransferType(FtpType::Ascii);
            QByteArray info;
            QBuffer infoBuffer(&info);
            infoBuffer.open(QIODevice::WriteOnly);
            ftp.retrieve(QStringLiteral("FIRMINFO"), infoBuffer);
            const QString report = Cp932::decode(info);
            const RouterOps::FirmInfoSide side = RouterOps::parseFirmInfo(report)[line];
            r.log(who + side.line);
            // Only a side that the report shows present and valid counts as upgraded.
            outcome = side.valid ? TransferOutcome::Done : TransferOutcome::Failed;
            status(side.valid ? QStringLiteral("ファームアップ成功") : QStringLiteral("ファームアップ失敗"));
        }
    } catch (const RudoError& e) {
        r.log(who + e.message());
        outcome = TransferOutcome::Failed;
    }
    r.log(who + QStringLiteral("FTPセッションをクローズします"));
    ftp.close();
    ftp.setObserver(nullptr);
    return outcome;
}

} // namespace FirmwareTransfer

// QueuedTransferReporter: a call from the context's own thread runs directly (no deadlock).
namespace {
template <typename F> void post(QObject* context, F&& f) {
    if (QThread::currentThread() == context->thread())
        f();
    else
        QMetaObject::invokeMethod(context, std::forward<F>(f), Qt::QueuedConnection);
}
template <typename T, typename F> T ask(QObject* context, F&& f) {
    T result{};
    if (QThread::currentThread() == context->thread())
        result = f();
    else
        QMetaObject::invokeMethod(
            context, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
}
} // namespace

void QueuedTransferReporter::log(const QString& line) {
    post(m_context, [t = &m_target, line] { t->log(line); });
}
void QueuedTransferReporter::rowStatus(const QString& recordPath, const QString& text) {
    post(m_context, [t = &m_target, recordPath, text] { t->rowStatus(recordPath, text); });
}
void QueuedTransferReporter::progress(qint64 done, qint64 expected) {
    post(m_context, [t = &m_target, done, expected] { t->progress(done, expected); });
}
bool QueuedTransferReporter::askOverwrite(const QString& question) {
    return ask<bool>(m_context, [&] { return m_target.askOverwrite(question); });
}
bool QueuedTransferReporter::checkTarget() {
    return ask<bool>(m_context, [&] { return m_target.checkTarget(); });
}
MakerChoice QueuedTransferReporter::makerChoice() {
    return ask<MakerChoice>(m_context, [&] { return m_target.makerChoice(); });
}
RouterInHand QueuedTransferReporter::routerInHand() {
    return ask<RouterInHand>(m_context, [&] { return m_target.routerInHand(); });
}
void QueuedTransferReporter::showLogPage() {
    post(m_context, [t = &m_target] { t->showLogPage(); });
}
