#include "cli/Command.h"
#include "cli/Declare.h"
#include "cli/Interrupt.h"
#include "cli/ProgressLine.h"
#include "cli/RouterLogin.h"
#include "cli/RouterSelection.h"
#include "core/Error.h"
#include "core/crypto/PasswordCipher.h"
#include "core/probes/SnmpProbe.h"
#include "core/probes/TelnetProbe.h"
#include "core/settings/Settings.h"
#include "core/store/RecordStore.h"
#include "core/store/RouterListLoader.h"
#include "core/text/VisibleText.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unistd.h>

namespace {

// Texts from the command line, from records and from routers go through here before they are
// printed or put in an error message. The result object gets them unescaped.
QString esc(const QString& text) {
    return VisibleText::escaped(text);
}

// The same outcome as the documents name it.
QString kindWord(ProbeOutcome::Kind kind) {
    switch (kind) {
    case ProbeOutcome::Kind::Answered:
        return QStringLiteral("answered");
    case ProbeOutcome::Kind::NoAnswer:
        return QStringLiteral("noAnswer");
    case ProbeOutcome::Kind::Complaint:
        return QStringLiteral("refused");
    case ProbeOutcome::Kind::TimedOut:
        return QStringLiteral("timedOut");
    case ProbeOutcome::Kind::NotWritten:
        return QStringLiteral("notWritten");
    }
    return QStringLiteral("failed");
}

// These words appear both in the printed line and as "result" in the result object, so changing
// one changes what scripts read. The switch has no default, which lets a compiler warn when a new
// kind lacks a word; a value outside the enumeration gives an empty string.
QString kindName(ProbeOutcome::Kind kind) {
    switch (kind) {
    case ProbeOutcome::Kind::Answered:
        return QStringLiteral("answered");
    case ProbeOutcome::Kind::NoAnswer:
        return QStringLiteral("no answer");
    case ProbeOutcome::Kind::Complaint:
        return QStringLiteral("refused");
    case ProbeOutcome::Kind::TimedOut:
        return QStringLiteral("timeout");
    case ProbeOutcome::Kind::NotWritten:
        return QStringLiteral("not written");
    }
    return {};
}

class ProbeCommand : public Command {
  public:
    QString name() const override { return QStringLiteral("probe"); }
    QString summary() const override {
        return QStringLiteral("read routers' model and firmware version over SNMP or Telnet");
    }
    QString usage() const override {
        const QString own = QStringLiteral(
            "rudoctl probe snmp|telnet [--no-write] [--parallel N] [--dir DIR | --db DB]\n"
            "                          [--folder NODE_PATH]... [--recursive] [RECORD_OR_FOLDER...]\n"
            "rudoctl probe snmp|telnet [--parallel N] --host ADDRESS... [--community TEXT] [--user NAME]\n"
            "                          [--password-file FILE]\n"
            "\n"
            "Asks each router for its model and firmware version, as the router list's version checks\n"
            "do, and writes MODEL (section connect) and VERSION (section Information) to its record.\n"
            "A FOLDER stands for the records in it (not its sub-folders, unless --recursive); the whole\n"
            "inventory is --recursive alone. Records without an address are skipped.\n"
            "\n"
            "  snmp     one SNMPv1 GetRequest for sysDescr.0 to router.snmp_port with the record's\n"
            "           community; no answer within timeouts.snmp_answer leaves the record as it was\n"
            "  telnet   logs in on router.telnet_port with the record's ID and LOGINPASS (deciphered\n"
            "           with the cipher's pass phrase) and asks \"show version\" or \"hereis\";\n"
            "           timeouts.telnet_connect and timeouts.telnet_dialogue bound each router\n"
            "  --no-write    derive and print only; records are not changed\n"
            "  --host ADDRESS  (repeatable) ask these routers instead of records; nothing is written.\n"
            "                With snmp: --community TEXT (default public). With telnet: --user NAME\n"
            "                (default root) and the login password from --password-file FILE (- for\n"
            "                stdin), else RUDODOVU_PASSWORD, else an empty password\n"
            "  --parallel N  routers asked at one time (default: snmp 512, telnet 256)\n"
            "\n"
            "Prints one line per record, \"RECORD  MODEL  VERSION\" or \"RECORD  RESULT: DETAIL\", in the\n"
            "order the answers arrive, then a summary (answered, no answer, model unknown, failed).\n"
            "Exit status 0 when every router answered and its record was written, else 1.\n"
            "\n");
        return own + RouterSelection::usageText();
    }

    void declare(CLI::App& app) const override {
        for (const char* kind : {"snmp", "telnet"}) {
            CLI::App& probe = Declare::action(app, kind,
                                              std::string_view(kind) == "snmp"
                                                  ? "model and version from sysDescr.0 over SNMPv1"
                                                  : "model and version from a Telnet login",
                                              "RECORD_OR_FOLDER...");
            Declare::flag(probe, "--no-write", "derive and print only; records are not changed");
            Declare::option(probe, "--parallel", "N", "routers asked at one time");
            Declare::option(probe, "--community", "TEXT", "with --host: the SNMP community (default public)");
            Declare::routerLogin(probe, /*stored=*/false, /*record=*/false);
            Declare::routerSelection(probe, /*hosts=*/true);
        }
    }

    int run(CliContext& ctx, const QStringList& argsIn) override {
        QStringList args = argsIn;
        if (args.isEmpty())
            throw UsageError(QStringLiteral("Give snmp or telnet"), usage());
        const QString kind = args.takeFirst();
        if (kind != QLatin1String("snmp") && kind != QLatin1String("telnet"))
            throw UsageError(QStringLiteral("Unknown probe \"%1\"").arg(esc(kind)), usage());
        const bool noWrite = CliArgs::takeFlag(args, QStringLiteral("--no-write"));
        QString parallelText;
        int parallel = 0;
        if (CliArgs::takeOption(args, QStringLiteral("--parallel"), parallelText)) {
            bool ok = false;
            parallel = parallelText.toInt(&ok);
            if (!ok || parallel < 1 || parallel > 65536)
                throw UsageError(QStringLiteral("--parallel needs a number from 1 to 65536"), usage());
        }
        QString community = QStringLiteral("public");
        const bool hasCommunity = CliArgs::takeOption(args, QStringLiteral("--community"), community);
        const RouterLogin login =
            RouterLogin::take(args, usage(), RouterLogin::Sources::PlainOnly, /*withRecord=*/false);
        // The records of folders come with the values the router list read for them; records named
        // one by one are read below.
        QHash<QString, ProbeTarget> alreadyRead;
        const RouterSelection selection = RouterSelection::take(
            args, usage(), [&ctx](const QString& n) { ctx.out.note(n); }, {},
            [&](const RouterRow& row) {
                alreadyRead.insert(row.recordPath, {row.recordPath, row.address, row.community, row.login,
                                                    row.loginPassword});
            });
        const QStringList& hosts = selection.hosts;
        if (hosts.isEmpty() && (hasCommunity || login.anyGiven()))
            throw UsageError(QStringLiteral("--community, --user and --password-file go with --host; records "
                                            "bring their own"),
                             usage());

        QList<ProbeTarget> targets;
        QByteArray hostPhrase;
        if (!hosts.isEmpty()) {
            QString stored;
            if (kind == QLatin1String("telnet")) {
                const QString password = login.password(ctx, RouterLogin::IfNone::Empty, {});
                // The probe takes stored password text and deciphers it when it sends it; a pass
                // phrase of this run alone serves for that.
                hostPhrase = QByteArray::number(QRandomGenerator::system()->generate64(), 36);
                if (!password.isEmpty())
                    stored = EncipherPassword(password, hostPhrase);
            }
            for (const QString& h : hosts)
                targets.append({h, h, community, login.user(QStringLiteral("root")), stored});
        }
        for (const QString& path : selection.records) {
            const auto known = alreadyRead.find(path);
            if (known != alreadyRead.end()) {
                targets.append(std::move(*known));
                alreadyRead.erase(known);
                continue;
            }
            RouterRow row;
            RouterListLoader::readValues(path, row);
            targets.append({path, row.address, row.community, row.login, row.loginPassword});
        }
        alreadyRead.clear();

        QList<ProbeTarget> withAddress;
        int skipped = 0;
        for (ProbeTarget& t : targets) {
            if (t.address.isEmpty())
                ++skipped;
            else
                withAddress.append(std::move(t));
        }
        targets.clear();
        if (skipped > 0)
            ctx.out.note(QStringLiteral("%1 record(s) without an address skipped").arg(skipped));

        // Every outcome is printed as it comes; only the JSON document needs them all at the end.
        QList<ProbeOutcome> outcomes;
        Tally tally;
        ProgressLine progress(ctx.out);
        QEventLoop loop;
        // Ctrl-C, SIGTERM or SIGHUP stops the probe: no further answer is taken, those taken are in
        // their records, and the summary says how far it came.
        InterruptGuard interrupt;
        bool stopped = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
            if (InterruptGuard::interrupted()) {
                stopped = true;
                loop.quit();
            }
        });
        watch.start(100);
        auto onFinished = [&](const ProbeOutcome& o) {
            tally.add(o);
            if (ctx.out.json())
                outcomes.append(o);
            printOutcome(ctx, o); // above the progress line
            progress.routers(int(tally.routers), int(withAddress.size()));
        };
        // Up from the start, so that a wait for the first answer shows as one.
        if (!withAddress.isEmpty())
            progress.routers(0, int(withAddress.size()));
        if (!withAddress.isEmpty()) {
            if (kind == QLatin1String("snmp")) {
                SnmpProbe::Options options;
                options.prober.port = ctx.settings.routerSnmpPort();
                options.prober.answerTimeoutMs = ctx.settings.snmpAnswerTimeoutMs();
                if (parallel > 0)
                    options.prober.maxInFlight = parallel;
                options.writeRecords = !noWrite && hosts.isEmpty();
                SnmpProbe probe(options);
                // The routers are handed over in a window of eight times the requests in flight, as
                // answers come in: the prober's queue (and its memory) stays the same size however
                // large the fleet. The next ones start before an outcome's turn ends, so the probe
                // is never idle in between. The window holds several batches of record writes, so
                // that answers keep coming while one batch is committed and the next fills up.
                const qsizetype window = 8 * qsizetype(std::max(1, options.prober.maxInFlight));
                qsizetype next = 0;
                const auto feed = [&] {
                    if (next >= withAddress.size() || probe.outstanding() > window / 2)
                        return;
                    const qsizetype n = std::min(withAddress.size() - next, window - probe.outstanding());
                    const QList<ProbeTarget> chunk = withAddress.mid(next, n);
                    next += n;
                    probe.start(chunk);
                };
                QObject::connect(&probe, &SnmpProbe::finished, &loop, [&](const ProbeOutcome& o) {
                    onFinished(o);
                    if (!stopped)
                        feed();
                });
                QObject::connect(&probe, &SnmpProbe::idle, &loop, &QEventLoop::quit);
                feed();
                loop.exec();
                if (stopped)
                    probe.cancel();
            } else {
                TelnetProbe::Options options;
                options.port = ctx.settings.routerTelnetPort();
                options.connectTimeoutMs = ctx.settings.telnetConnectTimeoutMs();
                options.dialogueTimeoutMs = ctx.settings.telnetDialogueTimeoutMs();
                if (parallel > 0)
                    options.maxSessions = parallel;
                options.writeRecords = !noWrite && hosts.isEmpty();
                bool needsPhrase = false;
                for (const ProbeTarget& t : withAddress)
                    needsPhrase = needsPhrase || !t.loginPassword.isEmpty();
                if (!hosts.isEmpty())
                    options.passPhrase = hostPhrase;
                else if (needsPhrase)
                    options.passPhrase =
                        ctx.settings.passPhrase([&ctx](const QString& n) { ctx.out.note(n); });
                TelnetProbe probe(options);
                if (probe.fileLimit() > 0 && withAddress.size() > probe.sessionsAtOnce())
                    ctx.out.note(
                        QStringLiteral(
                            "%1 routers wait for open files: at most %2 at once (open-file limit %3)")
                            .arg(withAddress.size() - probe.sessionsAtOnce())
                            .arg(probe.sessionsAtOnce())
                            .arg(probe.fileLimit()));
                QObject::connect(&probe, &TelnetProbe::finished, &loop, onFinished);
                QObject::connect(&probe, &TelnetProbe::idle, &loop, &QEventLoop::quit);
                probe.start(withAddress);
                loop.exec();
                if (stopped)
                    probe.cancel();
            }
        }
        watch.stop();
        progress.end();
        const int status = summarize(ctx, kind, tally, outcomes, skipped, !hosts.isEmpty(), selection.root);
        if (stopped)
            throw Interrupted(QStringLiteral("Interrupted: %1 of %2 router(s) probed")
                                  .arg(tally.routers)
                                  .arg(withAddress.size()));
        return status;
    }

  private:
    static void printOutcome(CliContext& ctx, const ProbeOutcome& o) {
        const QString record = QDir::toNativeSeparators(o.recordPath);
        // All texts go into one arg() call, which fills the places in a single pass. A "%1" inside
        // a router's answer is therefore printed as it is and not taken for a place to fill.
        if (o.kind == ProbeOutcome::Kind::Answered)
            ctx.out.text(QStringLiteral("%1  %2  %3")
                             .arg(esc(record),
                                  o.model.isEmpty() ? QStringLiteral("(unknown model)") : esc(o.model),
                                  esc(o.shown.version)));
        else
            ctx.out.text(QStringLiteral("%1  %2: %3").arg(esc(record), kindName(o.kind), esc(o.detail)));
    }

    // The summary's counts, kept as the outcomes come.
    struct Tally {
        qsizetype routers = 0;
        int answered = 0, unknown = 0, noAnswer = 0, failed = 0;
        void add(const ProbeOutcome& o) {
            ++routers;
            if (o.kind == ProbeOutcome::Kind::Answered) {
                ++answered;
                if (o.model.isEmpty())
                    ++unknown;
            } else if (o.kind == ProbeOutcome::Kind::NoAnswer) {
                ++noAnswer;
            } else {
                ++failed;
            }
        }
    };

    // outcomes: every outcome in JSON mode (for the document), else none.
    static int summarize(CliContext& ctx, const QString& kind, const Tally& tally,
                         const QList<ProbeOutcome>& outcomes, int skipped, bool hostsOnly,
                         const QString& root) {
        const int answered = tally.answered, unknown = tally.unknown, noAnswer = tally.noAnswer,
                  failed = tally.failed;
        QJsonArray results;
        for (const ProbeOutcome& o : outcomes) {
            QJsonObject r{{"address", o.address},
                          {"result", kindWord(o.kind)},
                          {"shownModel", o.shown.model},
                          {"shownVersion", o.shown.version}};
            if (!hostsOnly)
                r.insert("record", Output::inventoryPath(root, o.recordPath));
            if (o.answered()) {
                r.insert("model", o.model);
                r.insert("version", o.version);
            }
            if (!o.detail.isEmpty())
                r.insert("detail", o.detail);
            results.append(r);
        }
        ctx.out.text(
            QStringLiteral("%1 router(s): %2 answered (%3 of an unknown model), %4 no answer, %5 failed")
                .arg(tally.routers)
                .arg(answered)
                .arg(unknown)
                .arg(noAnswer)
                .arg(failed));
        ctx.out.result({{"probe", kind},
                        {"results", results},
                        {"summary", QJsonObject{{"answered", answered},
                                                {"modelUnknown", unknown},
                                                {"noAnswer", noAnswer},
                                                {"failed", failed},
                                                {"skipped", skipped}}}});
        return answered == tally.routers ? 0 : 1;
    }
};

} // namespace

RUDO_REGISTER_COMMAND(ProbeCommand)
