/*
 * Asks for a new password, enciphers it on the UI thread and has a background job write the stored
 * text into the chosen records. Job::start runs the dialogs and sets up the job; writeRecords does
 * the writes on the job's thread and fills a Result, which the job's finished handler reads back
 * on the UI thread. A shared stop flag carries an abort to the writing thread, which looks at it
 * before each record. Progress comes back through the job's deliveries.
 */
#include "gui/inventory/BulkPasswordChange.h"

#include "core/Error.h"
#include "core/crypto/PasswordCipher.h"
#include "core/settings/Settings.h"
#include "core/store/BulkPassword.h"
#include "core/text/VisibleText.h"
#include "gui/shared/BackgroundJob.h"
#include "gui/shared/DialogService.h"

#include <QDir>
#include <QSet>

#include <atomic>
#include <memory>
#include <mutex>

namespace BulkPasswordChange {

namespace {

// Guards writeHook, which is set through a static method and read on the writing thread.
std::mutex hookMutex;
std::function<void(const QString&)> writeHook;

// The password is typed masked, so a typing error cannot be seen: it is typed twice and must match.
// Empty when cancelled or left empty.
QString askTwice(QWidget* parent, DialogService& dialogs) {
    const QString caption = QStringLiteral("パスワード一括変更");
    for (;;) {
        QString first;
        if (!dialogs.inputText(parent, caption, QStringLiteral("新パスワード"), first, true) ||
            first.isEmpty())
            return {};
        QString second;
        if (!dialogs.inputText(parent, caption, QStringLiteral("新パスワード（確認のため、もう一度）"),
                               second, true))
            return {};
        if (second == first)
            return first;
        // Agreeing goes round the loop and asks for both entries afresh; declining returns an
        // empty string, which start() takes as a cancel.
        if (!dialogs.question(parent,
                              QStringLiteral("2回入力したパスワードが一致しません。\nもう一度入力しますか？"),
                              DialogService::Icon::Warning))
            return {};
    }
}

} // namespace

Result writeRecords(const QStringList& recordPaths, const QString& stored,
                    const std::function<bool(const QString& recordPath)>& beforeWrite, QString& failedPath,
                    const std::function<void(int written)>& committed) {
    Result result;
    result.storedPassword = stored;
    try {
        // In batches, one sync each; a failure still tells which records hold the new password.
        BulkPassword::Outcome outcome =
            BulkPassword::setStoredPasswordInBatches(recordPaths, stored, beforeWrite, committed);
        result.written = std::move(outcome.written);
        result.error = std::move(outcome.error);
        failedPath = std::move(outcome.failedPath);
    } catch (const RudoError& e) {
        // An exception leaves result.written empty, so the stored text is cleared below and
        // failedPath stays as the caller passed it.
        result.error = e.message();
    }
    if (result.written.isEmpty())
        result.storedPassword.clear();
    return result;
}

Job::Job(DialogService& dialogs, QWidget* window, MainWindowRef main)
    : QObject(window), m_dialogs(dialogs), m_window(window), m_main(std::move(main)) {}

void Job::logLine(const QString& line) {
    if (m_main)
        m_main->addLogLine(line);
}

Job::~Job() {
    delete m_job; // ends the writes before their next record; what they have not reported is dropped
}

bool Job::isRunning() const {
    return m_job != nullptr;
}

void Job::setWriteHook(std::function<void(const QString& recordPath)> hook) {
    std::lock_guard lock(hookMutex);
    writeHook = std::move(hook);
}

bool Job::start(const QStringList& recordPaths) {
    if (m_job)
        return false;
    Result asked;
    const QString text = askTwice(m_window, m_dialogs);
    if (text.isEmpty()) {
        // finished() goes out here before start() returns, with `asked` still false.
        Q_EMIT finished(asked);
        return false;
    }
    asked.asked = true;
    QString stored;
    try {
        stored =
            EncipherPassword(text, Settings().passPhrase([this](const QString& notice) { logLine(notice); }));
    } catch (const RudoError& e) {
        // `asked` is already true here, so a listener can tell a failed encipherment from a
        // cancel, although start() returns false for both.
        asked.error = e.message();
        m_dialogs.error(
            m_window,
            QStringLiteral("パスワードを変更できませんでした\n%1").arg(VisibleText::escaped(e.message())));
        Q_EMIT finished(asked);
        return false;
    }

    // Held by shared pointers because the job's lambdas still use them after start() has returned.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto outcome = std::make_shared<Result>();
    auto failedPath = std::make_shared<QString>();
    // A repeated path is written once, so the total counts distinct paths: A, B, A gives 2, which
    // the last progress can reach.
    const int total = int(QSet<QString>(recordPaths.cbegin(), recordPaths.cend()).size());
    Job* self = this;
    m_job = new BackgroundJob(
        [recordPaths, stored, stop, outcome, failedPath, total, self](JobReporter& r) {
            const auto beforeWrite = [&](const QString& path) {
                if (stop->load())
                    return false;
                std::function<void(const QString&)> hook;
                {
                    // Copying the hook lets it run with the mutex released, so a slow hook does
                    // not block setWriteHook().
                    std::lock_guard lock(hookMutex);
                    hook = writeHook;
                }
                if (hook)
                    hook(path);
                return true;
            };
            // Progress counts the records whose batch is durable.
            const auto committed = [&](int written) {
                r.deliver([self, written, total] { Q_EMIT self->progress(written, total); });
            };
            *outcome = writeRecords(recordPaths, stored, beforeWrite, *failedPath, committed);
        },
        nullptr, this);
    m_job->setAbortHandler([stop] { stop->store(true); });
    connect(m_job, &BackgroundJob::finished, this, [this, outcome, failedPath](bool, const QString&) {
        // The job is still emitting its signal, so its deletion is deferred. m_job is cleared
        // before finished() goes out, so that a slot connected to it can start the next run.
        m_job->deleteLater();
        m_job = nullptr;
        Result result = *outcome;
        result.asked = true;
        if (!result.error.isEmpty())
            m_dialogs.error(
                m_window, QStringLiteral("パスワードを変更できませんでした (%1)\n%2\n"
                                         "%3台は新しいパスワードに変更済みです。")
                              .arg(QDir::toNativeSeparators(*failedPath), VisibleText::escaped(result.error))
                              .arg(result.written.size()));
        logLine(QStringLiteral("パスワード一括変更: %1 件の接続先のパスワードを変更しました。")
                    .arg(result.written.size()));
        Q_EMIT finished(result);
    });
    // Emitted before the job starts, so listeners see zero before any batch's count.
    Q_EMIT progress(0, total);
    m_job->start();
    return true;
}

} // namespace BulkPasswordChange
