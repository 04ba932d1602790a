// A session of FtpEngine: its operations, the control connection and the login.

#include "core/net/FtpSession.h"

#include "core/Error.h"
#include "core/text/Cp932.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace FtpDetail;

namespace FtpEngineDetail {

namespace {

// Why `s` cannot go on the control connection as part of a command, or an empty text. A line break
// would end the command early and smuggle in another; a character that CP932 cannot hold would reach
// the server as something else. Checked before an operation sends anything, so that it fails alone
// and the connection stays usable.
QString unsendable(const QString& s) {
    if (s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n')) || s.contains(QChar(0)))
        return QStringLiteral("A name or value sent to the server must not contain line breaks");
    try {
        Cp932::encode(s);
    } catch (const RudoError& e) {
        return e.message();
    }
    return {};
}

// What QTcpSocket would say about a control connection the server ended, so that the texts match
// those of the program's other connections.
QString closedText(int err) {
    return err == 0 || err == ECONNRESET || err == EPIPE
               ? QStringLiteral("The remote host closed the connection")
               : qt_error_string(err);
}

} // namespace

// Starts a non-blocking connect and returns 0 or an errno value. 0 means under way, not connected:
// connectResult() tells the outcome once the socket reports an event. out is assigned only on
// success.
int startConnect(const QHostAddress& address, quint16 port, Socket& out) {
    sockaddr_storage sa;
    const socklen_t len = toSockaddr(address, port, sa);
    Socket s(::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.isOpen())
        return errno;
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS)
        return errno;
    out = std::move(s);
    return 0;
}

// Returns 0 when connected, EINPROGRESS while the outcome is open, otherwise the error of the
// attempt. SO_ERROR is also 0 while the connect is still running, so only a known peer address
// proves that it succeeded.
int connectResult(int fd) {
    int err = 0;
    socklen_t errLen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0)
        return errno;
    if (err != 0)
        return err;
    sockaddr_storage sa;
    socklen_t len = sizeof sa;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? 0 : EINPROGRESS;
}

Session::Session(Loop& loop, quint64 id, const FtpEndpoint& endpoint, FtpSessionOptions options)
    : m_loop(loop), m_id(id), m_endpoint(endpoint), m_options(std::move(options)) {}

Session::~Session() {
    // The engine ends every session before it deletes it; this is the last line of defence for fds.
    closeTransfer();
}

// --- operations ----------------------------------------------------------------------------------

void Session::admit() {
    // Operations enqueued before this wait in m_queue, since next() starts nothing until
    // m_admitted is set.
    m_admitted = true;
    next();
}

void Session::enqueue(FtpOperation op) {
    m_queue.push_back(std::move(op));
    next();
}

void Session::next() {
    if (m_inNext || !m_admitted)
        return; // the loop below, further up the stack, goes on; or the engine admits the session later
    // startOp() can finish an operation at once, for example when its name has a line break.
    // complete() then calls next() again, and the flag turns that call into another round of this
    // loop instead of deeper recursion.
    m_inNext = true;
    while (!m_op && !m_queue.empty() && !m_ended) {
        m_op = std::move(m_queue.front());
        m_queue.pop_front();
        m_opStartedAt = m_loop.now();
        startOp();
    }
    m_inNext = false;
}

// Ends the current operation, reports the result and starts the next one. All state of the
// operation is cleared before the callback runs, because the callback may enqueue an operation
// that starts right there. After the callback, members such as m_step can therefore belong to that
// new operation, and nothing here may reset them any more.
void Session::complete(FtpResult result) {
    m_retry = nullptr;
    m_retryUntil = 0;
    m_step = Step::Idle;
    m_awaiting = false;
    m_deadline = 0;
    if (!m_op)
        return;
    // Moved out and m_op emptied before the callback, so that an operation enqueued from it finds
    // the session idle.
    FtpOperation op = std::move(*m_op);
    m_op.reset();
    result.connected = m_control.isOpen() && m_closedWhy.isEmpty() && !m_ended;
    // Read and cleared in one go, so the mark does not carry over to the next operation.
    result.overLimit = std::exchange(m_overLimit, false);
    if (op.done) {
        try {
            op.done(result);
        } catch (...) {
            // A callback that throws must not take the engine's thread down with it.
        }
    }
    next();
}

// Ends the current operation with an error but does not drop the control connection itself.
// fatal() is the variant for when that connection can no longer be used.
void Session::fail(const QString& message) {
    closeTransfer();
    endTransfer(false);
    FtpResult r;
    r.error = message;
    complete(std::move(r));
}

void Session::fatal(const QString& message) {
    // While the server's last word on a failed transfer is awaited, the transfer's own failure is
    // what the user needs to hear, not why that word did not come.
    const bool draining =
        m_step == Step::AbortFollowUp || m_step == Step::LocalDrain || m_step == Step::LocalDrain2;
    // Copied before anything is torn down: message may refer to a member, as when connectNext()
    // passes m_connectFailure.
    const QString why = draining ? m_pendingError : message;
    closeTransfer();
    // Dropped before fail() runs, so that the result already says connected = false and an
    // operation started from the callback finds no open connection.
    dropConnection();
    fail(why);
}

void Session::failPending(const QString& why) {
    while (!m_queue.empty()) {
        // Taken off the queue before its callback runs, which may enqueue more. Close and abort()
        // set m_ended first, so next() does not start such an operation and this loop fails it as
        // well.
        FtpOperation op = std::move(m_queue.front());
        m_queue.pop_front();
        if (op.done) {
            FtpResult r;
            r.error = why;
            try {
                op.done(r);
            } catch (...) {
            }
        }
    }
}

// Decides whether an attempt that ran out of file descriptors is put off. Waiting makes sense only
// while other sessions hold files that they may give back. True means that onTick() will call
// `again`; false means that the caller has to treat err as an ordinary failure.
bool Session::retryLater(int err, void (Session::*again)()) {
    if ((err != EMFILE && err != ENFILE) || !m_loop.othersHoldFiles(m_id))
        return false;
    const qint64 now = m_loop.now();
    // The limit is fixed at the first shortage and not moved by later tries; 0 means that no
    // waiting has begun. With replyMs 30000 and dataIdleMs 60000 the tries end 90 s after the
    // first. complete() sets it back to 0.
    if (m_retryUntil == 0)
        m_retryUntil = now + m_options.timeouts.replyMs + m_options.timeouts.dataIdleMs;
    else if (now >= m_retryUntil)
        return false;
    m_retry = again;
    return true;
}

QString Session::timeLimitText() const {
    const FtpOperation& op = *m_op;
    using Kind = FtpOperation::Kind;
    const QString within = QStringLiteral("not done within %1 s, the time limit of the whole transfer")
                               .arg(seconds(op.timeLimitMs));
    switch (op.kind) {
    case Kind::RetrieveToMemory:
    case Kind::RetrieveToFile:
        return QStringLiteral("RETR %1: %2").arg(op.name, within);
    case Kind::StoreFromFile:
    case Kind::StoreFromMemory:
        return QStringLiteral("STOR %1: %2").arg(op.name, within);
    case Kind::List:
        return QStringLiteral("LIST: %1").arg(within);
    default:
        return QStringLiteral("Not done within %1 s").arg(seconds(op.timeLimitMs));
    }
}

void Session::abort(const QString& why) {
    if (m_ended)
        return;
    // Set before anything is reported, so that neither complete() nor a callback can start another
    // operation. It also makes a second abort() and later events do nothing.
    m_ended = true;
    m_retry = nullptr;
    closeTransfer();
    dropConnection();
    if (m_op)
        fail(why);
    failPending(why);
}

void Session::dropConnection() {
    const bool had = m_control.isOpen();
    m_control.close();
    m_controlEvents = 0; // closing the descriptor took it off the epoll set
    // Unread replies, unsent commands and the announced transfer type belong to the connection
    // that ends here. Left in place, they would be taken for those of the next login.
    m_parser.reset();
    m_out.clear();
    m_closedWhy.clear();
    m_announcedType.reset();
    endTransfer(false);
    if (had)
        status(QStringLiteral("Disconnected."));
}

void Session::status(const QString& text) {
    notify(m_options.status, text);
}

void Session::startOp() {
    const FtpOperation& op = *m_op;
    switch (op.kind) {
    case FtpOperation::Kind::Login: {
        // A login on an open connection starts afresh instead of reusing it.
        if (m_control.isOpen()) {
            status(QStringLiteral("Disconnecting."));
            dropConnection();
        }
        for (const QString& value : {m_endpoint.user, m_endpoint.password})
            if (const QString why = unsendable(value); !why.isEmpty())
                return fail(why);
        QHostAddress literal;
        // An address written as a number needs no lookup and goes straight to connecting. Other
        // hosts wait in Step::Resolving until resolved() is called or the deadline passes.
        if (literal.setAddress(m_endpoint.host)) {
            m_addresses = {literal};
            m_addressIndex = 0;
            m_connectFailure.clear();
            return connectNext();
        }
        status(QStringLiteral("Resolving hostname %1.").arg(m_endpoint.host));
        m_step = Step::Resolving;
        m_deadline = m_loop.now() + m_options.timeouts.connectMs;
        m_loop.resolve(m_id, m_endpoint.host);
        return;
    }
    case FtpOperation::Kind::Close:
        if (m_control.isOpen()) {
            status(QStringLiteral("Disconnecting."));
            dropConnection();
        }
        // Must come before complete(), whose call of next() would otherwise start a queued
        // operation. Those still waiting then fail with "Not connected".
        m_ended = true;
        complete({});
        failPending(QStringLiteral("Not connected"));
        return;
    default:
        break;
    }
    if (const QString why = unsendable(op.name); !why.isEmpty())
        return fail(why);
    if (!m_control.isOpen())
        return fail(QStringLiteral("Not connected"));
    if (op.kind == FtpOperation::Kind::Cwd) {
        // A failed write is not reported here: flushControl() notes it in m_closedWhy, and
        // awaitReply() ends the operation with it.
        send(QStringLiteral("CWD ") + op.name);
        return awaitReply(Step::Cwd, m_options.timeouts.replyMs);
    }
    startTransfer();
}

// --- control connection --------------------------------------------------------------------------

void Session::resolved(int rc, const QList<QHostAddress>& addresses) {
    if (m_step != Step::Resolving)
        return; // given up already
    m_deadline = 0;
    // A lookup can succeed and still give no address; EAI_NONAME then supplies the text.
    if (rc != 0 || addresses.isEmpty())
        return fatal(QStringLiteral("Cannot resolve %1: %2")
                         .arg(m_endpoint.host, QString::fromLocal8Bit(::gai_strerror(rc ? rc : EAI_NONAME))));
    m_addresses = addresses;
    // IPv4 first: active mode announces the address with PORT, which knows only IPv4.
    std::stable_sort(m_addresses.begin(), m_addresses.end(),
                     [](const QHostAddress& a, const QHostAddress& b) {
                         return a.protocol() == QAbstractSocket::IPv4Protocol &&
                                b.protocol() != QAbstractSocket::IPv4Protocol;
                     });
    m_addresses.erase(std::unique(m_addresses.begin(), m_addresses.end()), m_addresses.end());
    m_addressIndex = 0;
    m_connectFailure.clear();
    connectNext();
}

// Tries the addresses from m_addressIndex on until one connect is under way. The index already
// points past the address being tried, so connectFinished() and onTick() can simply call this
// again after a failure to go on with the next one. When none is left, the failure of the last
// attempt is what gets reported.
void Session::connectNext() {
    for (;;) {
        if (m_addressIndex >= m_addresses.size())
            return fatal(m_connectFailure);
        const QHostAddress address = m_addresses.at(m_addressIndex++);
        if (!m_retry && m_retryUntil == 0) // said once, not on every try while files are short
            status(QStringLiteral("Connecting to %1.").arg(address.toString()));
        const int err = startConnect(address, m_endpoint.port, m_control);
        if (err != 0 && retryLater(err, &Session::connectNext)) {
            // Steps back so that the retry takes the same address again. No deadline is set,
            // because there is no socket yet; onTick() makes the next try and retryLater() limits
            // the waiting.
            --m_addressIndex;
            m_step = Step::Connecting;
            m_deadline = 0;
            return;
        }
        if (err != 0) {
            m_connectFailure = qt_error_string(err);
            continue;
        }
        m_step = Step::Connecting;
        m_deadline = m_loop.now() + m_options.timeouts.connectMs;
        return;
    }
}

void Session::connectFinished() {
    const int err = connectResult(m_control.fd());
    // The event came too early to tell; the next event or the deadline decides.
    if (err == EINPROGRESS)
        return;
    if (err != 0) {
        m_connectFailure = qt_error_string(err);
        m_control.close();
        // Closing took the descriptor off the epoll set. With 0 here sync() registers the next
        // socket as new, even if it gets the same descriptor number.
        m_controlEvents = 0;
        return connectNext();
    }
    // Commands and replies are short lines answered in turn: without this, Nagle's algorithm holds a
    // line back until the peer's delayed acknowledgement.
    const int one = 1;
    ::setsockopt(m_control.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage sa;
    socklen_t len = sizeof sa;
    if (::getpeername(m_control.fd(), reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        m_peer = QHostAddress(reinterpret_cast<const sockaddr*>(&sa));
    // getpeername() stored the actual address length in len, so it has to be set back to the size
    // of the buffer.
    len = sizeof sa;
    if (::getsockname(m_control.fd(), reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        m_local = QHostAddress(reinterpret_cast<const sockaddr*>(&sa));
    status(QStringLiteral("Connected."));
    m_preliminaries = 0;
    awaitReply(Step::Greeting, m_options.timeouts.replyMs);
}

// Tells whether a reply may be taken now: when a command waits for one, or once during Data and
// Accepting, where the server can answer before the data connection is done. m_early ends that
// second case. Otherwise replies stay in the parser until a step asks for them.
bool Session::wantReply() const {
    return m_awaiting || ((m_step == Step::Data || m_step == Step::Accepting) && !m_early);
}

// Has to be called before dropConnection(), which clears both the reason and the parser.
QString Session::lostText() const {
    QString why = m_closedWhy;
    if (m_parser.hasPartialReply())
        why += QStringLiteral(" (the server's reply was cut off)");
    return why;
}

// Derives from the current state which events each socket should report and passes on only the
// differences to the masks set before. The other methods just change the state and need not touch
// epoll. Code that closes a socket must set its stored mask to 0, or this would call watch() on a
// closed descriptor.
void Session::sync() {
    uint32_t control = 0;
    if (m_control.isOpen() && !m_ended) {
        if (m_step == Step::Connecting) {
            control = EPOLLOUT;
        } else if (m_closedWhy.isEmpty()) {
            // A connected socket is writable nearly all the time, so EPOLLOUT is asked for only
            // while unsent bytes are left.
            if (!m_out.isEmpty())
                control |= EPOLLOUT;
            if (wantReply())
                control |= EPOLLIN | EPOLLRDHUP;
        }
    }
    if (control != m_controlEvents) {
        m_loop.watch(m_control.fd(), m_id, ControlRole, m_controlEvents, control);
        m_controlEvents = control;
    }
    uint32_t data = 0;
    if (m_data.isOpen()) {
        if (m_step == Step::DataConnecting)
            data = EPOLLOUT;
        else if (m_step == Step::Data) {
            // Reading is watched for uploads too, so that the server closing the data connection
            // is noticed. An upload asks for EPOLLOUT only until the whole file has been handed
            // over.
            data = EPOLLIN | EPOLLRDHUP;
            if (isStore() && m_handedOver < m_fileSize)
                data |= EPOLLOUT;
        }
    }
    if (data != m_dataEvents) {
        m_loop.watch(m_data.fd(), m_id, DataRole, m_dataEvents, data);
        m_dataEvents = data;
    }
    // While a retry is pending the listener is not watched; onTick() makes the next attempt
    // instead.
    const uint32_t listener =
        m_listener.isOpen() && m_step == Step::Accepting && !m_retry ? uint32_t(EPOLLIN) : 0;
    if (listener != m_listenerEvents) {
        m_loop.watch(m_listener.fd(), m_id, ListenerRole, m_listenerEvents, listener);
        m_listenerEvents = listener;
    }
}

void Session::onEvent(int role, uint32_t events) {
    if (m_ended)
        return;
    if (role == ControlRole && m_control.isOpen()) {
        // Whatever the event is, an error included, connectFinished() asks the socket for the
        // outcome.
        if (m_step == Step::Connecting)
            return connectFinished();
        if (events & EPOLLOUT)
            flushControl();
        // epoll reports EPOLLHUP and EPOLLERR even when they were not asked for. recv() then
        // yields the reason.
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            readControl();
    } else if (role == DataRole && m_data.isOpen()) {
        onData(events);
    } else if (role == ListenerRole && m_listener.isOpen() && m_step == Step::Accepting) {
        tryAccept();
    }
}

void Session::readControl() {
    // The buffer belongs to the loop; feed() copies the bytes out of it, so nothing refers to it
    // after this call.
    QByteArray& buf = m_loop.buffer();
    // A reply is a few lines; a server that floods the control connection is read in bounded bites so
    // the other sessions get their turn.
    for (int round = 0; round < 4 && m_closedWhy.isEmpty(); ++round) {
        const ssize_t n = ::recv(m_control.fd(), buf.data(), static_cast<size_t>(buf.size()), 0);
        if (n > 0) {
            m_parser.feed(buf.constData(), n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // recv() returning 0 is an orderly end and leaves errno without meaning, hence the
        // explicit 0.
        m_closedWhy = closedText(n == 0 ? 0 : errno);
    }
    // Runs after a close as well: replies that arrived before the end are still used, and the loss
    // is reported only if one is missing after that.
    takeReplies();
}

void Session::flushControl() {
    while (!m_out.isEmpty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would
        // end the process by default.
        const ssize_t n =
            ::send(m_control.fd(), m_out.constData(), static_cast<size_t>(m_out.size()), MSG_NOSIGNAL);
        if (n > 0) {
            // A write may take only part: of the 7 bytes of "CWD a" with its CR LF, 4 can go now.
            // The other 3 stay in m_out, for which sync() asks for EPOLLOUT.
            m_out.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The server is gone; the read side says so when its reply is awaited.
        m_out.clear();
        if (m_closedWhy.isEmpty())
            m_closedWhy = closedText(errno);
        return;
    }
}

// `shown` replaces the command in the transcript, which keeps the password of PASS out of it.
// Cp932::encode() throws on characters it cannot hold, so text from outside has to pass
// unsendable() first.
bool Session::send(const QString& command, const QString& shown) {
    if (m_options.wire) {
        try {
            m_options.wire(true, shown.isEmpty() ? command : shown);
        } catch (...) {
        }
    }
    m_out += Cp932::encode(command);
    m_out += "\r\n";
    flushControl();
    return true;
}

// Looks for the reply at once, because it may already be in the parser, read together with an
// earlier one, and then no further event would announce it. The whole operation may thus be over
// when this returns, which is why callers return directly after it.
void Session::awaitReply(Step step, int ms) {
    m_step = step;
    m_awaiting = true;
    m_deadline = m_loop.now() + ms;
    takeReplies();
}

void Session::takeReplies() {
    // Checked anew in each round, since handling a reply can end the operation, end the session or
    // start waiting for another reply.
    while (wantReply() && !m_ended && m_op) {
        FtpReply reply;
        try {
            if (!m_parser.next(reply))
                break;
        } catch (const RudoError& e) {
            return fatal(e.message());
        }
        if (m_options.wire) {
            for (const QString& line : reply.lines) {
                try {
                    m_options.wire(false, line);
                } catch (...) {
                }
            }
        }
        if (m_awaiting) {
            // Cleared before onReply(), which may call awaitReply() for the next command; clearing
            // it afterwards would undo that.
            m_awaiting = false;
            m_deadline = 0;
            onReply(reply);
        } else {
            earlyReply(reply);
        }
    }
    // The loop has used up the complete replies. If one is still wanted and the connection has
    // ended, it can no longer come.
    if (wantReply() && m_op && !m_closedWhy.isEmpty())
        fatal(lostText());
}

QString Session::refusal(const FtpReply& reply, const QString& context) const {
    const bool noText = reply.text.trimmed().isEmpty();
    if (context.isEmpty())
        return noText ? QStringLiteral("The server replied %1").arg(reply.code) : reply.text;
    // The command, then the reply as the server gave it: a bare "ok" says nothing about what failed.
    return noText ? QStringLiteral("%1: %2").arg(context).arg(reply.code)
                  : QStringLiteral("%1: %2 %3").arg(context).arg(reply.code).arg(reply.text);
}

// Advances the operation by one reply, according to the step that waited for it. A login runs
// through Greeting, User, Pass if a password is asked for, Feat, LoginType and Syst. A refusal
// during login is fatal and drops the connection, while a refused CWD, TYPE or PORT of a later
// operation fails only that operation. The cases that break have logged in and share the code
// below the switch; the others return.
void Session::onReply(const FtpReply& reply) {
    const FtpTimeouts& t = m_options.timeouts;
    switch (m_step) {
    case Step::Greeting:
        // "120 ready in n minutes" may come before the 220; a few, not an endless stream of them.
        if (reply.isPreliminary() && m_preliminaries < 3) {
            // Three preliminary replies are waited through; a fourth fails the test for 220 below.
            ++m_preliminaries;
            return awaitReply(Step::Greeting, t.replyMs);
        }
        if (reply.code != 220)
            return fatal(refusal(reply));
        send(QStringLiteral("USER ") + m_endpoint.user);
        return awaitReply(Step::User, t.replyMs);
    case Step::User:
        if (reply.code == 331) {
            send(QStringLiteral("PASS ") + m_endpoint.password, QStringLiteral("PASS ***"));
            return awaitReply(Step::Pass, t.replyMs);
        }
        if (!codeIn(reply.code, {230, 232}))
            return fatal(refusal(reply));
        break; // logged in
    case Step::Pass:
        if (reply.code != 230)
            return fatal(refusal(reply));
        break; // logged in
    case Step::Feat: {
        // Housekeeping: the replies to FEAT and SYST are not needed, whatever they are.
        m_wantedType = m_options.type;
        send(m_wantedType == FtpType::Ascii ? QStringLiteral("TYPE A") : QStringLiteral("TYPE I"));
        return awaitReply(Step::LoginType, t.replyMs);
    }
    case Step::LoginType:
        if (reply.code != 200)
            return fatal(refusal(reply, m_wantedType == FtpType::Ascii ? QStringLiteral("TYPE A")
                                                                       : QStringLiteral("TYPE I")));
        // Noted only after the server has accepted the type, so it reflects what is in force on
        // this connection.
        m_announcedType = m_wantedType;
        send(QStringLiteral("SYST"));
        return awaitReply(Step::Syst, t.replyMs);
    case Step::Syst:
        status(QStringLiteral("Connection established"));
        // The login is complete here whatever the code of the SYST reply was.
        return complete({});
    case Step::Cwd:
        if (!codeIn(reply.code, {200, 250}))
            return fail(refusal(reply, QStringLiteral("CWD ") + m_op->name));
        return complete({});
    case Step::TransferType:
        if (reply.code != 200)
            return fail(refusal(reply, m_wantedType == FtpType::Ascii ? QStringLiteral("TYPE A")
                                                                      : QStringLiteral("TYPE I")));
        m_announcedType = m_wantedType;
        return afterType();
    case Step::Pasv:
        return openPassive(reply);
    case Step::Port:
        if (reply.code != 200)
            return fail(refusal(reply, m_portCommand));
        return sendTransferCommand();
    case Step::Preliminary:
        return preliminary(reply);
    case Step::Final:
        return finalReply(reply);
    case Step::AbortFollowUp:
    case Step::LocalDrain2:
        // The reply was awaited only to keep the command sequence in step; what gets reported is
        // the failure that came before it.
        return fail(m_pendingError);
    case Step::LocalDrain:
        // After 426 or 450 one more reply is awaited. If it were left unread, the next command
        // would take it for its own answer.
        if (codeIn(reply.code, {426, 450}))
            return awaitReply(Step::LocalDrain2, t.replyMs);
        return fail(m_pendingError);
    default:
        return;
    }
    // USER or PASS ended the login.
    notify(m_options.loggedIn);
    send(QStringLiteral("FEAT"));
    awaitReply(Step::Feat, t.replyMs);
}

void Session::onTick() {
    if (m_ended || !m_op)
        return;
    const qint64 now = m_loop.now();
    const FtpTimeouts& t = m_options.timeouts;
    // The limit of the whole operation goes first, so that neither retries nor renewed deadlines
    // can extend it. A limit of 0 means none.
    if (m_op->timeLimitMs > 0 && now - m_opStartedAt >= m_op->timeLimitMs)
        return fatal(timeLimitText());
    if (m_retry) {
        // Cleared before the call, since the method may run short again and set it anew through
        // retryLater().
        const auto again = std::exchange(m_retry, nullptr);
        return (this->*again)();
    }
    if (m_deadline > 0 && now >= m_deadline) {
        m_deadline = 0;
        switch (m_step) {
        case Step::Resolving:
            return fatal(QStringLiteral("Could not resolve %1 within %2 s")
                             .arg(m_endpoint.host, seconds(t.connectMs)));
        case Step::Connecting:
            m_connectFailure = QStringLiteral("Could not connect to %1 port %2 within %3 s")
                                   .arg(m_addresses.value(m_addressIndex - 1).toString())
                                   .arg(m_endpoint.port)
                                   .arg(seconds(t.connectMs));
            m_control.close();
            m_controlEvents = 0;
            return connectNext();
        case Step::DataConnecting:
            // Only the operation fails here, whereas the Accepting case below also drops the
            // control connection.
            return fail(QStringLiteral("Could not connect to %1 port %2 within %3 s")
                            .arg(m_peer.toString())
                            .arg(m_dataPort)
                            .arg(seconds(t.connectMs)));
        case Step::Accepting:
            return fatal(QStringLiteral("The server did not open the data connection within %1 s")
                             .arg(seconds(t.connectMs)));
        default:
            // Unsent bytes left in m_out mean that the server stopped reading, which is a
            // different failure from not answering.
            if (!m_out.isEmpty())
                return fatal(QStringLiteral("The server took no command for %1 s").arg(seconds(t.replyMs)));
            return fatal(QStringLiteral("No reply from the server within %1 s").arg(seconds(t.replyMs)));
        }
    }
    if (m_step == Step::Data)
        transferTick(now);
}

} // namespace FtpEngineDetail
