#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// Reading and replacing the settings file. The file may hold the cipher's pass phrase, and its path
// comes from the environment or the command line, so both directions are careful:
// - Only a regular file, or a symbolic link to one, is read or written. A device, folder, pipe or
//   socket at the path is an error, never opened for writing and never replaced.
// - A write replaces the file atomically (temporary file in the same folder, then rename); through a
//   symbolic link the link's target is replaced and the link stays.
// - Writers of one file are serialised with an advisory lock on a hidden lock file beside it, so a
//   read-modify-write never loses another writer's change.
namespace SettingsFile {

// Largest settings file read; anything larger is not a settings file.
constexpr qint64 kMaxBytes = 1024 * 1024;

// The file's bytes, or nothing when no file is there (a symbolic link to nothing counts as none).
// Throws RudoError naming the path for anything else that is not a readable regular file.
std::optional<QByteArray> read(const QString& path);

struct Content {
    QByteArray bytes;
    // The content holds a secret: the file is then left readable and writable by its owner only.
    bool secret = false;
};

using Change = std::function<std::optional<Content>(const std::optional<QByteArray>& current)>;
using Notice = std::function<void(const QString&)>;

// Under the lock: reads the file, passes its bytes (nothing when it does not exist) to `change`, and
// writes what `change` returns; when it returns nothing, nothing is written. A missing file is
// created with mode 0600, together with its folder. An existing file keeps its mode, owner and
// group, except that a file with a secret becomes 0600; when that took permissions away from group
// or others, `notice` says so. Returns whether the file was written. Throws RudoError (and leaves
// the file as it was) on any failure.
bool update(const QString& path, const Change& change, const Notice& notice = {});

} // namespace SettingsFile
