#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

// The inventory walker: statistics over the record store, export of every record into CSV lines, and
// import of a CSV file into the store. The work runs on whatever thread calls it (the window uses a
// worker thread, rudoctl its main thread) and reports through callbacks, which run on that same
// thread; requestAbort() from any thread ends a job between two entries or two lines.
//
// Walk rules, one for statistics and export alike: a folder's entries are taken in name order. An
// entry whose name matches ".+\.ini" (r1.ini.bak does, R1.INI does not) is a record when it is a
// regular file, or a link to one that resolves inside the inventory folder; the same name on anything
// else (a FIFO, a device, a dangling link, a link leading out of the inventory) is skipped, and the
// export reports it as left out. Otherwise an entry whose name begins with "." is skipped (the
// store's lock file, a temporary file left by a crash), and a real folder, whatever its name, is
// walked; a link to a folder is not followed, and every other entry is skipped.

class QIODevice;

// The longest CSV line an import takes, in bytes without its line end. Nine columns of a record need a
// few KiB at most; a longer line is refused by its number without ever being held whole.
inline constexpr qint64 kMaxCsvLineBytes = 64 * 1024;

struct InventoryProgress {
    qint64 done = 0;  // records counted or collected, or lines handled by an import
    qint64 total = 0; // lines of the import file; 0 for the walks, which do not know in advance
    qint64 bytes = 0; // statistics: bytes counted so far
    QString folder;   // the folder being walked, or the import line's folder (a path)
};

// A record left out of an export, or an import line refused before anything was written for it.
struct InventoryRefusal {
    qint64 line = 0; // import: the line's number from 1; export: 0
    QString subject; // import: the line as read; export: the record's path
    QString reason;
};

struct InventorySummary {
    enum class Job { Statistics, Export, Import };
    Job job = Job::Statistics;
    bool aborted = false;
    // The failure that ended the job early (import: "Line N: reason" for the first line that could not
    // be written, or the file that could not be read; the lines written before it stay imported).
    // Empty when the job ran to its end or was aborted.
    QString error;
    qint64 records =
        0; // statistics: records counted; export: rows collected; import: lines that wrote a record
    qint64 bytes = 0;   // statistics: their total size; 64-bit so that it never wraps
    qint64 folders = 0; // folders walked (statistics, export) or created and kept (import)
    qint64 lines = 0;   // import: lines read
    qint64 refused = 0; // records left out (export) or lines refused (import)
    QStringList rows;   // export: the CSV lines, in walk order, without line ends
    // Import: the lines that are in the store: their record written, or for a line that names only a
    // folder, that folder in place.
    qint64 written = 0;
    // Import: the lines whose write was tried and failed, in line order, each with its number, the
    // record (or folder) it was for, and why. Lines read after the first of them were not written,
    // except those of the same batch of writes that did not fail (a full disk fails the lines it hits).
    QList<InventoryRefusal> failures;
    qint64 stoppedAt = 0; // import: the number of the first failed line, which ended the job; 0: none
};

struct InventoryCallbacks {
    std::function<void(const InventoryProgress&)> progress;
    std::function<void(const QString& recordPath, const QStringList& fields)> rowCollected;
    // recordPath is empty for a line that only made its folder.
    std::function<void(qint64 line, const QString& recordPath)> lineImported;
    std::function<void(const InventoryRefusal&)> refused;
    std::function<void(const InventorySummary&)> finished;
    // When set, the import hands its writes to it (the inventory folder, then each batch of lines:
    // their folders and records together), one at a time, and it must run the given work (for
    // instance on the window's thread, waiting for it) before it returns. The work catches its own
    // errors; nothing is thrown through this call.
    std::function<void(const std::function<void()>& work)> runWrite;
};

class InventoryWalker {
  public:
    explicit InventoryWalker(InventoryCallbacks callbacks = {});

    // Thread-safe; the running job ends before its next entry or line, reporting aborted. The request
    // holds for the walker's whole life (a request made just before a job starts is not lost), so
    // make one walker per job.
    void requestAbort() { m_abort.store(true, std::memory_order_relaxed); }
    bool abortRequested() const { return m_abort.load(std::memory_order_relaxed); }

    // root: the record store folder (start-up directory + "/DB"). A missing root counts 0 and 0.
    InventorySummary statistics(const QString& root);

    // Collects one CSV line per record (nine fields in comma-text form). Records that the CSV form
    // cannot carry so that an import gives them back are left out and reported: a record directly
    // in the root (no folder to name), a folder or record name that the import would refuse (a "\",
    // a control character), a value the CP932 file cannot hold, a record that cannot be read.
    InventorySummary collectRows(const QString& root);

    // Reads the CSV file (CP932) and applies it to the store below root, creating root when it is
    // missing. A line whose folder or record name fails the path-safety checks, whose names are too
    // long for the file system, that is longer than kMaxCsvLineBytes, or that is not CP932 text, is
    // refused and reported, and the import goes on with the next line. A folder or value that cannot
    // be written ends the job at that line. A line's folders are made only together with its record:
    // those made for a line whose record could not be written are removed again (when nothing else
    // came into them), so a failed import leaves no folder that holds no line of it. A file that cannot be
    // read, or that is not a regular file, changes nothing. The file is read a piece at a time: memory does
    // not grow with its size nor with the length of its lines.
    InventorySummary importFile(const QString& root, const QString& csvPath);
    // The same, with the file's bytes already read.
    InventorySummary importBytes(const QString& root, const QByteArray& csv);
    // The same, from an open device, read to its end. A device that can seek is read twice: once to
    // count its lines for the progress (total), then for the import.
    InventorySummary importDevice(const QString& root, QIODevice& csv);

    // The nine fields of the record at recordPath, whose folder names below the root and file name
    // are given. Throws RudoError for a record the CSV form cannot carry.
    static QStringList recordToFields(const QString& recordPath, const QStringList& folders,
                                      const QString& fileName);

    // The export file name for the name the operator chose: ".csv" is appended unless the name
    // matches ".+\.csv" anywhere ("list.csv.txt" stays as it is).
    static QString exportFileName(const QString& chosen);

    // Writes the rows as CP932 text, each line ended by CR LF, replacing the file in one step
    // (nothing changes when the write fails). Throws RudoError.
    static void writeCsv(const QString& path, const QStringList& rows);

  private:
    template <typename OnRecord, typename OnSkipped>
    void walk(const QString& root, InventorySummary& summary, OnRecord&& onRecord, OnSkipped&& onSkipped);
    InventorySummary finish(InventorySummary summary);

    InventoryCallbacks m_callbacks;
    std::atomic<bool> m_abort{false};
};
