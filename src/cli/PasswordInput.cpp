/*
 * Reads a secret from the terminal with the echo off, or from a file or stdin, and throws when it
 * cannot get one. prompt() collects single bytes under an InterruptGuard and lets EchoOff put the
 * terminal back before it decides between text and exception. readFile() reads a bounded block,
 * strips one line break and refuses whatever is not a single line of UTF-8.
 */
#include "cli/PasswordInput.h"

#include "cli/Command.h"
#include "cli/Interrupt.h"
#include "core/Error.h"

#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr qint64 MaxFileBytes = 64 * 1024;

// Restores the terminal's echo however the prompt ends.
struct EchoOff {
    termios old{};
    bool changed = false;
    EchoOff() {
        if (tcgetattr(STDIN_FILENO, &old) != 0)
            return;
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Stays false when either call failed, so the destructor never writes back settings that
        // were not read or not changed.
        changed = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
    ~EchoOff() {
        if (changed)
            tcsetattr(STDIN_FILENO, TCSANOW, &old);
        // The user's Enter was not echoed; without this the next output would continue on the
        // prompt's line.
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
};

} // namespace

namespace PasswordInput {

QString prompt(const QString& howElse, const QString& label) {
    if (!isatty(STDIN_FILENO))
        throw RudoError(QStringLiteral("No password: %1").arg(howElse));
    std::fputs(label.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    InterruptGuard guard;
    QByteArray line;
    bool ended = false;
    {
        EchoOff echo;
        // Short polls, so that Ctrl-C is seen whichever thread the signal went to.
        while (!ended) {
            if (InterruptGuard::interrupted())
                break;
            pollfd p{STDIN_FILENO, POLLIN, 0};
            const int n = ::poll(&p, 1, 100);
            if (n < 0 && errno != EINTR)
                break;
            if (n <= 0)
                continue;
            char c = 0;
            const ssize_t got = ::read(STDIN_FILENO, &c, 1);
            if (got < 0 && errno == EINTR)
                continue;
            // End of input leaves `ended` false; what was typed before it still counts as the
            // password.
            if (got <= 0)
                break;
            if (c == '\n')
                ended = true;
            else if (line.size() < MaxFileBytes)
                line += c;
        }
    }
    if (InterruptGuard::interrupted())
        throw Interrupted(QString());
    // Enter alone sets `ended` and so gives an empty password; only end of input or a poll or read
    // error with nothing typed is refused.
    if (!ended && line.isEmpty())
        throw RudoError(QStringLiteral("No password was entered"));
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

QString readFile(const QString& path, const QString& what) {
    QFile f;
    const bool isStdin = path == QLatin1String("-");
    const QString name = isStdin ? QStringLiteral("stdin") : path;
    const bool opened =
        isStdin ? f.open(stdin, QIODevice::ReadOnly) : (f.setFileName(path), f.open(QIODevice::ReadOnly));
    if (!opened)
        throw RudoError(QStringLiteral("Cannot open the %1 file %2: %3").arg(what, name, f.errorString()));
    // One byte over the limit is enough to tell: 65536 bytes pass, 65537 are refused, and stdin
    // needs no known size.
    QByteArray bytes = f.read(MaxFileBytes + 1);
    if (bytes.size() > MaxFileBytes)
        throw RudoError(
            QStringLiteral("The %1 file %2 is larger than 64 KiB; it should hold one line").arg(what, name));
    // LF goes before CR, so "abc\r\n" becomes "abc", while "abc\n\n" keeps one LF and is refused
    // below.
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    if (bytes.isEmpty())
        throw RudoError(QStringLiteral("The %1 file %2 is empty").arg(what, name));
    if (bytes.contains('\n') || bytes.contains('\r'))
        throw RudoError(
            QStringLiteral("The %1 file %2 holds more than one line; put the %1 alone on one line")
                .arg(what, name));
    // Stateless makes a sequence cut off at the end an error instead of being held back for a next
    // call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(bytes);
    if (utf8.hasError())
        throw RudoError(QStringLiteral("The %1 file %2 is not UTF-8 text").arg(what, name));
    return text;
}

} // namespace PasswordInput
