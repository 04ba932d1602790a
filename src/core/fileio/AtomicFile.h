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

} // namespace AtomicFile
