#include "store/BulkPassword.h"

#include "Error.h"
#include "store/RecordStore.h"

#include <QSet>

namespace BulkPassword {

QStringList setStoredPassword(const QStringList& recordPaths, const QString& storedPassword) {
    if (storedPassword.isEmpty())
        throw RudoError(QStringLiteral("The new password is empty; nothing was changed"));
    QStringList written;
    QSet<QString> seen;
    for (const QString& path : recordPaths) {
        if (seen.contains(path))
            continue;
        seen.insert(path);
        WriteRecordValue(path, QStringLiteral("connect"), QStringLiteral("PASS"), storedPassword);
        written.append(path);
    }
    return written;
}

} // namespace BulkPassword
