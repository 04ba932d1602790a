#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>

class ConfigHistory;

// One write at a time per router, across threads and programs: every router write (put-config,
// put-firmware, reboot, maker write, restore, upgrade) holds this lock from before it reads what it
// will replace until its record is committed, so that the configuration kept "before" a write is
// always the one that write replaces, and no write is lost between two others.
//
// The lock belongs to the router, not to its record: the key is the router's FTP address and port,
// normalised (case, a trailing dot, brackets and IPv4-mapped forms of addresses), so a write by
// address and a write by record that reach the same router exclude each other. No name is looked up:
// two names of one router are two keys.
//
// Lock files live in a folder of the history's git folder ("rudodovu-routers" beside its
// "rudodovu.lock"; one file per router, named after its key),
// so every program that records into one history sees the same ones; the repository's mode keeps them
// private. Each is an exclusive flock(2) on a file of its own, opened anew for every lock, so threads
// of one process exclude each other as processes do, and a holder that dies frees it with its last
// descriptor. While held, the file names the holder (program, user, process, operation, since when)
// for the message of a writer that finds the router busy. Files are never removed: a waiter must lock
// the same file as the holder.
class RouterWriteLock {
  public:
    // How long a write waits for a busy router by default.
    static constexpr std::chrono::milliseconds DefaultWait{10000};

    struct Holder {
        QString program;
        QString user;
        qint64 pid = 0;
        QString operation;
        QDateTime since;
        // "put-config by rudoctl (user alice, process 4242) since 2027-01-04 02:31:05"; "another
        // program" when the lock file did not say.
        QString text() const;
    };

    // The folder of a history's router locks.
    static QString folderOf(const ConfigHistory& history);
    // The router's key: "127.0.0.1:21", "[2001:db8::1]:21", "router.example:21".
    static QString keyOf(const QString& host, quint16 port);

    RouterWriteLock() = default;
    ~RouterWriteLock() { release(); }
    RouterWriteLock(const RouterWriteLock&) = delete;
    RouterWriteLock& operator=(const RouterWriteLock&) = delete;

    // Waits up to `wait` for the router's lock in `folder` (made, mode 0700, when missing). Throws
    // RudoError naming the router and the holder when it stays busy, and when the lock file cannot be
    // used; nothing has then been written to the router.
    void acquire(const QString& folder, const QString& host, quint16 port, const QString& program,
                 const QString& operation, std::chrono::milliseconds wait = DefaultWait);
    // Takes the lock only when it is free at once. A busy router returns false with its holder in
    // `busy`; a lock file that cannot be used throws RudoError.
    bool tryAcquire(const QString& folder, const QString& host, quint16 port, const QString& program,
                    const QString& operation, Holder* busy = nullptr);
    void release();
    bool held() const { return m_fd >= 0; }

    // The message of a write refused because the router is busy.
    static QString busyMessage(const QString& host, quint16 port, const Holder& holder);

  private:
    // One attempt: true when held, false (with `busy`) when another holds it.
    bool attempt(const QString& folder, const QString& key, const QString& program, const QString& operation,
                 Holder& busy);

    int m_fd = -1;
};
