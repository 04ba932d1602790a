#pragma once

#include "core/text/IniLines.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The text of the settings file: IniLines in the settings dialect, so that a rewrite changes only the
// line of the key that was set. The format is deliberately small:
//   "[section]"   starts a section;
//   "key=value"   the value is the rest of the line after the first "=", with blanks (space, tab)
//                 trimmed at both ends, and nothing else interpreted: no quotes, escapes, lists;
//   ";..." "#..." comments, kept as they are, like blank lines.
// Section names and keys are case-sensitive. A line of any other form is an error, as are bytes that
// are not UTF-8 (an optional byte order mark is kept); line ends are LF or CR LF.
class IniText {
  public:
    static constexpr IniDialect kDialect{
        .blanks = IniDialect::Blanks::SpaceAndTab,
        .commentMarks = u";#",
        .names = Qt::CaseSensitive,
        .strict = true,
        .firstBlockOnly = false,
        .normalize = false,
    };

    IniText() : m_lines(kDialect) {}

    // Throws RudoError naming `fileName` and the line when the bytes are not UTF-8 or a line has no
    // known form.
    static IniText parse(const QByteArray& bytes, const QString& fileName);

    QByteArray toBytes() const;

    // Every value of `key` in every "[section]" block of that name, in file order. A key written more
    // than once gives more than one value; the caller decides what that means.
    QStringList values(const QString& section, const QString& key) const {
        return m_lines.values(section, key);
    }

    // Replaces the one line holding the key, else adds it at the end of the section's last block, else
    // appends the section. Throws RudoError when the key is present more than once.
    void setValue(const QString& section, const QString& key, const QString& value, const QString& fileName);

  private:
    IniLines m_lines;
    bool m_bom = false;
    bool m_crlf = false;
};
