#pragma once

#include "core/history/ConfigHistory.h"

#include <QString>
#include <QStringList>

#include <chrono>

// Sharing a configuration history with a remote that several operators push to, each from a local
// history of their own.
//
// sync() brings the remote's branch (the local one's name) under the private ref
// "refs/remotes/rudodovu/<branch>" (no working tree is touched), merges it into the local branch and
// pushes the result. A remote branch that does not exist yet is simply pushed. The merge:
// - a file only one side changed since the common ancestor takes that side's bytes (so routers that
//   only one operator backs up merge cleanly);
// - a file both sides changed takes the bytes of the side whose last commit touching it is newer, the
//   one read later (ties go to the greater blob id, so both operators make the same tree);
// - a router's OPERATIONS file (lines of tab-separated fields, the first an ISO 8601 time with offset)
//   becomes the union of both sides' lines in time order, each line once.
// When the remote only moved ahead, the local branch is moved to it; when both moved, a merge commit
// with both tips as parents is made. Either happens under the history's writers' lock, so it never
// races a local commit. A push refused because the remote moved meanwhile is tried again after a fresh
// fetch, at most `tries` times.
//
// The network is reached through the git command line run as a child process, so that SSH agents,
// ssh's configuration and git's credential helpers serve as they do for git itself. It never asks for
// a password (no terminal prompt, no askpass program), and each wait on the remote is bounded by
// `timeout`: a transfer slower than a byte a second for that long is given up by git, a child that
// prints nothing for that long is killed. No message carries the userinfo of a URL.
//
// Blocks for as long as the network takes: call it on a worker thread, never a window's. One call
// serves one thread; calls on several threads or in several programs may share a history.
class HistoryRemote {
  public:
    struct Options {
        // A remote of the repository, a URL or a local path (relative to the current folder).
        QString remote;
        // The longest wait on the remote without progress.
        std::chrono::milliseconds timeout = std::chrono::seconds(60);
        // The longest wait for another writer of the local history.
        std::chrono::milliseconds lockTimeout = std::chrono::seconds(10);
        // Pushes in all, when each is refused because the remote moved.
        int tries = 5;
        // The merge commits' author (empty: as ConfigHistory's commits).
        ConfigHistory::Author author;
    };

    struct Result {
        QString error;       // empty on success; never holds a URL's userinfo
        QString mergeCommit; // the merge commit made, if any (the last one when pushes were retried)
        int pushes = 0;      // pushes tried
    };

    static Result sync(ConfigHistory& history, const Options& options);

    // `text` with the userinfo of every URL in it replaced by "***" ("https://***@host/…").
    static QString redacted(const QString& text);

    // The merged bytes of two sides' OPERATIONS files: each line once, in time order (a line whose time
    // cannot be read keeps its place after the line before it on its side).
    static QByteArray mergeOperations(const QByteArray& ours, const QByteArray& theirs);

    // The private ref the remote's branch is kept under.
    static QString trackingRef(const QString& branch);
};
