#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

// One row of the router list: the record name as caption and the seven column texts.
struct RouterRow {
    QString name;          // caption: the file name with its last lower-case ".ini" removed
    QString recordPath;    // folder path + "/" + name + ".ini": the row's identity
    QString model;         // connect/MODEL
    QString address;       // connect/IP
    QString login;         // connect/ID
    QString password;      // connect/PASS, stored password text as it is
    QString version;       // Information/VERSION, also the status column of probes and upgrades
    QString community;     // Information/SNMP, "public" when absent
    QString loginPassword; // connect/LOGINPASS, stored password text as it is

    // The seven texts in column order (model to login password).
    QStringList columns() const;
    bool operator==(const RouterRow&) const = default;
};

// Loads the rows of one folder of the inventory: the list loader behind the router list. A loader is
// made per load and runs on the caller's thread; every loader takes a new generation number, so the
// window can keep the newest one started and drop whatever an older one still reports.
class RouterListLoader {
  public:
    // root: the inventory folder the folder lies in; empty for the one InventoryRootOf the folder path
    // names, or, when there is none, the folder itself.
    explicit RouterListLoader(const QString& folderPath, const QString& root = {});

    const QString& folderPath() const { return m_folderPath; }
    quint64 generation() const { return m_generation; }

    // Thread-safe; load() returns before the next row.
    void requestAbort() { m_abort.store(true, std::memory_order_relaxed); }
    bool abortRequested() const { return m_abort.load(std::memory_order_relaxed); }

    // Lists the entries whose names end with ".ini" in any letter case (folders excepted), in name
    // order, and hands each finished row to onRow. A record that cannot be read is handed to onError
    // (path and reason) and left out; the load goes on. A folder that cannot be listed gives no rows.
    // Nothing is read through a link that leads out of the inventory folder: a record that is such a
    // link is handed to onError, and a folder that resolves outside it gives no rows and one onError.
    // Returns false when aborted.
    bool load(const std::function<void(const RouterRow&)>& onRow,
              const std::function<void(const QString& path, const QString& reason)>& onError = {});

    // The row for one file name of the folder. Throws RudoError when the record cannot be read.
    static RouterRow readRow(const QString& folderPath, const QString& fileName);

    // The seven values of the record at recordPath with the list's defaults (the CSV export reads
    // the same keys with the same defaults). They are what seven ReadRecordValue calls give, read
    // with one opening of the file, so they also come from one version of it. A missing file gives
    // the defaults; a file that is not a readable record raises RudoError. Sets the values only.
    // Bytes that are not CP932 read as the lenient decoder's substitutes, unless strict is set: then
    // they raise RudoError (an export must not pass substitutes off as the record's values).
    static void readValues(const QString& recordPath, RouterRow& row, bool strict = false);

    // The record name shown for a file name: "^(.*)\.ini" replaced by "$1", so "R1.INI" stays whole
    // (and its row shows defaults, as its record path adds ".ini" once more).
    static QString recordName(const QString& fileName);

  private:
    QString m_folderPath;
    QString m_root;
    quint64 m_generation;
    std::atomic<bool> m_abort{false};
};
