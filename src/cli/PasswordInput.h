#pragma once

#include <QString>

// Where rudoctl takes a password from, besides the command line: a file, stdin, or the terminal.
namespace PasswordInput {

// Prompts on stderr with `label` and reads one line from the terminal without echo. Ctrl-C restores
// the echo and throws Interrupted. Throws RudoError when stdin is not a terminal (`howElse` says what
// to give instead) or nothing was entered.
QString prompt(const QString& howElse, const QString& label = QStringLiteral("Password: "));

// The text of FILE ("-": stdin) without one final line break: a password, or a stored password text,
// alone on its one line. `what` names it in errors. UTF-8; at most 64 KiB; an empty file, a second
// line or bytes that are not UTF-8 are errors naming the file.
QString readFile(const QString& path, const QString& what);

} // namespace PasswordInput
