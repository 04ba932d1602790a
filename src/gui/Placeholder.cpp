/*
 * Builds a titled window whose layout and single label Qt deletes with it.
 */
#include "Placeholder.h"

#include <QLabel>
#include <QVBoxLayout>

Placeholder::Placeholder(QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("RUDODovu"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("RUDODovu"), this));
}
