/*
 * Pairs scripted servers that misbehave with the client action that meets them and a fragment of
 * the error that must result. A script plays the server through ScriptPeer, sending replies and
 * expecting commands in the order the client issues them, and then breaks the exchange at one
 * point. Returning from a script drops the control connection, so the scripts that test a bad
 * reply or a silence stay in waitClosed until the client gives up.
 */
#pragma once

// Broken or hostile servers on the control connection and around the data connection, and the short
// time limits the tests that use them run with. Each must end in a clear error.

#include "FtpTestSupport.h"

#include <vector>

namespace {

// The table's messages quote these limits, as in "within 1 s" and "No data arrived for 1 s", so a
// changed value here needs changed texts there.
inline FtpTimeouts quick() {
    FtpTimeouts t;
    t.connectMs = 1000;
    t.replyMs = 1000;
    t.dataIdleMs = 1000;
    return t;
}

inline void flush(QTcpSocket& s) {
    while (s.bytesToWrite() > 0 && s.state() == QAbstractSocket::ConnectedState)
        s.waitForBytesWritten(1000);
}

// Sends `bytes` on a data connection and closes it, as the sending side does at the end of the data.
inline void sendAndClose(QTcpSocket& data, const QByteArray& bytes) {
    // The flush has to come before the close: with bytes still queued, disconnectFromHost only
    // schedules the close, and a script's thread runs no event loop to finish it.
    data.write(bytes);
    flush(data);
    data.disconnectFromHost();
}

// For Connect the fault lies in the greeting, so those scripts never call login; the other actions
// need a complete login first. ListPassive is the one that makes the client ask with PASV instead
// of PORT.
enum class Action { Connect, Cwd, Retrieve, ListPassive };

struct FaultCase {
    const char* name;
    ScriptedServer::Script script;
    Action action;
    const char* messagePart;
};

// The table: each server script, what the client does against it, and a part of the error it must
// end with.
inline std::vector<FaultCase> faultCases() {
    return {
        {"garbage greeting",
         [](ScriptPeer& p) {
             p.send("hello there\r\n");
             p.waitClosed();
         },
         Action::Connect, "malformed reply: \"hello there\""},
        {"greeting cut off by a close", [](ScriptPeer& p) { p.send("220-Welcome\r\n22"); }, Action::Connect,
         "cut off"},
        {"refusing greeting",
         [](ScriptPeer& p) {
             p.send("421 Too many users\r\n");
             p.waitClosed();
         },
         Action::Connect, "Too many users"},
        {"endless preliminary greeting",
         [](ScriptPeer& p) {
             // A 1xx reply announces another one, so a client that simply waits for the final
             // reply would read on for the whole loop. The state check ends the loop once the
             // client has hung up.
             for (int i = 0; i < 1000 && p.control().state() == QAbstractSocket::ConnectedState; ++i)
                 p.send("120 Service ready soon\r\n");
             p.waitClosed();
         },
         Action::Connect, "Service ready soon"},
        {"no greeting at all", [](ScriptPeer& p) { p.waitClosed(); }, Action::Connect,
         "No reply from the server within 1 s"},
        {"421 in the middle of the session",
         [](ScriptPeer& p) {
             p.login();
             p.expect("CWD ");
             // The script ends here, so the connection is lost right after the reply. The error
             // must still carry the server's text and not just the loss.
             p.send("421 Service not available, closing control connection.\r\n");
         },
         Action::Cwd, "Service not available, closing control connection."},
        {"no answer to a command",
         [](ScriptPeer& p) {
             p.login();
             p.expect("CWD ");
             p.waitClosed();
         },
         Action::Cwd, "No reply from the server within 1 s"},
        {"a reply that never ends",
         [](ScriptPeer& p) {
             p.login();
             p.expect("CWD ");
             // "250-" opens a multi-line reply that only a line starting with "250 " would end.
             // The loop offers up to 4000 lines of 102 bytes, 408000 bytes in all, and the client
             // has to stop on size, since data keeps arriving.
             p.send("250-start\r\n");
             for (int i = 0; i < 4000 && p.control().state() == QAbstractSocket::ConnectedState; ++i)
                 p.send(QByteArray(100, 'z') + "\r\n");
         },
         Action::Cwd, "too long"},
        {"data connection that never comes",
         [](ScriptPeer& p) {
             p.login();
             p.expectPort();
             p.expect("RETR ");
             p.send("150 Opening data connection\r\n");
             p.waitClosed();
         },
         Action::Retrieve, "did not open the data connection within 1 s"},
        {"data connection that moves nothing",
         [](ScriptPeer& p) {
             p.login();
             const auto port = p.expectPort();
             p.expect("RETR ");
             p.send("150 Opening data connection\r\n");
             // The variable keeps the socket open during waitClosed. Were the result dropped, the
             // connection would close at once and the client would see an end of data instead of a
             // silence.
             auto data = p.connectData(port);
             p.waitClosed();
         },
         Action::Retrieve, "No data arrived for 1 s"},
        {"server drops everything in the middle of a transfer",
         [](ScriptPeer& p) {
             p.login();
             const auto port = p.expectPort();
             p.expect("RETR ");
             p.send("150 Opening data connection\r\n");
             auto data = p.connectData(port);
             data->write(QByteArray(100000, 'd'));
             flush(*data);
             // No 226 follows, and the control connection goes too as the script returns.
             data->abort();
         },
         Action::Retrieve, "The remote host closed the connection"},
        {"passive reply without a port",
         [](ScriptPeer& p) {
             p.login();
             p.expect("PASV");
             p.send("227 Entering Passive Mode (nothing here)\r\n");
             p.waitClosed();
         },
         Action::ListPassive, "names no usable port"},
        {"refused data connection",
         [](ScriptPeer& p) {
             p.login();
             p.expectPort();
             p.expect("RETR ");
             // The refusal comes in place of the 150, so the client must report it without waiting
             // for a data connection.
             p.send("425 Can't open data connection.\r\n");
             p.waitClosed();
         },
         Action::Retrieve, "Can't open data connection."},
    };
}

} // namespace
