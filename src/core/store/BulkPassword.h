#pragma once

#include <QString>
#include <QStringList>

namespace BulkPassword {

// Writes one stored password text (already enciphered, once for all) as connect/PASS into every
// record, in the order given, each path once even when it is given twice (a row both selected and
// ticked). A missing record is created with this one key. An empty stored text is refused: an empty
// password cannot be set this way. The first write that fails raises RudoError; the records before it
// keep the new value. Returns the paths written, in order.
QStringList setStoredPassword(const QStringList& recordPaths, const QString& storedPassword);

} // namespace BulkPassword
