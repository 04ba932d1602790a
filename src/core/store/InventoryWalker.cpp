#include "core/store/InventoryWalker.h"

#include "core/store/IniDocument.h"

#include "core/Error.h"
#include "core/fileio/RecordLock.h"
#include "core/store/InventoryPaths.h"
#include "core/store/RecordBatch.h"
#include "core/store/RecordStore.h"
#include "core/store/RouterListLoader.h"
#include "core/text/CommaText.h"
#include "core/text/Cp932.h"
#include "core/text/Regex.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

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

// Large enough for any inventory (10,000 records export to about 1 MB); it also bounds how long an
// import reads.
constexpr qint64 MaxCsvBytes = 512LL * 1024 * 1024;

// Reads a device line by line, the lines ending at CR LF, CR or LF (as CommaText::splitLines splits a
// text; a quoted comma-text field never spans lines). CP932 never uses these bytes inside a
// double-byte character, so splitting before decoding is safe. At most kMaxCsvLineBytes of a line are
// kept: the rest of a longer line is passed over up to its end without being kept, so memory stays
// at one piece of input and one line whatever the file holds.
class LineReader {
  public:
    explicit LineReader(QIODevice& device) : m_device(device) { m_piece.resize(64 * 1024); }

    // The next line (without its end) and whether it was longer than the bound, in which case `line`
    // holds its first kMaxCsvLineBytes bytes only. False at the end of the input or on a read error.
    bool next(QByteArray& line, bool& tooLong) {
        line.clear();
        tooLong = false;
        bool started = false;
        while (true) {
            if (m_pos == m_end && !fill())
                return started; // a last line without a line end still counts
            if (m_skipLf) {
                m_skipLf = false;
                if (m_piece[m_pos] == '\n') {
                    ++m_pos;
                    continue;
                }
            }
            started = true;
            qsizetype i = m_pos;
            while (i < m_end && m_piece[i] != '\r' && m_piece[i] != '\n')
                ++i;
            const qsizetype room = kMaxCsvLineBytes - line.size();
            if (i - m_pos > room)
                tooLong = true;
            line.append(m_piece.constData() + m_pos, std::min<qsizetype>(i - m_pos, room));
            if (i == m_end) {
                m_pos = m_end;
                continue;
            }
            m_skipLf = m_piece[i] == '\r';
            m_pos = i + 1;
            return true;
        }
    }

    QString error() const { return m_error; }
    qint64 bytesRead() const { return m_total; }

  private:
    bool fill() {
        if (!m_error.isEmpty())
            return false;
        // Reads into the same buffer every time, so that nothing is allocated per piece.
        const qint64 n = m_device.read(m_piece.data(), m_piece.size());
        if (n < 0)
            m_error = m_device.errorString();
        else if (m_total + n > MaxCsvBytes)
            m_error = QStringLiteral("it is larger than %1 bytes").arg(MaxCsvBytes);
        if (n <= 0 || !m_error.isEmpty())
            return false;
        m_total += n;
        m_pos = 0;
        m_end = n;
        return true;
    }

    QIODevice& m_device;
    QByteArray m_piece;
    qsizetype m_pos = 0;
    qsizetype m_end = 0;
    qint64 m_total = 0;
    bool m_skipLf = false;
    QString m_error;
};

// The walker's rule for an entry named like a record: empty when it is one, else why not.
QString recordEntryProblem(const QString& realRoot, const QString& path) {
    const QFileInfo info(path);
    if (info.isSymLink() && !info.exists())
        return QStringLiteral("it is a link to nothing");
    const QString outside = InventoryPaths::resolvedOutsideProblem(realRoot, path);
    if (!outside.isEmpty())
        return outside;
    if (info.isDir())
        return QStringLiteral("it is a folder");
    if (!info.isFile())
        return QStringLiteral("it is not a regular file");
    return {};
}

// Removes a folder that the import made for lines it then could not write, when nothing came into it
// but the lock file of the batch that tried: an empty folder goes at once (rmdir refuses any other),
// one holding only the lock file under that lock, so that no writer is between taking it and writing
// there. True when the folder is gone.
bool removeUnusedFolder(const QString& folder) {
    const QByteArray encoded = QFile::encodeName(folder);
    if (::rmdir(encoded.constData()) == 0)
        return true;
    if (errno != ENOTEMPTY && errno != EEXIST)
        return false;
    const QString lockName = QLatin1String(kRecordLockFileName);
    const QDir dir(folder);
    const auto onlyTheLock = [&] {
        return dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) ==
               QStringList{lockName};
    };
    if (!onlyTheLock())
        return false;
    RecordLock lock;
    if (!lock.acquire(dir.filePath(lockName), std::chrono::seconds(2)).isEmpty() || !onlyTheLock())
        return false;
    ::unlink(QFile::encodeName(dir.filePath(lockName)).constData());
    return ::rmdir(encoded.constData()) == 0;
}

} // namespace

InventoryWalker::InventoryWalker(InventoryCallbacks callbacks) : m_callbacks(std::move(callbacks)) {}

InventorySummary InventoryWalker::finish(InventorySummary summary) {
    if (m_callbacks.finished)
        m_callbacks.finished(summary);
    return summary;
}

template <typename OnRecord, typename OnSkipped>
void InventoryWalker::walk(const QString& root, InventorySummary& summary, OnRecord&& onRecord,
                           OnSkipped&& onSkipped) {
    struct Frame {
        QString path;
        QStringList names; // node path below the root
    };
    const QString realRoot = QFileInfo(root).canonicalFilePath();
    const auto walkFolder = [&](const auto& self, const Frame& frame) -> void {
        const QDir dir(frame.path);
        const QStringList entries =
            dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString& name : entries) {
            if (abortRequested())
                return;
            const QString path = frame.path + u'/' + name;
            const QFileInfo info(path);
            const bool folder = info.isDir() && !info.isSymLink();
            if (RegexMatch(RecordPattern, name)) {
                const QString problem = recordEntryProblem(realRoot, path);
                if (problem.isEmpty()) {
                    onRecord(frame, name, path);
                    continue;
                }
                if (!folder) {
                    onSkipped(frame, path, problem);
                    continue;
                }
            }
            if (name.startsWith(u'.'))
                continue;
            if (folder) {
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
    walk(
        root, summary,
        [&](const auto& frame, const QString&, const QString& path) {
            summary.bytes += QFileInfo(path).size(); // a link counts with the size of what it points to
            ++summary.records;
            if (m_callbacks.progress)
                m_callbacks.progress({summary.records, 0, summary.bytes, frame.path});
        },
        [](const auto&, const QString&, const QString&) {});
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
    const auto leaveOut = [&](const QString& path, const QString& reason) {
        ++summary.refused;
        if (m_callbacks.refused)
            m_callbacks.refused({0, path, reason});
    };
    walk(
        root, summary,
        [&](const auto& frame, const QString& name, const QString& path) {
            try {
                const QStringList fields = recordToFields(path, frame.names, name);
                summary.rows.append(CommaText::join(fields));
                ++summary.records;
                if (m_callbacks.rowCollected)
                    m_callbacks.rowCollected(path, fields);
            } catch (const RudoError& e) {
                leaveOut(path, e.message());
            }
            if (m_callbacks.progress)
                m_callbacks.progress({summary.records, 0, 0, frame.path});
        },
        [&](const auto&, const QString& path, const QString& reason) { leaveOut(path, reason); });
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
    const QFileInfo info(csvPath);
    QString error;
    if (info.isDir())
        error = QStringLiteral("it is a folder");
    else if (info.exists() && !info.isFile()) // a FIFO or device could block or never end
        error = QStringLiteral("it is not a regular file");
    else if (!file.open(QIODevice::ReadOnly))
        error = file.errorString();
    else if (file.size() > MaxCsvBytes)
        error = QStringLiteral("it is larger than %1 bytes").arg(MaxCsvBytes);
    if (!error.isEmpty()) {
        InventorySummary summary;
        summary.job = InventorySummary::Job::Import;
        summary.error = QStringLiteral("Cannot read %1: %2").arg(QDir::toNativeSeparators(csvPath), error);
        return finish(summary);
    }
    return importDevice(root, file);
}

InventorySummary InventoryWalker::importBytes(const QString& root, const QByteArray& csv) {
    QBuffer buffer;
    buffer.setData(csv);
    buffer.open(QIODevice::ReadOnly);
    return importDevice(root, buffer);
}

InventorySummary InventoryWalker::importDevice(const QString& rootIn, QIODevice& csv) {
    InventorySummary summary;
    summary.job = InventorySummary::Job::Import;
    const QString root = QDir::cleanPath(rootIn);
    const auto readFailure = [&](const QString& reason) {
        const auto* file = qobject_cast<const QFile*>(&csv);
        return QStringLiteral("Cannot read %1: %2")
            .arg(file ? QDir::toNativeSeparators(file->fileName()) : QStringLiteral("the CSV file"), reason);
    };

    // Counting the lines first reads the file twice but keeps no more of it than one pass does.
    qint64 total = 0;
    if (!csv.isSequential()) {
        const qint64 start = csv.pos();
        LineReader counter(csv);
        QByteArray line;
        bool tooLong = false;
        while (counter.next(line, tooLong))
            ++total;
        if (!counter.error().isEmpty()) {
            summary.error = readFailure(counter.error());
            return finish(summary);
        }
        if (!csv.seek(start)) {
            summary.error = readFailure(csv.errorString());
            return finish(summary);
        }
    }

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
    summary.error = runStep([&] {
        if (!QFileInfo(root).isDir() && !QDir().mkpath(root))
            throw RudoError(
                QStringLiteral("Cannot create the inventory folder %1").arg(QDir::toNativeSeparators(root)));
    });
    if (!summary.error.isEmpty())
        return finish(summary);

    // The lines' writes go through a batch, made durable together; a line is counted and reported
    // only once its batch is. A line's folders are made in the same step as its batch, just before it
    // commits, and those made for lines that then could not be written are removed again: a full disk
    // leaves no trace of the lines it refused. The first line that cannot be written ends the job.
    RecordBatch::Limits batchLimits;
    batchLimits.stopAtFailure = true;
    // An import is one long run of writes: larger batches than the probes' (which report rows as they
    // come) mean fewer syncs and fewer turns of each folder's lock. The locks are held only while a
    // batch commits, a few hundred milliseconds at most for this many small records.
    batchLimits.maxWrites = 4096;
    batchLimits.maxDelay = std::chrono::milliseconds(1000);
    RecordBatch batch(root, batchLimits);
    struct PendingLine {
        qint64 lineNo = 0;
        QStringList folders; // node path below the root
        QString folderPath;
        QString recordPath; // empty: the line only makes its folder
        QList<RecordEntry> entries;
    };
    QList<PendingLine> pending;
    QElapsedTimer pendingAge;
    // Folders found inside the inventory since the last commit. A CSV lists a folder's records
    // together, so each line checks only its record; the folders are checked again as they are made,
    // and the batch checks every path again when it commits, and the set is forgotten then, so
    // nothing checked here is relied on for longer.
    // Each remembers whether the folder was there: in a folder that is not, no record is either, and
    // its lines need no lookup of their records.
    QHash<QString, bool> verifiedFolders;
    const auto lineFailed = [&](qint64 lineNo, const QString& subject, const QString& reason) {
        summary.failures.append({lineNo, QDir::toNativeSeparators(subject), reason});
        if (summary.stoppedAt == 0) {
            summary.stoppedAt = lineNo;
            summary.error = QStringLiteral("Line %1: %2").arg(lineNo).arg(reason);
        }
    };
    // Makes the pending lines' folders, commits their records and acknowledges the lines in order;
    // false when a line could not be written.
    const auto acknowledge = [&]() -> bool {
        const QList<PendingLine> lines = std::exchange(pending, {});
        verifiedFolders.clear();
        if (lines.isEmpty())
            return true;
        QStringList made;              // folders made in this step, parents first
        qsizetype folderFailedAt = -1; // the line whose folder could not be made; no later one is tried
        QString folderFailure;
        QList<RecordBatch::Result> results;
        QStringList keptFolders;
        const QString failure = runStep([&] {
            QSet<QString> present;
            for (qsizetype i = 0; i < lines.size(); ++i) {
                const PendingLine& line = lines[i];
                if (!present.contains(line.folderPath)) {
                    try {
                        InventoryPaths::makeFolders(root, line.folders, &made);
                    } catch (const RudoError& e) {
                        folderFailedAt = i;
                        folderFailure = e.message();
                        break;
                    }
                    present.insert(line.folderPath);
                }
                if (!line.recordPath.isEmpty())
                    batch.add(line.recordPath, line.entries);
            }
            if (!batch.isEmpty())
                results = batch.commit();
            // The folders that a written line needs stay; the others go again if nothing came in.
            QStringList needed;
            qsizetype next = 0;
            for (qsizetype i = 0; i < lines.size() && i != folderFailedAt; ++i) {
                const bool ok = lines[i].recordPath.isEmpty() || results.value(next++).ok();
                if (ok)
                    needed.append(lines[i].folderPath + u'/');
            }
            for (auto it = made.crbegin(); it != made.crend(); ++it) {
                const QString prefix = *it + u'/';
                const bool inUse = std::any_of(needed.cbegin(), needed.cend(),
                                               [&](const QString& n) { return n.startsWith(prefix); });
                if (inUse || !removeUnusedFolder(*it))
                    keptFolders.append(*it);
            }
        });
        summary.folders += keptFolders.size();
        if (!failure.isEmpty()) {
            // Nothing tells which of the lines were written: the first one is named.
            batch = RecordBatch(root, batchLimits);
            lineFailed(lines.first().lineNo, lines.first().folderPath, failure);
            return false;
        }
        qsizetype next = 0;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const PendingLine& line = lines[i];
            if (i == folderFailedAt) {
                lineFailed(line.lineNo, line.folderPath, folderFailure);
                // The lines after it were read but never tried: they are not written either.
                for (qsizetype j = i + 1; j < lines.size(); ++j)
                    lineFailed(lines[j].lineNo,
                               lines[j].recordPath.isEmpty() ? lines[j].folderPath : lines[j].recordPath,
                               QStringLiteral("not tried, as the folder of line %1 could not be made")
                                   .arg(line.lineNo));
                break;
            }
            if (!line.recordPath.isEmpty()) {
                const RecordBatch::Result result = results.value(next++);
                if (!result.ok()) {
                    lineFailed(line.lineNo, line.recordPath, result.error);
                    continue;
                }
                ++summary.records;
            }
            ++summary.written;
            if (m_callbacks.lineImported)
                m_callbacks.lineImported(line.lineNo, line.recordPath);
            if (m_callbacks.progress)
                m_callbacks.progress({summary.lines, total, 0, line.folderPath});
        }
        return summary.failures.isEmpty();
    };

    const InventoryPaths::NameLimits limits = InventoryPaths::nameLimits(root);
    LineReader reader(csv);
    QByteArray bytes;
    bool tooLong = false;
    for (qint64 lineNo = 1; reader.next(bytes, tooLong); ++lineNo) {
        if (abortRequested()) {
            summary.aborted = true;
            break;
        }
        ++summary.lines;
        QString text;
        QStringList fields;
        QString folderPath;
        QString recordPath;
        try {
            if (tooLong) {
                text = Cp932::decode(bytes.left(60)) + QStringLiteral("...");
                throw RudoError(QStringLiteral("the line is longer than %1 bytes").arg(kMaxCsvLineBytes));
            }
            try {
                text = Cp932::decodeStrict(bytes);
            } catch (const RudoError&) {
                text = Cp932::decode(bytes);
                throw RudoError(QStringLiteral("the line is not CP932 text"));
            }
            fields = CommaText::split(text);
            if (!fields.isEmpty()) {
                const QStringList folders = InventoryPaths::splitNodePath(fields[0]);
                QStringList names = folders;
                if (fields.size() >= 2) {
                    InventoryPaths::checkRecordName(fields[1]);
                    names.append(fields[1] + QStringLiteral(".ini"));
                }
                // A name the file system cannot hold would fail the write and end the whole import.
                InventoryPaths::checkLengths(root, names, limits);
                folderPath = InventoryPaths::childPath(root, folders);
                auto verified = verifiedFolders.constFind(folderPath);
                const bool folderKnown = verified != verifiedFolders.constEnd();
                if (!folderKnown) {
                    InventoryPaths::checkResolvedInside(root, folderPath);
                    struct stat folderStat {};
                    verified = verifiedFolders.insert(
                        folderPath, ::lstat(QFile::encodeName(folderPath).constData(), &folderStat) == 0 ||
                                        errno != ENOENT);
                }
                if (fields.size() >= 2) {
                    recordPath = InventoryPaths::childPath(folderPath, {fields[1] + QStringLiteral(".ini")});
                    // In a folder already found inside, a record that is missing or a plain file
                    // stays inside; anything else (a link) takes the full check.
                    struct stat st {};
                    const bool plain =
                        !*verified ||
                        (::lstat(QFile::encodeName(recordPath).constData(), &st) == 0 ? S_ISREG(st.st_mode)
                                                                                      : errno == ENOENT);
                    if (!folderKnown || !plain)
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

        // The line's values go into the record in one replace: a failure leaves the record as it was
        // before the line, never half of the line.
        PendingLine line{lineNo, InventoryPaths::splitNodePath(fields[0]), folderPath, {}, {}};
        const qsizetype last = std::min<qsizetype>(fields.size(), ColumnCount);
        for (qsizetype f = 2; f < last; ++f) {
            const Column& c = Columns[f - 2];
            line.entries.append({QLatin1String(c.section), QLatin1String(c.key), fields[f]});
        }
        if (!line.entries.isEmpty())
            line.recordPath = recordPath;
        if (pending.isEmpty())
            pendingAge.start();
        pending.append(std::move(line));
        if ((pending.size() >= batch.limits().maxWrites ||
             pendingAge.elapsed() >= batchLimits.maxDelay.count()) &&
            !acknowledge())
            break;
    }
    if (summary.error.isEmpty())
        acknowledge();
    if (summary.error.isEmpty() && !summary.aborted && !reader.error().isEmpty())
        summary.error = readFailure(reader.error());
    return finish(summary);
}
