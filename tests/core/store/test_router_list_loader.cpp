#include "InventorySandbox.h"

#include "core/store/RouterListLoader.h"

#include <sys/stat.h>

namespace {

using ListLoader = InventorySandbox;

TEST_F(ListLoader, RowsWithTheirDefaultsInNameOrder) {
    const QString folder = root + "/office";
    record("office/r2.ini", {{"connect", "MODEL", "k7"},
                             {"connect", "IP", "10.0.0.2"},
                             {"connect", "ID", "admin"},
                             {"connect", "PASS", "XQ=="},
                             {"Information", "VERSION", "V1"},
                             {"Information", "SNMP", "private"},
                             {"connect", "LOGINPASS", "XcWNKw=="},
                             {"Telnet", "LOGIN", "ignored"}});
    record("office/r1.ini", {{"connect", "IP", "10.0.0.1"}});       // no Information: "public"
    record("office/r3.ini", {{"Information", "SNMP", ""}});         // present and empty stays empty
    writeBytes(folder + "/R4.INI", "[connect]\r\nIP=10.0.0.4\r\n"); // listed, read as R4.INI.ini
    writeBytes(folder + "/a.ini.ini", "[connect]\r\nIP=5\r\n");     // loses its last ".ini" only
    writeBytes(folder + "/notes.txt", "x");
    ASSERT_TRUE(QDir().mkpath(folder + "/sub.ini")); // a folder is no row

    RouterListLoader loader(folder);
    QList<RouterRow> rows;
    EXPECT_TRUE(loader.load([&](const RouterRow& r) { rows.append(r); }));
    ASSERT_EQ(rows.size(), 5);
    QStringList names;
    for (const RouterRow& r : rows)
        names.append(r.name);
    EXPECT_EQ(names, (QStringList{"R4.INI", "a.ini", "r1", "r2", "r3"}));

    EXPECT_EQ(rows[3].recordPath, folder + "/r2.ini");
    EXPECT_EQ(rows[3].columns(),
              (QStringList{"k7", "10.0.0.2", "admin", "XQ==", "V1", "private", "XcWNKw=="}));
    EXPECT_EQ(rows[2].columns(), (QStringList{"", "10.0.0.1", "", "", "", "public", ""}));
    EXPECT_EQ(rows[4].community, "");
    EXPECT_EQ(rows[0].recordPath, folder + "/R4.INI.ini");
    EXPECT_EQ(rows[0].columns(), (QStringList{"", "", "", "", "", "public", ""}));
    EXPECT_EQ(rows[1].address, "5");
}

TEST_F(ListLoader, OneReadGivesWhatSevenRecordReadsGive) {
    const QByteArray files[] = {
        "[CONNECT]\r\nip = 10.0.0.1\r\nModel=k9\r\n[connect]\r\nIP=second section\r\n",
        "[Information]\r\nSNMP=\r\nVERSION\r\n; comment\r\n[connect]\r\nPASS=a=b\r\nPASS=second\r\n",
        "IP=before any section\r\n[connect]\r\nID=\x82\xa0\xff\r\nLOGINPASS= x \r\n",
        "",
    };
    const char* keys[][2] = {{"connect", "MODEL"},    {"connect", "IP"},          {"connect", "ID"},
                             {"connect", "PASS"},     {"Information", "VERSION"}, {"Information", "SNMP"},
                             {"connect", "LOGINPASS"}};
    int i = 0;
    for (const QByteArray& bytes : files) {
        const QString path = root + QStringLiteral("/r%1.ini").arg(i++);
        writeBytes(path, bytes);
        for (const QString& p : {path, root + "/missing.ini"}) {
            RouterRow row;
            RouterListLoader::readValues(p, row);
            QStringList expected;
            for (const auto& k : keys)
                expected.append(ReadRecordValue(p, k[0], k[1], QString(k[1]) == "SNMP" ? "public" : ""));
            EXPECT_EQ(row.columns(), expected) << bytes.toStdString();
        }
    }
}

TEST_F(ListLoader, EmptyMissingAbortedAndGenerations) {
    ASSERT_TRUE(QDir().mkpath(root + "/empty"));
    int count = 0;
    EXPECT_TRUE(RouterListLoader(root + "/empty").load([&](const RouterRow&) { ++count; }));
    EXPECT_TRUE(RouterListLoader(root + "/missing").load([&](const RouterRow&) { ++count; }));
    EXPECT_TRUE(RouterListLoader("").load([&](const RouterRow&) { ++count; }));
    EXPECT_EQ(count, 0);

    for (int i = 0; i < 5; ++i)
        record(QStringLiteral("office/r%1.ini").arg(i), {{"connect", "IP", "1"}});
    RouterListLoader loader(root + "/office");
    EXPECT_FALSE(loader.load([&](const RouterRow&) {
        if (++count == 2)
            loader.requestAbort();
    }));
    EXPECT_EQ(count, 2);

    RouterListLoader later(root + "/office");
    EXPECT_GT(later.generation(), loader.generation());
}

TEST_F(ListLoader, AnUnreadableRecordIsReportedAndTheRestLoads) {
    record("office/r1.ini", {{"connect", "IP", "1"}});
    // A FIFO named like a record: reading it would block, so the store refuses it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + "/office/r2.ini").constData(), 0600), 0);
    QStringList names, errors;
    RouterListLoader(root + "/office")
        .load([&](const RouterRow& r) { names.append(r.name); },
              [&](const QString& path, const QString&) { errors.append(QFileInfo(path).fileName()); });
    EXPECT_EQ(names, QStringList{"r1"});
    EXPECT_EQ(errors, QStringList{"r2.ini"});
}

// The list never reads a file elsewhere through a link in the inventory (probes and upgrades write to
// the rows it gives); links that stay inside load as before.
TEST_F(ListLoader, LinksLeadingOutOfTheInventoryGiveNoRows) {
    record("office/r1.ini", {{"connect", "IP", "1"}});
    record("other/r2.ini", {{"connect", "IP", "2"}});
    ASSERT_TRUE(QFile::link(root + "/other/r2.ini", root + "/office/alias.ini"));
    writeBytes(outside + "/x.ini", "[connect]\r\nIP=9\r\nPASS=SECRET==\r\n");
    writeBytes(outside + "/y.ini", "[connect]\r\nIP=8\r\n");
    ASSERT_TRUE(QFile::link(outside + "/x.ini", root + "/office/evil.ini"));
    ASSERT_TRUE(QFile::link(outside + "/y.ini", root + "/office/R5.INI.ini")); // read for the row R5.INI
    writeBytes(root + "/office/R5.INI", "");
    ASSERT_TRUE(QFile::link(outside, root + "/away"));

    const struct {
        QString folder;
        QString root; // empty: the inventory the folder's path names
        QStringList rows;
        QStringList errors;
    } cases[] = {
        {root + "/office", {}, {"alias", "r1"}, {"R5.INI", "R5.INI.ini", "evil.ini"}},
        {root + "/away", {}, {}, {"away"}},
        {root + "/office", root + "/office", {"r1"}, {"R5.INI", "R5.INI.ini", "alias.ini", "evil.ini"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        QStringList rows, errors;
        RouterListLoader(c.folder, c.root)
            .load([&](const RouterRow& r) { rows.append(r.name); },
                  [&](const QString& path, const QString& reason) {
                      errors.append(QFileInfo(path).fileName());
                      EXPECT_TRUE(reason.contains("outside")) << reason.toStdString();
                  });
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(errors, c.errors);
    }
}

} // namespace
