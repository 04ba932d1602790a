// Listing parser: any bytes give entries with a usable name, never a crash.

#include "core/net/FtpListing.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const FtpListEntry& e : FtpListing::parse(bytes)) {
        if (e.name.isEmpty() || e.name == QLatin1String(".") || e.name == QLatin1String("..") ||
            e.size < -1 || e.raw.isEmpty() || e.name.contains(QLatin1Char('\n')) || (e.isDir && e.isLink))
            std::abort();
        // A line parsed on its own gives the same entry.
        FtpListEntry again;
        if (!FtpListing::parseLine(e.raw, again) || again.name != e.name || again.size != e.size)
            std::abort();
    }
    return 0;
}
