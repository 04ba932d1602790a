// The model an image's header names, and when it counts as another router model's.

#include "core/firmware/FirmwareImageModel.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(FirmwareImageModel, TheHeaderLineNamesTheModel) {
    struct Case {
        QByteArray head;
        const char* model;
    };
    const Case cases[] = {
        {"KORVA-FIRM k70 04.00(02)\n\x01\x02", "k70"},
        {"KORVA-FIRM K7V2 01.00 4096\r\nrest", "K7V2"},
        {"KORVA-FIRM k70 04.00(02)", ""}, // no line end: not a header
        {"KORVA-FIRM k70\n", ""},         // no version
        {"KORVA-FIRM k70 1 2 3\n", ""},   // too many fields
        {"KORVA-FIRM  k70 1\n", ""},      // an empty field
        {"korva-firm k70 1\n", ""},       // not the marker
        {"\x7f"
         "ELF k70 1\n",
         ""}, // some other file
        {QByteArray(300, 'x') + "\nKORVA-FIRM k70 1\n", ""},
        {"KORVA-FIRM " + QByteArray(250, 'k') + " 1\n", ""}, // line ends past the header's bytes
    };
    for (const Case& c : cases)
        EXPECT_EQ(FirmwareImageModel::ofHeader(c.head), QString::fromLatin1(c.model))
            << c.head.left(40).toStdString();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile f(dir.filePath("img.frm"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("KORVA-FIRM k9 02.00\n" + QByteArray(100000, '\0'));
    f.close();
    EXPECT_EQ(FirmwareImageModel::ofFile(f.fileName()), "k9");
    EXPECT_EQ(FirmwareImageModel::ofFile(dir.filePath("missing.frm")), "");
}

TEST(FirmwareImageModel, OnlyTwoKnownModelsThatDifferCount) {
    struct Case {
        const char* image;
        const char* router;
        bool differs;
    };
    const Case cases[] = {
        {"k70", "k7v2", true}, {"k70", "K70", false}, {"K7V2", "k7v2", false}, {"", "k70", false},
        {"k70", "", false},    {"k70", " ", false},   {" k70 ", "k70", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FirmwareImageModel::differs(c.image, c.router), c.differs) << c.image << " / " << c.router;
}
