#include "core/firmware/FirmwareImageModel.h"

#include "core/text/Cp932.h"

#include <QFile>

namespace FirmwareImageModel {

QString ofHeader(const QByteArray& head) {
    const QByteArray start = head.left(MaxHeaderBytes);
    const qsizetype end = start.indexOf('\n');
    if (end < 0)
        return {};
    QByteArray line = start.left(end);
    if (line.endsWith('\r'))
        line.chop(1);
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() < 3 || fields.size() > 4 || fields[0] != "KORVA-FIRM" || fields[1].isEmpty())
        return {};
    return Cp932::decode(fields[1]);
}

QString ofFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return ofHeader(f.read(MaxHeaderBytes));
}

bool differs(const QString& imageModel, const QString& routerModel) {
    const QString image = imageModel.trimmed();
    const QString router = routerModel.trimmed();
    return !image.isEmpty() && !router.isEmpty() && image.compare(router, Qt::CaseInsensitive) != 0;
}

} // namespace FirmwareImageModel
