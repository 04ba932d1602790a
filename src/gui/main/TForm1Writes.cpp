// The main window's writes to the router: a side's configuration from the operation log, and a
// firmware image followed by FIRMINFO read again.
#include "gui/main/TForm1.h"

#include "core/Error.h"
#include "core/firmware/FirmwareImageModel.h"
#include "core/router/FirmwareWrite.h"
#include "core/store/RecordStore.h"
#include "core/text/VisibleText.h"
#include "gui/main/TForm1OperationTexts.h"
#include "gui/shared/BackgroundJob.h"
#include "gui/shared/DialogService.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScopedValueRollback>
#include <QTextCursor>

namespace TForm1OperationTexts {

namespace {

// The firmware write's reports as the job's signals: the upload's end, then the re-read, whose text
// replaces the log.
class JobWriteReporter : public FirmwareWriteReporter {
  public:
    explicit JobWriteReporter(JobReporter& job) : m_job(job) {}
    FirmwareWriteResult upload;

    void uploadEnded(const FirmwareUpload& u) override {
        upload = FirmwareWriteResult{u};
        m_job.firmwareWriteEnded(upload);
    }
    // A job being cancelled (the window closing) reads nothing more.
    bool reReadStarting() override {
        if (!m_job.startFollowUp())
            return false;
        m_job.reReadStarting();
        return true;
    }
    void reReadEnded(bool ok, const QString& report) override {
        if (ok)
            m_job.textRead(report);
        m_job.reReadEnded(ok);
    }
    RouterOpObserver& uploadObserver() override { return m_job; }
    RouterOpObserver& reReadObserver() override { return m_job; }

  private:
    JobReporter& m_job;
};

} // namespace

// The window reads FIRMINFO again also after an upload that began and then lost its connection (or
// was ended by 切断): the side changed whatever became of the connection.
void writeFirmware(FtpConnection& ftp, const RouterTarget& target, RouterSide side, const QString& path,
                   JobReporter& r, FirmwareWriteResult* upload) {
    JobWriteReporter reporter(r);
    try {
        RouterOps::writeFirmware(ftp, target, side, path, reporter, FirmwareReRead::AlsoAfterBegun);
    } catch (...) {
        if (upload)
            *upload = reporter.upload;
        throw;
    }
    if (upload)
        *upload = reporter.upload;
}

} // namespace TForm1OperationTexts

using namespace TForm1OperationTexts;

// The question before the write, naming where the text goes, and what the text is when it is not a
// configuration read from a side.
QString TForm1::putConfigQuestion(const RouterRequest& request) const {
    QStringList lines{QStringLiteral("書き込み先: %1 の %2")
                          .arg(request.target.host, RouterOps::configFileName(request.side))};
    const QString notRead =
        QStringLiteral("注意: 表示中の内容は装置から読み込んだ設定ではありません（%1）。");
    switch (m_log.source) {
    case LogSource::Config:
        lines << QStringLiteral("表示中の内容: %1 の %2 から読み込んだ設定%3")
                     .arg(m_log.host, RouterOps::configFileName(m_log.side),
                          logHoldsUnwrittenEdits() ? QStringLiteral("（編集あり）") : QString());
        if (m_log.escaped && logText() != m_log.shown)
            lines << QStringLiteral("注意: 読み込んだ設定の制御文字は \\e などの表記で表示しています。"
                                    "編集した内容は表示どおりの文字で書き込まれます。");
        break;
    case LogSource::Report:
        lines << notRead.arg(QStringLiteral("%1 の報告です").arg(m_log.reportName));
        break;
    case LogSource::Message:
        lines << notRead.arg(QStringLiteral("操作のメッセージです"));
        break;
    case LogSource::Nothing:
        lines << notRead.arg(QStringLiteral("設定を読み込んでいません"));
        break;
    }
    lines << QStringLiteral("表示中の内容が装置に書き込まれます、よろしいですか？");
    return lines.join(QLatin1Char('\n'));
}

void TForm1::putConfig(RouterSide side) {
    if (!mainConnectionFree())
        return;
    showDisplayPage();
    if (!checkIPPASS())
        return;
    RouterRequest r = request(RouterRequest::Kind::PutConfig, side);
    if (!m_dialogs.question(this, putConfigQuestion(r), DialogService::Icon::Warning,
                            DialogService::DefaultButton::No))
        return;
    // What the operator saw when confirming is what gets written; a configuration shown unchanged
    // since it was read goes back with the control characters the log shows as escapes.
    r.configText = logText();
    if (m_log.source == LogSource::Config && m_log.escaped && r.configText == m_log.shown)
        r.configText = m_log.raw;
    runRouterOperation(r);
}

void TForm1::PUT_CFG_AClick() {
    putConfig(RouterSide::A);
}

void TForm1::PUT_CFG_BClick() {
    putConfig(RouterSide::B);
}

QString TForm1::routerModel() const {
    const QString address = IP->text();
    if (!m_routerRecord.isEmpty() && address == m_routerRecordAddress)
        return ReadRecordValue(m_routerRecord, QStringLiteral("connect"), QStringLiteral("MODEL"), {});
    if (!commandLineArg(1).isEmpty() && address == commandLineArg(1))
        return commandLineArg(3);
    return {};
}

bool TForm1::confirmImageModel(const QString& imageModel, const QString& sides) {
    const QString router = routerModel();
    if (!FirmwareImageModel::differs(imageModel, router))
        return true;
    const QString text =
        QStringLiteral("書き込み先: %1 の %2\n"
                       "書き込むファームは機種 %3 用ですが、この装置の機種は %4 です。\n"
                       "別の機種のファームを書き込むと、その面のファームは正常ではなくなり、"
                       "そこからは起動できません。\n"
                       "別の機種のファームを書き込みますか？")
            .arg(VisibleText::escaped(IP->text()), sides, VisibleText::escaped(imageModel.trimmed()),
                 VisibleText::escaped(router.trimmed()));
    return m_dialogs.question(this, text, DialogService::Icon::Warning, DialogService::DefaultButton::No);
}

void TForm1::putFirmware(RouterSide side) {
    if (!mainConnectionFree())
        return;
    showDisplayPage();
    if (!checkIPPASS() || !confirmReplacingEdits())
        return;
    const QString path = m_dialogs.openFile(this, QStringLiteral("送信するファームを選択してください"),
                                            QStringLiteral("frmファイル (*.frm)"));
    if (path.isEmpty())
        return;
    // The image's own header names its model; another model's image leaves the side unusable.
    if (!confirmImageModel(FirmwareImageModel::ofFile(path), QStringLiteral("SIDE-%1").arg(sideLetter(side))))
        return;
    RouterRequest r = request(RouterRequest::Kind::PutFirmware, side);
    r.imagePath = path;
    runRouterOperation(r);
}

void TForm1::PUT_FIRM_AClick() {
    putFirmware(RouterSide::A);
}

void TForm1::PUT_FIRM_BClick() {
    putFirmware(RouterSide::B);
}

void TForm1::connectFirmwareWriteNotices(BackgroundJob* job, const RouterRequest& request) {
    // The upload reports on the bar and in the log; the re-read of FIRMINFO after it only replaces
    // the log, so its own small transfer neither moves the bar nor adds a line.
    m_firmwareUploading = true;
    m_firmwareUpload = request;
    auto reReading = std::make_shared<bool>(false);
    connect(job, &BackgroundJob::stepStarting, this, [this, reReading, path = request.imagePath] {
        clearLog();
        if (*reReading)
            return;
        setProgressMaximum(QFileInfo(path).size());
        addLogLine(QStringLiteral("ファームウェアをアップロードしています。"));
    });
    connect(job, &BackgroundJob::progress, this, [this, reReading](qint64 bytes) {
        if (!*reReading)
            setProgressPosition(bytes);
    });
    // A write that broke off keeps its line under the status read after it, which replaces the log.
    auto brokenOff = std::make_shared<QString>();
    connect(job, &BackgroundJob::firmwareWriteEnded, this,
            [this, request, brokenOff](const FirmwareWriteResult& w) {
                if (w.began && !w.complete)
                    *brokenOff = brokenOffLine(w);
                firmwareWriteEnded(request, w);
            });
    connect(job, &BackgroundJob::reReadStarting, this, [reReading] { *reReading = true; });
    connect(job, &BackgroundJob::textRead, this, [this, request](const QString& text) {
        loadLog(text);
        setLogSource(LogSource::Report, request);
        rememberFirmInfo(request.target.host, text);
    });
    connect(job, &BackgroundJob::reReadEnded, this, [this, request, brokenOff] {
        if (!brokenOff->isEmpty() && !logText().split(QLatin1Char('\n')).contains(*brokenOff)) {
            const LogSource source = m_log.source;
            if (logText().endsWith(QLatin1Char('\n'))) {
                // The report ended with a line break: the line goes into the empty last line.
                const QScopedValueRollback guard(m_changingLog, true);
                QTextCursor end(Memo1->document());
                end.movePosition(QTextCursor::End);
                end.insertText(*brokenOff);
            } else {
                addLogLine(*brokenOff);
            }
            m_log.source = source;
        }
        firmwareReReadFinalSteps();
    });
}

// "転送完了しました。" only for an upload the router confirmed in full; one that broke off says so,
// with how far it got, and its side counts as broken until FIRMINFO says otherwise.
void TForm1::firmwareWriteEnded(const RouterRequest& request, const FirmwareWriteResult& w) {
    m_firmwareUploading = false;
    resetProgress();
    if (!w.began)
        return;
    if (w.complete) {
        addLogLine(QStringLiteral("転送完了しました。"));
        return;
    }
    addLogLine(brokenOffLine(w));
    SideState& side = m_sideStates[hostKey(request.target.host)][request.side == RouterSide::A ? 0 : 1];
    side.broken = true;
    side.why = QStringLiteral("最後のファームの書き込みが中断されました（%1 / %2 バイト送信）。")
                   .arg(byteCount(w.sent), w.total < 0 ? QStringLiteral("?") : byteCount(w.total));
}

// After the firmware write's re-read, failed or not: the labels stay as they are. As after a status
// query, each side the log shows INVALID is warned of, the written one or not; the write itself ends as
// its upload did.
void TForm1::firmwareReReadFinalSteps() {
    beep();
    if (RouterOps::lineIsInvalid(logLine(0)))
        m_dialogs.message(this, QStringLiteral("SIDE-Aのファームが正常ではありません"));
    if (RouterOps::lineIsInvalid(logLine(1)))
        m_dialogs.message(this, QStringLiteral("SIDE-Bのファームが正常ではありません"));
}
