#pragma once

#include <QList>
#include <QString>

// One entry of a LIST answer.
struct FtpListEntry {
    QString name;     // for a symlink the link's own name, without " -> target"
    qint64 size = -1; // -1 when the line gives none
    bool isDir = false;
    bool isLink = false;
    QString raw; // the listing line as received
};

namespace FtpListing {
// Parses one line of a LIST answer: Unix "ls -l" lines (names with blanks, symlinks, both date forms)
// and DOS/IIS lines ("01-02-20  10:00AM  <DIR>  name"). Returns false for lines that are none of
// these ("total 12", empty lines, garbage).
bool parseLine(const QString& line, FtpListEntry& out);
// Parses a whole answer (CP932 bytes, lines ended by CR LF or LF), dropping "." and "..".
QList<FtpListEntry> parse(const QByteArray& listing);
} // namespace FtpListing
