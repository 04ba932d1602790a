#pragma once

#include <QString>

// How a failure of a router operation reaches the operator: a Japanese sentence first, then the
// network or FTP layer's own words in parentheses, so the operator reads what happened and a
// technician still finds the exact cause.
namespace OperationErrorText {

// What the operation had reached when it failed, for errors whose words alone do not tell (a login
// refused looks like any other server reply).
struct Stage {
    bool connected = false; // the TCP connection to the router was made
    bool loggedIn = false;  // the router accepted the login
};

// The Japanese sentence for `error`, without the original.
QString sentence(const QString& error, const Stage& stage = {});

// sentence(), then `error` in full-width parentheses: "接続できませんでした（Connection refused）".
QString describe(const QString& error, const Stage& stage = {});

} // namespace OperationErrorText
