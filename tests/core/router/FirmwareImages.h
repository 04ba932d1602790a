#pragma once

#include <QByteArray>
#include <QRandomGenerator>

// A firmware image as the simulated routers read it: the header line naming model and version, then
// `size` bytes in all of reproducible noise.
inline QByteArray firmwareImage(const QByteArray& header, qsizetype size, quint32 seed = 42) {
    QByteArray image = header + '\n';
    const qsizetype start = image.size();
    image.resize(size);
    QRandomGenerator gen(seed);
    for (qsizetype i = start; i < size; ++i)
        image[i] = char(gen.generate() & 0xff);
    return image;
}
