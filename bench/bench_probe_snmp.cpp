// SNMP probe of many routers: one SnmpProber (one UDP socket, one thread) asks COUNT consecutive
// loopback addresses from FIRST for sysDescr.0 and waits for every answer or time limit. Prints one
// JSON line: wall time, answers, threads and sockets of the process at their highest, peak RSS.
//
//   bench_probe_snmp --first 127.1.0.1 --count 10000 --port 16161 [--timeout-ms 5000] [--in-flight 512]
//                    [--parse]   (also derive model key and version from each answer, as the probe does)

#include "core/net/SnmpProber.h"
#include "core/probes/ModelKeyTable.h"
#include "core/text/Cp932.h"

#include "ProcessCounters.h"
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

#include <QFile>
#include <QHostAddress>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>

namespace {

QString arg(const QStringList& args, const QString& name, const QString& fallback) {
    const qsizetype i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const quint32 first = QHostAddress(arg(args, "--first", "127.1.0.1")).toIPv4Address();
    const int count = arg(args, "--count", "1000").toInt();
    const bool parse = args.contains("--parse");

    SnmpProber::Options o;
    o.port = quint16(arg(args, "--port", "16161").toUInt());
    o.answerTimeoutMs = arg(args, "--timeout-ms", "5000").toInt();
    o.maxInFlight = arg(args, "--in-flight", "512").toInt();
    SnmpProber prober(o);

    int answered = 0, noAnswer = 0, maxThreads = 0, maxSockets = 0;
    QStringList models;
    QObject::connect(&prober, &SnmpProber::finished, [&](const SnmpProber::Result& r) {
        if (r.sysDescr && !r.sysDescr->isEmpty()) {
            ++answered;
            if (parse) {
                const QString text = Cp932::decode(*r.sysDescr);
                const QString model = ModelKeyTable::fromSysDescr(text);
                if (ModelKeyTable::sysDescrVersion(text, model).isEmpty() || model.isEmpty())
                    models << text;
            }
        } else {
            ++noAnswer;
        }
    });
    QObject::connect(&prober, &SnmpProber::idle, &app, &QCoreApplication::quit);
    // Samples of the thread and socket counts while the run goes on.
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        maxThreads = std::max(maxThreads, ProcessCounters::threads());
        maxSockets = std::max(maxSockets, ProcessCounters::sockets());
    });
    sampler.start(50);

    QElapsedTimer t;
    t.start();
    for (int i = 0; i < count; ++i)
        prober.probe(QHostAddress(first + quint32(i)).toString(), "public");
    app.exec();
    const double wall = t.nsecsElapsed() / 1e9;
    maxThreads = std::max(maxThreads, ProcessCounters::threads());
    maxSockets = std::max(maxSockets, ProcessCounters::sockets());

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf(
        "{\"count\": %d, \"answered\": %d, \"no_answer\": %d, \"unreadable\": %lld, \"wall_s\": %.3f, "
        "\"cpu_s\": %.3f, \"max_threads\": %d, \"max_sockets\": %d, \"max_rss_kib\": %ld}\n",
        count, answered, noAnswer, static_cast<long long>(models.size()), wall,
        double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
        maxThreads, maxSockets, ru.ru_maxrss);
    return answered == count ? 0 : 1;
}
