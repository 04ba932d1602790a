/*
 * Gives the FTP tests two kinds of server, along with helpers for files, sockets and repeatable
 * data. Ftpd runs ftpd.py as a child process and learns its port from the first line of output.
 * ScriptedServer runs a caller's script on a thread of its own against a single control
 * connection, where ScriptPeer sends the replies and checks the commands. A failed expectation is
 * thrown, caught on that thread and stored under m_mutex, so a test learns of it only through
 * finish().
 */
#include "FtpTestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <future>
#include <stdexcept>
#include <sys/socket.h>

namespace {

// Derives from std::exception through runtime_error, so the catch in ScriptedServer picks it up
// from any depth of a script and keeps its text.
struct ScriptFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void failScript(const QString& why) {
    throw ScriptFailure(why.toStdString());
}

} // namespace

QStringList Recorder::sentStartingWith(const QString& verb) const {
    QStringList out;
    for (const QString& line : sent)
        if (line.startsWith(verb))
            out.append(line);
    return out;
}

// The same size and seed give the same bytes. Whole 32-bit words are filled first and the rest
// byte by byte: a size of 10 means 2 words and then 2 single bytes.
QByteArray randomBytes(qsizetype size, quint32 seed) {
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    const qsizetype words = size / 4;
    gen.fillRange(reinterpret_cast<quint32*>(out.data()), words);
    for (qsizetype i = words * 4; i < size; ++i)
        out[i] = static_cast<char>(gen.generate());
    return out;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    // A file that cannot be opened and an empty file give the same empty result.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The system picks a free port, and the listener closes on return, so a connection to that number
// is refused as long as nothing else takes the port.
quint16 closedPort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

void resetSocket(QTcpSocket& socket) {
    const qintptr fd = socket.socketDescriptor();
    if (fd != -1) {
        // Lingering switched on with a time of 0 makes the close send a reset instead of a normal
        // end, so the peer sees an error and not the end of the data. It must be set before
        // abort(), which gives up the descriptor.
        const linger l{1, 0};
        ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    socket.abort();
}

void flushSocket(QTcpSocket& socket) {
    // The limit covers the whole flush, so a peer that stops reading cannot hold the test for more
    // than about 5 s.
    const QDeadlineTimer deadline(5000);
    while (socket.bytesToWrite() > 0 && socket.state() == QAbstractSocket::ConnectedState &&
           !deadline.hasExpired())
        socket.waitForBytesWritten(100);
}

// --- Ftpd ------------------------------------------------------------------------------------------

Ftpd::Ftpd(const QString& root, const QStringList& extraArgs) {
    QStringList args{QStringLiteral(RUDO_SOURCE_DIR "/tests/fixtures/ftpd.py"),
                     QStringLiteral("--root"),
                     root,
                     QStringLiteral("--user"),
                     QStringLiteral("u"),
                     QStringLiteral("--password"),
                     QStringLiteral("p"),
                     QStringLiteral("--time-limit"),
                     QStringLiteral("280")};
    args += extraArgs;
    // Python's error messages go straight to the test's own output, which leaves standard output
    // to the READY line.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("/usr/bin/python3"), args);
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("cannot start /usr/bin/python3: ") + m_process.errorString();
        return;
    }
    const QDeadlineTimer deadline(20000);
    QByteArray out;
    // The line may come in pieces, so output is gathered up to the first newline, with one
    // deadline for all the reads.
    while (!deadline.hasExpired() && !out.contains('\n')) {
        if (!m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            break;
        out += m_process.readAllStandardOutput();
    }
    // A timeout, an early exit and any other first output all end in this check, and the text
    // received so far goes into the error.
    if (!out.startsWith("READY ")) {
        m_error = QStringLiteral("ftpd.py did not start (is python3-pyftpdlib installed?): ") +
                  QString::fromUtf8(out);
        return;
    }
    // "READY 2121" and its newline become 2121: six characters are skipped and the line end is
    // trimmed.
    m_port = static_cast<quint16>(out.mid(6).trimmed().toUInt());
}

Ftpd::~Ftpd() {
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.closeWriteChannel(); // the fixture exits when its stdin ends
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

FtpEndpoint Ftpd::endpoint(const QString& user, const QString& password) const {
    FtpEndpoint e;
    e.host = QStringLiteral("127.0.0.1");
    e.port = m_port;
    e.user = user;
    e.password = password;
    return e;
}

// --- ScriptPeer ------------------------------------------------------------------------------------

void ScriptPeer::send(const QByteArray& raw) {
    // The bytes go out as given, without an added line end, which lets a script send broken or
    // unfinished replies. The wait below is needed because the script's thread has no event loop
    // to write them later.
    m_control.write(raw);
    const QDeadlineTimer deadline(5000);
    while (m_control.bytesToWrite() > 0 && m_control.state() == QAbstractSocket::ConnectedState &&
           !deadline.hasExpired())
        m_control.waitForBytesWritten(100);
}

QByteArray ScriptPeer::expect(const QByteArray& prefix, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!m_control.canReadLine()) {
        if (deadline.hasExpired())
            failScript(
                QStringLiteral("no command from the client; expected %1").arg(QString::fromLatin1(prefix)));
        // The last command can arrive together with the close, so the buffer is checked once more
        // before the closed connection counts as a failure.
        if (!m_control.waitForReadyRead(100) && m_control.state() != QAbstractSocket::ConnectedState &&
            !m_control.canReadLine())
            failScript(QStringLiteral("the client closed the connection; expected %1")
                           .arg(QString::fromLatin1(prefix)));
    }
    const QByteArray line = m_control.readLine().trimmed();
    if (!line.startsWith(prefix))
        failScript(QStringLiteral("expected %1, got %2")
                       .arg(QString::fromLatin1(prefix), QString::fromLatin1(line)));
    return line;
}

// Fixes the order USER, PASS, FEAT, TYPE, SYST; a client that sends anything else in between fails
// the script.
void ScriptPeer::login() {
    send("220 scripted server\r\n");
    expect("USER ");
    send("331 password please\r\n");
    expect("PASS ");
    send("230 logged in\r\n");
    expect("FEAT");
    // The inner lines are traps for the reply parser: one starts with a space and a code, another
    // repeats "211-". Only "211 End" closes the reply.
    send("211-Features:\r\n 200 looks like a code\r\n211-still inside\r\n UTF8\r\n211 End\r\n");
    expect("TYPE ");
    send("200 type set\r\n");
    expect("SYST");
    send("215 UNIX Type: L8\r\n");
}

std::pair<QHostAddress, quint16> ScriptPeer::expectPort() {
    const QByteArray line = expect("PORT ");
    // For "PORT 127,0,0,1,4,1" the text after the verb splits into six numbers; the first four
    // form the address and the last two the port, 4 * 256 + 1 = 1025.
    const QList<QByteArray> n = line.mid(5).split(',');
    if (n.size() != 6)
        failScript(QStringLiteral("bad PORT: %1").arg(QString::fromLatin1(line)));
    const QHostAddress address(QString::fromLatin1(n[0] + '.' + n[1] + '.' + n[2] + '.' + n[3]));
    const quint16 port = static_cast<quint16>(n[4].toUInt() * 256 + n[5].toUInt());
    send("200 PORT ok\r\n");
    return {address, port};
}

std::unique_ptr<QTcpSocket> ScriptPeer::connectData(const std::pair<QHostAddress, quint16>& to,
                                                    const QHostAddress& from) {
    auto s = std::make_unique<QTcpSocket>();
    // A null address leaves the choice of the local one to the system; port 0 takes any free port.
    if (!from.isNull() && !s->bind(from, 0))
        failScript(QStringLiteral("cannot bind %1: %2").arg(from.toString(), s->errorString()));
    s->connectToHost(to.first, to.second);
    if (!s->waitForConnected(5000))
        failScript(QStringLiteral("cannot open the data connection: %1").arg(s->errorString()));
    return s;
}

ScriptPeer::DataChannel ScriptPeer::beginData() {
    DataChannel channel;
    const QDeadlineTimer deadline(5000);
    while (!m_control.canReadLine() && !deadline.hasExpired())
        m_control.waitForReadyRead(100);
    // Peeking leaves the command in the buffer for expect to read. If nothing has come by the
    // deadline, the PORT branch is taken and its expect reports the missing command.
    if (m_control.peek(4) == "PASV") {
        expect("PASV");
        channel.passive = true;
        channel.listener = std::make_unique<QTcpServer>();
        if (!channel.listener->listen(QHostAddress::LocalHost, 0))
            failScript(QStringLiteral("cannot listen: %1").arg(channel.listener->errorString()));
        const quint16 port = channel.listener->serverPort();
        // The listener is already open, so the client may connect as soon as it reads this. The
        // port is sent as two bytes: 50000 becomes 195,80.
        send(QStringLiteral("227 Entering Passive Mode (127,0,0,1,%1,%2)\r\n")
                 .arg(port >> 8)
                 .arg(port & 0xff)
                 .toLatin1());
    } else {
        channel.port = expectPort();
    }
    return channel;
}

std::unique_ptr<QTcpSocket> ScriptPeer::openData(DataChannel& channel) {
    if (!channel.passive)
        return connectData(channel.port);
    if (!channel.listener->hasPendingConnections() && !channel.listener->waitForNewConnection(5000))
        failScript(QStringLiteral("the client did not open the passive data connection"));
    std::unique_ptr<QTcpSocket> s(channel.listener->nextPendingConnection());
    // The server owns the sockets it hands out. Without this, both the listener and the unique_ptr
    // would delete the same socket.
    s->setParent(nullptr);
    return s;
}

// Commands that still arrive are read and thrown away. The result is false if the client is still
// connected at the deadline.
bool ScriptPeer::waitClosed(int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (m_control.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        m_control.waitForReadyRead(100);
        m_control.readAll();
    }
    return m_control.state() != QAbstractSocket::ConnectedState;
}

// --- ScriptedServer --------------------------------------------------------------------------------

ScriptedServer::ScriptedServer(Script script) {
    std::promise<quint16> portPromise;
    std::future<quint16> portFuture = portPromise.get_future();
    m_thread =
        std::thread([this, script = std::move(script), portPromise = std::move(portPromise)]() mutable {
            // The server is created on the thread that uses it, since Qt sockets belong to the
            // thread they are made in.
            QTcpServer server;
            if (!server.listen(QHostAddress::LocalHost, 0)) {
                portPromise.set_value(0);
                return;
            }
            portPromise.set_value(server.serverPort());
            QString failure;
            if (server.waitForNewConnection(10000)) {
                // Declared after the server and so destroyed before it, which is why the socket
                // can stay the server's child here.
                std::unique_ptr<QTcpSocket> control(server.nextPendingConnection());
                try {
                    ScriptPeer peer(*control);
                    script(peer);
                } catch (const std::exception& e) {
                    failure = QString::fromUtf8(e.what());
                }
                // The session ends the moment the script returns or throws, whatever the client is
                // doing.
                control->abort();
            } else {
                failure = QStringLiteral("the client never connected");
            }
            std::lock_guard lock(m_mutex);
            m_failure = failure;
        });
    // Blocks until the thread is listening, so endpoint() has its port once the constructor
    // returns. A failed listen gives port 0.
    m_port = portFuture.get();
}

ScriptedServer::~ScriptedServer() {
    // Joining is required: destroying a std::thread that is still joinable ends the program.
    finish();
}

FtpEndpoint ScriptedServer::endpoint() const {
    FtpEndpoint e;
    e.host = QStringLiteral("127.0.0.1");
    e.port = m_port;
    e.user = QStringLiteral("root");
    e.password = QStringLiteral("secret");
    return e;
}

// Waits for the script to end and may be called again, as the join happens only once. An empty
// result means that no failure was recorded.
QString ScriptedServer::finish() {
    if (!m_joined && m_thread.joinable()) {
        m_thread.join();
        m_joined = true;
    }
    std::lock_guard lock(m_mutex);
    return m_failure;
}
