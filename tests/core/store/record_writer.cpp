// Test helper with four modes.
//   record_writer RECORD_PATH LAST_GENERATION
//     rewrites connect/IP of a record with generation after generation of crashValue() until it is
//     killed, or for at most 30 seconds; prints one line after every completed write.
//   record_writer --keys RECORD_PATH PREFIX COUNT
//     writes the keys PREFIX_0 .. PREFIX_{COUNT-1} into the section "load", one write each, and prints
//     "ok KEY" after each write that returned; stops at the first error.
//   record_writer --batch FOLDER RECORDS LAST_GENERATION
//     as the first mode, for the records r0.ini .. r{RECORDS-1}.ini of FOLDER written together in one
//     RecordBatch per generation; prints one line after every committed batch.
//   record_writer --batch-keys FOLDER RECORDS PREFIX COUNT
//     as --keys, each key written into every record r0.ini .. r{RECORDS-1}.ini through RecordBatch,
//     three keys to a batch; prints "ok KEY" once the key's batch is committed in every record.
#include "CrashRecord.h"
#include "core/Error.h"
#include "core/store/RecordBatch.h"
#include "core/store/RecordStore.h"

#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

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

QString recordIn(const QString& folder, int index) {
    return folder + QStringLiteral("/r%1.ini").arg(index);
}

// Commits the batch; false (with the first failure on stderr) when any write failed.
bool commitAll(RecordBatch& batch) {
    for (const RecordBatch::Result& r : batch.commit()) {
        if (!r.ok()) {
            std::fprintf(stderr, "%s\n", r.error.toUtf8().constData());
            return false;
        }
    }
    return true;
}

int rewriteBatches(const QString& folder, int records, qint64 generation) {
    QElapsedTimer timer;
    timer.start();
    RecordBatch batch;
    while (timer.elapsed() < 30000) {
        const QString value = crashValue(++generation);
        for (int r = 0; r < records; ++r)
            batch.add(recordIn(folder, r), {{QStringLiteral("connect"), QStringLiteral("IP"), value}});
        if (!commitAll(batch))
            return 1;
        std::puts("written");
        std::fflush(stdout);
    }
    return 0;
}

int writeKeysInBatches(const QString& folder, int records, const QString& prefix, int count) {
    constexpr int KeysPerBatch = 3;
    RecordBatch batch;
    QStringList keys;
    for (int i = 0; i < count; ++i) {
        const QString key = prefix + u'_' + QString::number(i);
        for (int r = 0; r < records; ++r)
            batch.add(recordIn(folder, r), {{QStringLiteral("load"), key, QStringLiteral("v") + key}});
        keys.append(key);
        if (keys.size() < KeysPerBatch && i + 1 < count)
            continue;
        if (!commitAll(batch))
            return 1;
        for (const QString& done : std::exchange(keys, {}))
            std::printf("ok %s\n", done.toUtf8().constData());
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
        if (argc == 5 && std::strcmp(argv[1], "--batch") == 0)
            return rewriteBatches(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]), std::atoll(argv[4]));
        if (argc == 6 && std::strcmp(argv[1], "--batch-keys") == 0)
            return writeKeysInBatches(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]),
                                      QString::fromLocal8Bit(argv[4]), std::atoi(argv[5]));
        if (argc == 3)
            return rewriteGenerations(QString::fromLocal8Bit(argv[1]), std::atoll(argv[2]));
    } catch (const RudoError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: record_writer RECORD_PATH LAST_GENERATION\n"
                         "       record_writer --keys RECORD_PATH PREFIX COUNT\n"
                         "       record_writer --batch FOLDER RECORDS LAST_GENERATION\n"
                         "       record_writer --batch-keys FOLDER RECORDS PREFIX COUNT\n");
    return 2;
}
