#include "core/firmware/RouterUpgradeSession.h"

#include "core/firmware/FirmwareRules.h"
#include "core/router/RouterOperations.h"
#include "core/text/Cp932.h"
#include "core/text/VisibleText.h"

#include <QFileInfo>

#include <memory>

namespace {

const QString kFailed = QStringLiteral("ファームアップ失敗");

// The state of one router's chain, shared by its callbacks (all on the engine's thread).
struct Chain {
    FtpEngine& engine;
    FtpEngine::SessionId id = 0;
    UpgradeJob job;
    TransferReporter& r;
    RouterUpgradeCalls calls;
    QString who;
    bool transferring = false; // the row shows the byte counts of the image's STOR
    qint64 sent = 0;           // bytes of the image the router took so far
    int line = 0;              // FIRMINFO line of the written side
    bool finished = false;
    QString lastStatus = {}; // the last row status reported, which the chain's end hands on

    void status(const QString& text) {
        lastStatus = text;
        r.rowStatus(job.recordPath, text);
    }
    void log(const QString& text) { r.log(who + text); }

    // Ends the chain once: closes the session and reports.
    void finish(TransferOutcome outcome, const QString& version = {}) {
        if (finished)
            return;
        finished = true;
        engine.enqueue(id, FtpOperation::close());
        if (calls.done)
            calls.done(outcome, version, lastStatus);
    }
    // The row ends on a word, not on the byte count of a transfer that broke off, and the router's own
    // words after it: "ファームアップ失敗" alone would not tell a wrong password from a full disk.
    void failWith(const QString& word, const QString& why) {
        lastStatus = word;
        r.rowStatus(job.recordPath,
                    why.isEmpty() ? word : word + QStringLiteral("：") + VisibleText::escaped(why));
        if (!why.isEmpty() && calls.failed)
            calls.failed(why);
        finish(TransferOutcome::Failed);
    }
    void fail(const QString& why) {
        log(why);
        failWith(kFailed, why);
    }
};

void readFirmInfo(const std::shared_ptr<Chain>& c) {
    c->engine.enqueue(
        c->id,
        FtpOperation::retrieveToMemory(QStringLiteral("FIRMINFO"), -1, [c](const FtpResult& res) {
            if (!res.ok())
                return c->fail(res.error);
            const QString report = Cp932::decode(res.data);
            const RouterOps::WrittenSideVerdict side = RouterOps::judgeWrittenSide(report, c->line);
            c->log(side.line);
            if (side.reason == RouterOps::WrittenSideVerdict::Reason::Invalid && c->calls.imageRefused)
                c->calls.imageRefused(c->line == 1 ? QStringLiteral("SIDE-B") : QStringLiteral("SIDE-A"));
            // Only a side that the report shows present and valid counts as upgraded.
            c->status(side.valid() ? QStringLiteral("ファームアップ成功") : kFailed);
            c->finish(side.valid() ? TransferOutcome::Done : TransferOutcome::Failed, side.version);
        }).withType(FtpType::Ascii));
}

void storeImage(const std::shared_ptr<Chain>& c, const QString& bootLine) {
    const UpgradeJob& job = c->job;
    c->status(job.imageFile + QStringLiteral("読み込み中"));
    if (!QFileInfo(job.imageFile).isReadable())
        return c->fail(QStringLiteral("Cannot read %1").arg(job.imageFile));
    c->status(QStringLiteral("処理選択中"));
    const FirmwareTransfer::UpgradePlacement place =
        FirmwareTransfer::placeUpgrade(job.modelKey, job.imageFile, bootLine);
    if (!place.error.isEmpty())
        return c->fail(place.error);
    c->status(place.status);
    c->log(place.logText);
    c->line = place.line;
    const QString target = place.target;
    c->transferring = true;
    if (c->calls.imageSending)
        c->calls.imageSending(place.line == 1 ? QStringLiteral("SIDE-B") : QStringLiteral("SIDE-A"));
    c->engine.enqueue(c->id, FtpOperation::storeFromFile(target, job.imageFile, [c](const FtpResult& res) {
                                 c->transferring = false;
                                 if (c->calls.imageSent)
                                     c->calls.imageSent(res.ok() || (res.connected && c->sent == 0));
                                 if (!res.ok())
                                     return c->fail(res.error);
                                 c->log(QStringLiteral("転送完了しました。"));
                                 c->log(QStringLiteral("転送終了しました、FIRMINFOを確認します"));
                                 readFirmInfo(c);
                             }).withType(FtpType::Image));
}

} // namespace

FtpEngine::SessionId StartRouterUpgrade(FtpEngine& engine, const UpgradeJob& job, TransferReporter& r,
                                        std::function<void(TransferOutcome, const QString&)> done) {
    RouterUpgradeCalls calls;
    if (done)
        calls.done = [done = std::move(done)](TransferOutcome outcome, const QString& version,
                                              const QString&) { done(outcome, version); };
    return StartRouterUpgrade(engine, job, r, std::move(calls));
}

FtpEngine::SessionId StartRouterUpgrade(FtpEngine& engine, const UpgradeJob& job, TransferReporter& r,
                                        RouterUpgradeCalls calls) {
    auto c = std::make_shared<Chain>(
        Chain{engine, 0, job, r, std::move(calls), job.address + QStringLiteral(" : ")});
    c->log(QStringLiteral("接続条件確認、") + job.modelKey + QStringLiteral("です。"));
    c->status(QStringLiteral("接続処理中"));

    FtpSessionOptions options;
    options.timeouts = job.timeouts;
    // The callbacks hold the chain weakly: the session's options live as long as the session, and the
    // chain holds the session's id.
    const std::weak_ptr<Chain> weak = c;
    options.status = [weak](const QString& text) {
        if (const auto chain = weak.lock())
            chain->log(text);
    };
    options.loggedIn = [weak] {
        if (const auto chain = weak.lock())
            chain->status(QStringLiteral("ログイン中"));
    };
    options.progress = [weak](qint64 bytes, qint64 total) {
        if (const auto chain = weak.lock(); chain && chain->transferring && total > 0) {
            chain->sent = bytes;
            chain->status(QStringLiteral("%1/%2").arg(bytes).arg(total));
        }
    };
    c->id = engine.createSession(FtpEndpoint{job.address, job.port, job.login, job.password}, options);

    engine.enqueue(c->id, FtpOperation::login([c](const FtpResult& res) {
                       if (!res.ok()) {
                           c->log(QStringLiteral("接続できませんでした。"));
                           return c->failWith(QStringLiteral("接続失敗"), res.error);
                       }
                       c->status(QStringLiteral("接続中"));
                   }));
    engine.enqueue(
        c->id, FtpOperation::cwd(QStringLiteral("/"), [c](const FtpResult& res) {
            if (c->finished)
                return;
            if (!res.ok())
                return c->fail(res.error);
            if (FirmwareRules::isSingleImageModel(c->job.modelKey))
                return storeImage(c, {});
            c->log(QStringLiteral("起動面を確認します。"));
            c->engine.enqueue(
                c->id,
                FtpOperation::retrieveToMemory(QStringLiteral("BOOTFIRM"), -1, [c](const FtpResult& boot) {
                    if (!boot.ok()) {
                        c->log(QStringLiteral("確認できませんでした。"));
                        c->log(boot.error);
                        return c->failWith(QStringLiteral("接続失敗"), boot.error);
                    }
                    storeImage(c, RouterOps::reportLine(Cp932::decode(boot.data), 0));
                }).withType(FtpType::Ascii));
        }));
    return c->id;
}
