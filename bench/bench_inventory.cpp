// Inventory benchmark: generates a record store, then times the router list load of one large
// folder, the statistics walk, the export and the import, each beside a plain baseline run on the
// same files in the same run, and prints the figures with their ratios.
//
//   bench_inventory [--records 10000] [--folders 500] [--big 1000] [--repeat 3] [--import-repeat 1]
//                   [--work DIR] [--keep]
//
// The import makes one durable write per value (seven per line), so it is run fewer times.

#include "core/store/InventoryWalker.h"
#include "core/store/RouterListLoader.h"
#include "core/text/Cp932.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// Spreads the index over the last three octets so that each record gets its own address: 1000
// becomes 10.0.3.232. The rest of the content is the same in every record, which keeps file sizes
// nearly equal.
QByteArray recordBytes(int i) {
    // The shape the windows and probes leave: connect, Information and the login password.
    return Cp932::encode(QStringLiteral("[connect]\r\nIP=10.%1.%2.%3\r\nID=admin\r\nPASS=TB94IkZEUr+uldU=\r\n"
                                        "MODEL=k70v2\r\nLOGINPASS=XcWNKw==\r\n\r\n[Information]\r\n"
                                        "VERSION=V02.01(00) 2020/01/01\r\nSNMP=public\r\n\r\n")
                             .arg(i / 65536)
                             .arg((i / 256) % 256)
                             .arg(i % 256));
}

// Ends the whole run on a failure, because a store with records missing would make the later
// timings and count checks meaningless.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

// records in `folders` folders; the first folder ("大きな支店") holds `big` of them, the rest share
// the remainder, two levels deep (area/shop).
void generate(const QString& root, int records, int folders, int big) {
    QDir().mkpath(root);
    int n = 0;
    const QString bigFolder = root + QStringLiteral("/大きな支店");
    QDir().mkpath(bigFolder);
    for (; n < big && n < records; ++n)
        writeFile(bigFolder + QStringLiteral("/ルーター%1.ini").arg(n), recordBytes(n));
    // At least 1, so that the division below also works when only the big folder was asked for.
    const int rest = std::max(1, folders - 1);
    for (int f = 0; n < records; ++f) {
        const QString folder = root + QStringLiteral("/地区%1/店舗%2").arg(f % 20).arg(f);
        QDir().mkpath(folder);
        // The share is rounded up so that the records run out within `rest` folders. With the
        // defaults 9000 records over 499 folders give 19 each, and the 474th folder takes the last
        // 13. If `big` covers all records, the loop is never entered.
        const int count = (records - big + rest - 1) / rest;
        for (int k = 0; k < count && n < records; ++k, ++n)
            writeFile(folder + QStringLiteral("/router%1.ini").arg(n), recordBytes(n));
    }
}

// Runs the function once and returns its wall time; results come out through what the lambda
// captures by reference.
double seconds(const std::function<void()>& f) {
    QElapsedTimer t;
    t.start();
    f();
    return double(t.nsecsElapsed()) / 1e9;
}

// Times a baseline command including the start of the shell, without a time limit. A command that
// fails ends the run, since its short time would otherwise pass as a fast baseline and distort the
// ratio.
double shell(const QString& script) {
    return seconds([&] {
        QProcess p;
        p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
        if (!p.waitForFinished(-1) || p.exitCode() != 0) {
            std::fprintf(stderr, "baseline failed: %s\n%s\n", qPrintable(script),
                         p.readAllStandardError().constData());
            std::exit(1);
        }
    });
}

// Makes a path one single-quoted shell word. An embedded quote closes the string, adds an escaped
// quote and opens it again: a'b becomes 'a'\''b'.
QString quoted(const QString& path) {
    return QLatin1Char('\'') + QString(path).replace(QLatin1String("'"), QLatin1String("'\\''")) +
           QLatin1Char('\'');
}

// Takes its argument by value because sorting reorders it. Three samples give the middle one, an
// even number the upper of the two middle ones. The vector must not be empty, which the lower
// limit of 1 on both repeat options ensures.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int records = 10000, folders = 500, big = 1000, repeat = 3, importRepeat = 1;
    QString work;
    bool keep = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString a = args[i];
        // Steps `i` past the value it returns, so the loop does not read that value as an option.
        // A missing value gives an empty string, which toInt() turns into 0.
        const auto next = [&] { return i + 1 < args.size() ? args[++i] : QString(); };
        if (a == "--records")
            records = next().toInt();
        else if (a == "--folders")
            folders = next().toInt();
        else if (a == "--big")
            big = next().toInt();
        else if (a == "--repeat")
            repeat = std::max(1, next().toInt());
        else if (a == "--import-repeat")
            importRepeat = std::max(1, next().toInt());
        else if (a == "--work")
            work = next();
        else if (a == "--keep")
            keep = true;
        else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(a));
            return 2;
        }
    }
    // --work places the store on a chosen file system, which matters because the figures depend on
    // the disk beneath it.
    QTemporaryDir temp(work.isEmpty() ? QDir::tempPath() + "/bench_inventory-XXXXXX"
                                      : work + "/bench_inventory-XXXXXX");
    temp.setAutoRemove(!keep);
    const QString root = temp.filePath("start/DB");
    const QString csv = temp.filePath("inventory.csv");
    const double genTime = seconds([&] { generate(root, records, folders, big); });
    std::printf("generated %d records in %d folders (%d in one) in %.2f s under %s\n", records, folders, big,
                genTime, qPrintable(temp.path()));

    // One row of the final table. The loops below fill the rows by index, so the order of the
    // initialisers must stay list, statistics, export, import.
    struct Line {
        const char* what;
        std::vector<double> ours, base;
        const char* baseline;
    };
    std::vector<Line> lines = {
        {"list load (1 folder)", {}, {}, "cat of the folder's files"},
        {"statistics", {}, {}, "find -printf %s of every record"},
        {"export", {}, {}, "cat of every record"},
        {"import", {}, {}, "python loop writing as many files, one sync"},
    };
    const QString bigFolder = root + QStringLiteral("/大きな支店");
    // Each round times our code and then its baseline straight after, on the same files, so both
    // see similar conditions; the median later dampens a stray round.
    for (int r = 0; r < repeat; ++r) {
        int rows = 0;
        lines[0].ours.push_back(seconds([&] {
            RouterListLoader loader(bigFolder);
            loader.load([&](const RouterRow&) { ++rows; });
        }));
        lines[0].base.push_back(shell(QStringLiteral("cat %1/*.ini > /dev/null").arg(quoted(bigFolder))));

        InventorySummary stats;
        lines[1].ours.push_back(seconds([&] { stats = InventoryWalker().statistics(root); }));
        lines[1].base.push_back(
            shell(QStringLiteral("find %1 -name '*.ini' -printf '%s\\n' > /dev/null").arg(quoted(root))));

        InventorySummary exported;
        // The export is timed as a whole, collecting the rows and writing the CSV. The import
        // below reads this file, so the export has to come first.
        lines[2].ours.push_back(seconds([&] {
            exported = InventoryWalker().collectRows(root);
            InventoryWalker::writeCsv(csv, exported.rows);
        }));
        lines[2].base.push_back(shell(
            QStringLiteral("find %1 -name '*.ini' -print0 | xargs -0 cat > /dev/null").arg(quoted(root))));

        // A time counts only if the work was complete: the list must show every record of the big
        // folder, and the statistics and export every record of the store.
        if (rows != std::min(big, records) || stats.records != records || exported.records != records) {
            std::fprintf(stderr, "wrong counts: rows %d, stats %lld, exported %lld\n", rows, stats.records,
                         exported.records);
            return 1;
        }
        if (r == 0)
            std::printf("statistics: %lld records, %lld bytes; CSV %lld bytes\n", stats.records, stats.bytes,
                        QFileInfo(csv).size());
        std::fflush(stdout);
    }
    for (int r = 0; r < importRepeat; ++r) {
        // A new target for each round, so every import creates its records instead of finding
        // those of the round before.
        const QString target = temp.filePath(QStringLiteral("import%1/DB").arg(r));
        InventorySummary imported;
        lines[3].ours.push_back(seconds([&] { imported = InventoryWalker().importFile(target, csv); }));
        const QString plain = temp.filePath(QStringLiteral("plain%1").arg(r));
        // Writes the same number of files, 200 bytes each, spread over the same number of folders,
        // with a single sync at the end. The ratio therefore shows mainly what the import's
        // parsing and per-value durable writes cost.
        lines[3].base.push_back(
            shell(QStringLiteral("/usr/bin/python3 -c 'import os,sys\n"
                                 "for i in range(%1):\n"
                                 "    d=os.path.join(sys.argv[1], \"f%d\" % (i % %2))\n"
                                 "    os.makedirs(d, exist_ok=True)\n"
                                 "    open(os.path.join(d, \"r%d.ini\" % i), \"wb\").write(b\"x\" * 200)\n"
                                 "os.sync()\n' %3")
                      .arg(records)
                      .arg(folders)
                      .arg(quoted(plain))));
        if (imported.records != records || !imported.error.isEmpty()) {
            std::fprintf(stderr, "wrong import: %lld records %s\n", imported.records,
                         qPrintable(imported.error));
            return 1;
        }
        // Seconds times 1000 over the lines: 20 s for 10000 lines prints as 2.00 ms.
        if (r == 0)
            std::printf("import: %lld lines, one record write of seven values each, %.2f ms per write\n",
                        imported.lines, lines[3].ours.back() * 1000 / double(imported.lines));
    }
    // Prints a Markdown table of medians; a ratio above 1 means our code took longer than the
    // baseline.
    std::printf("\n| operation | ours s | baseline | baseline s | ratio |\n|---|---:|---|---:|---:|\n");
    for (const Line& l : lines) {
        const double o = median(l.ours), b = median(l.base);
        std::printf("| %s | %.3f | %s | %.3f | %.1f |\n", l.what, o, l.baseline, b, o / b);
    }
    return 0;
}
