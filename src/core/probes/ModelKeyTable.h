#pragma once

#include <QString>

// The one rule by which device texts become model keys, and the version rules of both probes. The
// table is searched top to bottom and the first entry found decides:
//
//   1 "K70" -> "k70v2" with the version-2 marker, else "k70"     5 "J4" -> "j4"
//   2 "K7"  -> "k7v2"  with the marker, else "k7"                 6 "J6" -> "j6"
//   3 "K9"  -> "k9v2"  with the marker, else "k9"                 7 "K3" -> "k3"
//   4 "K5"  -> "k5"                                               none  -> ""
//
// ("K70" contains "K7", so entry 1 comes first.) Each probe consults its own entries in its own
// order; every search is a regular-expression match under the rules of text/Regex.h.
namespace ModelKeyTable {

// SNMP sysDescr: entries 1-7, marker "V02\." (V02 followed by a full stop).
QString fromSysDescr(const QString& sysDescr);
// Telnet, the answer to "show version": entries 1-4, marker "V02".
QString fromShowVersion(const QString& chunk);
// Telnet, the description taken from the answer to "hereis": entries 7, 5, 6.
QString fromDescription(const QString& description);

// Models with one firmware image: the keys that match "j4|j6|k3".
bool isSingleImage(const QString& modelKey);

// The SNMP version text: every match of ".*Ver.* V(.*)" replaced by "V$1", then, for single-image
// models, every match of ".* A V(.*)" by "V$1".
QString sysDescrVersion(const QString& sysDescr, const QString& modelKey);

// The answer to "show version": every match of ".*Firmware version: (.+?)\n.*" replaced by "$1".
QString showVersionVersion(const QString& chunk);

// The answer to "hereis": the description, every match of ".*description: (.+)\(.+" replaced by "$1".
QString hereisDescription(const QString& chunk);
// Its version: every match of ".*A V(.+)" in the description replaced by "V$1".
QString descriptionVersion(const QString& description);

} // namespace ModelKeyTable
