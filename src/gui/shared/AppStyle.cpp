#include "gui/shared/AppStyle.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImageReader>
#include <QLibraryInfo>
#include <QStringList>
#include <QTranslator>

namespace AppStyle {

namespace {

// Window frames: the icon at the left, minimise / maximise / close at the right, and the margins
// around the caption; about 24 px for the icon and each button, with spacing, and generous margins.
constexpr int kFrameAllowance = 160;
// Title bars tend to use a larger font than the widgets.
constexpr double kTitleFontScale = 1.25;

} // namespace

QString title() {
    return QStringLiteral("RUDODovu");
}

QFont font(int pixelSize) {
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

QIcon windowIcon() {
    // The scalable icon needs Qt's SVG image plug-in; the bitmap drawn from it serves without one.
    if (QImageReader::supportedImageFormats().contains("svg"))
        return QIcon(QStringLiteral(":/rudodovu/rudodovu.svg"));
    return QIcon(QStringLiteral(":/rudodovu/rudodovu-128.png"));
}

bool installQtTranslations() {
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    return true;
}

QLocale locale() {
    return QLocale(QLocale::Japanese, QLocale::Japan);
}

bool useJapanese() {
    QLocale::setDefault(locale());
    return installQtTranslations();
}

int captionMinimumWidth(const QString& caption) {
    QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
    if (titleFont.pixelSize() > 0)
        titleFont.setPixelSize(qRound(titleFont.pixelSize() * kTitleFontScale));
    else
        titleFont.setPointSizeF(titleFont.pointSizeF() * kTitleFontScale);
    titleFont.setBold(true);
    return QFontMetrics(titleFont).horizontalAdvance(caption) + kFrameAllowance;
}

} // namespace AppStyle
