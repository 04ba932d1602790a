#include "core/Error.h"
#include "core/store/IniDocument.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

// std::nullopt in `expected` means that the entry is absent, while "" means that it is there with
// an empty value. The two must stay distinct.
struct ReadCase {
    const char* what;
    const char* text;
    const char* section;
    const char* key;
    std::optional<const char*> expected;
};

TEST(IniDocument, ReadingRules) {
    // Lookup takes the first section whose name matches and does not go on to a later one: ID
    // under the second "[Connect]" is not found although the first section lacks it. "[connect"
    // without its closing bracket opens no section, so the IP line after it counts as standing
    // before the first section and is ignored.
    const ReadCase cases[] = {
        {"plain", "[connect]\r\nIP=192.168.0.1\r\n\r\n", "connect", "IP", "192.168.0.1"},
        {"names ignore letter case", "[CONNECT]\r\nip=10.0.0.1\r\n", "connect", "IP", "10.0.0.1"},
        {"empty value is not absent", "[Information]\r\nSNMP=\r\n", "Information", "SNMP", ""},
        {"missing key", "[Information]\r\nVERSION=V1\r\n", "Information", "SNMP", std::nullopt},
        {"missing section", "[connect]\r\nIP=1\r\n", "Information", "SNMP", std::nullopt},
        {"empty text", "", "connect", "IP", std::nullopt},
        {"blanks and control characters trimmed", "  [ connect ] \t\r\n\t IP =  1.2.3.4 \x01\r\n", "connect",
         "IP", "1.2.3.4"},
        {"comments ignored", "[connect]\r\n;IP=9.9.9.9\r\n  ;IP=8.8.8.8\r\nIP=1.1.1.1\r\n", "connect", "IP",
         "1.1.1.1"},
        {"lines before the first section ignored", "IP=5.5.5.5\r\n[connect]\r\nID=root\r\n", "connect", "IP",
         std::nullopt},
        {"first section wins", "[connect]\r\nIP=a\r\n[Connect]\r\nIP=b\r\nID=x\r\n", "connect", "ID",
         std::nullopt},
        {"first key wins", "[connect]\r\nIP=a\r\nip=b\r\n", "connect", "IP", "a"},
        {"split at the first =", "[connect]\r\nPASS=XcWNKw==\r\n", "connect", "PASS", "XcWNKw=="},
        {"inner blanks kept", "[connect]\r\nIP = a b = c \r\n", "connect", "IP", "a b = c"},
        {"line without = never matches", "[connect]\r\nIP\r\nIP=x\r\n", "connect", "IP", "x"},
        {"line without = alone", "[connect]\r\nIP\r\n", "connect", "IP", std::nullopt},
        {"LF and CR line ends", "[connect]\nIP=a\rID=b", "connect", "ID", "b"},
        {"fullwidth names fold too", "[ｃｏｎｎｅｃｔ]\r\nＩＰ=x\r\n", "ＣＯＮＮＥＣＴ", "ｉｐ", "x"},
        {"Japanese value", "[connect]\r\nID=管理者\r\n", "connect", "ID", "管理者"},
        {"section header needs both brackets", "[connect\r\nIP=1\r\n", "connect", "IP", std::nullopt},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        const IniDocument doc = IniDocument::parse(QString::fromUtf8(c.text));
        const std::optional<QString> got = doc.value(QString::fromUtf8(c.section), QString::fromUtf8(c.key));
        // Fatal on a mismatch, since the comparison below dereferences `expected` once a value was
        // found. The rows after a failing one are then not run.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, QString::fromUtf8(*c.expected));
        }
    }
}

// `after` is the complete serialized text, so a row also fixes what happens to the lines around
// the changed entry.
struct WriteCase {
    const char* what;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

TEST(IniDocument, WritingRules) {
    // Output has one normal form: CRLF line ends, no blanks around names and values, and an empty
    // line after each section. "ip = old" set as "IP" becomes "IP=new", taking the caller's
    // spelling of the key, while the header stays "[CONNECT]". In the stray-lines row "junk" and
    // ";c" vanish, "noequals" stays, and ID is added after it.
    const WriteCase cases[] = {
        {"empty record", "", "connect", "IP", "1.2.3.4", "[connect]\r\nIP=1.2.3.4\r\n\r\n"},
        {"comment dropped, entry appended", "[connect]\r\nMODEL=k70\r\n;note\r\n", "connect", "IP", "1.2.3.4",
         "[connect]\r\nMODEL=k70\r\nIP=1.2.3.4\r\n\r\n"},
        {"new section appended", "[connect]\r\nIP=1\r\n\r\n", "Information", "VERSION", "V1",
         "[connect]\r\nIP=1\r\n\r\n[Information]\r\nVERSION=V1\r\n\r\n"},
        {"replaced with the caller's spelling", "[CONNECT]\r\nip = old\r\nID=root\r\n", "connect", "IP",
         "new", "[CONNECT]\r\nIP=new\r\nID=root\r\n\r\n"},
        {"inner blanks of the value written", "[connect]\r\n", "connect", "ID", "a  b",
         "[connect]\r\nID=a  b\r\n\r\n"},
        {"stray lines dropped, lines without = kept, blanks stay trimmed",
         "junk\r\n[ connect ]\r\n  IP=1  \r\nnoequals\r\n\r\n;c\r\n", "connect", "ID", "root",
         "[connect]\r\nIP=1\r\nnoequals\r\nID=root\r\n\r\n"},
        {"only the first of two sections", "[connect]\r\nIP=a\r\n[connect]\r\nIP=b\r\n", "connect", "IP", "c",
         "[connect]\r\nIP=c\r\n\r\n[connect]\r\nIP=b\r\n\r\n"},
        {"order of sections and keys kept", "[Telnet]\r\nLOGIN=x\r\n[connect]\r\nID=a\r\nIP=b\r\n", "connect",
         "ID", "z", "[Telnet]\r\nLOGIN=x\r\n\r\n[connect]\r\nID=z\r\nIP=b\r\n\r\n"},
        {"empty value", "[Information]\r\nSNMP=public\r\n", "Information", "SNMP", "",
         "[Information]\r\nSNMP=\r\n\r\n"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        IniDocument doc = IniDocument::parse(QString::fromUtf8(c.before));
        doc.setValue(QString::fromUtf8(c.section), QString::fromUtf8(c.key), QString::fromUtf8(c.value));
        EXPECT_EQ(doc.serialize(), QString::fromUtf8(c.after));
        // What was written reads back as it was given.
        EXPECT_EQ(
            IniDocument::parse(doc.serialize()).value(QString::fromUtf8(c.section), QString::fromUtf8(c.key)),
            QString::fromUtf8(c.value));
    }
}

// Passes the length along, so a NUL inside the view reaches the QString instead of ending it.
QString text(std::u16string_view s) {
    return QString::fromUtf16(s.data(), qsizetype(s.size()));
}

// Names and values that could not be read back as the same entry, or would smuggle in other lines.
TEST(IniDocument, RefusesEntriesThatWouldNotReadBack) {
    using namespace std::literals;
    struct Rejected {
        std::u16string_view section, key, value;
        const char* reason;
    };
    // Written back naively, "A=B" with "x" would read as the key A with the value "B=x", and "[IP"
    // with "x]" would become the line "[IP=x]", which looks like a section header. Rows with an
    // embedded NUL need the `sv` suffix, because a plain literal would be cut at the NUL. The
    // literal with \x85 is split so that the following "b" is not taken as another hex digit.
    const Rejected rejected[] = {
        {u"", u"IP", u"x", "name is empty"},
        {u"connect", u"", u"x", "name is empty"},
        {u" connect", u"IP", u"x", "surrounding blanks"},
        {u"connect", u"IP ", u"x", "surrounding blanks"},
        {u"con\nnect", u"IP", u"x", "U+000A"},
        {u"con\0nect"sv, u"IP", u"x", "U+0000"},
        {u"connect", u"I\tP", u"x", "U+0009"},
        {u"connect", u"A=B", u"x", "cannot hold \"=\""},
        {u"connect", u";IP", u"x", "start with"},
        {u"connect", u"[IP", u"x]", "start with"},
        {u"connect", u"IP", u"1.2.3.4\r\n[connect]\r\nPASS=evil", "line breaks"},
        {u"connect", u"IP", u"a\rb", "line breaks"},
        {u"connect", u"IP", u" 1.2.3.4", "blank"},
        {u"connect", u"IP", u"1.2.3.4 ", "blank"},
        {u"connect", u"IP", u"\t1.2.3.4", "U+0009"},
        {u"connect", u"IP", u"a\tb", "U+0009"},
        {u"connect", u"IP", u"a\0b"sv, "U+0000"},
        {u"connect", u"ID", u"\x1b]0;owned\x07", "U+001B"},
        {u"connect", u"ID", u"a\x7f", "U+007F"},
        {u"connect", u"ID",
         u"a\x85"
         u"b",
         "U+0085"},
    };
    // Already in the form that serialize() produces, so parsing and serializing it without a
    // change gives the same text.
    const QString before = QStringLiteral("[connect]\r\nIP=1\r\n\r\n");
    for (const Rejected& r : rejected) {
        SCOPED_TRACE((text(r.section) + u'/' + text(r.key) + u'=' + text(r.value)).toStdString());
        IniDocument doc = IniDocument::parse(before);
        try {
            doc.setValue(text(r.section), text(r.key), text(r.value));
            // Records the failure without throwing, so the check after the try block still runs
            // for this row.
            ADD_FAILURE() << "accepted";
        } catch (const RudoError& e) {
            EXPECT_TRUE(e.message().contains(QLatin1String(r.reason))) << e.message().toStdString();
        }
        // A refused call must leave the document as it was, with no section or key half added.
        EXPECT_EQ(doc.serialize(), before);
    }
    // Blanks and other characters inside a value read back as written.
    IniDocument doc;
    // "=" splits a line only at its first occurrence, and ";" and "[" have a meaning only at the
    // start of a line, so inside a value they are plain text. The ideographic space at the end is
    // not among the blanks that get trimmed.
    doc.setValue("connect", "ID", QStringLiteral("管理者 a=b ;[x]　"));
    EXPECT_EQ(IniDocument::parse(doc.serialize()).value("connect", "ID"),
              QStringLiteral("管理者 a=b ;[x]　"));
}

} // namespace
