#pragma once

#include "core/store/RouterListLoader.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class BackgroundJob;

// The router list's loader: reads the records of one folder on a thread of its own (a BackgroundJob) and
// hands each finished row to the UI thread as a queued signal. Every loader carries the generation of
// its RouterListLoader, so the window keeps the newest one started and drops whatever an older one
// still reports. Rows arrive in batches, in folder order, a batch at least every few tens of
// milliseconds while the load goes on. Starts when constructed; abort() (or destroying it) makes the load end
// before its next row.
class Dirlist : public QObject {
    Q_OBJECT
  public:
    using RowSink = std::function<void(const RouterRow&)>;
    // What the thread runs: loads the rows with the loader and hands them to the sink; false when
    // aborted. Without one, RouterListLoader::load; tests put slower or out-of-order loads here.
    using RowSource = std::function<bool(RouterListLoader& loader, const RowSink& sink)>;

    explicit Dirlist(const QString& folderPath, QObject* parent = nullptr, RowSource source = {});
    ~Dirlist() override;
    Dirlist(const Dirlist&) = delete;
    Dirlist& operator=(const Dirlist&) = delete;

    const QString& folderPath() const { return m_folderPath; }
    quint64 generation() const { return m_generation; }
    bool isRunning() const;
    void abort();

  Q_SIGNALS:
    void rowsLoaded(quint64 generation, const QList<RouterRow>& rows);
    // A record that could not be read: left out of the list.
    void rowFailed(quint64 generation, const QString& path, const QString& reason);
    // Last. `complete` is false when the load was aborted or failed (`error` then says why, when it
    // failed).
    void finished(quint64 generation, bool complete, const QString& error);

  private:
    QString m_folderPath;
    quint64 m_generation = 0;
    std::unique_ptr<BackgroundJob> m_job;
};
