#pragma once

#include "core/store/RecordStore.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <chrono>

// Group commit of record writes, for the writers that write many records in a row (probes, the CSV
// import): the writes handed to a batch are made durable together, with one file-system sync for the
// whole batch instead of one per record, and each is acknowledged only by commit() once the batch is
// durable. Single writes (WriteRecordValues) stay as they are.
//
// A write here means exactly what WriteRecordValuesIn means: the same checks (a record outside the
// inventory folder is refused), the same folder locks (so batched and single writers of the same
// record lose nothing), and the record replaced whole or not at all.
//
// How commit() keeps every record whole, across a kill at any moment and across a power loss:
//  1. It takes the lock of every folder the batch writes to, in the order of the folders' real paths
//     (two batches never wait on each other crosswise), and holds them until step 5. A held lock
//     means no other writer is between naming a temporary file and renaming it in that folder, so
//     any temporary file found there is a crash's leftover and is removed.
//  2. Each record is read and changed once per batch, however many writes it got (they apply in the
//     order added), and its new content goes to an unnamed file (O_TMPFILE) in its folder, unsynced.
//     A kill up to here leaves every record as it was and no file behind: unnamed files vanish
//     with the process.
//  3. One syncfs(2) (one per file system, should the folders span several) makes all those contents
//     durable. (Measured on this project's ext4 machine for 256 small files: syncfs about 55 ms, an
//     fdatasync per file about 1.5 s, since each one commits the journal again.) A failed sync
//     renames nothing.
//  4. Only then is each file named over its record: a new record gets its name directly with
//     linkat(2), an existing one through a hidden temporary name and rename(2), as a single write
//     does. A kill here leaves each record old or new, since its content was durable before its name
//     changed; at worst one hidden temporary file (never taken for a record) that the next batch in
//     the folder removes.
//  5. The renames are made durable: an fsync of the folder when the batch touched one folder of a
//     file system, one more syncfs(2) when it touched several (the import's batches touch a hundred
//     folders; one sync of the file system costs about what one folder's does). Then the locks go
//     and the writes are acknowledged. A power loss before that sync leaves each record old or new
//     as well.
//
// The locks are held from the first read to the last rename, so a batch is bounded (Limits) to keep
// other writers' waits short. Not thread-safe: one batch per thread.
class RecordBatch {
  public:
    struct Limits {
        // due() when this many writes wait. Each batch pays two syncs, a scan of its folders and
        // their locks whatever its size: 1,024 writes take about a tenth of a second to commit, and
        // a probe of 10,000 records spent a third of its writing time on those with 256.
        int maxWrites = 1024;
        std::chrono::milliseconds maxDelay{50}; // due() when the oldest write has waited this long
        std::chrono::milliseconds lockTimeout = kRecordLockTimeout;
        // When a write fails, the writes added after it are not made (the CSV import ends at the
        // first line it cannot write, and must not have written the lines after it). This holds for
        // every failure found while reading and changing the records (a lock, a damaged record, a
        // value too large); a failure of the disk itself in the later steps (creating, syncing or
        // naming the new contents) fails the records it hits, and later writes may still be done.
        bool stopAtFailure = false;
    };

    struct Result {
        QString recordPath; // as given to add()
        QString error;      // empty: durable; else "Cannot write PATH: reason"
        bool ok() const { return error.isEmpty(); }
    };

    // root: the inventory folder that every record must lie in; empty takes InventoryRootOf each
    // record's path (as WriteRecordValues does).
    explicit RecordBatch(QString root = {});
    RecordBatch(QString root, const Limits& limits);

    // Queues one write (WriteRecordValuesIn's meaning); nothing touches the disk until commit(). An
    // empty list of entries writes nothing and is acknowledged as done.
    void add(const QString& recordPath, const QList<RecordEntry>& entries);
    // As add(), for a record that must already be there: when it has gone (moved, renamed or deleted
    // since it was read) the write fails and nothing is created in its place. A result that belongs
    // to a record, such as the version a router now runs, must not bring a stub of it back.
    void update(const QString& recordPath, const QList<RecordEntry>& entries);

    qsizetype size() const { return m_writes.size(); }
    bool isEmpty() const { return m_writes.isEmpty(); }
    // True when the batch should be committed now: it is full or its oldest write has waited long
    // enough.
    bool due() const;
    const Limits& limits() const { return m_limits; }

    // Makes every queued write durable, or fails it; returns one result per add() in the order of the
    // calls and leaves the batch empty. Never throws for a write's failure.
    QList<Result> commit();

  private:
    struct Write {
        QString recordPath;
        QList<RecordEntry> entries;
        bool existingOnly = false;
    };

    QString m_root;
    Limits m_limits;
    QList<Write> m_writes;
    QElapsedTimer m_age;
};
