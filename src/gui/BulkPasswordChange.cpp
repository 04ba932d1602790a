/*
 * Asks once for a new password, enciphers it and writes the same stored text into each record,
 * stopping at the first failure. The result tells the caller whether a password was given, which
 * records were written and what went wrong. Enciphering comes first, so a failure there ends the
 * run before any record is written.
 */
#include "BulkPasswordChange.h"

#include "DialogService.h"
#include "Error.h"
#include "StoredPassword.h"
#include "TForm1.h"
#include "settings/Settings.h"
#include "store/BulkPassword.h"
#include "text/VisibleText.h"

#include <QDir>
#include <QSet>

namespace BulkPasswordChange {

Result run(QWidget* parent, DialogService& dialogs, const QStringList& recordPaths) {
    Result result;
    QString text;
    if (!dialogs.inputText(parent, QStringLiteral("パスワード一括変更"), QStringLiteral("新パスワード"),
                           text) ||
        text.isEmpty())
        return result;
    result.asked = true;
    QString stored;
    try {
        stored = StoredPassword::encipher(text, Settings().passPhrase([](const QString& notice) {
            if (Form1)
                Form1->addLogLine(notice);
        }));
    } catch (const RudoError& e) {
        result.error = e.message();
        dialogs.error(
            parent,
            QStringLiteral("パスワードを変更できませんでした\n%1").arg(VisibleText::escaped(e.message())));
        return result;
    }
    result.storedPassword = stored;
    // Written one by one, so that a failure still tells which records hold the new password.
    QSet<QString> seen;
    for (const QString& path : recordPaths) {
        // Paths are compared as written, so a repeated one is neither written nor counted twice.
        if (seen.contains(path))
            continue;
        seen.insert(path);
        try {
            BulkPassword::setStoredPassword({path}, stored);
        } catch (const RudoError& e) {
            // With A, B, C and a failure at B, written holds only A, the message counts 1 and C is
            // not tried.
            result.error = e.message();
            dialogs.error(parent, QStringLiteral("パスワードを変更できませんでした (%1)\n%2\n"
                                                 "それより前の %3台は新しいパスワードに変更済みです。")
                                      .arg(QDir::toNativeSeparators(path), VisibleText::escaped(e.message()))
                                      .arg(result.written.size()));
            break;
        }
        result.written.append(path);
    }
    // No record took the new password, so none is reported.
    if (result.written.isEmpty())
        result.storedPassword.clear();
    return result;
}

} // namespace BulkPasswordChange
