#pragma once

// Internals of FtpEngine: one FTP session as a state machine. Everything here runs on the engine's
// thread only. FtpSession.cpp holds the control connection and the login, FtpSessionTransfer.cpp the
// data connections. Not part of the interface.

#include "core/net/FtpEngine.h"
#include "core/net/FtpReplyParser.h"
#include "core/net/FtpSocket.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <deque>
#include <optional>

namespace FtpEngineDetail {

class Session;

// What a session needs of the engine's loop.
class Loop {
  public:
    virtual ~Loop() = default;
    // Registers `fd` for session `id` in the role given, changing its events from `before` to
    // `after` (0: not registered).
    virtual void watch(int fd, quint64 id, int role, uint32_t before, uint32_t after) = 0;
    // Milliseconds on a monotonic clock.
    virtual qint64 now() const = 0;
    // The one transfer buffer of the thread: sessions take turns, so one is enough for all.
    virtual QByteArray& buffer() = 0;
    // Looks `host` up off the thread; the answer comes back as Session::resolved().
    virtual void resolve(quint64 session, const QString& host) = 0;
    // Sessions other than `id` hold open files that they will give back as they end.
    virtual bool othersHoldFiles(quint64 id) const = 0;
};

// A non-blocking connect to address:port begun into `out`; 0 or the error.
int startConnect(const QHostAddress& address, quint16 port, FtpDetail::Socket& out);
// 0 when a non-blocking connect has completed, EINPROGRESS while it goes on, else its error.
int connectResult(int fd);

enum Role : int { ControlRole = 0, DataRole = 1, ListenerRole = 2 };

class Session {
  public:
    Session(Loop& loop, quint64 id, const FtpEndpoint& endpoint, FtpSessionOptions options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    quint64 id() const { return m_id; }
    const FtpSessionOptions& options() const { return m_options; }
    // The engine has counted the session's open files: its operations may start.
    void admit();
    void enqueue(FtpOperation op);
    // Ends everything with `why` ("Aborted"): the current and all queued operations fail.
    void abort(const QString& why);
    void onEvent(int role, uint32_t events);
    // Time limits and the progress of uploads, which no socket event announces.
    void onTick();
    void resolved(int rc, const QList<QHostAddress>& addresses);
    // Brings the events watched on each socket in line with the step; the engine calls it after
    // every call into the session.
    void sync();
    // True once the session has ended (closed or aborted); the engine then deletes it.
    bool ended() const { return m_ended; }

  private:
    enum class Step {
        Idle,
        Resolving,
        Connecting,
        Greeting,
        User,
        Pass,
        Feat,
        LoginType,
        Syst,
        Cwd,
        TransferType,
        Pasv,
        DataConnecting,
        Port,
        Preliminary,   // the transfer command sent, its 1xx awaited
        Accepting,     // active mode: the server's data connection awaited
        Data,          // the data moving
        Final,         // the data ended, the final reply awaited
        AbortFollowUp, // a 426/450 came; the 226/225 that closes it awaited
        LocalDrain,    // the sink or source failed; the server's answer is taken before failing
        LocalDrain2,
    };
    enum class DataEnd { Clean, Broken, GaveUp };

    // --- operations (FtpSession.cpp)
    void next();
    void startOp();
    void complete(FtpResult result);
    void fail(const QString& message);  // the operation fails; the connection stays
    void fatal(const QString& message); // the operation fails and the connection is dropped
    void dropConnection();
    void status(const QString& text);
    void failPending(const QString& why);
    // After "Too many open files" while other sessions run: `again` is tried on a later tick (true).
    // Otherwise false, and the caller fails as usual.
    bool retryLater(int err, void (Session::*again)());
    QString timeLimitText() const;

    // --- control connection (FtpSession.cpp)
    void connectNext();
    void connectFinished();
    void readControl();
    void flushControl();
    bool send(const QString& command, const QString& shown = {});
    void awaitReply(Step step, int ms);
    void takeReplies();
    void onReply(const FtpReply& reply);
    // `context` empty: the reply text as it stands; else "CONTEXT: CODE text".
    QString refusal(const FtpReply& reply, const QString& context = {}) const;
    bool wantReply() const;
    QString lostText() const;

    // --- transfers (FtpSessionTransfer.cpp)
    void startTransfer();
    void afterType();
    void openPassive(const FtpReply& reply);
    void connectPassive();
    void passiveConnected();
    void listenActive();
    void sendTransferCommand();
    void preliminary(const FtpReply& reply);
    void tryAccept();
    void beginData();
    void onData(uint32_t events);
    void receive();
    void sendMore();
    void checkUpload();
    void earlyReply(const FtpReply& reply);
    void dataEnded(DataEnd end, const QString& why = {});
    void finalReply(const FtpReply& reply);
    void localFailure(const QString& message);
    void transferTick(qint64 now);
    void endTransfer(bool complete);
    void progress(bool last);
    bool isStore() const;
    // A notice to the session's owner; one that throws must not take the engine's thread down.
    template <class F, class... Args> void notify(const F& f, const Args&... args) {
        if (!f)
            return;
        try {
            f(args...);
        } catch (...) {
        }
    }
    void closeTransfer(); // data, listener, local file; a partial download removed
    // Empty, or why the data could not be written.
    QString writeSink(const char* data, qint64 size);
    QString failure(const QString& what) const;

    Loop& m_loop;
    const quint64 m_id;
    const FtpEndpoint m_endpoint;
    const FtpSessionOptions m_options;
    bool m_ended = false;
    bool m_admitted = false;
    void (Session::*m_retry)() = nullptr; // a step waiting for open files
    qint64 m_retryUntil = 0;              // then it fails after all
    qint64 m_opStartedAt = 0;

    std::deque<FtpOperation> m_queue;
    std::optional<FtpOperation> m_op;
    Step m_step = Step::Idle;

    // Control connection.
    FtpDetail::Socket m_control;
    uint32_t m_controlEvents = 0;
    FtpReplyParser m_parser;
    QByteArray m_out;        // not yet written
    qint64 m_deadline = 0;   // of the step in progress; 0: none
    bool m_awaiting = false; // a reply is wanted for m_step
    QList<QHostAddress> m_addresses;
    int m_addressIndex = 0;
    QString m_connectFailure;
    int m_preliminaries = 0; // 120 replies before the greeting
    std::optional<FtpType> m_announcedType;
    QHostAddress m_peer;    // of the control connection
    QHostAddress m_local;   // our end of it
    QString m_closedWhy;    // the control connection has ended (read side); the system's word for it
    QString m_pendingError; // the error a transfer ends with once the server's last reply is in
    QString m_portCommand;
    quint16 m_dataPort = 0; // of a passive data connection
    bool m_inNext = false;

    // Transfer in progress.
    QString m_command; // "RETR name"
    FtpType m_wantedType = FtpType::Image;
    FtpDetail::Socket m_listener;
    FtpDetail::Socket m_data;
    uint32_t m_dataEvents = 0;
    uint32_t m_listenerEvents = 0;
    int m_file = -1;    // source of a store, sink of a file download
    QString m_tempPath; // the download's temporary name
    qint64 m_fileSize = 0;
    QByteArray m_memory; // a download into memory or a listing
    qint64 m_limit = -1;
    qint64 m_announced = -1;
    qint64 m_expected = -1;
    std::optional<FtpReply> m_early; // the final reply, come while the data still moved
    DataEnd m_end = DataEnd::Clean;
    QString m_brokenWhy;
    qint64 m_bytes = 0;        // received, or acknowledged by the server
    qint64 m_handedOver = 0;   // written into the socket (uploads)
    qint64 m_beforeReply = -1; // bytes still due from before the final reply; -1: no reply yet
    QByteArray m_held;         // received after the final reply
    bool m_shutDown = false;
    bool m_useSendfile = true;
    bool m_inTransfer = false;
    bool m_transferNotices = false; // the transfer in progress tells its begin and end
    bool m_overLimit = false;       // the operation's download went beyond its maxBytes
    qint64 m_startedAt = 0;
    qint64 m_lastMoveAt = 0;
    qint64 m_allTakenAt = -1;
    qint64 m_lastProgress = -1;
    qint64 m_lastProgressAt = 0;
};

} // namespace FtpEngineDetail
