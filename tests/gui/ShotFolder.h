#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>

// Where a test puts its screenshots: a temporary folder of the test run, removed when it ends, or the
// folder that RUDO_KEEP_SHOTS names, where the pictures stay to be looked at.
inline QString shotFolder() {
    const QString keep = qEnvironmentVariable("RUDO_KEEP_SHOTS");
    if (!keep.isEmpty()) {
        QDir().mkpath(keep);
        return keep;
    }
    static QTemporaryDir scratch;
    return scratch.path();
}

inline QString shotPath(const QString& name) {
    return shotFolder() + QLatin1Char('/') + name;
}
