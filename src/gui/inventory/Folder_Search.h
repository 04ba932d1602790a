#pragma once

#include "core/store/InventoryWalker.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

class BackgroundJob;

Q_DECLARE_METATYPE(InventoryProgress)
Q_DECLARE_METATYPE(InventoryRefusal)
Q_DECLARE_METATYPE(InventorySummary)

// One inventory job (statistics, export walk or import) on a thread of its own, so the windows stay
// responsive. Everything the walker reports arrives as this object's signals on the UI thread, in
// order, and finished() comes last. Progress notices are coalesced: while one waits to be delivered,
// later ones only replace the value it will carry.
//
// Record writes of an import run on the job's thread: the record store serialises writers of a
// folder with a file lock and replaces each record in one step, so the windows' own reads and writes
// never see half a record.
//
// The walk runs as a BackgroundJob's work. Destroying the job asks the walker to stop (between two entries
// or two lines) and waits a bounded time for its thread; a thread still busy after that (a write
// waiting for a folder's lock) is left to end by itself, holding only shared state, and reports
// nothing more.
class Folder_Search : public QObject {
    Q_OBJECT
  public:
    enum class Job { Statistics, Export, Import };

    // root: the record store folder. csvPath: the file an import reads (other jobs ignore it).
    Folder_Search(Job job, const QString& root, const QString& csvPath = {}, QObject* parent = nullptr);
    ~Folder_Search() override;
    Folder_Search(const Folder_Search&) = delete;
    Folder_Search& operator=(const Folder_Search&) = delete;

    Job job() const { return m_job; }
    void start();
    bool isRunning() const;
    // The walker stops before its next entry or line and finishes with `aborted` set.
    void abort();

    // Waits until every job thread of the process has ended (BackgroundJob's, which these are), also those
    // whose job object is gone; false when some still run after `timeoutMs`.
    static bool waitForAllThreads(int timeoutMs);

  Q_SIGNALS:
    void progress(const InventoryProgress& progress);
    void refused(const InventoryRefusal& refusal);
    // An import line has been written; recordPath is empty for a line that only made its folder.
    void lineImported(qint64 line, const QString& recordPath);
    void finished(const InventorySummary& summary);

  public:
    struct Shared;

  private:
    Job m_job;
    QString m_root;
    QString m_csvPath;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<BackgroundJob> m_work;
};
