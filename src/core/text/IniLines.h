#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>
#include <optional>

// The rules that differ between the ini files this program reads and writes (the settings file, the
// router records). Everything else about the format is the same for both and lives in IniLines.
struct IniDialect {
    enum class Blanks {
        SpaceAndTab,      // only " " and TAB are trimmed
        ControlsAndSpace, // every character U+0000..U+0020 is trimmed
    };
    // What reading trims at both ends of a line, a section name, a key and a value.
    Blanks blanks;
    // The characters that start a comment line (after the blanks).
    QStringView commentMarks;
    // How section names and keys compare.
    Qt::CaseSensitivity names;
    // A line that is not blank, a comment, "[section]" or "key=value" (with a key that is neither empty
    // nor starts with "["): refused (true), else kept as a line that never matches a key, and "=" with
    // any key, even an empty one, makes an entry.
    bool strict;
    // A section written more than once: only its first block counts, and in it the first line of a key
    // (true); else all its blocks count as one, and a key set lands in the last of them.
    bool firstBlockOnly;
    // What is written back: every line as it stands (false), or only the sections, each line trimmed
    // and each section followed by one empty line; comments, blank lines and lines before the first
    // section are then dropped (true).
    bool normalize;
};

// Ini text, line by line, without any file access: a rewrite changes only the line of the key that
// was set (in a normalizing dialect, the rest is only tidied as IniDialect says). Lines are given and
// taken without their line ends; bytes, encodings and line ends are the caller's.
//
// Reading: a line (trimmed) that is empty or starts with a comment mark is kept but means nothing;
// "[name]" starts a section (name trimmed); "key=value" is split at its first "=" and both are
// trimmed. Lines before the first section belong to no section and never match a key.
class IniLines {
  public:
    // Called with the 1-based number of a line of unknown form in a strict dialect; it throws.
    using RefuseLine = std::function<void(qsizetype lineNumber)>;

    explicit IniLines(const IniDialect& dialect) : m_dialect(&dialect) {}

    // The dialect must outlive the document. In a strict dialect a line of unknown form is passed
    // to `refuse` (RudoError naming the line when it returns).
    static IniLines parse(const QStringList& lines, const IniDialect& dialect, const RefuseLine& refuse = {});

    // The values of `key` in the section, in file order, as far as the dialect's repeat rule looks
    // (only the first with firstBlockOnly, else every block of the section).
    QStringList values(const QString& section, const QString& key) const;
    // The first of values(), or nullopt.
    std::optional<QString> value(const QString& section, const QString& key) const;

    // Replaces the first line of the key in the section by key + "=" + value, else adds that line
    // after the section's last entry (in the first block, or the last one when all blocks count), else
    // appends the section after an empty line. Checks nothing: the caller refuses names and values
    // that would not read back, and keys present more than once where that matters.
    void setValue(const QString& section, const QString& key, const QString& value);

    // The lines to write, without line ends.
    QStringList lines() const;

    // The sections in file order, each with its entries and keyless lines (trimmed), comments and
    // blank lines left out.
    struct Section {
        QString name;
        QStringList lines;
    };
    QList<Section> sections() const;

    static QString trim(QStringView s, IniDialect::Blanks blanks);
    // trim(s) != s, without making the trimmed copy.
    static bool hasBlankEnds(QStringView s, IniDialect::Blanks blanks);

  private:
    enum class Kind { Nothing, Header, Entry, Keyless };
    struct Line {
        QString text; // as read, or as set
        Kind kind = Kind::Nothing;
        qsizetype block = -1; // index of the section header line it follows; -1 before the first
        QString name;         // a header's section name, an entry's key
        QString value;        // an entry's value
    };

    bool sameName(const QString& a, const QString& b) const;
    // The header lines of `section` that lookups use.
    QList<qsizetype> blocksOf(const QString& section) const;

    const IniDialect* m_dialect;
    QList<Line> m_lines;
};
