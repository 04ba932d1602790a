#pragma once

// What the firmware commands (maker, upgrade) share: the terminal's reporter of their jobs and the
// maker's site as the settings and --passive give it.

#include "cli/Command.h"
#include "cli/RouterProgressLine.h"
#include "core/firmware/BulkUpgrade.h"
#include "core/settings/Settings.h"

#include <QHash>
#include <QStringList>

// The jobs' effects on the terminal: log lines on stdout (collected for --json), progress on stderr.
// Each router's status is kept for the summary, not printed as it changes: a fleet's thousands of
// status lines would fill a stderr that nobody reads and stall the run. A terminal gets one progress
// line of routers instead (`routers`, redrawn by the command).
class TerminalReporter : public UpgradeReporter {
  public:
    TerminalReporter(Output& out, RouterProgressLine* routers = nullptr) : m_out(out), m_routers(routers) {}
    void log(const QString& line) override {
        logLines << line;
        if (m_routers)
            m_routers->end(); // the line starts on a clean line; the progress comes back at its next redraw
        m_out.text(line);
    }
    void progress(qint64 done, qint64 expected) override {
        if (expected >= 64 * 1024)
            m_out.progress(done, expected, done == 0 || done >= expected);
    }
    void rowStatus(const QString& recordPath, const QString& text) override { status[recordPath] = text; }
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
    RouterProgressLine* m_routers;
};

inline MakerSite makerSiteOf(CliContext& ctx, bool passive) {
    MakerSite site = MakerSite::fromSettings(ctx.settings);
    if (passive)
        site.dataMode = FtpDataMode::Passive;
    return site;
}
