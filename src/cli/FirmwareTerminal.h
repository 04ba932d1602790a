#pragma once

// What the firmware commands (maker, upgrade) share: the terminal's reporter of their jobs and the
// maker's site as the settings and --passive give it.

#include "cli/Command.h"
#include "cli/ProgressLine.h"
#include "core/firmware/BulkUpgrade.h"
#include "core/settings/Settings.h"

#include <QHash>
#include <QStringList>

// The jobs' effects on the terminal: the operation log on stderr (collected for --json), so that stdout
// holds the result alone; bytes on the progress line. Each router's status is kept for the summary and
// printed as it changes only with --verbose: a fleet's thousands of status lines would fill a stderr
// that nobody reads and stall the run. A terminal gets the command's line of routers instead.
class TerminalReporter : public UpgradeReporter {
  public:
    explicit TerminalReporter(Output& out) : m_out(out) {}
    void log(const QString& line) override {
        logLines << line;
        m_out.log(line);
    }
    void progress(qint64 done, qint64 expected) override {
        // A transfer's end comes as 0 bytes (the window empties its bar so): the line goes.
        if (expected >= 64 * 1024)
            m_out.progress(done, expected, done == 0 || done >= expected);
    }
    void rowStatus(const QString& recordPath, const QString& text) override {
        status[recordPath] = text;
        m_out.detail(QStringLiteral("%1: %2").arg(recordPath, text));
    }
    void rowExcluded(const QString& recordPath) override {
        status[recordPath] = QStringLiteral("(no model)"); // named in the summary's "Not upgraded"
    }
    void lookupFailed(const QString& error) override {
        lookupError = error;
        m_out.note(QStringLiteral("The lookup on the maker's site failed: ") + error);
    }
    // Non-interactive: an image already there is kept unless --overwrite was given.
    bool ask(const QString& question) override {
        m_out.note(question + QStringLiteral(" (no; give --overwrite to replace it)"));
        return false;
    }

    QStringList logLines;
    QHash<QString, QString> status;
    QString lookupError;

  private:
    Output& m_out;
};

inline MakerSite makerSiteOf(CliContext& ctx, bool passive) {
    MakerSite site = MakerSite::fromSettings(ctx.settings);
    if (passive)
        site.dataMode = FtpDataMode::Passive;
    return site;
}
