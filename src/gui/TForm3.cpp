#include "TForm3.h"

#include "AppStyle.h"

TForm3* Form3 = nullptr;

TForm3::TForm3(DialogService& dialogs, QWidget* parent) : QWidget(parent, Qt::Window), m_dialogs(dialogs) {
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(QStringLiteral("変更後にウィンドウを閉じてください"));
    setFont(AppStyle::font(12));
    // Closing the main window ends the program, whether or not this window is open.
    setAttribute(Qt::WA_QuitOnClose, false);
    Form3 = this;
}

TForm3::~TForm3() {
    if (Form3 == this)
        Form3 = nullptr;
}
