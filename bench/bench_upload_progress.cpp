// How far the progress of a firmware write runs ahead of the router: writes one image to one router
// with RouterOps::putFirmware and prints one JSON line with the progress notices as they came (time
// since the transfer began, bytes reported) and the time the write took. progress_bench.py runs it
// against a simulated router that takes data at a fixed rate.
//
//   bench_upload_progress --image FILE --port P [--password PW] HOST

#include "core/Error.h"
#include "core/router/RouterOperations.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

class ProgressLog : public RouterOpObserver {
  public:
    QElapsedTimer clock;
    QJsonArray notices;
    qint64 size = -1;
    void ftpTransferBegin(qint64 total) override {
        size = total;
        clock.start();
    }
    void ftpProgress(qint64 bytes) override { notices.append(QJsonArray{clock.elapsed(), bytes}); }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    QString image, password, host;
    quint16 port = 21;
    for (int i = 0; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        if (args[i] == QLatin1String("--image") && hasValue)
            image = args[++i];
        else if (args[i] == QLatin1String("--port") && hasValue)
            port = static_cast<quint16>(args[++i].toUInt());
        else if (args[i] == QLatin1String("--password") && hasValue)
            password = args[++i];
        else if (!args[i].startsWith(QLatin1String("--")))
            host = args[i];
    }
    if (image.isEmpty() || host.isEmpty() || port == 0) {
        std::fputs("usage: bench_upload_progress --image FILE --port P [--password PW] HOST\n", stderr);
        return 2;
    }
    RouterTarget target;
    target.host = host;
    target.port = port;
    target.password = password;
    FtpConnection ftp;
    ProgressLog log;
    bool reReadDue = false;
    QString error;
    try {
        RouterOps::putFirmware(ftp, target, RouterSide::A, image, log, reReadDue);
    } catch (const RudoError& e) {
        error = e.message();
    }
    const qint64 ms = log.clock.isValid() ? log.clock.elapsed() : -1;
    const QJsonObject result{{"size", log.size}, {"ms", ms}, {"progress", log.notices}, {"error", error}};
    std::puts(QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return error.isEmpty() ? 0 : 1;
}
