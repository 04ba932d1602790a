#pragma once

#include <QByteArray>
#include <QString>

// Which router model a firmware image is for, and whether that is the router's. A KORVAnet image
// starts with a header line naming its model:
//
//     KORVA-FIRM <model key> <version>[ <total size in bytes>]
//
// (fields separated by single blanks, ended by LF or CR LF within the first 256 bytes). A router
// given another model's image takes the bytes and then holds no valid firmware on that side, so a
// write is questioned whenever both models are known and differ.
namespace FirmwareImageModel {

// The header's bytes at most: an image that names no model there names none.
constexpr qsizetype MaxHeaderBytes = 256;

// The model key the header at the start of `head` names; empty when there is no such header.
QString ofHeader(const QByteArray& head);
// ofHeader() of the file's first bytes; empty when it cannot be read or carries no header.
QString ofFile(const QString& path);
// True when both model keys are known (not blank) and differ, letter case aside.
bool differs(const QString& imageModel, const QString& routerModel);

} // namespace FirmwareImageModel
