#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>
#include <sys/types.h>

namespace AtomicFile {

// The name of a temporary file that a crash left behind (see replace()): this prefix and then exactly
// kTempRandomLength letters or digits (ASCII).
inline constexpr char kTempPrefix[] = ".rudo-save-";
inline constexpr int kTempRandomLength = 8;

// True when the file name (not a path) has exactly the shape of the temporary names replace() makes.
bool isTempName(QStringView fileName);

// Replaces the file's whole content in one step: the bytes go to a temporary file in the same folder,
// which is synced and then renamed over the target, so a reader sees the old or the new content and a
// crash leaves the old one. The folder must exist. A symbolic link to a file is written through: its
// target is replaced and the link stays.
//
// With a `mode`, the new file gets exactly those permission bits; without one, an existing file keeps
// its bits and a new one gets 0666 less the umask. Owner and group of an existing file are kept where
// the system lets us (only root may give a file away).
//
// The temporary file has no name while it is written (O_TMPFILE) and gets a hidden name of the form
// ".rudo-save-XXXXXXXX" only for the rename. A crash between those two steps can leave such a file
// behind; its name starts with "." and holds no ".ini", so it is never taken for a record. (QSaveFile
// names it after the target, "r1.ini.AbCdEf", which the inventory walker would count as a record.)
//
// Returns an empty text on success, else the reason.
QString replace(const QString& path, const QByteArray& bytes, std::optional<mode_t> mode = std::nullopt);

// replace() cut in two, for writers that make many files durable with one sync (RecordBatch): the
// content goes to an unnamed temporary file now, unsynced; publish() names it over the target later,
// after the caller has synced the file system. Until publish() the file has no name, so a crash in
// between leaves nothing behind. Move-only; dropping it unpublished discards the content.
class Pending {
  public:
    Pending() = default;
    ~Pending();
    Pending(Pending&& other) noexcept;
    Pending& operator=(Pending&& other) noexcept;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // After a failed prepare(): the file system has no unnamed files, so replace() is the way.
    bool unnamedUnsupported() const { return m_unsupported; }

  private:
    friend QString prepare(const QString& path, const QByteArray& bytes, Pending& out);
    friend QString prepareNew(const QString& path, const QByteArray& bytes, Pending& out);
    friend QString publish(Pending& pending);
    void reset();

    int m_fd = -1;
    bool m_exists = false; // the target existed when the content was prepared
    bool m_unsupported = false;
    QByteArray m_target;
    QByteArray m_folder;
    QByteArray m_tempName; // set while the file has a hidden name, so that a failure removes it
};

// Writes the content to an unnamed file in the target's folder, with the existing target's owner and
// permission bits, and syncs nothing. Returns an empty text on success, else the reason. Needs a file
// system with unnamed files (O_TMPFILE); on others it fails with that reason and the caller falls back
// to replace().
QString prepare(const QString& path, const QByteArray& bytes, Pending& out);
// The same for a target the caller knows is not there (it read the folder under the lock that keeps
// other writers out): nothing is looked up first, and publish() gives the file its name directly.
QString prepareNew(const QString& path, const QByteArray& bytes, Pending& out);

// Names the prepared file over its target: a target that did not exist gets the file's name directly
// (no temporary name ever appears); an existing one is replaced by a rename from a hidden temporary
// name. Does not sync the folder. Returns an empty text on success, else the reason; either way the
// pending file is used up.
QString publish(Pending& pending);

} // namespace AtomicFile
