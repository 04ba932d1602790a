#include "core/store/RouterListLoader.h"

#include "core/Error.h"
#include "core/store/IniDocument.h"
#include "core/store/InventoryPaths.h"
#include "core/store/RecordStore.h"
#include "core/text/Cp932.h"
#include "core/text/Regex.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>

namespace {
std::atomic<quint64> lastGeneration{0};
} // namespace

QStringList RouterRow::columns() const {
    return {model, address, login, password, version, community, loginPassword};
}

RouterListLoader::RouterListLoader(const QString& folderPath, const QString& root)
    : m_folderPath(folderPath), m_root(root.isEmpty() ? InventoryRootOf(folderPath) : root),
      m_generation(lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1) {
    if (m_root.isEmpty())
        m_root = folderPath;
}

QString RouterListLoader::recordName(const QString& fileName) {
    return RegexReplace(fileName, QStringLiteral(R"(^(.*)\.ini)"), QStringLiteral("$1"));
}

void RouterListLoader::readValues(const QString& recordPath, RouterRow& row, bool strict) {
    std::optional<IniDocument> doc;
    const QFileInfo info(recordPath);
    if (info.exists()) {
        const auto fail = [&](const QString& reason) {
            throw RudoError(
                QStringLiteral("Cannot read %1: %2").arg(QDir::toNativeSeparators(recordPath), reason));
        };
        if (info.isDir())
            fail(QStringLiteral("it is a folder"));
        if (!info.isFile()) // a FIFO or device would block or never end
            fail(QStringLiteral("it is not a regular file"));
        QFile f(recordPath);
        if (!f.open(QIODevice::ReadOnly)) {
            if (QFileInfo::exists(recordPath))
                fail(f.errorString());
        } else {
            const QByteArray bytes = f.read(kMaxRecordBytes + 1);
            if (f.error() != QFileDevice::NoError)
                fail(f.errorString());
            if (bytes.size() > kMaxRecordBytes)
                fail(QStringLiteral("the file is larger than %1 bytes, too large for a record")
                         .arg(kMaxRecordBytes));
            QString text;
            if (!strict) {
                text = Cp932::decode(bytes);
            } else {
                try {
                    text = Cp932::decodeStrict(bytes);
                } catch (const RudoError&) {
                    fail(QStringLiteral("it holds bytes that are not CP932 text"));
                }
            }
            doc = IniDocument::parse(text);
        }
    }
    const auto value = [&](const char* section, const char* key, const QString& defaultValue = {}) {
        return doc ? doc->value(QLatin1String(section), QLatin1String(key)).value_or(defaultValue)
                   : defaultValue;
    };
    row.model = value("connect", "MODEL");
    row.address = value("connect", "IP");
    row.login = value("connect", "ID");
    row.password = value("connect", "PASS");
    row.version = value("Information", "VERSION");
    row.community = value("Information", "SNMP", QStringLiteral("public"));
    row.loginPassword = value("connect", "LOGINPASS");
}

RouterRow RouterListLoader::readRow(const QString& folderPath, const QString& fileName) {
    RouterRow row;
    row.name = recordName(fileName);
    row.recordPath = folderPath + u'/' + row.name + QStringLiteral(".ini");
    readValues(row.recordPath, row);
    return row;
}

bool RouterListLoader::load(const std::function<void(const RouterRow&)>& onRow,
                            const std::function<void(const QString&, const QString&)>& onError) {
    if (m_folderPath.isEmpty())
        return !abortRequested();
    const QString realRoot = QFileInfo(m_root).canonicalFilePath();
    if (QFileInfo::exists(m_folderPath)) { // a missing folder simply has no rows
        try {
            InventoryPaths::checkResolvedInside(m_root, m_folderPath);
        } catch (const RudoError& e) {
            if (onError)
                onError(m_folderPath, e.message());
            return !abortRequested();
        }
    }
    const QDir dir(m_folderPath);
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& name : names) {
        if (abortRequested())
            return false;
        if (!name.endsWith(QLatin1String(".ini"), Qt::CaseInsensitive))
            continue;
        // Such a link would put a file from elsewhere (its stored passwords included) on the list,
        // and the list's writes (probes, upgrades) would go through it.
        // The row reads the file its record path names, which for "R4.INI" is another one.
        const QString entry = m_folderPath + u'/' + name;
        const QString record = m_folderPath + u'/' + recordName(name) + QStringLiteral(".ini");
        QString outside = InventoryPaths::resolvedOutsideProblem(realRoot, entry);
        if (outside.isEmpty())
            outside = InventoryPaths::resolvedOutsideProblem(realRoot, record);
        if (!outside.isEmpty()) {
            if (onError)
                onError(entry, outside);
            continue;
        }
        try {
            onRow(readRow(m_folderPath, name));
        } catch (const RudoError& e) {
            if (onError)
                onError(m_folderPath + u'/' + name, e.message());
        }
    }
    return !abortRequested();
}
