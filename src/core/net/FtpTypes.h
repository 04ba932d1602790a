#pragma once

// What the FTP engine (FtpEngine), its blocking façade (FtpConnection) and their callers share: where
// and as whom to log in, the data mode and type, the time limits, and the notices of a session.
//
// The dialect every session speaks. Exchange: 220 greeting (a few "120 ready in n minutes" may come
// first); USER (230/232 end the login, 331 asks for PASS, then 230); FEAT (any reply); TYPE of the
// current type (200); SYST (any reply). Each transfer: TYPE when the wanted type differs from the one
// last sent, PORT (active, default) or PASV, then RETR/STOR/LIST with 125/150/154 before data and
// 225/226/250 after it; 426/450 are followed by a further 226/225 and the transfer counts as aborted
// (an error). Closing sends no QUIT.
//
// Errors. A refused greeting, USER or PASS gives the server's reply text as it stands ("Login
// incorrect."); a refusal of any other command names the command: "STOR SIDE-A.frm: 552 Quota
// exceeded". Network failures give the system's description; failures of a transfer's data begin with
// its command.
//
// A transfer succeeds only when its data connection ended cleanly and the final reply is positive: a
// reset of the data connection fails it whatever the reply says; so does a received size that differs
// from the one the 150 reply announced ("(N bytes)"). An upload shuts down its sending side and then
// waits for the server to close the connection. Data the server sends after its final reply is taken
// only as far as it was on its way already (see FtpDetail::MaxBytesAfterFinalReply).

#include "core/net/FtpListing.h" // FtpListEntry, the entries of a listing

#include <QString>
#include <QtGlobal>

class Settings;

// Where and as whom to log in. User name and password are QString; they go on the wire as CP932.
struct FtpEndpoint {
    QString host;
    quint16 port = 21;
    QString user;
    QString password;
};

enum class FtpDataMode { Active, Passive };
enum class FtpType { Ascii, Image };

// Time limits in milliseconds, and the limits of a transfer; every wait on the peer is bounded by one
// of them.
struct FtpTimeouts {
    int connectMs = 10000;  // TCP connect, and the data connection being made
    int replyMs = 30000;    // each reply on the control connection
    int dataIdleMs = 60000; // a data connection that moves no byte for this long is dead
    // Lowest average rate of a transfer in bytes per second (0: none). Once a transfer has run longer
    // than dataIdleMs it fails when its bytes so far, over its time so far, fall below this, so a
    // trickle that keeps the idle limit at bay still ends. An upload counts what the server has
    // acknowledged.
    qint64 minRate = 1024;
    // Size limit of a file read into memory (pseudo-files), in bytes: the limit of a read into memory
    // that names none of its own.
    qint64 memoryReadMaxBytes = 16 * 1024 * 1024;
    static FtpTimeouts fromSettings(const Settings& s);
};

// Notices of a session. FtpConnection calls them on the thread that makes its blocking calls.
class FtpObserver {
  public:
    virtual ~FtpObserver() = default;
    // Connection status texts: "Resolving hostname %s.", "Connecting to %s.", "Connected.",
    // "Connection established", "Starting FTP transfer", "Transfer complete", "Transfer aborted",
    // "Disconnecting.", "Disconnected.".
    virtual void ftpStatus(const QString& text) { (void)text; }
    virtual void ftpLoginDone() {}
    // Data transfer of RETR/STOR: begins (size announced in the 150 reply, or the source's size for a
    // STOR, else -1), progress (bytes so far: received, or for a STOR acknowledged by the server),
    // ends (also when broken off part-way).
    virtual void ftpTransferBegin(qint64 size) { (void)size; }
    virtual void ftpProgress(qint64 bytesSoFar) { (void)bytesSoFar; }
    virtual void ftpTransferEnd() {}
    // Every control line sent (PASS shown as "PASS ***") and received, for transcripts and debugging.
    virtual void ftpWire(bool sent, const QString& line) { (void)sent, (void)line; }
};
