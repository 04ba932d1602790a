#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The record store: one ini file per router, CP932 text with CR LF line ends (format: IniDocument).
// Every call opens the file anew; nothing is cached or kept open. All failures raise RudoError naming
// the path and the reason.

// The value of the key, or defaultValue when the file, the section or the key is absent. A missing
// file creates nothing. A file that exists but cannot be read (a folder, no permission, not a regular
// file, too large to be a record) is an error. Bytes that are not valid CP932 read as the lenient
// decoder's substitutes (Cp932::decode).
QString ReadRecordValue(const QString& recordPath, const QString& section, const QString& key,
                        const QString& defaultValue);

// As ReadRecordValue, with nullopt where ReadRecordValue gives the default.
std::optional<QString> FindRecordValue(const QString& recordPath, const QString& section, const QString& key);

// Sets one value and writes the whole record back, creating the file when needed but never a folder.
// The new content replaces the old in one step (a reader sees the old or the new record, a crash
// leaves the old one). Refused before anything is written: a missing folder, a value CP932 cannot
// hold, names or values that would not read back (see IniDocument::checkEntry), and an existing
// record that is not valid CP932 (rewriting it would damage the bytes that do not decode).
void WriteRecordValue(const QString& recordPath, const QString& section, const QString& key,
                      const QString& value);

// Moves files or folders to the user's trash. Every path is tried; when some fail, one error names
// each of them with its reason. An empty list does nothing.
void RecycleFiles(const QStringList& paths);
