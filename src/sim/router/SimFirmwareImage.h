#pragma once

#include "sim/SimCrc32.h"

#include <QByteArray>
#include <QString>

// Checks a firmware image while it streams in, keeping only its size, a running CRC-32 and the first
// line. The first line is the header that decides the side's new version:
//
//     KORVA-FIRM <model key> <version>[ <total size in bytes>]
//
// ended by LF (CR LF is fine) within the first 256 bytes. The image is valid when the header is there,
// its model key is the router's, the version is 1 to 64 printable ASCII characters, the size (when
// given) matches the bytes received, and the transfer was not broken off.
class SimFirmwareImage {
  public:
    static constexpr int kMaxHeader = 256;

    explicit SimFirmwareImage(QString routerModel);

    void add(const char* data, qint64 size);

    struct Verdict {
        bool valid = false;
        QString version;
        QString reason; // why it is invalid
        qint64 size = 0;
        quint32 crc32 = 0;
    };
    Verdict finish(bool complete) const;

    // The header rule alone, for a complete first line (without its line end).
    static Verdict checkHeader(const QByteArray& line, const QString& routerModel, qint64 size);

  private:
    QString m_model;
    QByteArray m_head; // up to kMaxHeader bytes, or up to the first LF
    bool m_headDone = false;
    qint64 m_size = 0;
    SimCrc32 m_crc;
};
