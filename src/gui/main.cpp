#include "Placeholder.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("RUDODovu"));
    Placeholder w;
    w.show();
    return QApplication::exec();
}
