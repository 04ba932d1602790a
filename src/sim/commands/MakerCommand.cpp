/*
 * Implements the "maker" subcommand: it turns command-line options into SimMakerOptions,
 * optionally generates a demo tree, and serves the chosen folder until told to stop. Each option
 * is removed from a working copy of the arguments as it is read, so whatever remains at the end is
 * an error. Nothing is created on disk or started before all arguments have passed their checks.
 */
#include "core/Error.h"
#include "sim/commands/SimCommand.h"
#include "sim/commands/SimCommandArgs.h"
#include "sim/maker/SimMakerSite.h"

#include <QTemporaryDir>

#include <memory>

namespace {

class MakerCommand : public SimCommand {
  public:
    QString name() const override { return QStringLiteral("maker"); }
    QString summary() const override { return QStringLiteral("the maker's public firmware FTP site"); }
    QString usage() const override {
        return QStringLiteral(
            "rudosim maker (--root DIR | --generate [--versions V1,V2,...] [--image-size BYTES])\n"
            "              [--address ADDR] [--port N] [--log FILE] [--quiet] [--bytes-per-second N]\n"
            "              [--stdin-eof]\n\n"
            "Serves a folder read-only over FTP with anonymous login (user \"anonymous\" or \"ftp\", any\n"
            "password), prints \"READY address:port\" once it listens, and runs until SIGTERM or SIGINT.\n\n"
            "  --root DIR           the folder served as \"/\" (the site's layout is\n"
            "                       /pub/firm/korvanet/<model>/<version>/<image>)\n"
            "  --generate           serve a generated demo tree in a temporary folder instead: every\n"
            "                       model, each version, images the simulated routers accept\n"
            "  --versions LIST      versions of the generated tree, oldest first\n"
            "                       (default 02.00(00),02.01(00),03.00(01))\n"
            "  --image-size BYTES   size of each generated image (default 262144)\n"
            "  --address ADDR       loopback address to listen on (default 127.0.0.1)\n"
            "  --port N             port (default 21, which needs root; 0 takes a free one)\n"
            "  --log FILE           append every command received, \"<address> <command>\", PASS masked\n"
            "  --quiet              do not also write the command log to stderr\n"
            "  --bytes-per-second N cap every download at this rate\n"
            "  --stdin-eof          also stop when stdin reaches end of file");
    }

    int run(const QStringList& argsIn) override {
        // A working copy, because the take functions delete what they recognise.
        QStringList args = argsIn;
        SimMakerOptions options;
        QString text;
        const bool generate = takeFlag(args, QStringLiteral("--generate"));
        const bool hasRoot = takeOption(args, QStringLiteral("--root"), options.root);
        // Equal values mean that both options or neither were given; exactly one source for the
        // served folder is required.
        if (generate == hasRoot)
            throw RudoError(QStringLiteral("maker needs either --root DIR or --generate\nUsage: ") + usage());
        QStringList versions = {QStringLiteral("02.00(00)"), QStringLiteral("02.01(00)"),
                                QStringLiteral("03.00(01)")};
        // Empty entries are skipped, so "02.00(00),,02.01(00)" yields two versions. The given list
        // replaces the default one entirely.
        if (takeOption(args, QStringLiteral("--versions"), text))
            versions = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
        // Each version names one folder level of the generated tree. A slash would add levels, and
        // "." or ".." would point at an existing folder instead of a new one.
        for (const QString& v : versions)
            if (v.isEmpty() || v.size() > 64 || v.contains(QLatin1Char(' ')) ||
                v.contains(QLatin1Char('/')) || v == QLatin1String(".") || v == QLatin1String(".."))
                throw RudoError(QStringLiteral("Not usable as a version folder: \"%1\"").arg(v));
        qint64 imageSize = 262144;
        // The upper bound is 256 MiB, 268435456 bytes; zero is refused.
        if (takeOption(args, QStringLiteral("--image-size"), text))
            imageSize = numberOption(QStringLiteral("--image-size"), text, 1, 256LL * 1024 * 1024);
        if (takeOption(args, QStringLiteral("--address"), text)) {
            options.address = QHostAddress(text);
            // QHostAddress parses numeric addresses and does no name lookup, so "localhost" ends
            // up here as well.
            if (options.address.isNull())
                throw RudoError(QStringLiteral("Not an address: \"%1\"").arg(text));
        }
        // The range check comes before the cast, so quint16 cannot cut the value: 65536 is an
        // error, not port 0.
        if (takeOption(args, QStringLiteral("--port"), text))
            options.port = quint16(numberOption(QStringLiteral("--port"), text, 0, 65535));
        if (takeOption(args, QStringLiteral("--bytes-per-second"), text))
            options.bytesPerSecond = numberOption(QStringLiteral("--bytes-per-second"), text, 0, 1LL << 40);
        // The result is ignored on purpose: without the option, logPath keeps its default.
        takeOption(args, QStringLiteral("--log"), options.logPath);
        options.logToStderr = !takeFlag(args, QStringLiteral("--quiet"));
        const bool stdinEof = takeFlag(args, QStringLiteral("--stdin-eof"));
        // This has to follow the last take call, since an option not yet taken would be reported
        // as unexpected.
        rejectLeftoverArgs(args, usage());

        // Declared outside the if block and before the site, so the folder outlives it. Locals are
        // destroyed in reverse order: the site goes first, then QTemporaryDir removes the tree.
        std::unique_ptr<QTemporaryDir> generated;
        if (generate) {
            generated = std::make_unique<QTemporaryDir>();
            if (!generated->isValid())
                throw RudoError(
                    QStringLiteral("Cannot create a temporary folder: %1").arg(generated->errorString()));
            SimMakerSite::generateTree(generated->path(), versions, imageSize);
            options.root = generated->path();
        }
        SimMakerSite site(options);
        // The callback runs after the stop signals are being watched, and its result becomes the
        // READY line. The endpoint is asked for after start(), because with port 0 the real port
        // is not known earlier. An exception from start() leaves run() and destroys the site and
        // the folder on the way.
        return serveUntilStopped(stdinEof, [&site] {
            site.start();
            return QStringLiteral("READY ") + site.endpoint();
        });
    }
};

} // namespace

// Registers the class while static objects are initialised, before main() runs. It must stay below
// the class, whose complete definition make_unique needs.
RUDOSIM_REGISTER_COMMAND(MakerCommand)
