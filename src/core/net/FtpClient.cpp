/*
 * Runs the control connection of a blocking FTP client and supplies the socket, address and text
 * helpers its transfers need. connectToHost() resolves the name, tries the addresses in turn,
 * reads the greeting and logs in; after that a command goes out through send(), its answer comes
 * back through readReply(), and require() judges the code. Waits are cut into slices of at most
 * SliceMs so that checkAbort() soon sees an abort() from another thread. Failures come in two
 * kinds: fatal() drops the connection before it throws, while a refusal thrown by require() leaves
 * it open for the next command. The blocking public methods first make a ThreadBinding, which
 * brings the control socket to the calling thread and detaches it again at the end.
 */
#include "net/FtpClient.h"

#include "Error.h"
#include "net/FtpClientImpl.h"
#include "settings/Settings.h"
#include "text/Cp932.h"

#include <QBuffer>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace FtpDetail;

namespace {

// A name lookup runs on a thread of its own so that its wait can be bounded and aborted: the
// system resolver blocks for as long as it likes. A lookup that is given up finishes by itself.
struct Lookup {
    // Guards the fields below. The waiting caller and the lookup thread share this object through
    // a shared_ptr, so it lives until the later of the two lets go.
    std::mutex mutex;
    std::condition_variable done;
    // The condition the waiter tests: it tells a real result from a spurious wake-up or the end of
    // a slice.
    bool finished = false;
    int rc = 0;
    QList<QHostAddress> addresses;
};

} // namespace

namespace FtpDetail {

// Dividing by 1000.0 keeps fractions: 1500 gives "1.5" and 10000 gives "10".
QString seconds(qint64 ms) {
    return QString::number(ms / 1000.0);
}

// Only exact multiples are shown in MiB, so no rounded figure appears: 16777216 gives "16 MiB
// (16777216 bytes)", 1048577 gives "1048577 bytes".
QString sizeText(qint64 bytes) {
    constexpr qint64 MiB = 1024 * 1024;
    if (bytes >= MiB && bytes % MiB == 0)
        return QStringLiteral("%1 MiB (%2 bytes)").arg(bytes / MiB).arg(bytes);
    return QStringLiteral("%1 bytes").arg(bytes);
}

// Finds the size in a reply such as "Opening data connection (1234 bytes)", here 1234. Returns -1
// when there is no such part or the number does not fit in 64 bits, so -1 means unknown and 0 is a
// real size.
qint64 announcedSize(const QString& text) {
    static const QRegularExpression re(QStringLiteral("\\((\\d+) bytes\\)"));
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return -1;
    bool ok = false;
    const qint64 size = m.captured(1).toLongLong(&ok);
    return ok ? size : -1;
}

// POSIX lets the two codes differ, so both are tested.
bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Fills `out` in network byte order and returns the length that belongs to the family chosen,
// which the socket calls need beside the pointer. An IPv4-mapped IPv6 address also takes the IPv4
// branch.
socklen_t toSockaddr(const QHostAddress& address, quint16 port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&out);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        sin->sin_addr.s_addr = htonl(v4);
        return sizeof(sockaddr_in);
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    std::memcpy(&sin6->sin6_addr, &v6, sizeof v6);
    // Link-local addresses need the interface index; an empty scope converts to 0, which means
    // none.
    sin6->sin6_scope_id = address.scopeId().toUInt();
    return sizeof(sockaddr_in6);
}

// Returns an empty string on success, else the error text. `listener` is replaced only on success;
// on failure the local socket closes itself on return.
QString openActiveListener(const QHostAddress& localAddress, Socket& listener, QString& portCommand) {
    bool isV4 = false;
    const quint32 local = localAddress.toIPv4Address(&isV4);
    if (!isV4)
        return QStringLiteral("Active mode (PORT) needs an IPv4 connection to the server; use passive mode");
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.isOpen())
        return qt_error_string(errno);
    // sin_port stays 0, so bind() lets the kernel pick a free port; getsockname() below reads back
    // which one it was.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(local);
    socklen_t len = sizeof sin;
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&sin), len) != 0 ||
        ::listen(socket.fd(), 4) != 0 ||
        ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        return qt_error_string(errno);
    const quint16 port = ntohs(sin.sin_port);
    portCommand = QStringLiteral("PORT %1,%2,%3,%4,%5,%6")
                      .arg(local >> 24)
                      .arg((local >> 16) & 0xff)
                      .arg((local >> 8) & 0xff)
                      .arg(local & 0xff)
                      .arg(port >> 8)
                      .arg(port & 0xff);
    listener = std::move(socket);
    return {};
}

// Blocks for as long as the system resolver does, so resolve() calls it on a separate thread.
// Returns getaddrinfo()'s code, 0 for success.
int lookUpHost(const QByteArray& name, QList<QHostAddress>& addresses) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
    for (addrinfo* a = rc == 0 ? found : nullptr; a; a = a->ai_next)
        addresses.append(QHostAddress(a->ai_addr));
    if (found)
        ::freeaddrinfo(found);
    return rc;
}

// The next wait in milliseconds: what is left of the deadline, at most SliceMs. The lower bound of
// 0 matters because poll() takes a negative timeout as "wait forever".
int sliceOf(const QDeadlineTimer& deadline) {
    return static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 0, SliceMs));
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Moving a socket onto itself must not close it.
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

// The descriptor is cleared as it is closed, so a second call does nothing and cannot close a
// number the system has since given to something else.
void Socket::close() {
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

void Socket::reset() {
    if (m_fd < 0)
        return;
    // Lingering switched on with a time of 0 makes close() discard unsent data and send a reset,
    // so the peer sees a broken connection and not a normal end of data.
    const linger l{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

// Bytes received by the kernel but not yet read; 0 when the socket is closed or the query fails.
qint64 Socket::bytesQueuedIn() const {
    int n = 0;
    return m_fd >= 0 && ::ioctl(m_fd, FIONREAD, &n) == 0 ? n : 0;
}

// Bytes in the kernel's send queue that the peer has not acknowledged. Bytes written minus this
// value is what has arrived at the other side.
qint64 Socket::bytesUnacknowledged() const {
    int n = 0;
    return m_fd >= 0 && ::ioctl(m_fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

bool codeIn(int code, std::initializer_list<int> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

} // namespace FtpDetail

// --- Impl: notices, control connection --------------------------------------------------------

void FtpClient::Impl::status(const QString& text) {
    if (observer)
        observer->ftpStatus(text);
}

void FtpClient::Impl::wire(bool sent, const QString& line) {
    if (observer)
        observer->ftpWire(sent, line);
}

bool FtpClient::Impl::connected() const {
    return control && control->state() == QAbstractSocket::ConnectedState;
}

void FtpClient::Impl::checkAbort() {
    // Reading and clearing in one step consumes the request, so one abort() ends one call.
    if (abortRequested.exchange(false)) {
        // Set before the throw so that connectToHost() can tell an abort from an address that
        // merely failed.
        aborting = true;
        fatal(QStringLiteral("Aborted"));
    }
}

// For failures after which the exchange of commands and replies cannot go on.
void FtpClient::Impl::fatal(const QString& message) {
    dropConnection();
    throw RudoError(message);
}

void FtpClient::Impl::dropConnection() {
    // State first, notices last: an observer that throws must not leave a half-closed client.
    const bool hadConnection = control != nullptr;
    if (control) {
        control->abort();
        control.reset();
    }
    // Bytes of a half-received reply must not be taken for the start of the next server's
    // greeting.
    parser.reset();
    // The transfer type is state of the server's session, so a new session has to be told again.
    announcedType.reset();
    endTransfer(false);
    if (hadConnection)
        status(QStringLiteral("Disconnected."));
}

// Does nothing when no transfer is running. The flag is cleared before the notices, so a
// dropConnection() that follows the normal end, or an observer's exception, does not report the
// end twice.
void FtpClient::Impl::endTransfer(bool complete) {
    if (!inTransfer)
        return;
    inTransfer = false;
    if (transferNotices && observer)
        observer->ftpTransferEnd();
    transferNotices = false;
    status(complete ? QStringLiteral("Transfer complete") : QStringLiteral("Transfer aborted"));
}

Socket FtpClient::Impl::connectTcp(const QHostAddress& address, quint16 port) {
    const QDeadlineTimer deadline(timeouts.connectMs);
    sockaddr_storage sa;
    const socklen_t len = toSockaddr(address, port, sa);
    const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw RudoError(qt_error_string(errno));
    // Owns the descriptor from here on, so each throw below closes it.
    Socket guard(fd);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
    if (rc != 0 && errno != EINPROGRESS)
        throw RudoError(qt_error_string(errno));
    // A connect() that succeeded at once skips the loop; otherwise each pass waits one slice and
    // then looks again for an abort or the deadline.
    while (rc != 0) {
        checkAbort();
        if (deadline.hasExpired())
            throw RudoError(QStringLiteral("Could not connect to %1 port %2 within %3 s")
                                .arg(address.toString())
                                .arg(port)
                                .arg(seconds(timeouts.connectMs)));
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, sliceOf(deadline));
        if (n < 0 && errno != EINTR)
            throw RudoError(qt_error_string(errno));
        // Either the slice ran out or a signal interrupted the wait; neither says anything about
        // the connection.
        if (n <= 0)
            continue;
        // A failed connect also makes the socket writable, so only SO_ERROR tells success from
        // failure.
        int err = 0;
        socklen_t errLen = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
        if (err != 0)
            throw RudoError(qt_error_string(err));
        rc = 0;
    }
    return guard;
}

std::unique_ptr<QTcpSocket> FtpClient::Impl::openTcp(const QHostAddress& address, quint16 port) {
    Socket connected = connectTcp(address, port);
    auto socket = std::make_unique<QTcpSocket>();
    // Until the QTcpSocket has accepted the descriptor, `connected` still owns it and closes it on
    // the throw. Releasing it earlier would leak it here.
    if (!socket->setSocketDescriptor(connected.fd(), QAbstractSocket::ConnectedState, QIODevice::ReadWrite))
        throw RudoError(socket->errorString());
    connected.release(); // the QTcpSocket owns it now
    // Commands and replies are short lines answered in turn: without this, Nagle's algorithm holds a
    // line back until the peer's delayed acknowledgement, adding tens of milliseconds per exchange.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return socket;
}

// Sends one command line and waits until it has left Qt's buffer. `shown`, when not empty,
// replaces the command in the transcript, which keeps a password out of it.
void FtpClient::Impl::send(const QString& command, const QString& shown) {
    // A line break would end the command early and make the server read the rest as another one.
    // The check comes before anything is written, so the connection stays usable.
    if (command.contains(QLatin1Char('\r')) || command.contains(QLatin1Char('\n')) ||
        command.contains(QChar(0)))
        throw RudoError(QStringLiteral("A name or value sent to the server must not contain line breaks"));
    QByteArray bytes = Cp932::encode(command);
    checkAbort();
    if (!connected())
        throw RudoError(QStringLiteral("Not connected"));
    wire(true, shown.isEmpty() ? command : shown);
    bytes += "\r\n";
    control->write(bytes);
    const QDeadlineTimer deadline(timeouts.replyMs);
    // write() only fills the socket's buffer; waitForBytesWritten() moves it on without an event
    // loop. Failures here are fatal because part of the line may already have gone out.
    while (control->bytesToWrite() > 0) {
        checkAbort();
        if (control->state() != QAbstractSocket::ConnectedState)
            fatal(control->errorString());
        if (deadline.hasExpired())
            fatal(QStringLiteral("The server took no command for %1 s").arg(seconds(timeouts.replyMs)));
        control->waitForBytesWritten(sliceOf(deadline));
    }
}

FtpReply FtpClient::Impl::remember(FtpReply reply) {
    lastCode = reply.code;
    lastText = reply.text;
    return reply;
}

// Takes one complete reply from the parser, or returns false when more bytes are needed. A reply
// the parser rejects ends the connection.
bool FtpClient::Impl::takeParsed(FtpReply& out) {
    try {
        if (!parser.next(out))
            return false;
    } catch (const RudoError& e) {
        fatal(e.message());
    }
    for (const QString& line : out.lines)
        wire(false, line);
    out = remember(std::move(out));
    return true;
}

FtpReply FtpClient::Impl::readReply() {
    if (!control)
        throw RudoError(QStringLiteral("Not connected"));
    const QDeadlineTimer deadline(timeouts.replyMs);
    FtpReply reply;
    for (;;) {
        // The parser is asked before the socket: one read may have brought two replies, say 150
        // and 226, and waiting for new bytes would then run into the timeout.
        if (takeParsed(reply))
            return reply;
        checkAbort();
        // Bytes are read before the state is looked at, so a last reply sent just before the
        // server closed is still delivered.
        if (control->bytesAvailable() > 0) {
            parser.feed(control->readAll());
            continue;
        }
        if (control->state() != QAbstractSocket::ConnectedState) {
            QString why = control->errorString();
            if (parser.hasPartialReply())
                why += QStringLiteral(" (the server's reply was cut off)");
            fatal(why);
        }
        if (deadline.hasExpired())
            fatal(QStringLiteral("No reply from the server within %1 s").arg(seconds(timeouts.replyMs)));
        control->waitForReadyRead(sliceOf(deadline));
    }
}

// Like readReply() but without waiting: false means no complete reply yet. A lost connection is
// not reported here as an error.
bool FtpClient::Impl::pollReply(FtpReply& out) {
    if (takeParsed(out))
        return true;
    if (!control)
        return false;
    // A wait of 0 ms makes the socket fetch what the kernel already holds, which would otherwise
    // need an event loop.
    if (control->bytesAvailable() == 0 && control->state() == QAbstractSocket::ConnectedState)
        control->waitForReadyRead(0);
    if (control->bytesAvailable() > 0)
        parser.feed(control->readAll());
    return takeParsed(out);
}

FtpReply FtpClient::Impl::command(const QString& command, const QString& shown) {
    send(command, shown);
    return readReply();
}

// Throws unless the code is accepted, leaving the connection as it is. With context "CWD x" and
// the reply 550 "No such directory" the message is "CWD x: 550 No such directory"; without a
// context it is the reply's text alone, or its code when the text is blank.
void FtpClient::Impl::require(const FtpReply& reply, std::initializer_list<int> accepted,
                              const QString& context) {
    if (codeIn(reply.code, accepted))
        return;
    const bool noText = reply.text.trimmed().isEmpty();
    if (context.isEmpty())
        throw RudoError(noText ? QStringLiteral("The server replied %1").arg(reply.code) : reply.text);
    // The command, then the reply as the server gave it: a bare "ok" says nothing about what failed.
    throw RudoError(noText ? QStringLiteral("%1: %2").arg(context).arg(reply.code)
                           : QStringLiteral("%1: %2 %3").arg(context).arg(reply.code).arg(reply.text));
}

void FtpClient::Impl::login(const FtpEndpoint& endpoint) {
    FtpReply reply = command(QStringLiteral("USER ") + endpoint.user);
    if (reply.code == 331) {
        reply = command(QStringLiteral("PASS ") + endpoint.password, QStringLiteral("PASS ***"));
        // No context is given: naming the command here would put the password into the error
        // message.
        require(reply, {230});
    } else {
        require(reply, {230, 232});
    }
    if (observer)
        observer->ftpLoginDone();
    // Housekeeping: the replies to FEAT and SYST are not needed, whatever they are.
    command(QStringLiteral("FEAT"));
    announceType();
    command(QStringLiteral("SYST"));
}

void FtpClient::Impl::announceType() {
    // Recorded as announced only after the 200, so after a refusal ensureType() tries again before
    // the next use.
    const FtpType wanted = type;
    const QString typeCommand =
        wanted == FtpType::Ascii ? QStringLiteral("TYPE A") : QStringLiteral("TYPE I");
    require(command(typeCommand), {200}, typeCommand);
    announcedType = wanted;
}

// Saves an exchange when the server already has the wanted type.
void FtpClient::Impl::ensureType() {
    if (!announcedType || *announcedType != type)
        announceType();
}

// --- thread binding ------------------------------------------------------------------------------

FtpClient::Impl::ThreadBinding::ThreadBinding(Impl& d) : m_d(d) {
    // A new call starts without the previous call's abort mark.
    d.aborting = false;
    // Qt lets a thread pull an object to itself only when that object belongs to no thread, which
    // is the state the destructor leaves the socket in.
    if (d.control && d.control->thread() != QThread::currentThread())
        d.control->moveToThread(QThread::currentThread());
}

// Detaches the socket so that the next call may come from another thread. The call may have
// dropped the connection, hence the test.
FtpClient::Impl::ThreadBinding::~ThreadBinding() {
    if (m_d.control)
        m_d.control->moveToThread(nullptr);
}

// --- FtpTimeouts -----------------------------------------------------------------------------------

FtpTimeouts FtpTimeouts::fromSettings(const Settings& s) {
    FtpTimeouts t;
    t.connectMs = s.connectTimeoutMs();
    t.replyMs = s.replyTimeoutMs();
    t.dataIdleMs = s.dataIdleTimeoutMs();
    t.minRate = s.minTransferRate();
    t.memoryReadMaxBytes = s.pseudoFileMaxBytes();
    return t;
}

// --- FtpClient -------------------------------------------------------------------------------------

FtpClient::FtpClient(FtpTimeouts timeouts) : d(std::make_unique<Impl>()) {
    d->timeouts = timeouts;
}

FtpClient::~FtpClient() = default;

// The client does not own the observer: it must live until it is replaced. Null turns the notices
// off.
void FtpClient::setObserver(FtpObserver* observer) {
    d->observer = observer;
}
// A wait builds its deadline when it begins, so new limits do not change one already running.
void FtpClient::setTimeouts(const FtpTimeouts& t) {
    d->timeouts = t;
}
const FtpTimeouts& FtpClient::timeouts() const {
    return d->timeouts;
}
void FtpClient::setDataMode(FtpDataMode mode) {
    d->dataMode = mode;
}
FtpDataMode FtpClient::dataMode() const {
    return d->dataMode;
}
FtpType FtpClient::transferType() const {
    return d->type;
}
bool FtpClient::isConnected() const {
    return d->connected();
}
int FtpClient::lastReplyCode() const {
    return d->lastCode;
}
QString FtpClient::lastReplyText() const {
    return d->lastText;
}
// Only sets a flag; the blocking call finds it at its next checkAbort(), usually within one slice.
void FtpClient::abort() {
    d->abortRequested = true;
}
void FtpClient::clearAbort() {
    d->abortRequested = false;
}

void FtpClient::setTransferType(FtpType type) {
    Impl::ThreadBinding bind(*d);
    // Stored before it is announced: if the server refuses TYPE, the wanted type stays set and is
    // announced again later.
    d->type = type;
    if (d->connected())
        d->ensureType();
}

QList<QHostAddress> FtpClient::Impl::resolve(const QString& host) {
    QHostAddress literal;
    if (literal.setAddress(host))
        return {literal};
    status(QStringLiteral("Resolving hostname %1.").arg(host));
    const QByteArray name = host.toUtf8();
    // Held by shared_ptr and captured by value: after a timeout or abort the detached thread runs
    // on and writes its result here, when this call's own variables are gone.
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, name] {
        QList<QHostAddress> addresses;
        // The slow lookup runs without the lock; holding it would keep the waiting caller from
        // waking for its abort and deadline checks.
        const int rc = lookUpHost(name, addresses);
        std::lock_guard lock(lookup->mutex);
        lookup->rc = rc;
        lookup->addresses = std::move(addresses);
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();

    const QDeadlineTimer deadline(timeouts.connectMs);
    for (;;) {
        // Comes before the lock is taken, and the lock is released at the end of each pass, so the
        // lookup thread can deliver its result.
        checkAbort();
        std::unique_lock lock(lookup->mutex);
        if (lookup->done.wait_for(lock, std::chrono::milliseconds(sliceOf(deadline)),
                                  [&] { return lookup->finished; }))
            break;
        if (deadline.hasExpired())
            throw RudoError(
                QStringLiteral("Could not resolve %1 within %2 s").arg(host, seconds(timeouts.connectMs)));
    }
    std::lock_guard lock(lookup->mutex);
    // A lookup may succeed and still give no address; that is reported as an unknown name, since
    // code 0 has no error text of its own.
    if (lookup->rc != 0 || lookup->addresses.isEmpty())
        throw RudoError(
            QStringLiteral("Cannot resolve %1: %2")
                .arg(host, QString::fromLocal8Bit(::gai_strerror(lookup->rc ? lookup->rc : EAI_NONAME))));
    QList<QHostAddress> addresses = lookup->addresses;
    // IPv4 first: active mode announces the address with PORT, which knows only IPv4.
    std::stable_sort(addresses.begin(), addresses.end(), [](const QHostAddress& a, const QHostAddress& b) {
        return a.protocol() == QAbstractSocket::IPv4Protocol && b.protocol() != QAbstractSocket::IPv4Protocol;
    });
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    return addresses;
}

void FtpClient::connectToHost(const FtpEndpoint& endpoint) {
    Impl::ThreadBinding bind(*d);
    // The old connection is dropped before the new attempt, so a failed attempt leaves the client
    // disconnected and not on the previous server.
    if (d->control) {
        d->status(QStringLiteral("Disconnecting."));
        d->dropConnection();
    }
    try {
        d->checkAbort();
        const QList<QHostAddress> addresses = d->resolve(endpoint.host);
        QString failure;
        // Each address gets the full connect timeout, so three silent addresses can take three
        // times connectMs.
        for (const QHostAddress& address : addresses) {
            d->status(QStringLiteral("Connecting to %1.").arg(address.toString()));
            try {
                d->control = d->openTcp(address, endpoint.port);
                break;
            } catch (const RudoError& e) {
                // An abort ends the whole attempt; without this test it would count as one failed
                // address and the next would be tried.
                if (d->aborting)
                    throw;
                // Overwritten on each failure, so the error reported is that of the last address
                // tried.
                failure = e.message();
            }
        }
        if (!d->control)
            throw RudoError(failure);
        d->status(QStringLiteral("Connected."));
        // "120 ready in n minutes" may come before the 220; a few, not an endless stream of them.
        FtpReply greeting = d->readReply();
        // At most three preliminary replies are passed over; the fourth reply must be the 220.
        for (int i = 0; i < 3 && greeting.isPreliminary(); ++i)
            greeting = d->readReply();
        d->require(greeting, {220});
        d->login(endpoint);
        d->status(QStringLiteral("Connection established"));
    } catch (...) {
        // After a refused greeting or login the socket is still open and is closed here. After
        // fatal() it is already gone, and no second "Disconnected." is given.
        d->dropConnection();
        throw;
    }
}

void FtpClient::cwd(const QString& dir) {
    Impl::ThreadBinding bind(*d);
    // Comes before the connection test, so a pending abort is reported as "Aborted" even when not
    // connected.
    d->checkAbort();
    if (!d->connected())
        throw RudoError(QStringLiteral("Not connected"));
    const QString cwdCommand = QStringLiteral("CWD ") + dir;
    d->require(d->command(cwdCommand), {200, 250}, cwdCommand);
}

void FtpClient::retrieve(const QString& name, QIODevice& sink, qint64 maxBytes) {
    Impl::ThreadBinding bind(*d);
    d->transfer(Impl::Kind::Retrieve, QStringLiteral("RETR ") + name, sink, maxBytes);
}

void FtpClient::store(const QString& name, QIODevice& source) {
    Impl::ThreadBinding bind(*d);
    // -1 means no size limit; the amount sent is set by the source.
    d->transfer(Impl::Kind::Store, QStringLiteral("STOR ") + name, source, -1);
}

QList<FtpListEntry> FtpClient::list(const QString& path) {
    Impl::ThreadBinding bind(*d);
    // The listing is collected in memory, so MaxListingBytes bounds what a server can make the
    // client hold. It is parsed only after the whole transfer has succeeded.
    QByteArray listing;
    QBuffer buffer(&listing);
    buffer.open(QIODevice::WriteOnly);
    d->transfer(Impl::Kind::List, path.isEmpty() ? QStringLiteral("LIST") : QStringLiteral("LIST ") + path,
                buffer, MaxListingBytes);
    buffer.close();
    return FtpListing::parse(listing);
}

void FtpClient::close() {
    Impl::ThreadBinding bind(*d);
    if (!d->control)
        return;
    // Closing must not fail: an observer that throws is ignored here.
    try {
        d->status(QStringLiteral("Disconnecting."));
    } catch (...) {
    }
    // A separate try, so that an observer throwing at the first notice does not prevent the
    // disconnect. dropConnection() releases the socket before its own notices, so it is closed
    // even if those throw.
    try {
        d->dropConnection();
    } catch (...) {
    }
}
