// Firmware writes to many simulated routers at once through FtpEngine: every router gets login,
// STOR SIDE-A.frm from one image file (sendfile), RETR FIRMINFO, close, all sessions started together
// on the engine's one thread. Prints one JSON line: wall time, peak threads and sockets of this
// process, peak RSS, CPU, and how many routers now report the image's version.
//
//   bench_ftp_engine --routers N (--image-mib M | --image-kib K) [--router-rate BYTES_PER_S]
//                    [--passive 1] [--base 127.0.91.1]
//
// The reply time limit is raised to 300 s: a rate-capped rudosim lets the kernel take a whole image
// into its receive buffer (and acknowledge it) long before the simulator reads it at the capped rate,
// and with thousands of routers on its one thread that wait exceeds the usual 30 s.

#include "core/net/FtpEngine.h"

#include "../tests/fixtures/RudosimProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "ProcessCounters.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int routers = 100;
    qint64 imageKiB = 4096, rate = 0;
    bool passive = false;
    QString base = QStringLiteral("127.0.91.1");
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--routers")
            routers = args[i + 1].toInt();
        else if (args[i] == "--image-mib")
            imageKiB = args[i + 1].toLongLong() * 1024;
        else if (args[i] == "--image-kib")
            imageKiB = args[i + 1].toLongLong();
        else if (args[i] == "--router-rate")
            rate = args[i + 1].toLongLong();
        else if (args[i] == "--passive")
            passive = args[i + 1].toInt() != 0;
        else if (args[i] == "--base")
            base = args[i + 1];
    }

    QJsonObject router{{"address", base}, {"count", routers}, {"model", "k70"}, {"password", "pw"}};
    if (rate > 0)
        router["faults"] = QJsonObject{{"bytesPerSecond", rate}};
    RudosimProcess sim(QJsonObject{{"routers", QJsonArray{router}}});
    if (!sim.ready()) {
        std::fprintf(stderr, "rudosim did not start: %s\n", qPrintable(sim.error()));
        return 1;
    }
    QTemporaryDir dir;
    const QString imagePath = dir.filePath(QStringLiteral("image.frm"));
    {
        QFile f(imagePath);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        f.write("KORVA-FIRM k70 09.00(00)\n");
        const QByteArray block(1024, 'i');
        for (qint64 i = 0; i < imageKiB; ++i)
            f.write(block);
    }

    std::mutex mutex;
    std::condition_variable cv;
    int finished = 0, failed = 0;
    QString firstError;
    const int threadsBefore = ProcessCounters::threads();
    int peakThreads = threadsBefore, peakSockets = 0;
    QElapsedTimer clock;
    clock.start();
    {
        FtpEngine engine;
        for (int i = 0; i < routers; ++i) {
            FtpSessionOptions o;
            o.dataMode = passive ? FtpDataMode::Passive : FtpDataMode::Active;
            o.timeouts.dataIdleMs = 120000;
            o.timeouts.minRate = 0;
            o.timeouts.replyMs = 300000;
            const auto id = engine.createSession(FtpEndpoint{sim.host(i), sim.port(i), "root", "pw"}, o);
            auto note = [&](const FtpResult& r) {
                std::lock_guard lock(mutex);
                if (!r.ok()) {
                    ++failed;
                    if (firstError.isEmpty())
                        firstError = r.error;
                }
            };
            engine.enqueue(id, FtpOperation::login(note));
            engine.enqueue(id, FtpOperation::storeFromFile("SIDE-A.frm", imagePath, note));
            engine.enqueue(id, FtpOperation::retrieveToMemory("FIRMINFO", -1, note).withType(FtpType::Ascii));
            engine.enqueue(id, FtpOperation::close([&](const FtpResult&) {
                               std::lock_guard lock(mutex);
                               ++finished;
                               cv.notify_all();
                           }));
        }
        // Sockets are counted once a second only: reading thousands of /proc/self/fd links costs more
        // CPU than the engine itself.
        std::unique_lock lock(mutex);
        for (int round = 0; finished < routers; ++round) {
            cv.wait_for(lock, std::chrono::milliseconds(50));
            lock.unlock();
            peakThreads = std::max(peakThreads, ProcessCounters::threads());
            if (round % 20 == 0)
                peakSockets = std::max(peakSockets, ProcessCounters::sockets());
            lock.lock();
        }
    }
    const qint64 totalMs = clock.elapsed();
    // Taken before the check below, which parses the simulator's state file and is no part of the run.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);

    int verified = 0;
    QFile stateFile(sim.statePath());
    stateFile.open(QIODevice::ReadOnly);
    const QJsonArray states = QJsonDocument::fromJson(stateFile.readAll()).object()["routers"].toArray();
    for (const QJsonValue& st : states)
        verified += st["firmware"].toObject()["A"].toObject()["version"].toString() == "09.00(00)" ? 1 : 0;
    const QJsonObject result{{"routers", routers},
                             {"imageKiB", imageKiB},
                             {"routerRate", rate},
                             {"mode", passive ? "passive" : "active"},
                             {"totalMs", totalMs},
                             {"failed", failed},
                             {"firstError", firstError},
                             {"verified", verified},
                             {"threadsBefore", threadsBefore},
                             {"peakThreads", peakThreads},
                             {"peakSockets", peakSockets},
                             {"maxRssMiB", double(ru.ru_maxrss) / 1024.0},
                             {"cpuS", double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                                          double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6}};
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return failed == 0 && verified == routers ? 0 : 1;
}
