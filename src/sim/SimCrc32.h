#pragma once

#include <QtGlobal>

// CRC-32 as zlib, PNG and Ethernet compute it (reflected polynomial 0xEDB88320), kept as a running
// value so an image can be checked while it streams in.
class SimCrc32 {
  public:
    void add(const char* data, qint64 size);
    quint32 value() const { return ~m_crc; }

  private:
    quint32 m_crc = 0xFFFFFFFFu;
};
