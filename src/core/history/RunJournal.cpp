#include "history/RunJournal.h"

#include "history/ConfigBackup.h"
#include "history/WriteAudit.h"

#include <QFileInfo>

RunJournal::RunJournal(const QString& repoPath, const QString& inventoryRoot, const QString& program,
                       const ConfigHistory::Author& author, const QString& operation)
    : m_root(inventoryRoot), m_operation(operation),
      m_audit(std::make_unique<WriteAudit>(repoPath, program, author)) {}

RunJournal::~RunJournal() = default;

QString RunJournal::routerPathOf(const QString& recordPath) const {
    return ConfigBackup::routerPathOf(m_root, recordPath);
}

void RunJournal::record(const QList<Entry>& entries) {
    if (entries.isEmpty())
        return;
    QList<WriteAudit::Operation> ops;
    ops.reserve(entries.size());
    for (const Entry& e : entries)
        ops << WriteAudit::Operation{routerPathOf(e.recordPath), m_operation, {}, e.outcome, {}};
    const std::lock_guard lock(m_mutex);
    m_audit->recordRun(m_operation, ops);
}

QHash<QString, QString> RunJournal::lastOutcomes(const QStringList& recordPaths) const {
    const std::lock_guard lock(m_mutex);
    return readLastOutcomes(m_audit->history(), m_root, recordPaths, m_operation);
}

QHash<QString, QString> RunJournal::lastOutcomesIn(const QString& repoPath, const QString& inventoryRoot,
                                                   const QStringList& recordPaths, const QString& operation) {
    if (!ConfigHistory::started(repoPath))
        return {};
    const ConfigHistory history(repoPath);
    return readLastOutcomes(history, inventoryRoot, recordPaths, operation);
}

QHash<QString, QString> RunJournal::readLastOutcomes(const ConfigHistory& history, const QString& root,
                                                     const QStringList& recordPaths,
                                                     const QString& operation) {
    QHash<QString, QString> outcomes;
    for (const QString& record : recordPaths) {
        QByteArray ops;
        try {
            ops = history.fileAt(QStringLiteral("HEAD"),
                                 WriteAudit::operationsFile(ConfigBackup::routerPathOf(root, record)));
        } catch (const RudoError&) {
            continue; // no history yet, no line for the router, or a name it cannot keep
        }
        // time, user, program, operation, side, outcome; the last line of the operation counts.
        const QList<QByteArray> lines = ops.split('\n');
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            const QList<QByteArray> fields = it->split('\t');
            if (fields.size() >= 6 && QString::fromUtf8(fields[3]) == operation) {
                outcomes.insert(record, QString::fromUtf8(fields[5]));
                break;
            }
        }
    }
    return outcomes;
}
