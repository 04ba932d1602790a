#pragma once

#include <QtGlobal>

// The process's open-file limit, as every fleet part that holds a descriptor per router counts it.
namespace OpenFiles {

// Raises the soft limit to the hard one (the administrator's word; nothing here uses select(), which
// cannot take descriptors above 1023) and returns the soft limit now; "unlimited" counts as 2^20.
qint64 raisedLimit();
// The descriptors the process holds now.
int inUse();

} // namespace OpenFiles
