#pragma once

#include <QString>
#include <QStringList>

// Path safety for the inventory. Names that come from outside (CSV lines, a typed save name, a
// renamed row or folder, a dragged record) become parts of paths below the inventory folder ("DB").
// Every such name is checked here so that nothing is ever written, renamed or removed outside that
// folder, neither through the text of the name nor through a symbolic link inside the folder.
//
// All checks report with RudoError; its message names the refused text (control characters shown as
// escapes) and the reason.
namespace InventoryPaths {

// The reason why `name` cannot be one record or folder name, or an empty text when it can. Refused:
// the empty name, "." and "..", a NUL or any other control character (U+0000..U+001F, U+007F), the
// separators "/" and "\", and names that begin like the store's own files (the lock file, the
// temporary file of a rewrite), which folder listings and the empty-folder test treat as the store's.
QString nameProblem(const QString& name);

// As nameProblem, and folder names may not begin with "." either: such a folder is hidden from the
// folder tree and never walked, so whatever went into it would be lost from view.
QString folderNameProblem(const QString& name);

// Throw RudoError when nameProblem (checkRecordName) or folderNameProblem (checkFolderName) objects.
void checkRecordName(const QString& name);
void checkFolderName(const QString& name);

// The longest file name and path, in bytes as the file system stores them, that the file system
// holding `folder` takes (pathconf; NAME_MAX and PATH_MAX when it does not say).
struct NameLimits {
    qint64 name = 255;
    qint64 path = 4096; // counting the closing NUL, as PATH_MAX does
};
NameLimits nameLimits(const QString& folder);

// Throws RudoError when one of the names is longer, as a file name on disk, than limits.name bytes, or
// root + the names as one path is too long for limits.path: creating it would fail halfway.
void checkLengths(const QString& root, const QStringList& names, const NameLimits& limits);

// Splits a node path (folder names separated by "\", as in the CSV file and the window; "/" is taken
// as a separator too) into its folder names. The empty text is the inventory folder itself (no
// names). Refused: an absolute path (a leading separator or a drive such as "C:"), an empty name
// anywhere (two separators in a row, a trailing separator) and every name folderNameProblem refuses.
QStringList splitNodePath(const QString& nodePath);

// The node path of folder names, "\"-separated as the files and the window write it.
QString joinNodePath(const QStringList& folders);

// root + the names, joined with "/". The names must have passed the checks above.
QString childPath(const QString& root, const QStringList& names);

// True when `path` is the root or lies below it, compared as absolute, cleaned paths (no file-system
// access).
bool isLexicallyInside(const QString& root, const QString& path);

// True when the resolved path `real` is the resolved root `realRoot` or lies below it (text only).
bool isResolvedWithin(const QString& realRoot, const QString& real);

// Checks that `path`, which lies lexically below root, also stays inside root on disk: the longest
// part of it that exists is resolved (symbolic links followed) and must lie in the resolved root; so
// must the path itself when it exists. Throws RudoError otherwise, or when the root does not exist.
void checkResolvedInside(const QString& root, const QString& path);

// The reason why the entry at `path` (an existing file or a link) is not taken from the inventory
// whose resolved folder is realRoot: it is a link, or lies in a linked folder, that resolves outside
// it. Empty when it resolves inside, or does not resolve at all (a dangling link, which leads nowhere
// to read from and is replaced in place by a write).
QString resolvedOutsideProblem(const QString& realRoot, const QString& path);

// Creates the folder root + names with every missing parent, one level at a time, checking before
// each step that what exists so far resolves inside the root (a link inside the inventory pointing
// elsewhere is never followed to create folders there). The root must exist. Returns the path. Each
// folder this call created is appended to `created` (when given) as it is made, parents first, so the
// caller knows them also when a later level fails.
QString makeFolders(const QString& root, const QStringList& names, QStringList* created = nullptr);

// The record path folderPath + "/" + recordName + ".ini" for a name typed or dropped by the operator,
// after checking the name and that folderPath (the shown folder) lies inside root on disk. Throws
// RudoError, for instance while no folder is shown (folderPath empty).
QString recordPathIn(const QString& root, const QString& folderPath, const QString& recordName);

} // namespace InventoryPaths
