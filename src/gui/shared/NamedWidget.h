#pragma once

#include <QLatin1String>
#include <QPushButton>
#include <QString>

// Controls carry their designer names as object names (tests and style sheets find them by it), and
// an optional tool tip.
namespace NamedWidget {

template <typename T> T* named(T* widget, const char* name, const QString& hint = {}) {
    widget->setObjectName(QLatin1String(name));
    if (!hint.isEmpty())
        widget->setToolTip(hint);
    return widget;
}

inline QPushButton* button(QWidget* parent, const char* name, const QString& caption,
                           const QString& hint = {}) {
    return named(new QPushButton(caption, parent), name, hint);
}

} // namespace NamedWidget
