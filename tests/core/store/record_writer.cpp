// Test helper: rewrites connect/IP of a record with generation after generation of crashValue() until
// it is killed, or for at most 30 seconds. Prints one line after every completed write.
#include "CrashRecord.h"
#include "Error.h"
#include "store/RecordStore.h"

#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: record_writer RECORD_PATH LAST_GENERATION\n");
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    qint64 generation = std::atoll(argv[2]);
    QElapsedTimer timer;
    timer.start();
    try {
        while (timer.elapsed() < 30000) {
            WriteRecordValue(path, QStringLiteral("connect"), QStringLiteral("IP"), crashValue(++generation));
            std::puts("written");
            std::fflush(stdout);
        }
    } catch (const RudoError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
