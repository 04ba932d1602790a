/*
 * Supplies the shared title and a font whose family is the first installed one of a preference
 * list.
 */
#include "AppStyle.h"

#include <QFontDatabase>
#include <QStringList>

namespace AppStyle {

QString title() {
    return QStringLiteral("RUDODovu");
}

QFont font(int pixelSize) {
    // Filled on the first call, which needs an existing QGuiApplication; fonts installed later are
    // not noticed.
    static const QString family = [] {
        const QStringList installed = QFontDatabase::families();
        for (const QString& candidate :
             {QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("MS PGothic"), QStringLiteral("IPAPGothic"),
              QStringLiteral("IPAGothic"), QStringLiteral("Noto Sans CJK JP")})
            if (installed.contains(candidate))
                return candidate;
        return QStringLiteral("Sans Serif");
    }();
    QFont f(family);
    f.setPixelSize(pixelSize);
    return f;
}

} // namespace AppStyle
