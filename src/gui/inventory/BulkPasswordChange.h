#pragma once

#include <QString>
#include <QStringList>

class DialogService;
class QWidget;

// The bulk password change of the router list ("パスワード一括変更"): one new privileged password,
// asked for once and enciphered once, becomes connect/PASS of every chosen record. Nothing is sent to
// the routers.
namespace BulkPasswordChange {

struct Result {
    bool asked = false;     // the operator gave a password (not cancelled, not empty)
    QString storedPassword; // the stored password text written; empty when nothing was
    QStringList written;    // record paths that now hold it, in order (each once)
    QString error;          // the failure that stopped the writes; empty when all were written
};

// Asks for the new password (input box "パスワード一括変更", prompt "新パスワード", masked, then once more
// to confirm; a mismatch is told and may be typed again), logs how many records took it, enciphers it with
// the settings' pass phrase and writes it into the records at recordPaths, in order, each once. Cancel
// or an empty entry changes nothing. A failure (no usable pass phrase, a password the cipher cannot
// take, a record that cannot be written) is shown in the standard error box; records written before it
// keep the new password. The caller puts storedPassword into the password column of the rows of
// `written`.
Result run(QWidget* parent, DialogService& dialogs, const QStringList& recordPaths);

} // namespace BulkPasswordChange
