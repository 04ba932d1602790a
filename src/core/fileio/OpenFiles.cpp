/*
 * Raises the soft open-file limit and counts open descriptors from /proc, so a caller can subtract
 * one from the other.
 */
#include "core/fileio/OpenFiles.h"

#include <dirent.h>
#include <sys/resource.h>

namespace OpenFiles {

qint64 raisedLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0)
        return 1024;
    if (r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        // On failure r still holds the refused value, so the limit in force is read back.
        if (::setrlimit(RLIMIT_NOFILE, &r) != 0)
            ::getrlimit(RLIMIT_NOFILE, &r);
    }
    return r.rlim_cur == RLIM_INFINITY ? qint64(1) << 20 : qint64(r.rlim_cur);
}

int inUse() {
    int n = 0;
    // If the folder cannot be opened, the count stays 0.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(dir))
            n += e->d_name[0] != '.';
        ::closedir(dir);
        --n; // the listing's own
    }
    return n;
}

} // namespace OpenFiles
