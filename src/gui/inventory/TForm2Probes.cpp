// The router list's version probes over SNMP and Telnet: rows are bound to their record paths, so a
// result reaches its own router's row while it is shown and no other row, whatever the list shows by
// then; the record is written by the probe either way.
#include "core/Error.h"
#include "core/settings/Settings.h"
#include "gui/inventory/ProbeRunner.h"
#include "gui/inventory/TForm2.h"
#include "gui/inventory/THogeListView.h"
#include "gui/shared/DialogService.h"

void TForm2::startProbes(const QStringList& recordPaths, bool telnet) {
    QList<ProbeTarget> targets;
    for (const QString& path : recordPaths) {
        const QStringList c = HogeListView1->rowTexts(path); // the seven texts after the caption
        if (c.size() != THogeListView::ColumnCount - THogeListView::Model)
            continue;
        const auto text = [&](THogeListView::Column column) { return c.at(column - THogeListView::Model); };
        if (text(THogeListView::Address).isEmpty())
            continue; // rows without an address take no part, without any display
        targets.append({path, text(THogeListView::Address), text(THogeListView::Community),
                        text(THogeListView::Login), text(THogeListView::LoginPassword)});
    }
    if (targets.isEmpty())
        return;
    if (!m_probes) {
        m_probes = new ProbeRunner(this);
        connect(m_probes, &ProbeRunner::status, this, [this](const ProbeStatus& s) {
            if (s.modelShown)
                HogeListView1->updateRowForRecord(s.recordPath, THogeListView::Model, s.model);
            HogeListView1->updateRowForRecord(s.recordPath, THogeListView::Version, s.version);
        });
        connect(m_probes, &ProbeRunner::finished, this, [this](const ProbeOutcome& o) {
            if (o.shown.modelShown)
                HogeListView1->updateRowForRecord(o.recordPath, THogeListView::Model, o.shown.model);
            HogeListView1->updateRowForRecord(o.recordPath, THogeListView::Version, o.shown.version);
        });
    }
    QByteArray phrase;
    if (telnet && !passPhrase(phrase))
        return; // the window has said why
    try {
        Settings settings;
        if (telnet)
            m_probes->startTelnet(targets, settings, phrase);
        else
            m_probes->startSnmp(targets, settings);
    } catch (const RudoError& e) {
        m_dialogs.error(this, e.message());
    }
}
