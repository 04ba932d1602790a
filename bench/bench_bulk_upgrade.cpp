// A bulk firmware upgrade of many simulated routers, end to end through BulkUpgrade: rudosim maker
// (generated tree) as the maker's site, rudosim routers, the image downloaded once into a fresh cache,
// then written to every router. Prints one JSON line: phase times, peak threads and peak RSS of this
// process, and whether every router now reports the newest version on its boot side.
//
//   bench_bulk_upgrade --routers N --image-mib M [--max-transfers K] [--router-rate BYTES_PER_S]
//                      [--base 127.0.90.1]

#include "core/firmware/BulkUpgrade.h"

#include "../tests/fixtures/RudosimProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include "ProcessCounters.h"

#include <sys/resource.h>

#include <cstdio>

namespace {

// Marks where the download phase ends and the transfers begin, by watching the log for one fixed
// message. That text must match what the upgrade logs, since there is no other signal; if it never
// comes, transfersStartMs stays -1 and is printed as downloadMs.
class BenchReporter : public UpgradeReporter {
  public:
    void log(const QString& line) override {
        if (line.contains(QStringLiteral("ルーターへの転送を開始します")))
            transfersStartMs = clock.elapsed();
    }
    // main starts this just before the upgrade, so transfersStartMs and totalMs count from the
    // same moment and can be subtracted.
    QElapsedTimer clock;
    qint64 transfersStartMs = -1;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int routers = 10, maxTransfers = 0;
    qint64 imageMiB = 1, rate = 0;
    QString base = QStringLiteral("127.0.90.1");
    const QStringList args = app.arguments();
    // Options are read strictly as name and value pairs; an unknown name is skipped together with
    // its value, and a trailing name without a value is ignored.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--routers")
            routers = args[i + 1].toInt();
        else if (args[i] == "--image-mib")
            imageMiB = args[i + 1].toLongLong();
        else if (args[i] == "--max-transfers")
            maxTransfers = args[i + 1].toInt();
        else if (args[i] == "--router-rate")
            rate = args[i + 1].toLongLong();
        else if (args[i] == "--base")
            base = args[i + 1];
    }

    QProcess maker;
    // Port 0 leaves the choice of port to the maker, so it has to be read back from its output.
    // The image size is passed in bytes: 4 MiB becomes 4194304.
    maker.start(QStringLiteral(RUDO_BINARY_DIR "/src/sim/rudosim"),
                {"maker", "--generate", "--port", "0", "--quiet", "--stdin-eof", "--versions", "9.0",
                 "--image-size", QString::number(imageMiB * 1024 * 1024)});
    QByteArray out;
    QElapsedTimer wait;
    wait.start();
    // The line may arrive in pieces, so output is gathered until a newline, for at most about 60
    // s; a maker that has exited ends the wait early.
    while (!out.contains('\n') && wait.elapsed() < 60000 && maker.state() != QProcess::NotRunning) {
        maker.waitForReadyRead(200);
        out += maker.readAllStandardOutput();
    }
    // Takes what follows the last colon, so a line ending in ":40123" gives 40123. Empty or
    // non-numeric text gives 0, which the check below treats as a failed start.
    const quint16 makerPort =
        quint16(QString::fromUtf8(out.trimmed()).section(QLatin1Char(':'), -1).toUInt());
    QJsonObject router{{"address", base}, {"count", routers}, {"model", "k70"}, {"password", "pw"}};
    if (rate > 0)
        router["faults"] = QJsonObject{{"bytesPerSecond", rate}};
    RudosimProcess sim(QJsonObject{{"routers", QJsonArray{router}}});
    if (makerPort == 0 || !sim.ready()) {
        std::fprintf(stderr, "simulators did not start: %s\n", qPrintable(sim.error()));
        return 1;
    }

    QTemporaryDir start, db;
    QList<UpgradeRow> rows;
    // The record files only have to exist and stay empty: address, login and port of each
    // simulated router travel in the row itself.
    for (int i = 0; i < routers; ++i) {
        const QString path = db.filePath(QStringLiteral("r%1.ini").arg(i));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        rows << UpgradeRow{path, QStringLiteral("r%1").arg(i), "k70", sim.host(i), "root", "pw", sim.port(i)};
    }
    UpgradeSettings s;
    s.startDir = start.path();
    s.maker.endpoint = FtpEndpoint{"127.0.0.1", makerPort, "anonymous", "bench@example.com"};
    s.maxTransfers = maxTransfers;

    BenchReporter r;
    BulkUpgrade upgrade(r);
    // A first sample before the start, then one every 20 ms from this thread's event loop; a peak
    // shorter than that can be missed.
    int peakThreads = ProcessCounters::threads();
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout,
                     [&] { peakThreads = std::max(peakThreads, ProcessCounters::threads()); });
    sampler.start(20);
    QEventLoop loop;
    QObject::connect(&upgrade, &BulkUpgrade::finished, &loop, &QEventLoop::quit);
    r.clock.start();
    upgrade.start(rows, s);
    loop.exec();
    // Read before the simulator is queried, so the verification is not counted in the transfer
    // time.
    const qint64 totalMs = r.clock.elapsed();
    sampler.stop();

    // The simulator's own state is the proof: a router counts only if the side it boots from holds
    // 9.0, the version the maker was told to offer. An image on the other side does not count.
    int newest = 0;
    for (int i = 0; i < routers; ++i) {
        const QJsonObject st = sim.state(i);
        const QString side = st["bootFirmware"].toString();
        newest += st["firmware"].toObject()[side].toObject()["version"].toString() == "9.0" ? 1 : 0;
    }
    // RUSAGE_SELF leaves the maker process out. Linux gives ru_maxrss in KiB, so 51200 prints as
    // 50 MiB.
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    const QJsonObject result{{"routers", routers},
                             {"imageMiB", imageMiB},
                             {"maxTransfers", maxTransfers},
                             {"routerRate", rate},
                             {"downloadMs", r.transfersStartMs},
                             {"transferMs", totalMs - r.transfersStartMs},
                             {"totalMs", totalMs},
                             {"upgraded", upgrade.summary().upgraded},
                             {"verifiedNewest", newest},
                             {"peakTransfers", upgrade.peakTransfers()},
                             {"peakThreads", peakThreads},
                             {"maxRssMiB", double(ru.ru_maxrss) / 1024.0},
                             {"cpuS", double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                                          double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6}};
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    maker.closeWriteChannel();
    maker.waitForFinished(5000);
    // Success needs both views to agree: the upgrade's own count and the versions read back from
    // the simulator.
    return upgrade.summary().upgraded == routers && newest == routers ? 0 : 1;
}
