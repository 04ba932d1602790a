/*
 * Runs the server side of one FTP control connection. Input collects in m_in, processInput() cuts
 * it into lines, and handle() answers each one or starts a transfer. While m_busy is set, further
 * commands wait in the queue and only ABOR is picked out. A transfer goes from beginTransfer()
 * through the data channel to onDataOpened(), then to onTransferFinished(), and endTransfer()
 * clears up and resumes the queue. The flags m_closing, m_silenced and m_ended stop command
 * handling for good.
 */
#include "sim/ftpd/FtpdSession.h"

#include "core/text/Cp932.h"
#include "sim/SimLog.h"

#include <QTcpSocket>

namespace {

constexpr qsizetype kMaxQueuedInput = 64 * 1024;  // commands waiting behind a transfer
constexpr qint64 kMaxUnsentReplies = 1024 * 1024; // a client that sends but never reads is cut off
constexpr int kCloseGraceMs = 10000;              // to deliver the last replies before closing

// Telnet commands may precede a command (ABOR is often sent after IAC IP IAC DM). 0xFF never occurs in
// CP932 text, so removing IAC sequences cannot damage a name.
QByteArray stripTelnet(const QByteArray& line) {
    if (!line.contains('\xFF'))
        return line;
    QByteArray out;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const auto b = static_cast<unsigned char>(line[i]);
        if (b != 0xFF) {
            out += line[i];
            continue;
        }
        // A lone 0xFF at the end of the line has no command byte and is dropped.
        if (i + 1 >= line.size())
            break;
        const auto cmd = static_cast<unsigned char>(line[i + 1]);
        // A doubled 0xFF is Telnet's escape for one data byte, so one is kept.
        if (cmd == 0xFF) {
            out += line[i];
            ++i;
        } else if (cmd >= 0xFB && cmd <= 0xFE) {
            // Together with the loop's own step this skips three bytes. The other commands take
            // two: FF F4 FF F2 followed by "ABOR" leaves "ABOR".
            i += 2; // WILL/WONT/DO/DONT and their option
        } else {
            ++i;
        }
    }
    return out;
}

// Parses the six decimal numbers of a PORT argument, four for the address and two for the port.
// "127,0,0,1,4,1" gives address 0x7F000001 and port 4 * 256 + 1 = 1025. The outputs are written
// only on success.
bool parsePortArgument(const QByteArray& arg, quint32& address, quint16& port) {
    const QList<QByteArray> parts = arg.trimmed().split(',');
    if (parts.size() != 6)
        return false;
    quint32 v[6];
    for (int i = 0; i < 6; ++i) {
        const QByteArray p = parts[i].trimmed();
        // At most three digits, so toUInt() cannot overflow and only the range above 255 is left
        // to check.
        if (p.isEmpty() || p.size() > 3)
            return false;
        for (char c : p)
            if (c < '0' || c > '9')
                return false;
        v[i] = p.toUInt();
        if (v[i] > 255)
            return false;
    }
    address = (v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3];
    port = quint16(v[4] * 256 + v[5]);
    return true;
}

// An IPv4 address mapped into IPv6 converts too; for an ordinary IPv6 address *ok becomes false,
// and PORT and PASV are refused.
quint32 ipv4Of(const QHostAddress& a, bool* ok) {
    return a.toIPv4Address(ok);
}

} // namespace

FtpdSession::FtpdSession(QTcpSocket* control, FtpdService& service, const FtpdLimits& limits, QObject* parent)
    : QObject(parent), m_control(control), m_service(service), m_limits(limits) {
    // The session becomes the socket's parent, so the socket is destroyed with it.
    m_control->setParent(this);
    m_control->setReadBufferSize(kMaxQueuedInput);
    // Replies are short lines: send each at once instead of waiting for the client's delayed ACK.
    m_control->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_idle.setSingleShot(true);
    m_idle.setInterval(m_limits.controlIdleMs);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        // A running transfer has its own idle limit, so the control connection's timer just starts
        // over.
        if (m_busy) {
            m_idle.start();
            return;
        }
        reply(421, QStringLiteral("Timeout."));
        closeAfterReplies();
    });
    connect(m_control, &QTcpSocket::readyRead, this, &FtpdSession::onReadyRead);
    connect(m_control, &QTcpSocket::disconnected, this, &FtpdSession::onControlGone);
    connect(&m_channel, &FtpdDataChannel::opened, this, &FtpdSession::onDataOpened);
    connect(&m_channel, &FtpdDataChannel::failed, this, &FtpdSession::onDataFailed);
}

FtpdSession::~FtpdSession() {
    // Disconnected first, so that closing the socket cannot call onControlGone() on an object
    // being destroyed.
    m_control->disconnect(this);
    // Gives an upload under way its finish(false) before the session disappears.
    if (m_busy)
        abortTransfer();
}

void FtpdSession::start() {
    reply(220, m_service.greeting());
    m_idle.start();
}

// Used in place of start(): the client gets this one reply instead of the greeting, and the
// connection closes.
void FtpdSession::refuse(int code, const QString& text) {
    reply(code, text);
    closeAfterReplies();
}

void FtpdSession::abortNow() {
    if (m_ended)
        return;
    m_control->abort(); // emits disconnected(): onControlGone() cleans up
    // abort() emits nothing when the socket is already unconnected, so the cleanup is called
    // directly as well. When the signal did come, m_ended makes this second call return at once.
    onControlGone();
}

void FtpdSession::onControlGone() {
    if (m_ended)
        return;
    // Set before the cleanup, so a nested call finds the work already claimed and ended() is
    // queued only once.
    m_ended = true;
    m_idle.stop();
    if (m_busy)
        abortTransfer();
    m_channel.reset();
    // Queued, so a receiver may delete the session without pulling it away from under the
    // functions still on the stack.
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT ended(this); }, Qt::QueuedConnection);
}

void FtpdSession::closeAfterReplies() {
    if (m_closing)
        return;
    // Stops processInput() from handling further lines, even those already received.
    m_closing = true;
    m_idle.stop();
    m_control->disconnectFromHost(); // sends what is queued first
    // ... unless the client never reads it.
    QTimer::singleShot(kCloseGraceMs, this, [this] { abortNow(); });
}

// Builds an FTP reply from text with one or more lines. The last line has the code and a space,
// the first of several has the code and a hyphen, and those between are indented so they cannot
// pass for the final line. Code 211 with "Features:\n PASV\nEnd" is sent as "211-Features:", "
// PASV" and "211 End".
void FtpdSession::reply(int code, const QString& text) {
    const QStringList lines = text.split(QLatin1Char('\n'));
    QString out;
    for (int i = 0; i < lines.size(); ++i) {
        if (i + 1 == lines.size())
            out += QStringLiteral("%1 %2\r\n").arg(code).arg(lines[i]);
        else if (i == 0)
            out += QStringLiteral("%1-%2\r\n").arg(code).arg(lines[i]);
        else
            out += (lines[i].startsWith(QLatin1Char(' ')) ? lines[i] : QLatin1Char(' ') + lines[i]) +
                   QStringLiteral("\r\n");
    }
    QByteArray bytes;
    // The code alone still tells the client the result when the text has characters CP932 lacks.
    if (!Cp932::tryEncode(out, bytes))
        bytes = QByteArray::number(code) + " Reply text not representable.\r\n";
    replyBytes(bytes);
}

void FtpdSession::replyBytes(const QByteArray& bytes) {
    // Once closing has begun or the peer is gone, replies are dropped silently.
    if (m_control->state() != QAbstractSocket::ConnectedState)
        return;
    if (m_control->bytesToWrite() > kMaxUnsentReplies) {
        // Called from deep inside command handling: only cut the connection here, clean up later.
        QMetaObject::invokeMethod(this, &FtpdSession::abortNow, Qt::QueuedConnection);
        return;
    }
    m_control->write(bytes);
}

void FtpdSession::onReadyRead() {
    if (m_silenced || m_ended) {
        // Input is read and thrown away, so m_in does not grow after the session stopped
        // answering.
        m_control->readAll();
        return;
    }
    m_in += m_control->readAll();
    processInput();
}

// Looks through the complete lines waiting behind a transfer for an ABOR and carries it out at
// once. Only that line is removed; commands queued before and after it stay in order.
bool FtpdSession::takeAbortFromQueue() {
    qsizetype start = 0;
    while (true) {
        const qsizetype nl = m_in.indexOf('\n', start);
        if (nl < 0)
            return false;
        QByteArray line = stripTelnet(m_in.mid(start, nl - start)).trimmed();
        if (line.toUpper() == "ABOR") {
            m_in.remove(start, nl - start + 1);
            m_service.logCommand("ABOR");
            // Noted before abortTransfer() clears m_transfer. With a data connection open the
            // client gets 426 and then 226; while it was still being made, 226 alone.
            const bool started = m_transfer != nullptr;
            abortTransfer();
            if (started)
                reply(426, QStringLiteral("Transfer aborted."));
            reply(226, QStringLiteral("Abort successful."));
            return true;
        }
        start = nl + 1;
    }
}

void FtpdSession::processInput() {
    while (!m_closing && !m_silenced && !m_ended) {
        if (m_busy) {
            // The abort cleared m_busy, so the next round handles the remaining lines normally.
            if (takeAbortFromQueue())
                continue;
            if (m_in.size() > kMaxQueuedInput) {
                reply(421, QStringLiteral("Too many commands queued."));
                abortTransfer();
                closeAfterReplies();
            }
            return;
        }
        const qsizetype nl = m_in.indexOf('\n');
        // Without a newline the unfinished input is measured, so a client cannot grow the buffer
        // by never ending its line. With one, nl is the line length including '\r': "NOOP\r\n"
        // counts as 5.
        if (nl < 0 ? m_in.size() > m_limits.maxLineBytes : nl > m_limits.maxLineBytes) {
            reply(500, QStringLiteral("Command line too long."));
            closeAfterReplies();
            return;
        }
        if (nl < 0)
            return;
        QByteArray line = m_in.left(nl);
        // Removed before handle() runs, so the queue then holds only what follows this command.
        m_in.remove(0, nl + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        handle(line);
    }
}

void FtpdSession::handle(const QByteArray& rawLine) {
    // Every command line restarts the idle timer, including unknown or malformed ones.
    m_idle.start();
    const QByteArray line = stripTelnet(rawLine);
    // Only the first space separates, so "RETR a b" asks for the file "a b".
    const qsizetype sp = line.indexOf(' ');
    const QByteArray verb = (sp < 0 ? line : line.left(sp)).toUpper();
    const QByteArray arg = sp < 0 ? QByteArray() : line.mid(sp + 1);
    if (verb.isEmpty()) {
        // A line that begins with a space has an empty verb too; it is logged, while a blank line
        // is not.
        if (!line.isEmpty())
            m_service.logCommand(line);
        reply(500, QStringLiteral("Empty command."));
        return;
    }
    m_service.logCommand(verb == "PASS" ? QByteArray("PASS ***") : line);

    if (verb == "USER")
        return cmdUser(arg);
    if (verb == "PASS")
        return cmdPass(arg);
    if (verb == "QUIT") {
        reply(221, QStringLiteral("Goodbye."));
        closeAfterReplies();
        return;
    }
    if (verb == "NOOP")
        return reply(200, QStringLiteral("NOOP ok."));
    if (verb == "SYST")
        return reply(215, QStringLiteral("UNIX Type: L8"));
    if (verb == "FEAT") {
        if (m_service.offersFeat())
            reply(211, QStringLiteral("Features:\n PASV\nEnd"));
        else
            reply(502, QStringLiteral("Command not implemented."));
        return;
    }
    if (verb == "HELP")
        return reply(214,
                     QStringLiteral("Commands: USER PASS QUIT NOOP SYST FEAT TYPE MODE STRU CWD CDUP PWD "
                                    "PORT PASV RETR STOR LIST NLST ABOR\nHelp OK."));
    if (verb == "ABOR")
        return reply(225, QStringLiteral("No transfer to abort."));
    // Everything above works without a login. Below this point each verb needs one, so before
    // login even an unknown command gets 530 rather than 500.
    if (!m_loggedIn)
        return reply(530, QStringLiteral("Please login with USER and PASS."));

    if (verb == "TYPE")
        return cmdType(arg);
    if (verb == "MODE")
        return arg.trimmed().toUpper() == "S" ? reply(200, QStringLiteral("Mode set to S."))
                                              : reply(504, QStringLiteral("Only stream mode is supported."));
    if (verb == "STRU")
        return arg.trimmed().toUpper() == "F"
                   ? reply(200, QStringLiteral("Structure set to F."))
                   : reply(504, QStringLiteral("Only file structure is supported."));
    if (verb == "PWD" || verb == "XPWD")
        return reply(257, QStringLiteral("\"%1\" is the current directory.")
                              .arg(SimLog::printable(m_service.workingDirectory())));
    if (verb == "CWD" || verb == "XCWD" || verb == "CDUP" || verb == "XCUP") {
        const bool up = verb == "CDUP" || verb == "XCUP";
        const QByteArray dir = up ? QByteArray("..") : arg.trimmed();
        FtpdReply refusal;
        if (m_service.changeDirectory(dir, refusal))
            return reply(250, QStringLiteral("Directory successfully changed."));
        // An empty text means the service left the wording to the session. The name goes through
        // printable() because control characters from the client must not end up in a reply line.
        if (refusal.text.isEmpty())
            refusal.text = QStringLiteral("%1: No such directory.").arg(SimLog::printable(arg));
        return reply(refusal.code, refusal.text);
    }
    if (verb == "PORT")
        return cmdPort(arg);
    if (verb == "PASV")
        return cmdPasv();
    if (verb == "RETR" || verb == "STOR") {
        if (arg.isEmpty())
            return reply(501, QStringLiteral("%1 needs a file name.").arg(SimLog::printable(verb)));
        return beginTransfer(verb == "RETR" ? Kind::Retr : Kind::Stor, arg);
    }
    // The argument does not narrow the result: listing() asks the service for its list whether or
    // not something like "-l" follows.
    if (verb == "LIST" || verb == "NLST")
        return beginTransfer(verb == "LIST" ? Kind::List : Kind::Nlst, arg);
    // Verbs known from FTP but not offered get 502, which lets a client tell them from a typing
    // error, answered with 500.
    static const QList<QByteArray> notImplemented = {"EPSV", "EPRT", "LPSV", "LPRT", "SIZE", "MDTM", "REST",
                                                     "APPE", "STOU", "DELE", "RNFR", "RNTO", "MKD",  "XMKD",
                                                     "RMD",  "XRMD", "SITE", "STAT", "ALLO", "AUTH", "PBSZ",
                                                     "PROT", "OPTS", "MLSD", "MLST", "ACCT", "REIN", "SMNT"};
    if (notImplemented.contains(verb))
        return reply(502, QStringLiteral("Command not implemented."));
    reply(500, QStringLiteral("Unknown command."));
}

void FtpdSession::cmdUser(const QByteArray& arg) {
    // A new USER ends the current login first, so a failed change of user does not leave the old
    // one logged in.
    m_loggedIn = false;
    m_user = arg;
    m_userGiven = true;
    if (m_service.user(arg) == FtpdService::UserAnswer::LoggedIn) {
        m_loggedIn = true;
        reply(230, QStringLiteral("Login successful."));
    } else {
        reply(331, QStringLiteral("Please specify the password."));
    }
}

void FtpdSession::cmdPass(const QByteArray& arg) {
    if (m_loggedIn)
        return reply(230, QStringLiteral("Already logged in."));
    if (!m_userGiven)
        return reply(503, QStringLiteral("Login with USER first."));
    if (m_service.password(m_user, arg)) {
        m_loggedIn = true;
        reply(230, QStringLiteral("Login successful."));
    } else {
        // After a wrong password the client must begin again with USER; another PASS straight away
        // gets 503.
        m_userGiven = false;
        reply(530, QStringLiteral("Login incorrect."));
    }
}

void FtpdSession::cmdType(const QByteArray& arg) {
    // simplified() reduces inner runs of spaces, so "a   n" compares equal to "A N".
    const QByteArray t = arg.trimmed().toUpper().simplified();
    if (t.isEmpty())
        return reply(501, QStringLiteral("TYPE needs an argument."));
    if (t == "A" || t == "A N") {
        // The mode chooses the word ASCII or BINARY in the 150 reply; m_content is handed to the
        // transfer unchanged in both modes.
        m_binary = false;
        return reply(200, QStringLiteral("Switching to ASCII mode."));
    }
    if (t == "I" || t == "L 8") {
        m_binary = true;
        return reply(200, QStringLiteral("Switching to Binary mode."));
    }
    reply(504, QStringLiteral("Unsupported type."));
}

void FtpdSession::cmdPort(const QByteArray& arg) {
    quint32 address = 0;
    quint16 port = 0;
    if (!parsePortArgument(arg, address, port))
        return reply(501, QStringLiteral("Bad PORT command syntax."));
    bool ok = false;
    const quint32 peer = ipv4Of(m_control->peerAddress(), &ok);
    // Connecting anywhere but back to the client would let anyone use this host to reach others.
    if (!ok || address != peer)
        return reply(501, QStringLiteral("PORT address must be that of the control connection's client."));
    if (port < 1024)
        return reply(501, QStringLiteral("PORT to a privileged port refused."));
    // Replaces an earlier PORT or PASV; the connection itself is made only when a transfer begins.
    m_channel.setActive(m_control->localAddress(), QHostAddress(address), port);
    reply(200, QStringLiteral("PORT command successful."));
}

void FtpdSession::cmdPasv() {
    bool ok = false;
    const quint32 local = ipv4Of(m_control->localAddress(), &ok);
    // Zero stands for both failures, a local address that is not IPv4 and a listener that could
    // not be opened.
    const quint16 port = ok ? m_channel.setPassive(m_control->localAddress(), m_control->peerAddress()) : 0;
    if (port == 0)
        return reply(425, QStringLiteral("Cannot open a passive data connection."));
    // The port is sent as high and low byte: 50000 becomes 195,80, since 195 * 256 + 80 = 50000.
    reply(227, QStringLiteral("Entering Passive Mode (%1,%2,%3,%4,%5,%6).")
                   .arg(local >> 24)
                   .arg((local >> 16) & 0xFF)
                   .arg((local >> 8) & 0xFF)
                   .arg(local & 0xFF)
                   .arg(port >> 8)
                   .arg(port & 0xFF));
}

// NLST gives bare names, LIST lines in the style of "ls -l" with fixed owner, link count and date.
// The size is padded to ten columns, so 262144 gets four leading spaces.
QByteArray FtpdSession::listing(Kind kind) {
    QByteArray out;
    for (const FtpdListItem& item : m_service.list()) {
        if (kind == Kind::Nlst)
            out += item.name + "\r\n";
        else
            out += QByteArray(item.isDir ? "drwxr-xr-x" : "-rw-r--r--") + "    1 root     root     " +
                   QByteArray::number(item.size).rightJustified(10, ' ') + " Jan 01 00:00 " + item.name +
                   "\r\n";
    }
    return out;
}

// Settles what is to be transferred before any data connection is made. A refusal by the service
// therefore reaches the client as the only reply, with no 150 before it, and also uses up the PORT
// or PASV.
void FtpdSession::beginTransfer(Kind kind, const QByteArray& name) {
    if (!m_channel.isSet())
        return reply(425, QStringLiteral("Use PORT or PASV first."));
    FtpdReply refusal;
    m_content.clear();
    if (kind == Kind::Retr) {
        if (!m_service.retrieve(name, m_content, refusal)) {
            m_channel.reset();
            return reply(refusal.code, refusal.text);
        }
    } else if (kind == Kind::Stor) {
        m_upload = m_service.store(name, refusal);
        if (!m_upload) {
            m_channel.reset();
            return reply(refusal.code, refusal.text);
        }
    } else {
        m_content = listing(kind);
    }
    // Set before open(), so commands arriving from now on wait in m_in.
    m_busy = true;
    m_kind = kind;
    m_name = name;
    m_channel.open(m_limits.dataConnectMs);
}

void FtpdSession::onDataOpened() {
    // The socket now belongs to this function, which passes it on to the transfer.
    QTcpSocket* socket = m_channel.takeSocket();
    const QString mode = m_binary ? QStringLiteral("BINARY") : QStringLiteral("ASCII");
    switch (m_kind) {
    case Kind::Retr:
        reply(150, QStringLiteral("Opening %1 mode data connection for %2 (%3 bytes).")
                       .arg(mode, SimLog::printable(m_name))
                       .arg(m_content.size()));
        break;
    case Kind::Stor:
        reply(150, QStringLiteral("Ok to send data."));
        break;
    case Kind::List:
    case Kind::Nlst:
        reply(150, QStringLiteral("Here comes the directory listing."));
        break;
    }
    // Faults stand for the host's file transfers; a listing is served plainly.
    const bool isFile = m_kind == Kind::Retr || m_kind == Kind::Stor;
    m_transfer = new FtpdTransfer(socket, isFile ? m_service.transferFaults() : FtpdTransferFaults{},
                                  m_limits.dataIdleMs, this);
    // Connected before the transfer starts, so an early finish is not missed.
    connect(m_transfer, &FtpdTransfer::finished, this, &FtpdSession::onTransferFinished);
    if (m_kind == Kind::Stor)
        m_transfer->startReceiving(m_upload.get());
    else
        m_transfer->startSending(m_content);
}

void FtpdSession::onDataFailed(const QString& reason) {
    (void)reason;
    // Nothing reached the upload, so it is dropped without finish(): no side was touched.
    reply(425, QStringLiteral("Can't open data connection."));
    endTransfer();
}

// Maps the result of a transfer to the upload's finish() call, the replies and what happens to the
// connection. Only a completed STOR lets the service choose the outcome. Otherwise the default of
// FtpdStoreOutcome applies, 226 and carry on, with its reply replaced for refused and broken
// transfers.
void FtpdSession::onTransferFinished(FtpdTransfer::Result result) {
    const bool stor = m_kind == Kind::Stor;
    FtpdStoreOutcome outcome;
    switch (result) {
    case FtpdTransfer::Result::Complete:
        if (stor)
            outcome = m_upload->finish(true);
        break;
    case FtpdTransfer::Result::Refused:
        // The outcome returned here is ignored: the reply comes from the refusal that stopped the
        // transfer. It has to be fetched before endTransfer() clears m_transfer.
        m_upload->finish(false);
        outcome.reply = m_transfer->refusal();
        break;
    case FtpdTransfer::Result::Broken:
    case FtpdTransfer::Result::Idle:
    case FtpdTransfer::Result::Dropped:
        if (stor)
            m_upload->finish(false);
        // As after ABOR: 426 for the transfer, then 226 closing it, so a client that waits for the
        // second reply is not left hanging.
        reply(426, result == FtpdTransfer::Result::Idle
                       ? QStringLiteral("Data connection idle; transfer aborted.")
                       : QStringLiteral("Connection closed; transfer aborted."));
        outcome.reply = {226, QStringLiteral("Closing data connection.")};
        break;
    case FtpdTransfer::Result::DroppedWithControl:
        if (stor)
            m_upload->finish(false);
        // Ends the transfer before the connection is cut. With m_busy cleared, onControlGone()
        // does not abort it again and finish() is not called twice. The client gets no reply at
        // all.
        endTransfer();
        m_control->abort();
        onControlGone();
        return;
    }
    // The queue resumes only from the event loop, so the reply below goes out ahead of those for
    // waiting commands. A Close or Silence outcome also takes effect before any of them is
    // handled.
    endTransfer();
    if (outcome.sendReply)
        reply(outcome.reply.code, outcome.reply.text);
    switch (outcome.then) {
    case FtpdStoreOutcome::Then::Continue:
        break;
    case FtpdStoreOutcome::Then::Close:
        closeAfterReplies();
        break;
    case FtpdStoreOutcome::Then::Silence:
        m_silenced = true;
        m_in.clear();
        // Without this the idle timer would still send 421 and close a connection that is meant to
        // stay open and mute.
        m_idle.stop();
        break;
    }
}

// Common end of every transfer, successful or not: releases content, upload and data channel and
// lets the queued commands continue.
void FtpdSession::endTransfer() {
    m_busy = false;
    m_content.clear();
    m_upload.reset();
    if (m_transfer) {
        m_transfer->disconnect(this);
        // Deleted later because this often runs inside the transfer's own finished() signal.
        m_transfer->deleteLater();
        m_transfer = nullptr;
    }
    m_channel.reset();
    // Commands that arrived during the transfer; from the event loop, not from inside a signal.
    QMetaObject::invokeMethod(this, &FtpdSession::processInput, Qt::QueuedConnection);
}

// Stops a transfer at whatever stage it has reached. An upload gets finish(false) only if its data
// connection was open; before that it is simply dropped, as in onDataFailed(). Calls with nothing
// running do nothing.
void FtpdSession::abortTransfer() {
    if (!m_busy)
        return;
    if (m_transfer) {
        m_transfer->cancel();
        if (m_kind == Kind::Stor && m_upload)
            m_upload->finish(false);
    }
    endTransfer();
}
