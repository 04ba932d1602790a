#pragma once

#include "settings/Settings.h"

#include <QDir>
#include <QString>

// Where the configuration history lies: the setting backup.repo, else "backup" beside the record
// store in the start-up directory, as the command line's backup finds it.
inline QString backupRepositoryFor(const QString& startDir, const Settings& settings) {
    const QString configured = settings.backupRepo();
    return configured.isEmpty() ? QDir(startDir).filePath(QStringLiteral("backup")) : configured;
}
