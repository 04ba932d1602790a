#pragma once

#include <QString>
#include <stdexcept>

// The one error type of the core. Its message is what the user sees: for FTP the server's own reply
// text, for the network the socket's description, for files the path and the reason.
class RudoError : public std::runtime_error {
public:
    explicit RudoError(const QString& message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString& message() const noexcept { return m_message; }

private:
    QString m_message;
};
