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

#include <algorithm>
#include <optional>
#include <sys/stat.h>

namespace {
// Shared by all loaders and atomic, so loaders made on different threads still get different
// numbers. Relaxed order is enough because only the number matters, and no other data is published
// through it. The constructor adds 1 to the value before the increment, so the first loader gets
// 1.
std::atomic<quint64> lastGeneration{0};
} // namespace

QStringList RouterRow::columns() const {
    return {model, address, login, password, version, community, loginPassword};
}

RouterListLoader::RouterListLoader(const QString& folderPath, const QString& root)
    : m_folderPath(folderPath), m_root(root.isEmpty() ? InventoryRootOf(folderPath) : root),
      m_generation(lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1) {
    // Without a "DB" ancestor the folder becomes its own root, so links in it that lead elsewhere
    // are still caught.
    if (m_root.isEmpty())
        m_root = folderPath;
}

QString RouterListLoader::recordName(const QString& fileName) {
    // The pattern's greedy match ends at the last ".ini": for a name ending in ".ini" that is the end,
    // as long as no line break stops "." on its way there.
    if (fileName.endsWith(QLatin1String(".ini")) &&
        std::none_of(fileName.cbegin(), fileName.cend(), [](QChar c) {
            return c.unicode() < 0x20 || c.unicode() == 0x85 || c.unicode() == 0x2028 ||
                   c.unicode() == 0x2029;
        }))
        return fileName.chopped(4);
    return RegexReplace(fileName, QStringLiteral(R"(^(.*)\.ini)"), QStringLiteral("$1"));
}

void RouterListLoader::readValues(const QString& recordPath, RouterRow& row, bool strict) {
    std::optional<IniDocument> doc;
    // One opening of the file with the store's checks (a folder, a FIFO or device, a file too large
    // for a record are refused); a list of thousands of records reads each this way.
    QByteArray bytes;
    if (ReadRecordBytes(recordPath, bytes)) {
        QString text;
        try {
            text = DecodeRecordBytes(bytes, strict);
        } catch (const RudoError&) {
            throw RudoError(QStringLiteral("Cannot read %1: it holds bytes that are not CP932 text")
                                .arg(QDir::toNativeSeparators(recordPath)));
        }
        doc = IniDocument::parse(text);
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
    // The folder's real path, once it is known to lie inside the inventory: a plain file in it lies
    // inside too, so only an entry that is not one (a link) needs resolving on its own.
    QString realFolder;
    if (QFileInfo::exists(m_folderPath)) { // a missing folder simply has no rows
        try {
            InventoryPaths::checkResolvedInside(m_root, m_folderPath);
        } catch (const RudoError& e) {
            if (onError)
                onError(m_folderPath, e.message());
            return !abortRequested();
        }
        realFolder = QFileInfo(m_folderPath).canonicalFilePath();
    }
    const auto outsideProblem = [&](const QString& path) {
        struct stat st {};
        if (!realFolder.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0 &&
            S_ISREG(st.st_mode))
            return QString();
        return InventoryPaths::resolvedOutsideProblem(realRoot, path);
    };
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
        QString outside = outsideProblem(entry);
        if (outside.isEmpty() && record != entry)
            outside = outsideProblem(record);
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
