// The main window's side of the device selection window: opening a router from the inventory and
// handing over the connection to be saved as a record.

#include "gui/main/TForm1.h"

#include "core/settings/Settings.h"

#include <QLineEdit>
#include <QTabWidget>

void TForm1::openRouter(const QString& address, const QString& loginName, const QString& password,
                        const QString& modelKey) {
    IP->setText(address);
    login->setText(loginName);
    Enable_pass->setText(password);
    CurrentModel = modelKey;
    selectModel(modelKey); // Maker's firmware page: its versions when the site is open
    PageControl2->setCurrentWidget(TabSheet4);
    raise();
    activateWindow();
}

TForm1::RouterConnection TForm1::routerConnection() const {
    return {IP->text(), login->text(), Enable_pass->text(), CurrentModel};
}

QByteArray TForm1::recordPassPhrase() {
    return Settings().passPhrase([this](const QString& notice) { addLogLine(notice); });
}
