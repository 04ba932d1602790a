#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

// What an FtpdSession asks of the site behind it. The session speaks the protocol (replies, data
// connections, limits); the service decides logins and what each name means. One service object
// answers every session of one simulated host, all on the event-loop thread.

struct FtpdReply {
    int code = 0;
    QString text; // one line, or several separated by '\n' (sent as a multi-line reply)
};

// Faults and limits that apply to one data transfer.
struct FtpdTransferFaults {
    qint64 bytesPerSecond = 0;  // 0: no cap
    qint64 dropAfterBytes = -1; // -1: never; else the data connection breaks after this many bytes
    bool dropControlToo = false;
};

// What happens after a STOR's data has ended.
struct FtpdStoreOutcome {
    enum class Then {
        Continue, // go on reading commands
        Close,    // send the reply (if any), then close the control connection
        Silence,  // stop answering and reading; the connection stays open until the owner ends it
    };
    FtpdReply reply{226, QStringLiteral("Transfer complete.")};
    bool sendReply = true;
    Then then = Then::Continue;
};

// Receives the bytes of one STOR as they arrive. Never holds them all: an upload may be large.
class FtpdUpload {
  public:
    virtual ~FtpdUpload() = default;
    // Takes the next bytes. Returns false and sets `refusal` to stop the transfer (e.g. too large).
    virtual bool write(const char* data, qint64 size, FtpdReply& refusal) = 0;
    // Called once. `complete` is true when the client closed the data connection normally, false when
    // the transfer broke off (client gone, fault, refused part-way).
    virtual FtpdStoreOutcome finish(bool complete) = 0;
};

struct FtpdListItem {
    QByteArray name;
    qint64 size = 0;
    bool isDir = false;
};

class FtpdService {
  public:
    enum class UserAnswer { NeedPassword, LoggedIn };

    virtual ~FtpdService() = default;

    // A command line as received, with the PASS argument already masked.
    virtual void logCommand(const QByteArray& line) = 0;
    virtual QString greeting() const = 0;
    virtual UserAnswer user(const QByteArray& name) = 0;
    virtual bool password(const QByteArray& user, const QByteArray& password) = 0;
    // False: FEAT is answered 502.
    virtual bool offersFeat() const = 0;
    // RETR: fills `content` or returns false with the refusal (550 ...).
    virtual bool retrieve(const QByteArray& name, QByteArray& content, FtpdReply& refusal) = 0;
    // STOR: an upload sink, or nullptr with the refusal.
    virtual std::unique_ptr<FtpdUpload> store(const QByteArray& name, FtpdReply& refusal) = 0;
    virtual QList<FtpdListItem> list() = 0;
    // CWD (CDUP as ".."), `dir` as received: true when the directory was entered, else false with the
    // refusal. By default one flat directory: only the root exists.
    virtual bool changeDirectory(const QByteArray& dir, FtpdReply& refusal) {
        if (dir == "/" || dir == "." || dir == "/." || dir == "..")
            return true;
        refusal = {550, QString()}; // an empty text: the session says "DIR: No such directory."
        return false;
    }
    virtual QByteArray workingDirectory() const { return "/"; }
    virtual FtpdTransferFaults transferFaults() const = 0;
};
