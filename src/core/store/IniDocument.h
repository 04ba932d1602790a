#pragma once

#include "core/text/IniLines.h"

#include <QString>

#include <optional>

// The ini text of a router record, without any file access: parse text into sections, look values
// up, set one value, write the text back. The lines are IniLines' in the record dialect:
//
// Reading: every line is trimmed of characters U+0000..U+0020 at both ends; empty lines, lines starting
// with ";" and lines before the first section are dropped; "[name]" starts a section (name trimmed);
// in a section a line is split at its first "=" into a trimmed key and value, and a line without "="
// is kept but never matches a key. Section names and keys compare without regard to letter case; the
// first section of a name and, in it, the first line of a key win.
//
// Writing: sections and lines keep their order, each section is followed by one empty line, lines
// end with CR LF. Dropped lines stay dropped.
class IniDocument {
  public:
    using Section = IniLines::Section;

    static constexpr IniDialect kDialect{
        .blanks = IniDialect::Blanks::ControlsAndSpace,
        .commentMarks = u";",
        .names = Qt::CaseInsensitive,
        .strict = false,
        .firstBlockOnly = true,
        .normalize = true,
    };

    IniDocument() : m_lines(kDialect) {}

    static IniDocument parse(const QString& text);

    // The value of the first line of `key` in the first section named `section`; nullopt when either
    // is absent. A present key with nothing after "=" gives an empty text.
    std::optional<QString> value(const QString& section, const QString& key) const {
        return m_lines.value(section, key);
    }

    // Replaces the first line of the key in the section by key + "=" + value (the key spelled as
    // given), else appends it to the section; appends the section when it is absent.
    // Throws RudoError, changing nothing, when checkEntry() rejects the names or the value.
    void setValue(const QString& section, const QString& key, const QString& value);

    QString serialize() const;

    // The sections as they would be written (names and lines trimmed, comments left out).
    QList<Section> sections() const { return m_lines.sections(); }

    // Names and values that cannot be written so that they read back as the same entry: empty names,
    // control characters anywhere (C0 with CR, LF, TAB and NUL, DEL, C1), blanks at either end of a
    // name or a value (reading trims them), a key holding "=" or starting with ";" or "[". Throws
    // RudoError saying which.
    static void checkEntry(const QString& section, const QString& key, const QString& value);

    // Trims characters U+0000..U+0020 from both ends.
    static QString trim(QStringView s) { return IniLines::trim(s, kDialect.blanks); }

  private:
    explicit IniDocument(IniLines lines) : m_lines(std::move(lines)) {}

    IniLines m_lines;
};
