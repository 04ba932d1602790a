// Test helper with two modes.
//   record_writer RECORD_PATH LAST_GENERATION
//     rewrites connect/IP of a record with generation after generation of crashValue() until it is
//     killed, or for at most 30 seconds; prints one line after every completed write.
//   record_writer --keys RECORD_PATH PREFIX COUNT
//     writes the keys PREFIX_0 .. PREFIX_{COUNT-1} into the section "load", one write each, and prints
//     "ok KEY" after each write that returned; stops at the first error.
#include "CrashRecord.h"
#include "Error.h"
#include "store/RecordStore.h"

#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int writeKeys(const QString& path, const QString& prefix, int count) {
    for (int i = 0; i < count; ++i) {
        const QString key = prefix + u'_' + QString::number(i);
        WriteRecordValue(path, QStringLiteral("load"), key, QStringLiteral("v") + key);
        std::printf("ok %s\n", key.toUtf8().constData());
        std::fflush(stdout);
    }
    return 0;
}

int rewriteGenerations(const QString& path, qint64 generation) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000) {
        WriteRecordValue(path, QStringLiteral("connect"), QStringLiteral("IP"), crashValue(++generation));
        std::puts("written");
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 5 && std::strcmp(argv[1], "--keys") == 0)
            return writeKeys(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                             std::atoi(argv[4]));
        if (argc == 3)
            return rewriteGenerations(QString::fromLocal8Bit(argv[1]), std::atoll(argv[2]));
    } catch (const RudoError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: record_writer RECORD_PATH LAST_GENERATION\n"
                         "       record_writer --keys RECORD_PATH PREFIX COUNT\n");
    return 2;
}
