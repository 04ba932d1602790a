#include "Error.h"
#include "store/IniDocument.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

struct ReadCase {
    const char* what;
    const char* text;
    const char* section;
    const char* key;
    std::optional<const char*> expected;
};

TEST(IniDocument, ReadingRules) {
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
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, QString::fromUtf8(*c.expected));
        }
    }
}

struct WriteCase {
    const char* what;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

TEST(IniDocument, WritingRules) {
    const WriteCase cases[] = {
        {"empty record", "", "connect", "IP", "1.2.3.4", "[connect]\r\nIP=1.2.3.4\r\n\r\n"},
        {"comment dropped, entry appended", "[connect]\r\nMODEL=k70\r\n;note\r\n", "connect", "IP", "1.2.3.4",
         "[connect]\r\nMODEL=k70\r\nIP=1.2.3.4\r\n\r\n"},
        {"new section appended", "[connect]\r\nIP=1\r\n\r\n", "Information", "VERSION", "V1",
         "[connect]\r\nIP=1\r\n\r\n[Information]\r\nVERSION=V1\r\n\r\n"},
        {"replaced with the caller's spelling", "[CONNECT]\r\nip = old\r\nID=root\r\n", "connect", "IP",
         "new", "[CONNECT]\r\nIP=new\r\nID=root\r\n\r\n"},
        {"blanks of the value written", "[connect]\r\n", "connect", "IP", "  1.2.3.4 ",
         "[connect]\r\nIP=  1.2.3.4 \r\n\r\n"},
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
        // What was written reads back, trimmed.
        EXPECT_EQ(
            IniDocument::parse(doc.serialize()).value(QString::fromUtf8(c.section), QString::fromUtf8(c.key)),
            QString::fromUtf8(c.value).trimmed());
    }
}

// Names and values that could not be read back as the same entry, or would smuggle in other lines.
TEST(IniDocument, RefusesEntriesThatWouldNotReadBack) {
    const char* const rejected[][3] = {
        {"", "IP", "x"},
        {"connect", "", "x"},
        {" connect", "IP", "x"},
        {"connect", "IP ", "x"},
        {"con\nnect", "IP", "x"},
        {"connect", "A=B", "x"},
        {"connect", ";IP", "x"},
        {"connect", "[IP", "x]"},
        {"connect", "IP", "1.2.3.4\r\n[connect]\r\nPASS=evil"},
        {"connect", "IP", "a\rb"},
    };
    const QString before = QStringLiteral("[connect]\r\nIP=1\r\n\r\n");
    for (const auto& r : rejected) {
        SCOPED_TRACE(std::string(r[0]) + "/" + r[1] + "=" + r[2]);
        IniDocument doc = IniDocument::parse(before);
        EXPECT_THROW(doc.setValue(QString::fromUtf8(r[0]), QString::fromUtf8(r[1]), QString::fromUtf8(r[2])),
                     RudoError);
        EXPECT_EQ(doc.serialize(), before);
    }
}

} // namespace
