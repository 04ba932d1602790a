#pragma once

#include "core/Error.h"

#include <QList>
#include <QString>
#include <QStringList>

// The folder tree's operations on disk: create, delete, rename and move folders, rename and move
// router records. Folders are named by their node path below the inventory folder ("Tokyo\Shop12",
// "\" or "/" between the names; the empty text is the inventory folder itself). Every name is checked
// by InventoryPaths, so nothing is created, renamed or removed outside the inventory folder.
//
// Failures raise FolderOperationError; its kind lets the window pick its own reaction (an information
// box, the message line, a silent refusal) and its message says what happened.
class FolderOperationError : public RudoError {
  public:
    enum class Kind {
        Refused,        // a name or node path failed the path-safety checks
        Missing,        // the folder or record to act on does not exist
        Exists,         // the new name is taken
        NotEmpty,       // only empty folders are deleted
        SamePlace,      // a folder dropped on itself
        IntoOwnSubtree, // a folder dropped on one of its own descendants
        FileSystem,     // the file system refused (permissions, another device, ...)
    };
    FolderOperationError(Kind kind, const QString& message) : RudoError(message), m_kind(kind) {}
    Kind kind() const { return m_kind; }

  private:
    Kind m_kind;
};

class FolderOperations {
  public:
    // root: the inventory folder (start-up directory + "/DB").
    explicit FolderOperations(const QString& root);
    const QString& root() const { return m_root; }

    // Folder path (root + "/" + names) of a node path, after the path-safety checks.
    QString folderPath(const QString& nodePath) const;
    // The node path ("\"-separated) of a folder path below the root, such as the shown folder;
    // Refused when the path does not lie below the root.
    QString nodePathOf(const QString& folderPath) const;

    // Creates the folder "新しいフォルダ" + n under the parent (empty: a top-level folder) with the
    // lowest n from 1 up whose folder does not exist yet. Creates the inventory folder first when it
    // is missing. Returns the new folder's name (not its path).
    QString createFolder(const QString& parentNodePath) const;

    // Moves the folder to the trash when it holds nothing but, perhaps, the lock file. NotEmpty
    // otherwise. The inventory folder itself is never removed this way.
    void removeEmptyFolder(const QString& nodePath) const;

    // Renames the folder within its parent; returns the new node path. Exists when a folder or file
    // of that name is there.
    QString renameFolder(const QString& nodePath, const QString& newName) const;

    // Renames the record file name + ".ini" in the folder to newName + ".ini". Exists when taken.
    void renameRecord(const QString& folderNodePath, const QString& oldName, const QString& newName) const;

    // Moves the folder, with everything in it, into the target folder under its own name; returns
    // its new node path. SamePlace when the target is the folder itself, IntoOwnSubtree when the
    // target lies inside it, Exists when the target holds an entry of that name.
    QString moveFolder(const QString& nodePath, const QString& targetNodePath) const;

    enum class ExistingRecord { Keep, Replace };
    struct RecordMove {
        QString name; // record name as given
        bool moved = false;
        QString reason; // why not, when not moved
    };
    // Moves the records name + ".ini" from one folder to another, in the order given; each record on
    // its own, so one failure leaves the others moving. A record whose name is taken in the target is
    // left where it is unless existing is Replace. Moving into the same folder moves nothing (the
    // result is empty).
    QList<RecordMove> moveRecords(const QString& fromNodePath, const QStringList& names,
                                  const QString& targetNodePath,
                                  ExistingRecord existing = ExistingRecord::Keep) const;

    // True when the folder holds no entry but the lock file.
    static bool isEmptyFolder(const QString& path);

  private:
    QString existingFolder(const QString& nodePath, const char* what) const;

    QString m_root;
};
