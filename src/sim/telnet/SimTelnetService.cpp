/*
 * Plays a router's Telnet login and shell to each client. SimTelnetService accepts connections and
 * keeps the sessions; a session's start() sends the greeting, and from then on incoming bytes
 * drive it: onReadyRead() passes them to feedByte(), which takes out Telnet commands and gathers
 * lines, and onLine() moves the dialogue on and answers through send(). When texts are split,
 * m_outQueue and m_pieceTimer stand between send() and the socket. Router and log are held by
 * reference and must outlive the service and its sessions.
 */
#include "sim/telnet/SimTelnetService.h"

#include "core/Error.h"
#include "core/text/Cp932.h"
#include "sim/SimLog.h"
#include "sim/router/SimRouter.h"
#include "sim/snmp/SimProbeTexts.h"

#include <QTcpSocket>

namespace {

constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr unsigned char TTYPE = 24;
constexpr int kPieceIntervalMs = 20;
constexpr qsizetype kMaxLine = 4096;

} // namespace

SimTelnetSession::SimTelnetSession(QTcpSocket* socket, const SimRouter& router, SimLog& log, QObject* parent)
    : QObject(parent), m_socket(socket), m_router(router), m_log(log) {
    // Takes the socket over from the server that accepted it, so it is deleted together with this
    // session.
    m_socket->setParent(this);
    m_pieceTimer.setInterval(kPieceIntervalMs);
    connect(&m_pieceTimer, &QTimer::timeout, this, &SimTelnetSession::flushPiece);
    connect(m_socket, &QTcpSocket::readyRead, this, &SimTelnetSession::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, [this] { Q_EMIT ended(this); });
}

QString SimTelnetSession::who() const {
    return m_router.config().address.toString() + QStringLiteral(" telnet");
}

QByteArray SimTelnetSession::prompt() const {
    return Cp932::encode(SimProbeTexts::modelName(m_router.config().model) +
                         SimProbeTexts::promptStyle(m_router.config()) + QLatin1Char(' '));
}

void SimTelnetSession::start() {
    const SimTelnetConfig& c = m_router.config().telnet;
    if (c.silent)
        return;
    if (c.complaint == QLatin1String("no more jobs")) {
        send("no more jobs\r\n", true);
        return;
    }
    // IAC DO TERMINAL-TYPE, then the greeting. The terminal type is asked for once the client agrees.
    const char doTtype[] = {char(IAC), char(DO), char(TTYPE)};
    const QByteArray negotiation(doTtype, sizeof doTtype);
    send(negotiation + "\r\nKORVAnet " + Cp932::encode(SimProbeTexts::modelName(m_router.config().model)) +
         "\r\n\r\nLogin: ");
}

void SimTelnetSession::send(const QByteArray& bytes, bool thenClose) {
    const int split = m_router.config().telnet.splitBytes;
    // Once a close has been asked for it stays so, even if more text joins the queue before the
    // queue has run empty.
    m_closeAfterQueue = m_closeAfterQueue || thenClose;
    if (split <= 0) {
        m_socket->write(bytes);
        if (thenClose) {
            m_socket->flush();
            m_socket->disconnectFromHost();
        }
        return;
    }
    m_outQueue += bytes;
    // The first piece leaves at once and the rest follow on the timer: 10 bytes with a split of 4
    // go out as 4, 4 and 2, one interval apart. While the timer runs, new text only joins the
    // queue, which keeps the order. A text that fits in one piece still starts the timer; its next
    // tick finds nothing and stops it.
    if (!m_pieceTimer.isActive()) {
        flushPiece();
        m_pieceTimer.start();
    }
}

void SimTelnetSession::flushPiece() {
    const int split = m_router.config().telnet.splitBytes;
    if (!m_outQueue.isEmpty()) {
        m_socket->write(m_outQueue.left(split));
        m_socket->flush();
        m_outQueue.remove(0, split);
    }
    // The close waits for an empty queue, so a farewell text is not cut short. An empty text sent
    // with thenClose gets here directly.
    if (m_outQueue.isEmpty()) {
        m_pieceTimer.stop();
        if (m_closeAfterQueue)
            m_socket->disconnectFromHost();
    }
}

void SimTelnetSession::onReadyRead() {
    const QByteArray bytes = m_socket->readAll();
    for (const char c : bytes)
        feedByte(quint8(c));
}

// Handles one byte. All progress lives in members, so a command or line broken across two reads
// carries on where it stopped.
void SimTelnetSession::feedByte(unsigned char c) {
    switch (m_iacState) {
    case 1: // after IAC
        if (c == IAC)
            break; // an escaped 255 in data: not part of any line the dialogue needs
        if (c == SB) {
            m_iacState = 3;
            m_subnegotiation.clear();
            return;
        }
        // WILL, WONT, DO and DONT are followed by an option byte; any other command is complete
        // here and is dropped.
        m_iacState = (c == WILL || c == WONT || c == DO || c == DONT) ? 2 : 0;
        return;
    case 2: // the option of WILL/WONT/DO/DONT
        m_iacState = 0;
        if (c == TTYPE) {
            // Written straight to the socket, past the queue, so this request goes out in one
            // piece even when texts are split.
            const unsigned char ask[] = {IAC, SB, TTYPE, 1, IAC, SE};
            m_socket->write(reinterpret_cast<const char*>(ask), sizeof ask);
        }
        return;
    case 3:
        // Bytes past the 256 kept are dropped, but the search for the closing IAC SE goes on.
        if (c == IAC)
            m_iacState = 4;
        else if (m_subnegotiation.size() < 256)
            m_subnegotiation.append(char(c));
        return;
    case 4:
        if (c == SE) {
            m_iacState = 0;
            // The content is the option, a 0 and the name, so the name starts at index 2: 24, 0,
            // "VT100" is logged as TERMINAL-TYPE VT100.
            if (m_subnegotiation.startsWith(char(TTYPE)) && m_subnegotiation.size() > 1 &&
                m_subnegotiation[1] == 0)
                m_log.command(who(), "TERMINAL-TYPE " + m_subnegotiation.mid(2));
        } else {
            m_iacState = 3;
        }
        return;
    default:
        break;
    }
    // The second byte of an escaped 255 arrives here with state 1. Testing for state 0 lets it
    // pass as data instead of starting another command.
    if (c == IAC && m_iacState == 0) {
        m_iacState = 1;
        return;
    }
    m_iacState = 0;
    // CR LF and CR NUL each end one line, not two. The flag outlasts the read, so the LF may come
    // in a later packet.
    if (m_skipLineFeed) {
        m_skipLineFeed = false;
        if (c == '\n' || c == '\0')
            return;
    }
    if (c == '\r' || c == '\n') {
        m_skipLineFeed = c == '\r';
        onLine(std::exchange(m_line, {}));
        return;
    }
    if (m_line.size() < kMaxLine)
        m_line.append(char(c));
}

void SimTelnetSession::onLine(const QByteArray& line) {
    const SimRouterConfig& config = m_router.config();
    switch (m_state) {
    case State::Login:
        m_log.command(who(), "LOGIN " + line);
        m_user = line;
        m_state = State::Password;
        send("password: ");
        return;
    case State::Password: {
        m_log.command(who(), "PASSWORD ****");
        // Checked before the credentials, so even the right password meets this complaint.
        if (config.telnet.complaint == QLatin1String("illegal password")) {
            m_state = State::Closing;
            send("\r\nillegal password\r\n", true);
            return;
        }
        // The Telnet user and password each replace the router's own one separately; setting only
        // one leaves the other in force.
        const QByteArray user = config.telnet.user.value_or(config.user);
        const QByteArray password = config.telnet.password.value_or(config.password);
        if (m_user != user || line != password) {
            m_state = State::Login;
            send("\r\nLogin incorrect\r\nLogin: ");
            return;
        }
        m_state = State::Shell;
        send("\r\n" + prompt());
        return;
    }
    case State::Shell:
        m_log.command(who(), line);
        if (line == "show version") {
            send(Cp932::encode(SimProbeTexts::versionAnswer(config, m_router.state())) + prompt());
        } else if (line == "hereis") {
            send(Cp932::encode(SimProbeTexts::hereisAnswer(config, m_router.state())) + prompt());
        } else if (line == "exit" || line == "logout") {
            m_state = State::Closing;
            send("", true);
        } else if (line.isEmpty()) {
            send(prompt());
        } else {
            send("% Unknown command\r\n" + prompt());
        }
        return;
    // Lines that still arrive while the close is pending are neither logged nor answered.
    case State::Closing:
        return;
    }
}

SimTelnetService::SimTelnetService(const SimRouter& router, SimLog& log, QObject* parent)
    : QObject(parent), m_router(router), m_log(log) {
    connect(&m_server, &QTcpServer::newConnection, this, &SimTelnetService::onNewConnection);
}

SimTelnetService::~SimTelnetService() {
    for (SimTelnetSession* s : m_sessions) {
        // Cuts the link to the ended handler first, so that it cannot change m_sessions while this
        // loop walks the list.
        s->disconnect(this);
        delete s;
    }
}

void SimTelnetService::listen(quint16 port) {
    if (!m_server.listen(m_router.config().address, port))
        throw RudoError(QStringLiteral("Cannot listen for Telnet on %1:%2: %3")
                            .arg(m_router.config().address.toString())
                            .arg(port)
                            .arg(m_server.errorString()));
}

void SimTelnetService::onNewConnection() {
    while (m_server.hasPendingConnections()) {
        QTcpSocket* socket = m_server.nextPendingConnection();
        // A restarting router does not talk; more sessions than a router takes are cut at once.
        if (!m_router.state().up || m_sessions.size() >= kMaxSessions) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto* session = new SimTelnetSession(socket, m_router, m_log, this);
        connect(session, &SimTelnetSession::ended, this, [this](SimTelnetSession* s) {
            // Off the list first, so the destructor does not delete it a second time.
            // deleteLater() is needed because the signal comes from within the session's own code.
            m_sessions.removeOne(s);
            s->deleteLater();
        });
        // Listed before start(), which may already close the connection ("no more jobs"); the
        // ended handler must find the session in the list.
        m_sessions.append(session);
        session->start();
    }
}
