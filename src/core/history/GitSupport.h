#pragma once

#include <QString>

#include <git2.h>

// What the history's writers share over libgit2: owners of its objects, its initialisation, its
// errors as RudoError, and the syncs a commit makes instead of libgit2's own per object.
namespace GitSupport {

template <class T, void (*Free)(T*)> struct Owner {
    T* p = nullptr;
    Owner() = default;
    ~Owner() {
        if (p)
            Free(p);
    }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    T** out() { return &p; }
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};
using Repo = Owner<git_repository, git_repository_free>;
using Object = Owner<git_object, git_object_free>;
using Commit = Owner<git_commit, git_commit_free>;
using Tree = Owner<git_tree, git_tree_free>;
using TreeEntry = Owner<git_tree_entry, git_tree_entry_free>;
using Index = Owner<git_index, git_index_free>;
using Blob = Owner<git_blob, git_blob_free>;
using Signature = Owner<git_signature, git_signature_free>;
using Revwalk = Owner<git_revwalk, git_revwalk_free>;
using Diff = Owner<git_diff, git_diff_free>;
using Reference = Owner<git_reference, git_reference_free>;
using Config = Owner<git_config, git_config_free>;

// Keeps libgit2 initialised while it lives. libgit2 syncs nothing itself: a commit syncs all its
// objects at once before the branch moves, and the branch once it has moved.
struct LibGit2 {
    LibGit2() { git_libgit2_init(); }
    ~LibGit2() { git_libgit2_shutdown(); }
};

// libgit2's reason for the last failure of this thread.
QString lastError();
// Throws RudoError "<what>: <libgit2's reason>" when `rc` is an error.
void check(int rc, const QString& what);
// Syncs the file or folder at `path` to the disk, or with `wholeFileSystem` the file system it is on;
// "" on success, else why not.
QString syncPath(const QString& path, bool wholeFileSystem);

} // namespace GitSupport
