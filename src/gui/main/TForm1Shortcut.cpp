// The main window's desktop shortcut for the router in hand.
#include "gui/main/TForm1.h"

#include "core/Error.h"
#include "core/crypto/PasswordCipher.h"
#include "core/settings/Settings.h"
#include "gui/shared/DesktopShortcut.h"

#include <QCoreApplication>
#include <QLineEdit>

void TForm1::CreateShortcutClick() {
    showDisplayPage();
    if (!confirmReplacingEdits())
        return;
    if (IP->text().isEmpty()) {
        clearLog();
        addLogLine(QStringLiteral("IPアドレスを入力してください。"));
        beep();
        return;
    }
    try {
        DesktopShortcut::Fields fields;
        fields.programPath = QCoreApplication::applicationFilePath();
        fields.address = IP->text();
        fields.storedPassword =
            EncipherPassword(Enable_pass->text(),
                             Settings().passPhrase([this](const QString& notice) { addLogLine(notice); }));
        // The router in hand's model (from its record or the maker's page), which the maker's page
        // shows only while connected; a window started for this address keeps the one it was given.
        fields.model = !CurrentModel.isEmpty()           ? CurrentModel
                       : IP->text() == commandLineArg(1) ? commandLineArg(3)
                                                         : QString();
        // Started from the shortcut, the program must find the same inventory (StartDir/DB).
        fields.workingDir = StartDir;
        fields.login = login->text();
        // Checked before the report line, so a refused address is not announced as added.
        DesktopShortcut::fileNameFor(fields.address);
        DesktopShortcut::entryText(fields);
        clearLog();
        addLogLine(QStringLiteral("デスクトップにショートカットを追加します。"));
        beep();
        const QString written = DesktopShortcut::write(fields, DesktopShortcut::desktopFolder());
        addLogLine(QStringLiteral("ショートカットを作成しました: ") + written);
    } catch (const RudoError& e) {
        showError(e.message());
    }
}
