#include "TForm2.h"

#include "AppStyle.h"

TForm2* Form2 = nullptr;

TForm2::TForm2(DialogService& dialogs, QWidget* parent) : QWidget(parent, Qt::Window), m_dialogs(dialogs) {
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("機器の選択"));
    setFont(AppStyle::font(12));
    // Closing the main window ends the program, whether or not this window is open.
    setAttribute(Qt::WA_QuitOnClose, false);
    Form2 = this;
}

TForm2::~TForm2() {
    if (Form2 == this)
        Form2 = nullptr;
}
