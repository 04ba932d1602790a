#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The text of the settings file, kept line by line so that a rewrite changes only the line of the
// key that was set. The format is deliberately small:
//   "[section]"   starts a section;
//   "key=value"   the value is the rest of the line after the first "=", with blanks (space, tab)
//                 trimmed at both ends, and nothing else interpreted: no quotes, escapes, lists;
//   ";..." "#..." comments, kept as they are, like blank lines.
// A line of any other form is an error, as are bytes that are not UTF-8 (an optional byte order mark
// is kept); line ends are LF or CR LF.
class IniText {
  public:
    // Throws RudoError naming `fileName` and the line when the bytes are not UTF-8 or a line has no
    // known form.
    static IniText parse(const QByteArray& bytes, const QString& fileName);

    QByteArray toBytes() const;

    // Every value of `key` in every "[section]" block of that name, in file order. A key written more
    // than once gives more than one value; the caller decides what that means.
    QStringList values(const QString& section, const QString& key) const;

    // Replaces the one line holding the key, else adds it at the end of the section's last block, else
    // appends the section. Throws RudoError when the key is present more than once.
    void setValue(const QString& section, const QString& key, const QString& value, const QString& fileName);

    // Space and tab: what the reader trims around keys and values.
    static QString trimBlanks(const QString& s);

  private:
    struct Line {
        QString text;    // the line as it stands, without its line end
        QString section; // the section it belongs to
        QString key;     // for key lines: the key; empty for every other line
        QString value;
        bool header = false;
    };
    QList<Line> m_lines;
    bool m_bom = false;
    bool m_crlf = false;
};
