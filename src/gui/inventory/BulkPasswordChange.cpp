#include "inventory/BulkPasswordChange.h"

#include "Error.h"
#include "main/StoredPassword.h"
#include "main/TForm1.h"
#include "settings/Settings.h"
#include "shared/DialogService.h"
#include "store/BulkPassword.h"
#include "text/VisibleText.h"

#include <QDir>
#include <QSet>

namespace BulkPasswordChange {

namespace {

// The password is typed masked, so a typing error cannot be seen: it is typed twice and must match.
// Empty when cancelled or left empty.
QString askTwice(QWidget* parent, DialogService& dialogs) {
    const QString caption = QStringLiteral("パスワード一括変更");
    for (;;) {
        QString first;
        if (!dialogs.inputText(parent, caption, QStringLiteral("新パスワード"), first, true) ||
            first.isEmpty())
            return {};
        QString second;
        if (!dialogs.inputText(parent, caption, QStringLiteral("新パスワード（確認のため、もう一度）"),
                               second, true))
            return {};
        if (second == first)
            return first;
        if (!dialogs.question(parent,
                              QStringLiteral("2回入力したパスワードが一致しません。\nもう一度入力しますか？"),
                              DialogService::Icon::Warning))
            return {};
    }
}

} // namespace

Result run(QWidget* parent, DialogService& dialogs, const QStringList& recordPaths) {
    Result result;
    const QString text = askTwice(parent, dialogs);
    if (text.isEmpty())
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
        if (seen.contains(path))
            continue;
        seen.insert(path);
        try {
            BulkPassword::setStoredPassword({path}, stored);
        } catch (const RudoError& e) {
            result.error = e.message();
            dialogs.error(parent, QStringLiteral("パスワードを変更できませんでした (%1)\n%2\n"
                                                 "それより前の %3台は新しいパスワードに変更済みです。")
                                      .arg(QDir::toNativeSeparators(path), VisibleText::escaped(e.message()))
                                      .arg(result.written.size()));
            break;
        }
        result.written.append(path);
    }
    if (result.written.isEmpty())
        result.storedPassword.clear();
    if (Form1)
        Form1->addLogLine(QStringLiteral("パスワード一括変更: %1 件の接続先のパスワードを変更しました。")
                              .arg(result.written.size()));
    return result;
}

} // namespace BulkPasswordChange
