#include "store/InventoryWalker.h"

#include "store/IniDocument.h"

#include "Error.h"
#include "store/InventoryPaths.h"
#include "store/RecordStore.h"
#include "store/RouterListLoader.h"
#include "text/CommaText.h"
#include "text/Cp932.h"
#include "text/Regex.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

// The CSV file's columns 3 to 9, in the order of the router list's columns (RouterRow::columns).
struct Column {
    const char* section;
    const char* key;
};
constexpr Column Columns[] = {
    {"connect", "MODEL"},       {"connect", "IP"},       {"connect", "ID"},        {"connect", "PASS"},
    {"Information", "VERSION"}, {"Information", "SNMP"}, {"connect", "LOGINPASS"},
};
constexpr int ColumnCount = 2 + int(std::size(Columns));

// Columns 1 and 2 come from the record's path in the files' own form, "\DB\" + node path + "\" + file
// name. The patterns are anchored at that "\DB\" rather than led by ".*", which in a full path only
// skips the start-up directory: led by ".*" they would cut a node path at an inner folder named DB
// ("a\DB\b" would export as "b"), and the import would put the record somewhere else.
const QString FolderPattern = QStringLiteral(R"(^\\DB\\(.*)\\(.*)\.ini)");
const QString NamePattern = QStringLiteral(R"(^\\DB\\(.*)\\(.*).ini)");
const QString RecordPattern = QStringLiteral(R"(.+\.ini)");

// Large enough for any inventory (10,000 records export to about 1 MB), small enough to read whole.
constexpr qint64 MaxCsvBytes = 512LL * 1024 * 1024;

// Splits bytes into lines at CR LF, CR or LF, as CommaText::splitLines does for text. CP932 never
// uses these bytes inside a double-byte character, so splitting before decoding is safe.
QList<QByteArray> splitByteLines(const QByteArray& bytes) {
    QList<QByteArray> lines;
    const qsizetype n = bytes.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char c = bytes[i];
        if (c != '\r' && c != '\n')
            continue;
        lines.append(bytes.mid(start, i - start));
        if (c == '\r' && i + 1 < n && bytes[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines.append(bytes.mid(start));
    return lines;
}

} // namespace

InventoryWalker::InventoryWalker(InventoryCallbacks callbacks) : m_callbacks(std::move(callbacks)) {}

InventorySummary InventoryWalker::finish(InventorySummary summary) {
    if (m_callbacks.finished)
        m_callbacks.finished(summary);
    return summary;
}

template <typename OnRecord>
void InventoryWalker::walk(const QString& root, InventorySummary& summary, OnRecord&& onRecord) {
    struct Frame {
        QString path;
        QStringList names; // node path below the root
    };
    const auto walkFolder = [&](const auto& self, const Frame& frame) -> void {
        const QDir dir(frame.path);
        const QStringList entries =
            dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString& name : entries) {
            if (abortRequested())
                return;
            const QString path = frame.path + u'/' + name;
            if (RegexMatch(RecordPattern, name)) {
                onRecord(frame, name, path);
                continue;
            }
            if (name.startsWith(u'.'))
                continue;
            const QFileInfo info(path);
            if (info.isDir() && !info.isSymLink()) {
                ++summary.folders;
                Frame child{path, frame.names};
                child.names.append(name);
                self(self, child);
                if (abortRequested())
                    return;
            }
        }
    };
    if (QFileInfo(root).isDir())
        walkFolder(walkFolder, Frame{QDir::cleanPath(root), {}});
    summary.aborted = abortRequested();
}

InventorySummary InventoryWalker::statistics(const QString& root) {
    InventorySummary summary;
    summary.job = InventorySummary::Job::Statistics;
    walk(root, summary, [&](const auto& frame, const QString&, const QString& path) {
        const QFileInfo info(path); // a link counts with the size of what it points to
        if (info.isFile())
            summary.bytes += info.size();
        ++summary.records;
        if (m_callbacks.progress)
            m_callbacks.progress({summary.records, 0, summary.bytes, frame.path});
    });
    return finish(summary);
}

QStringList InventoryWalker::recordToFields(const QString& recordPath, const QStringList& folders,
                                            const QString& fileName) {
    if (folders.isEmpty())
        throw RudoError(QStringLiteral("it lies directly in the inventory folder, outside every folder, so "
                                       "the CSV form cannot name its folder"));
    for (const QString& folder : folders) {
        const QString problem = InventoryPaths::folderNameProblem(folder);
        if (!problem.isEmpty())
            throw RudoError(QStringLiteral("its folder name cannot be imported again: %1").arg(problem));
    }
    const QString problem = InventoryPaths::nameProblem(fileName);
    if (!problem.isEmpty())
        throw RudoError(QStringLiteral("its file name cannot be imported again: %1").arg(problem));

    const QString text = QStringLiteral("\\DB\\") + folders.join(u'\\') + u'\\' + fileName;
    QStringList fields;
    fields.reserve(ColumnCount);
    fields.append(RegexReplace(text, FolderPattern, QStringLiteral("$1")));
    fields.append(RegexReplace(text, NamePattern, QStringLiteral("$2")));
    // The list's seven columns are the export's columns 3 to 9, with the same defaults.
    RouterRow row;
    RouterListLoader::readValues(recordPath, row, true);
    fields.append(row.columns());
    QByteArray bytes;
    if (!Cp932::tryEncode(CommaText::join(fields), bytes))
        throw RudoError(QStringLiteral("it holds characters that the CP932 file cannot hold"));
    return fields;
}

InventorySummary InventoryWalker::collectRows(const QString& root) {
    InventorySummary summary;
    summary.job = InventorySummary::Job::Export;
    walk(root, summary, [&](const auto& frame, const QString& name, const QString& path) {
        try {
            const QStringList fields = recordToFields(path, frame.names, name);
            summary.rows.append(CommaText::join(fields));
            ++summary.records;
            if (m_callbacks.rowCollected)
                m_callbacks.rowCollected(path, fields);
        } catch (const RudoError& e) {
            ++summary.refused;
            if (m_callbacks.refused)
                m_callbacks.refused({0, path, e.message()});
        }
        if (m_callbacks.progress)
            m_callbacks.progress({summary.records, 0, 0, frame.path});
    });
    return finish(summary);
}

QString InventoryWalker::exportFileName(const QString& chosen) {
    return RegexMatch(QStringLiteral(R"(.+\.csv)"), chosen) ? chosen : chosen + QStringLiteral(".csv");
}

void InventoryWalker::writeCsv(const QString& path, const QStringList& rows) {
    QString text;
    for (const QString& row : rows)
        text += row + QStringLiteral("\r\n");
    QByteArray bytes;
    try {
        bytes = Cp932::encode(text);
    } catch (const RudoError& e) {
        throw RudoError(
            QStringLiteral("Cannot write %1: %2").arg(QDir::toNativeSeparators(path), e.message()));
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw RudoError(
            QStringLiteral("Cannot write %1: %2").arg(QDir::toNativeSeparators(path), file.errorString()));
}

InventorySummary InventoryWalker::importFile(const QString& root, const QString& csvPath) {
    QFile file(csvPath);
    QByteArray bytes;
    QString error;
    if (QFileInfo(csvPath).isDir())
        error = QStringLiteral("it is a folder");
    else if (!file.open(QIODevice::ReadOnly))
        error = file.errorString();
    else if (file.size() > MaxCsvBytes)
        error = QStringLiteral("it is larger than %1 bytes").arg(MaxCsvBytes);
    else {
        bytes = file.read(MaxCsvBytes + 1);
        if (file.error() != QFileDevice::NoError)
            error = file.errorString();
        else if (bytes.size() > MaxCsvBytes)
            error = QStringLiteral("it is larger than %1 bytes").arg(MaxCsvBytes);
    }
    if (!error.isEmpty()) {
        InventorySummary summary;
        summary.job = InventorySummary::Job::Import;
        summary.error = QStringLiteral("Cannot read %1: %2").arg(QDir::toNativeSeparators(csvPath), error);
        return finish(summary);
    }
    return importBytes(root, bytes);
}

InventorySummary InventoryWalker::importBytes(const QString& rootIn, const QByteArray& csv) {
    InventorySummary summary;
    summary.job = InventorySummary::Job::Import;
    const QString root = QDir::cleanPath(rootIn);
    const QList<QByteArray> lines = splitByteLines(csv);

    // Runs one step of writing where the caller wants it; returns the failure, empty on success.
    const auto runStep = [&](const std::function<void()>& step) {
        QString failure;
        const std::function<void()> work = [&] {
            try {
                step();
            } catch (const RudoError& e) {
                failure = e.message();
            } catch (const std::exception& e) {
                failure = QString::fromLocal8Bit(e.what());
            }
        };
        if (m_callbacks.runWrite)
            m_callbacks.runWrite(work);
        else
            work();
        return failure;
    };
    const auto write = [&](qint64 lineNo, const std::function<void()>& step) {
        const QString failure = runStep(step);
        if (!failure.isEmpty())
            summary.error = QStringLiteral("Line %1: %2").arg(lineNo).arg(failure);
        return failure.isEmpty();
    };

    summary.error = runStep([&] {
        if (!QFileInfo(root).isDir() && !QDir().mkpath(root))
            throw RudoError(
                QStringLiteral("Cannot create the inventory folder %1").arg(QDir::toNativeSeparators(root)));
    });
    if (!summary.error.isEmpty())
        return finish(summary);

    const qint64 total = lines.size();
    for (qint64 i = 0; i < total; ++i) {
        if (abortRequested()) {
            summary.aborted = true;
            break;
        }
        const qint64 lineNo = i + 1;
        ++summary.lines;
        QString text;
        QStringList fields;
        QString folderPath;
        QString recordPath;
        try {
            try {
                text = Cp932::decodeStrict(lines[i]);
            } catch (const RudoError&) {
                text = Cp932::decode(lines[i]);
                throw RudoError(QStringLiteral("the line is not CP932 text"));
            }
            fields = CommaText::split(text);
            if (!fields.isEmpty()) {
                const QStringList folders = InventoryPaths::splitNodePath(fields[0]);
                folderPath = InventoryPaths::childPath(root, folders);
                InventoryPaths::checkResolvedInside(root, folderPath);
                if (fields.size() >= 2) {
                    InventoryPaths::checkRecordName(fields[1]);
                    recordPath = InventoryPaths::childPath(folderPath, {fields[1] + QStringLiteral(".ini")});
                    InventoryPaths::checkResolvedInside(root, recordPath);
                }
                // A value the record could not hold as written (blanks at its ends, control
                // characters) refuses the line here, before anything of it is written.
                for (qsizetype f = 2; f < std::min<qsizetype>(fields.size(), ColumnCount); ++f)
                    IniDocument::checkEntry(QLatin1String(Columns[f - 2].section),
                                            QLatin1String(Columns[f - 2].key), fields[f]);
            }
        } catch (const RudoError& e) {
            ++summary.refused;
            if (m_callbacks.refused)
                m_callbacks.refused({lineNo, text, e.message()});
            if (m_callbacks.progress)
                m_callbacks.progress({summary.lines, total, 0, folderPath});
            continue;
        }
        if (fields.isEmpty())
            continue; // an empty line does nothing

        const QStringList folders = InventoryPaths::splitNodePath(fields[0]);
        qint64 missing = 0;
        for (qsizetype depth = folders.size(); depth > 0; --depth, ++missing)
            if (QFileInfo(InventoryPaths::childPath(root, folders.first(depth))).isDir())
                break;
        if (!write(lineNo, [&] { InventoryPaths::makeFolders(root, folders); }))
            break;
        summary.folders += missing;
        // The line's values go into the record in one replace: a failure leaves the record as it was
        // before the line, never half of the line.
        QList<RecordEntry> entries;
        const qsizetype last = std::min<qsizetype>(fields.size(), ColumnCount);
        for (qsizetype f = 2; f < last; ++f) {
            const Column& c = Columns[f - 2];
            entries.append({QLatin1String(c.section), QLatin1String(c.key), fields[f]});
        }
        const bool wroteRecord = !entries.isEmpty();
        if (wroteRecord && !write(lineNo, [&] { WriteRecordValues(recordPath, entries); }))
            break;
        if (wroteRecord)
            ++summary.records;
        if (m_callbacks.lineImported)
            m_callbacks.lineImported(lineNo, wroteRecord ? recordPath : QString());
        if (m_callbacks.progress)
            m_callbacks.progress({summary.lines, total, 0, folderPath});
    }
    return finish(summary);
}
