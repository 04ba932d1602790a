// Firmware writes to many routers from one process: one FtpConnection (its bytes moving on the shared FTP
// engine) per job on a bounded pool of threads, as a fleet-wide run would do it. Prints one JSON line with
// the outcome; upload_bench.py measures the time, CPU and memory around it.
//
//   bench_upload_pool --image FILE --threads K --port P [--user NAME] [--password PW] HOST...

#include "core/Error.h"
#include "core/router/RouterOperations.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

int usage() {
    std::fputs(
        "usage: bench_upload_pool --image FILE --threads K --port P [--user NAME] [--password PW] HOST...\n",
        stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString image, user = QStringLiteral("root"), password;
    int threads = 4;
    quint16 port = 21;
    QStringList hosts;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--image") && hasValue)
            image = args[++i];
        else if (a == QLatin1String("--threads") && hasValue)
            threads = args[++i].toInt();
        else if (a == QLatin1String("--port") && hasValue)
            port = static_cast<quint16>(args[++i].toUInt());
        else if (a == QLatin1String("--user") && hasValue)
            user = args[++i];
        else if (a == QLatin1String("--password") && hasValue)
            password = args[++i];
        else if (a.startsWith(QLatin1String("--")))
            return usage();
        else
            hosts << a;
    }
    if (image.isEmpty() || hosts.isEmpty() || threads < 1 || threads > 256 || port == 0)
        return usage();

    std::atomic<int> next{0};
    std::mutex mutex;
    QJsonArray errors;
    int ok = 0;
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> pool;
    const int workers = std::min<int>(threads, static_cast<int>(hosts.size()));
    for (int w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (int i = next++; i < hosts.size(); i = next++) {
                RouterTarget target;
                target.host = hosts[i];
                target.port = port;
                target.user = user;
                target.password = password;
                FtpConnection ftp;
                RouterOpObserver quiet;
                bool reReadDue = false;
                try {
                    RouterOps::putFirmware(ftp, target, RouterSide::A, image, quiet, reReadDue);
                    std::lock_guard lock(mutex);
                    ++ok;
                } catch (const RudoError& e) {
                    std::lock_guard lock(mutex);
                    errors.append(hosts[i] + QStringLiteral(": ") + e.message());
                }
            }
        });
    }
    for (std::thread& t : pool)
        t.join();
    const QJsonObject result{{"ok", ok}, {"errors", errors}, {"threads", workers}, {"ms", timer.elapsed()}};
    std::puts(QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return errors.isEmpty() ? 0 : 1;
}
