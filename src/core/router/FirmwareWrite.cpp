#include "core/router/FirmwareWrite.h"

#include "core/Error.h"
#include "core/text/Cp932.h"

#include <QFile>

#include <exception>

namespace {

// Keeps how far the upload got: whether its data connection was made, the image's size and the bytes
// counted so far.
class UploadWatcher : public ForwardingRouterObserver {
  public:
    using ForwardingRouterObserver::ForwardingRouterObserver;
    bool began = false;
    qint64 total = -1;
    qint64 sent = 0;
    // For the next upload on the same connection.
    void restart() {
        began = false;
        total = -1;
        sent = 0;
    }
    void ftpTransferBegin(qint64 size) override {
        began = true;
        total = size;
        ForwardingRouterObserver::ftpTransferBegin(size);
    }
    void ftpProgress(qint64 n) override {
        sent = n;
        ForwardingRouterObserver::ftpProgress(n);
    }
};

} // namespace

namespace RouterOps {

FirmwareWriteRun writeFirmware(FtpConnection& ftp, const RouterTarget& target, RouterSide side,
                               const QString& imagePath, FirmwareWriteReporter& r, FirmwareReRead when) {
    FirmwareWriteRun run;
    UploadWatcher watch(r.uploadObserver());
    // The watcher and the re-read's observer live only for this call: the client must not keep
    // pointing at them.
    struct Detach {
        FtpConnection& ftp;
        ~Detach() { ftp.setObserver(nullptr); }
    } detach{ftp};
    bool reReadDue = false;
    std::exception_ptr uploadFailure;
    r.uploadStarting(QStringLiteral("SIDE-") + RouterOps::sideLetter(side));
    try {
        RouterOps::putFirmware(ftp, target, side, imagePath, watch, reReadDue);
        run.upload.complete = true;
    } catch (const RudoError& e) {
        uploadFailure = std::current_exception();
        run.upload.error = e.message();
    }
    run.upload.began = watch.began;
    run.upload.total = watch.total;
    run.upload.sent = run.upload.complete ? qMax<qint64>(watch.total, watch.sent) : watch.sent;
    r.uploadEnded(run.upload);

    const bool due = reReadDue || (when == FirmwareReRead::AlsoAfterBegun && run.upload.began);
    if (due && r.reReadStarting()) {
        try {
            run.report = RouterOps::getFirmInfo(ftp, target, r.reReadObserver());
        } catch (...) {
            r.reReadEnded(false, {});
            throw;
        }
        run.reRead = true;
        r.reReadEnded(true, run.report);
    }
    if (uploadFailure)
        std::rethrow_exception(uploadFailure);
    run.verdict = RouterOps::judgeWrittenSide(run.report, side);
    return run;
}

FirmwareSidesRun writeFirmwareOnOneLogin(FtpConnection& ftp, const FtpEndpoint& endpoint,
                                         const QString& imagePath,
                                         const std::function<std::vector<FirmwareSideWrite>()>& sides,
                                         FirmwareWriteReporter& r) {
    FirmwareSidesRun run;
    UploadWatcher watch(r.uploadObserver());
    try {
        ftp.connectToHost(endpoint);
        ftp.cwd(QStringLiteral("/"));
        run.written = sides();
        const std::vector<FirmwareSideWrite>& written = run.written;
        ftp.setObserver(&watch);
        for (const FirmwareSideWrite& w : written) {
            r.sideStarting(w.side);
            QFile source(imagePath);
            if (!source.open(QIODevice::ReadOnly))
                throw RudoError(QStringLiteral("Cannot read %1: %2").arg(imagePath, source.errorString()));
            source.close();
            watch.restart();
            r.uploadStarting(w.side);
            const auto ended = [&](bool complete, const QString& error) {
                r.uploadEnded(FirmwareUpload{watch.began, complete,
                                             complete ? qMax<qint64>(watch.total, watch.sent) : watch.sent,
                                             watch.total, error});
            };
            try {
                ftp.storeFromFile(w.fileName, imagePath);
            } catch (const RudoError& e) {
                ended(false, e.message());
                throw;
            } catch (...) {
                ended(false, {});
                throw;
            }
            ended(true, {});
        }
        ftp.setObserver(nullptr);
        if (!r.reReadStarting()) {
            ftp.close();
            return run;
        }
        ftp.setTransferType(FtpType::Ascii);
        try {
            // A report of some hundred bytes; a router that sends without end must not fill the memory.
            run.report = Cp932::decode(
                ftp.retrieveToMemory(QStringLiteral("FIRMINFO"), ftp.timeouts().memoryReadMaxBytes));
        } catch (...) {
            r.reReadEnded(false, {});
            throw;
        }
        ftp.close();
        r.reReadEnded(true, run.report);
        for (const FirmwareSideWrite& w : written)
            run.verdicts.push_back(RouterOps::judgeWrittenSide(run.report, w.line));
    } catch (...) {
        ftp.setObserver(nullptr);
        ftp.close();
        throw;
    }
    return run;
}

} // namespace RouterOps
