#include "store/RouterListLoader.h"

#include "Error.h"
#include "store/RecordStore.h"
#include "text/Regex.h"

#include <QDir>
#include <QFileInfo>

namespace {
std::atomic<quint64> lastGeneration{0};
} // namespace

QStringList RouterRow::columns() const {
    return {model, address, login, password, version, community, loginPassword};
}

RouterListLoader::RouterListLoader(const QString& folderPath)
    : m_folderPath(folderPath), m_generation(lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1) {}

QString RouterListLoader::recordName(const QString& fileName) {
    return RegexReplace(fileName, QStringLiteral(R"(^(.*)\.ini)"), QStringLiteral("$1"));
}

RouterRow RouterListLoader::readRow(const QString& folderPath, const QString& fileName) {
    RouterRow row;
    row.name = recordName(fileName);
    row.recordPath = folderPath + u'/' + row.name + QStringLiteral(".ini");
    const QString& p = row.recordPath;
    const QString connect = QStringLiteral("connect");
    const QString information = QStringLiteral("Information");
    row.model = ReadRecordValue(p, connect, QStringLiteral("MODEL"), {});
    row.address = ReadRecordValue(p, connect, QStringLiteral("IP"), {});
    row.login = ReadRecordValue(p, connect, QStringLiteral("ID"), {});
    row.password = ReadRecordValue(p, connect, QStringLiteral("PASS"), {});
    row.version = ReadRecordValue(p, information, QStringLiteral("VERSION"), {});
    row.community = ReadRecordValue(p, information, QStringLiteral("SNMP"), QStringLiteral("public"));
    row.loginPassword = ReadRecordValue(p, connect, QStringLiteral("LOGINPASS"), {});
    return row;
}

bool RouterListLoader::load(const std::function<void(const RouterRow&)>& onRow,
                            const std::function<void(const QString&, const QString&)>& onError) {
    if (m_folderPath.isEmpty())
        return !abortRequested();
    const QDir dir(m_folderPath);
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& name : names) {
        if (abortRequested())
            return false;
        if (!name.endsWith(QLatin1String(".ini"), Qt::CaseInsensitive))
            continue;
        try {
            onRow(readRow(m_folderPath, name));
        } catch (const RudoError& e) {
            if (onError)
                onError(m_folderPath + u'/' + name, e.message());
        }
    }
    return !abortRequested();
}
