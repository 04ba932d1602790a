#include "core/text/CommaText.h"

#include <gtest/gtest.h>

namespace {

QStringList L(std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* s : items)
        out.append(QString::fromUtf8(s));
    return out;
}

struct JoinCase {
    QStringList fields;
    const char* line;
};

TEST(CommaText, Join) {
    const JoinCase cases[] = {
        {L({"a", "b"}), "a,b"},
        {L({"", "", ""}), ",,"},
        {L({"a b"}), "\"a b\""},
        {L({"a,b"}), "\"a,b\""},
        {L({"say \"hi\""}), "\"say \"\"hi\"\"\""},
        {L({"tab\there", "x"}), "\"tab\there\",x"},
        {L({"\x01"}), "\"\x01\""},
        {L({"東京 本店", "東京"}), "\"東京 本店\",東京"},
        {L({"東京　本店", "ﾊﾟｽﾜｰﾄﾞ"}), "東京　本店,ﾊﾟｽﾜｰﾄﾞ"}, // the ideographic space is not a blank here
        {L({""}), "\"\""},
        {L({}), ""},
        {L({"Tokyo\\Shop12", "r1", "k70", "192.168.0.1", "root", "XQ==", "V02.01(00) 2020/01/01", "public",
            ""}),
         "Tokyo\\Shop12,r1,k70,192.168.0.1,root,XQ==,\"V02.01(00) 2020/01/01\",public,"},
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(CommaText::join(c.fields), QString::fromUtf8(c.line));
    }
}

struct SplitCase {
    const char* line;
    QStringList fields;
};

TEST(CommaText, Split) {
    const SplitCase cases[] = {
        {"a,b", L({"a", "b"})},
        {"a,b,", L({"a", "b", ""})}, // a final comma adds one empty field
        {"a,b, ", L({"a", "b"})},    // ...only when it is the very last character
        {",,", L({"", "", ""})},
        {"a,,b", L({"a", "", "b"})},
        {"", L({})},
        {" \t ", L({})},
        {"  a  ,  b  ", L({"a", "b"})},
        {"a b", L({"a", "b"})}, // an unquoted blank ends the field
        {"a\t,b", L({"a", "b"})},
        {"\"a b\",c", L({"a b", "c"})},
        {"\"say \"\"hi\"\"\"", L({"say \"hi\""})},
        {"\"open", L({"open"})},          // no closing quote: to the end of the line
        {"\"a\"b,c", L({"a", "b", "c"})}, // text after a closing quote is the next field
        {"a\"b,c", L({"a\"b", "c"})},     // a quote inside an unquoted field is kept
        {"\"\"", L({""})},
        {"a,\"\"", L({"a", ""})},
        {"\"a,b\" , \"c\"", L({"a,b", "c"})},
        {"東京\\新宿,新しい接続先,k7", L({"東京\\新宿", "新しい接続先", "k7"})},
        {"Tokyo\\Shop12,r1,k70,192.168.0.1,root,XQ==,\"V02.01(00) 2020/01/01\",public,",
         L({"Tokyo\\Shop12", "r1", "k70", "192.168.0.1", "root", "XQ==", "V02.01(00) 2020/01/01", "public",
            ""})},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(CommaText::split(QString::fromUtf8(c.line)), c.fields);
    }
}

TEST(CommaText, AwkwardFieldsSurviveARoundTrip) {
    const QStringList awkward =
        L({" lead", "trail ", "\"", "\"\"", ",", ",,", "a\"b", "\tx\t", "\x1f", "a\r\nb", "新しい 接続先",
           "ﾊﾟｽﾜｰﾄﾞ", "①～髙", "", "  ", "\"quoted\"", "=x,y"});
    // Each field alone, each field between others, and all of them in one line.
    for (const QString& f : awkward) {
        SCOPED_TRACE(f.toStdString());
        for (const QStringList& fields :
             {QStringList{f}, QStringList{f, f}, QStringList{"a", f, "b"}, QStringList{f, ""}})
            EXPECT_EQ(CommaText::split(CommaText::join(fields)), fields);
    }
    EXPECT_EQ(CommaText::split(CommaText::join(awkward)), awkward);
}

TEST(CommaText, SplitLines) {
    const SplitCase cases[] = {
        {"a\r\nb\rc\nd", L({"a", "b", "c", "d"})},
        {"a\r\n", L({"a"})}, // the last line's end adds nothing
        {"a\r\n\r\nb", L({"a", "", "b"})},
        {"", L({})},
        {"\n", L({""})},
        {"a\n\r", L({"a", ""})}, // LF CR is two line ends
        {"a\r\r\n", L({"a", ""})},
        {"東京,k7\r\n大阪,k9", L({"東京,k7", "大阪,k9"})},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(CommaText::splitLines(QString::fromUtf8(c.line)), c.fields);
    }
}

} // namespace
