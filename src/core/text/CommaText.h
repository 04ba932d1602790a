#pragma once

#include <QString>
#include <QStringList>

// The comma-text line form of the inventory's CSV files and of the bulk upgrade's log line.
namespace CommaText {

// Joins fields with ",". A field holding a character U+0001..U+0020, a double quote or a comma is
// put in double quotes with its quotes doubled; other fields, the empty one included, are written as
// they are. A list of one empty field is written as "\"\"", so that it reads back as one field.
QString join(const QStringList& fields);

// Splits one line: characters U+0001..U+0020 before and after a field are skipped; a field that
// starts with a double quote runs to its closing quote (or the end of the line), "\"\"" inside it
// standing for one quote; any other field ends at the first U+0001..U+0020 or comma. Two commas in a
// row give an empty field, and a comma that is the line's very last character adds one empty field.
QStringList split(const QString& line);

// Splits a text into lines at CR LF, CR or LF. A line break at the very end adds no empty line.
QStringList splitLines(const QString& text);

} // namespace CommaText
