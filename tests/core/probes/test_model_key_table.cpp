#include "core/probes/ModelKeyTable.h"

#include <gtest/gtest.h>

namespace {

struct KeyCase {
    const char* text;
    const char* snmp;        // entries 1-7, marker "V02\."
    const char* showVersion; // entries 1-4, marker "V02"
    const char* description; // entries 7, 5, 6
};

TEST(ModelKeyTable, EachProbeUsesItsEntriesInItsOrder) {
    const KeyCase cases[] = {
        {"KORVAnet K70 Ver 02.00 V02.01(00)", "k70v2", "k70v2", ""},
        {"KORVAnet K70 Ver 01.00 V01.05", "k70", "k70", ""},
        {"KORVAnet K7 Ver 01.00 V01.05", "k7", "k7", ""},
        {"KORVAnet K7 V02.10", "k7v2", "k7v2", ""},
        // "V02" without a full stop makes a version-2 key only in the Telnet answer.
        {"KORVAnet K70 V021", "k70", "k70v2", ""},
        {"KORVAnet K9 Ver 1 V02.00", "k9v2", "k9v2", ""},
        {"KORVAnet K9 Ver 1 V01.00", "k9", "k9", ""},
        {"KORVAnet K5 V02.00", "k5", "k5", ""},
        {"KORVAnet J4 A V1.0", "j4", "", "j4"},
        {"KORVAnet J6 A V1.0", "j6", "", "j6"},
        {"KORVAnet K3 A V1.0", "k3", "", "k3"},
        // J4 comes before K3 in the SNMP order, after it in the description order.
        {"J4 K3", "j4", "", "k3"},
        {"J6 J4", "j4", "", "j4"},
        // K70 is tried before K7; case matters.
        {"k70 K7", "k7", "k7", ""},
        {"korvanet k70", "", "", ""},
        {"", "", "", ""},
        {"Linux box 5.10", "", "", ""},
    };
    for (const KeyCase& c : cases) {
        EXPECT_EQ(ModelKeyTable::fromSysDescr(c.text), c.snmp) << c.text;
        EXPECT_EQ(ModelKeyTable::fromShowVersion(c.text), c.showVersion) << c.text;
        EXPECT_EQ(ModelKeyTable::fromDescription(c.text), c.description) << c.text;
    }
}

TEST(ModelKeyTable, SysDescrVersion) {
    struct {
        const char* reply;
        const char* model;
        const char* version;
    } cases[] = {
        {"KORVAnet K70 Ver 02.00 V02.01(00) 2020/01/01", "k70v2", "V02.01(00) 2020/01/01"},
        // Two " V" after "Ver": the text after the second one.
        {"K9 Ver x V1 V02.03", "k9v2", "V02.03"},
        // "." takes line breaks too, so they stay in the version.
        {"K70\r\nVer 2\r\n V02.01\r\n", "k70v2", "V02.01\r\n"},
        // Without "Ver ... V" the reply is taken unchanged.
        {"K5 firmware 1.2", "k5", "K5 firmware 1.2"},
        {"K5 Ver1.2", "k5", "K5 Ver1.2"},
        // Single-image models are cut a second time after the last " A V".
        {"KORVAnet K3 firmware A V1.02", "k3", "V1.02"},
        {"KORVAnet J4 build 7 A V1 A V2.5", "j4", "V2.5"},
        {"KORVAnet J6 Ver 1 V2 A V3", "j6", "V3"},
        // ... and only they.
        {"KORVAnet K5 firmware A V1.02", "k5", "KORVAnet K5 firmware A V1.02"},
    };
    for (const auto& c : cases) {
        const QString model = ModelKeyTable::fromSysDescr(c.reply);
        EXPECT_EQ(model, c.model) << c.reply;
        EXPECT_EQ(ModelKeyTable::sysDescrVersion(c.reply, model), c.version) << c.reply;
    }
}

TEST(ModelKeyTable, ShowVersionVersion) {
    // The text after the last "Firmware version: " that has a line feed after it, up to that line
    // feed; a carriage return before it stays.
    EXPECT_EQ(ModelKeyTable::showVersionVersion("K70\r\nFirmware version: V02.01(00)\r\nok\r\n>"),
              "V02.01(00)\r");
    EXPECT_EQ(ModelKeyTable::showVersionVersion("Firmware version: A\nFirmware version: B\n"), "B");
    EXPECT_EQ(ModelKeyTable::showVersionVersion("Firmware version: B\nx"), "B");
    // No line feed after it in the chunk: the whole chunk.
    EXPECT_EQ(ModelKeyTable::showVersionVersion("K70 Firmware version: V02.01"),
              "K70 Firmware version: V02.01");
    // Lazy: up to the first line feed after the version.
    EXPECT_EQ(ModelKeyTable::showVersionVersion("Firmware version: V1\nV2\n"), "V1");
}

TEST(ModelKeyTable, DescriptionAndItsVersion) {
    const QString d =
        ModelKeyTable::hereisDescription("hereis\r\ndescription: KORVAnet K3 A V1.02 (build 5)\r\n#");
    EXPECT_EQ(d, "KORVAnet K3 A V1.02 ");
    EXPECT_EQ(ModelKeyTable::fromDescription(d), "k3");
    EXPECT_EQ(ModelKeyTable::descriptionVersion(d), "V1.02 ");
    // Up to the last "(" with a character after it.
    EXPECT_EQ(ModelKeyTable::hereisDescription("description: J4 (a) (b)"), "J4 (a) ");
    EXPECT_EQ(ModelKeyTable::hereisDescription("description: J4 (a) ("), "J4 ");
    // No match: unchanged.
    EXPECT_EQ(ModelKeyTable::hereisDescription("description: J4"), "description: J4");
    EXPECT_EQ(ModelKeyTable::descriptionVersion("J6 A VX A V2"), "V2");
    EXPECT_EQ(ModelKeyTable::descriptionVersion("J6 V2"), "J6 V2");
}

TEST(ModelKeyTable, SingleImageKeys) {
    for (const char* k : {"j4", "j6", "k3"})
        EXPECT_TRUE(ModelKeyTable::isSingleImage(k)) << k;
    for (const char* k : {"k5", "k7", "k70v2", "", "K3"})
        EXPECT_FALSE(ModelKeyTable::isSingleImage(k)) << k;
}

} // namespace
