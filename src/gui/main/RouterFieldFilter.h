#pragma once

#include <QObject>
#include <QString>

class QLineEdit;

// The input rule of the address, login and password fields: only "-", ".", "0"-"9", "A"-"Z", "a"-"z"
// and "_" can be typed. Text that the program puts into the fields is never filtered.
namespace RouterFieldFilter {

bool isAllowed(QChar c);
// `text` without the characters that cannot be typed.
QString allowedOnly(const QString& text);

// Installs the rule on a field:
// - typed characters outside the set are discarded before they reach the field, so no change event
//   fires; editing keys (backspace, delete, arrows, Tab, Enter, Ctrl shortcuts) keep working;
// - text inserted by the operator in other ways (paste, drag and drop, input method) keeps only its
//   allowed characters, so the field can only ever hold what could have been typed. Characters the
//   program set earlier stay untouched.
void install(QLineEdit* field);

// Shows every character of the field as "?" (the password field). text() still gives the real text.
void showAsQuestionMarks(QLineEdit* field);

} // namespace RouterFieldFilter
