/*
 * A widget set up wholly by its constructor; a window when parentless.
 */
#pragma once

#include <QWidget>

class Placeholder : public QWidget {
    Q_OBJECT
public:
    explicit Placeholder(QWidget* parent = nullptr);
};
