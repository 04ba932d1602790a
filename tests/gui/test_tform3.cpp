// The record editor (TForm3) and the bulk password change, against records in a scratch store.
#include "ShotFolder.h"
#include "core/crypto/PasswordCipher.h"
#include "core/store/RecordStore.h"
#include "gui/inventory/BulkPasswordChange.h"
#include "gui/inventory/TForm3.h"
#include "gui/shared/DialogService.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

using Kind = ScriptedDialogService::Kind;

namespace {

const QByteArray kPassPhrase = "abcde";
const QString kStoredPassword123 = QStringLiteral("TB94IkZEUr+uldU=");

// The fixture record and the list row that shows it (login password from connect/LOGINPASS).
const QString kOldPass = QStringLiteral("OLDSTORED");
// Telnet/LOGIN and connect/LOGINPASS hold different texts on purpose: a test can tell from the
// value alone which of the two keys it was read from.
const QString kTelnetLogin = QStringLiteral("TLSTORED");
const QString kLoginPass = QStringLiteral("LPSTORED");
const QStringList kRow{QStringLiteral("k7"),
                       QStringLiteral("10.0.0.1"),
                       QStringLiteral("admin"),
                       kOldPass,
                       QStringLiteral("V1"),
                       QStringLiteral("comm"),
                       kLoginPass};

// Whole file as raw bytes, for checks that a record was not touched at all. A file that cannot be
// opened gives an empty array, the same as an empty file.
QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// "section/KEY" -> value, or "<absent>".
QString recordValue(const QString& path, const QString& sectionKey) {
    // "connect/PASS" becomes section "connect" and key "PASS"; the slash is required, since
    // parts[1] is read unchecked. A missing key shows as "<absent>", which keeps it apart from a
    // key with an empty value.
    const QStringList parts = sectionKey.split(u'/');
    return FindRecordValue(path, parts[0], parts[1]).value_or(QStringLiteral("<absent>"));
}

} // namespace

class TestTForm3 : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Shared by all forms and jobs here. Tests that look at the recorded dialogs call clear()
    // first, or they would count those of an earlier test.
    ScriptedDialogService m_dialogs;
    QString m_folder;
    int m_serial = 0;

    // A fresh record holding every key, in a folder of the store.
    QString makeRecord() {
        // The serial number gives r1.ini, r2.ini and so on, so no test sees a record that another
        // one has changed.
        const QString path = m_folder + QStringLiteral("/r%1.ini").arg(++m_serial);
        WriteRecordValues(path, {
                                    {QStringLiteral("connect"), QStringLiteral("MODEL"), kRow[0]},
                                    {QStringLiteral("connect"), QStringLiteral("IP"), kRow[1]},
                                    {QStringLiteral("connect"), QStringLiteral("ID"), kRow[2]},
                                    {QStringLiteral("connect"), QStringLiteral("PASS"), kOldPass},
                                    {QStringLiteral("connect"), QStringLiteral("LOGINPASS"), kLoginPass},
                                    {QStringLiteral("Information"), QStringLiteral("VERSION"), kRow[4]},
                                    {QStringLiteral("Information"), QStringLiteral("SNMP"), kRow[5]},
                                    {QStringLiteral("Telnet"), QStringLiteral("LOGIN"), kTelnetLogin},
                                });
        return path;
    }

    // Runs one step of an editing script: "type R TEXT", "back R N", "clear R", "enter R", "down R",
    // "up R" (the arrow key in cell R), "esc".
    static void step(TForm3& form, const QString& command) {
        // The words are the command, the line number counted from 1, and an argument. "esc" has no
        // line number, so editor stays null for it; the other commands need one because they use
        // the editor unchecked.
        const QStringList w = command.split(u' ');
        QLineEdit* editor = w.size() > 1 ? form.valueEditor(w[1].toInt()) : nullptr;
        if (editor) {
            editor->setFocus(Qt::MouseFocusReason);
            editor->end(false);
        }
        if (w[0] == QLatin1String("type")) {
            // Everything after the second blank is the text, so it may hold blanks itself; an
            // underscore is typed as a blank too.
            QTest::keyClicks(editor, command.section(u' ', 2).replace(u'_', u' '));
        } else if (w[0] == QLatin1String("back")) {
            // Separate key presses, so the form sees every shorter text on the way: "back 3 3" on
            // "xyz" passes through "xy" and "x" before the cell is empty.
            for (int i = 0; i < w[2].toInt(); ++i)
                QTest::keyClick(editor, Qt::Key_Backspace);
        } else if (w[0] == QLatin1String("clear")) {
            // Empties the cell in one key press, so there are no shorter texts in between as with
            // "back".
            editor->selectAll();
            QTest::keyClick(editor, Qt::Key_Delete);
        } else if (w[0] == QLatin1String("down") || w[0] == QLatin1String("up")) {
            QTest::keyClick(editor, w[0] == QLatin1String("up") ? Qt::Key_Up : Qt::Key_Down);
        } else if (w[0] == QLatin1String("esc")) {
            // Escape goes to the first line's editor, whichever cell was used last.
            QTest::keyClick(form.valueEditor(1), Qt::Key_Escape);
        } else if (w[0] != QLatin1String("enter")) {
            // "enter" has already done its work by taking the focus above, so it is only kept out
            // of the unknown commands here.
            QFAIL(qPrintable(QStringLiteral("unknown step ") + command));
        }
    }

    void openOn(TForm3& form, const QString& path, const QStringList& row = kRow) {
        form.editRecord(path, row);
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QVERIFY(form.valueEditor(1)->hasFocus());
    }

    // One bulk password change to its end (its writes run on a thread of their own), and its result.
    BulkPasswordChange::Result change(const QStringList& recordPaths) {
        // The job lives only as long as this call, and so does its connection to the lambda, which
        // writes to local variables by reference.
        BulkPasswordChange::Job job(m_dialogs, nullptr);
        BulkPasswordChange::Result result;
        bool ended = false;
        // Connected before start(), so that a finished signal sent from within start() would be
        // caught as well.
        connect(&job, &BulkPasswordChange::Job::finished, this, [&](const BulkPasswordChange::Result& r) {
            result = r;
            ended = true;
        });
        job.start(recordPaths);
        // qWaitFor keeps the event loop running, which lets the signal of a job that works on
        // another thread arrive. Without an end after ten seconds there is no result to return, so
        // the whole run is aborted.
        if (!QTest::qWaitFor([&] { return ended; }, 10000))
            qFatal("the bulk password change did not end");
        return result;
    }

  private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        const QString ini = m_dir.filePath(QStringLiteral("rudodovu.ini"));
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[cipher]\npass_phrase=" + kPassPhrase + "\n");
        f.close();
        qputenv("RUDODOVU_CONFIG", ini.toLocal8Bit());
        qputenv("HOME", m_dir.path().toLocal8Bit());
        m_folder = m_dir.filePath(QStringLiteral("DB/東京"));
        QVERIFY(QDir().mkpath(m_folder));
        QCOMPARE(EncipherPassword(QStringLiteral("password123"), kPassPhrase), kStoredPassword123);
    }

    void layout() {
        TForm3 form(m_dialogs);
        QCOMPARE(form.windowTitle(), QStringLiteral("変更後にウィンドウを閉じてください"));
        const QString path = makeRecord();
        openOn(form, path);
        QTableWidget* grid = form.ValueListEditor1;
        QCOMPARE(grid->rowCount(), 6);
        QCOMPARE(grid->columnWidth(0), 179);
        QCOMPARE(grid->horizontalHeaderItem(0)->text(), QStringLiteral("キー"));
        QCOMPARE(grid->horizontalHeaderItem(1)->text(), QStringLiteral("値"));
        const QStringList labels{QStringLiteral("機種 [ファームの種類]"),
                                 QStringLiteral("IP"),
                                 QStringLiteral("ID"),
                                 QStringLiteral("PASS [変更時のみ記入]"),
                                 QStringLiteral("コミュニティー"),
                                 QStringLiteral("loginPass [変更時のみ記入]")};
        // The version has no row; the password cells start empty and hide what is typed.
        const QStringList values{kRow[0], kRow[1], kRow[2], QString(), kRow[5], QString()};
        // valueEditor counts lines from 1, the table's items from 0, hence r - 1 for the labels
        // and the expected lists.
        for (int r = 1; r <= 6; ++r) {
            QCOMPARE(grid->item(r - 1, 0)->text(), labels[r - 1]);
            QVERIFY(!(grid->item(r - 1, 0)->flags() & Qt::ItemIsEditable));
            QCOMPARE(form.valueEditor(r)->text(), values[r - 1]);
            QCOMPARE(form.valueEditor(r)->echoMode(),
                     r == 4 || r == 6 ? QLineEdit::Password : QLineEdit::Normal);
        }
        // The two password cells look empty, but the working copy still holds the stored passwords
        // and the version. An untouched cell therefore does not mean an empty value.
        QCOMPARE(form.workingCopy(), kRow);
        QVERIFY(!form.isModified());
        // Gives the screenshot a filled password cell, so that it shows the hidden characters.
        form.valueEditor(4)->setFocus();
        QTest::keyClicks(form.valueEditor(4), QStringLiteral("secret"));
        const QString shot = shotFolder();
        QVERIFY(form.grab().save(shot + QStringLiteral("/invpage-tform3.png")));
        // The typed password counts as a change, so close() asks whether to save. The answer has
        // to be queued before that.
        m_dialogs.answerNo();
        form.close();
    }

    // The working-copy rules, closing, and what reaches the row and the record.
    void editing_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("answer");   // to "変更を保存しますか？": yes, no, or none asked
        QTest::addColumn<QStringList>("copy"); // working copy before closing
        QTest::addColumn<QStringList>("finalRow");    // the last columns handed to the row
        QTest::addColumn<QStringList>("recordAfter"); // section/KEY=value

        // Indexes here are not those of kRow: 2 is the ID and 3 is PASS in both, but the community
        // is 6 and Telnet/LOGIN is 7.
        const QStringList untouched{"connect/MODEL=k7",           "connect/IP=10.0.0.1",
                                    "connect/ID=admin",           "connect/PASS=OLDSTORED",
                                    "connect/LOGINPASS=LPSTORED", "Information/VERSION=V1",
                                    "Information/SNMP=comm",      "Telnet/LOGIN=TLSTORED"};
        // Takes the list by value, so calls can be nested and neither kRow nor untouched changes.
        auto with = [&](QStringList list, int index, const QString& value) {
            list[index] = value;
            return list;
        };

        // Empty text never reaches the working copy. It follows x, xy, xyz, xy, x and then stays
        // at "x" when the last Backspace empties the cell, so "x" is what gets saved.
        QTest::newRow("emptied cell keeps its first character")
            << "clear 3;type 3 xyz;back 3 3"
            << "yes" << with(kRow, 2, "x") << with(kRow, 2, "x")
            << with(with(untouched, 2, "connect/ID=x"), 7, "Telnet/LOGIN=LPSTORED");
        QTest::newRow("a value cannot be emptied") << "clear 2;enter 1"
                                                   << "" << kRow << kRow << untouched;
        QTest::newRow("entering PASS without typing keeps the stored one") << "enter 4;enter 1"
                                                                           << "" << kRow << kRow << untouched;
        // After No the row is read again from the record. Its login password then comes from
        // Telnet/LOGIN, so the last row has TLSTORED where the list row had LPSTORED.
        QTest::newRow("typed password enciphered, No reloads the row")
            << "type 4 password123"
            << "no" << with(kRow, 3, kStoredPassword123) << with(with(kRow, 3, kOldPass), 6, kTelnetLogin)
            << untouched;
        // Line 7 came from connect/LOGINPASS and goes to Telnet/LOGIN: the login password's two homes.
        QTest::newRow("typed password saved")
            << "type 4 password123;enter 1;esc"
            << "yes" << with(kRow, 3, kStoredPassword123) << with(kRow, 3, kStoredPassword123)
            << with(with(untouched, 3, "connect/PASS=" + kStoredPassword123), 7, "Telnet/LOGIN=LPSTORED");
        // The working copy is back at OLDSTORED, yet the typing still counts as a change, so the
        // question comes. Saving rewrites PASS with its old value and also copies the login
        // password to Telnet/LOGIN.
        QTest::newRow("emptied password cell keeps the stored one")
            << "type 4 abc;back 4 3;enter 1"
            << "yes" << kRow << kRow << with(untouched, 7, "Telnet/LOGIN=LPSTORED");
        QTest::newRow("loginPass entered and left reads Telnet/LOGIN")
            << "enter 5;down 5;up 6"
            << "" << with(kRow, 6, kTelnetLogin) << with(kRow, 6, kTelnetLogin) << untouched;
        QTest::newRow("community changed, version never written")
            << "clear 5;type 5 private"
            << "yes" << with(kRow, 5, "private") << with(kRow, 5, "private")
            << with(with(untouched, 6, "Information/SNMP=private"), 7, "Telnet/LOGIN=LPSTORED");
    }

    void editing() {
        QFETCH(QString, script);
        QFETCH(QString, answer);
        QFETCH(QStringList, copy);
        QFETCH(QStringList, finalRow);
        QFETCH(QStringList, recordAfter);

        const QString path = makeRecord();
        TForm3 form(m_dialogs);
        // Attached before the record is opened, so the counts below cover everything the form
        // sends, including anything sent on opening.
        QSignalSpy rows(&form, &TForm3::rowEdited);
        openOn(form, path);
        m_dialogs.clear();
        const QStringList steps = script.split(u';');
        // "esc" closes the window, so it is held back here and used in place of close() below,
        // once the working copy has been checked.
        for (const QString& s : steps) {
            if (s != QLatin1String("esc"))
                step(form, s);
        }
        QCOMPARE(form.workingCopy(), copy);
        if (answer == QLatin1String("yes"))
            m_dialogs.answerYes();
        else if (answer == QLatin1String("no"))
            m_dialogs.answerNo();
        if (steps.contains(QStringLiteral("esc")))
            step(form, QStringLiteral("esc"));
        else
            form.close();
        QVERIFY(!form.isVisible());

        const QStringList questions = m_dialogs.texts(Kind::Question);
        // An empty answer in the table means that no question may appear at all.
        QCOMPARE(questions,
                 answer.isEmpty() ? QStringList() : QStringList{QStringLiteral("変更を保存しますか？")});
        if (!answer.isEmpty())
            QCOMPARE(m_dialogs.shown().constFirst().icon, DialogService::Icon::Information);
        QCOMPARE(m_dialogs.unanswered(), 0);
        // Must come before the checks below, which take the first and last signal and need at
        // least one.
        QVERIFY(!rows.isEmpty());
        // The working copy always reaches the row first, then (on No) the record's values.
        QCOMPARE(rows.first().at(0).toString(), path);
        QCOMPARE(rows.first().at(1).toStringList(), copy);
        QCOMPARE(rows.last().at(1).toStringList(), finalRow);
        // No sends two signals, the edited row and then the row as stored; saving, or closing
        // without a change, sends one.
        QCOMPARE(rows.size(), answer == QLatin1String("no") ? 2 : 1);
        for (const QString& e : recordAfter) {
            // The key ends at the first "=". The stored password itself ends in "=", so the whole
            // entry is compared and not split any further.
            const QString key = e.section(u'=', 0, 0);
            QCOMPARE(key + u'=' + recordValue(path, key), e);
        }
    }

    // Values the record cannot hold as written: an error, the record unchanged, the window open.
    void refusedValue_data() {
        // Line of the editor, counted from 1: 2 is the IP, 3 the ID, 5 the community, 1 the model.
        QTest::addColumn<int>("gridRow");
        QTest::addColumn<QString>("text");
        QTest::newRow("leading blank") << 2 << QStringLiteral(" 10.0.0.9");
        QTest::newRow("trailing blank") << 3 << QStringLiteral("admin ");
        QTest::newRow("control character") << 5 << QStringLiteral("pub\x01lic");
        // Written as it stands, this value would add a second line to the record that reads as an
        // IP setting.
        QTest::newRow("line break") << 1 << QStringLiteral("k7\nIP=1.2.3.4");
    }

    void refusedValue() {
        QFETCH(int, gridRow);
        QFETCH(QString, text);
        const QString path = makeRecord();
        const QByteArray before = fileBytes(path);
        TForm3 form(m_dialogs);
        openOn(form, path);
        m_dialogs.clear();
        // As a paste would: the cell holds the text, and the grid reports it.
        form.valueEditor(gridRow)->setText(text);
        // Text set by the program is not typed text, so the form's handler is called directly,
        // with column 1 for the values and the line counted from 1.
        form.ValueListEditor1SetEditText(1, gridRow, text);
        QVERIFY(form.isModified());
        // Yes starts a save, which has to fail as a whole: one error, not a byte of the record
        // changed, and the window still open with the change so that it can be corrected.
        m_dialogs.answerYes();
        form.close();
        QCOMPARE(m_dialogs.texts(Kind::Error).size(), 1);
        QVERIFY2(
            m_dialogs.texts(Kind::Error).first().startsWith(QStringLiteral("変更を保存できませんでした")),
            qPrintable(m_dialogs.texts(Kind::Error).first()));
        QVERIFY(form.isVisible());
        QVERIFY(form.isModified());
        QCOMPARE(fileBytes(path), before);

        // "No" then drops the change.
        m_dialogs.clear();
        // The list was cleared just before, so the error count at the end covers this second close
        // only.
        m_dialogs.answerNo();
        form.close();
        QVERIFY(!form.isVisible());
        QCOMPARE(fileBytes(path), before);
        QCOMPARE(m_dialogs.texts(Kind::Error).size(), 0);
    }

    // Reopening drops the unsaved changes of the row shown before, without a question.
    void reopenDropsChanges() {
        // Two records with the same content in different files, so the path alone tells which one
        // a signal or a working copy belongs to.
        const QString first = makeRecord();
        const QString second = makeRecord();
        const QByteArray firstBefore = fileBytes(first);
        TForm3 form(m_dialogs);
        QSignalSpy rows(&form, &TForm3::rowEdited);
        openOn(form, first);
        step(form, QStringLiteral("type 2 9"));
        QVERIFY(form.isModified());
        m_dialogs.clear();
        openOn(form, second);
        QCOMPARE(form.recordPath(), second);
        QVERIFY(!form.isModified());
        QCOMPARE(form.workingCopy(), kRow);
        form.close();
        QCOMPARE(m_dialogs.shown().size(), 0);
        QCOMPARE(fileBytes(first), firstBefore);
        // The only signal belongs to the second record, so the dropped edit never reached the
        // first record's row.
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().at(0).toString(), second);
    }

    // Opening by path alone reads the row as the router list does.
    void openByPath() {
        const QString path = makeRecord();
        TForm3 form(m_dialogs);
        // No row is passed, so the form builds it from the record. Equality with kRow means the
        // login password came from connect/LOGINPASS and not from Telnet/LOGIN. Only the working
        // copy is checked, so there is no wait for the window.
        form.editRecord(path);
        QCOMPARE(form.workingCopy(), kRow);
        form.close();
    }

    void bulkPassword_data() {
        // What the operator answers, in order: a text typed, or "<cancel>", "<yes>", "<no>".
        QTest::addColumn<QStringList>("answers");
        // Order matters as well as number: "IIQII" is two entries, the question about the
        // mismatch, and two more entries.
        QTest::addColumn<QString>("asked"); // the dialogs shown: I input box, Q question
        QTest::addColumn<bool>("changes");
        QTest::newRow("new password") << QStringList{"password123", "password123"} << "II" << true;
        QTest::newRow("cancel") << QStringList{"<cancel>"} << "I" << false;
        // An empty first entry ends the change like a cancel; the second box does not appear.
        QTest::newRow("empty entry") << QStringList{""} << "I" << false;
        QTest::newRow("second entry cancelled") << QStringList{"password123", "<cancel>"} << "II" << false;
        QTest::newRow("mismatch, typed again")
            << QStringList{"password123", "password124", "<yes>", "password123", "password123"} << "IIQII"
            << true;
        QTest::newRow("mismatch, given up")
            << QStringList{"password123", "password124", "<no>"} << "IIQ" << false;
    }

    // The password is typed masked, twice; only two matching entries change anything.
    void bulkPassword() {
        QFETCH(QStringList, answers);
        QFETCH(QString, asked);
        QFETCH(bool, changes);
        // a and b are given to the change. The third record is not, and shows that nothing beyond
        // the given paths is written.
        const QString a = makeRecord();
        const QString b = makeRecord();
        const QString other = makeRecord();
        const QByteArray otherBefore = fileBytes(other);
        const QByteArray aBefore = fileBytes(a);
        m_dialogs.clear();
        // All answers are queued before the job starts, in the order in which the dialogs will
        // take them.
        for (const QString& answer : answers) {
            if (answer == QLatin1String("<cancel>"))
                m_dialogs.answerCancel();
            else if (answer == QLatin1String("<yes>"))
                m_dialogs.answerYes();
            else if (answer == QLatin1String("<no>"))
                m_dialogs.answerNo();
            else
                m_dialogs.answerText(answer);
        }
        // A row both selected and ticked is given twice.
        const BulkPasswordChange::Result r = change({a, b, a});
        QString shown;
        for (const auto& d : m_dialogs.shown()) {
            // A dialog of another kind, such as an error, becomes "?" and makes the comparison
            // with the expected string fail.
            shown += d.kind == Kind::InputText ? u'I' : d.kind == Kind::Question ? u'Q' : u'?';
            if (d.kind == Kind::InputText) {
                QCOMPARE(d.caption, QStringLiteral("パスワード一括変更"));
                QVERIFY(d.hidden);
            }
            if (d.kind == Kind::Question)
                QVERIFY(d.text.startsWith(QStringLiteral("2回入力したパスワードが一致しません。")));
        }
        QCOMPARE(shown, asked);
        QCOMPARE(m_dialogs.shown().first().text, QStringLiteral("新パスワード"));
        // No answer may be left over, which would mean that the job stopped asking too early.
        QCOMPARE(m_dialogs.pendingAnswers(), 0);
        QCOMPARE(fileBytes(other), otherBefore);
        if (!changes) {
            // Giving up at any point leaves asked false and the list of written records empty, so
            // a caller can tell it from a finished change.
            QVERIFY(!r.asked);
            QVERIFY(r.written.isEmpty());
            QCOMPARE(fileBytes(a), aBefore);
            return;
        }
        QCOMPARE(r.storedPassword, kStoredPassword123);
        // a was given twice but is listed once, in the order of its first appearance.
        QCOMPARE(r.written, (QStringList{a, b}));
        QVERIFY(r.error.isEmpty());
        for (const QString& p : {a, b}) {
            QCOMPARE(recordValue(p, "connect/PASS"), kStoredPassword123);
            // Only PASS changes: the login passwords stay.
            QCOMPARE(recordValue(p, "connect/LOGINPASS"), kLoginPass);
            QCOMPARE(recordValue(p, "Telnet/LOGIN"), kTelnetLogin);
            QCOMPARE(recordValue(p, "connect/IP"), kRow[1]);
        }
    }

    // A record that cannot be written stops the change there; the ones before keep the new password.
    void bulkPasswordFailure() {
        const QString a = makeRecord();
        // The folder DB/gone is never created, so writing this record has to fail. It stands
        // between two good ones to show what happens before and after the failure.
        const QString missingFolder = m_dir.filePath(QStringLiteral("DB/gone/r.ini"));
        const QString b = makeRecord();
        const QByteArray bBefore = fileBytes(b);
        m_dialogs.clear();
        m_dialogs.answerText(QStringLiteral("password123"));
        m_dialogs.answerText(QStringLiteral("password123"));
        const BulkPasswordChange::Result r = change({a, missingFolder, b});
        QCOMPARE(r.written, QStringList{a});
        // The failure is reported twice: in the result for the caller and in one error box that
        // names the path with the platform's separators.
        QVERIFY(!r.error.isEmpty());
        QCOMPARE(m_dialogs.texts(Kind::Error).size(), 1);
        QVERIFY(m_dialogs.texts(Kind::Error).first().contains(QDir::toNativeSeparators(missingFolder)));
        QCOMPARE(recordValue(a, "connect/PASS"), kStoredPassword123);
        QCOMPARE(fileBytes(b), bBefore);
        // The missing folder must not be created on the way to the failed write.
        QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("DB/gone"))));
    }
};

// Supplies main() with an application object, which widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestTForm3)
#include "test_tform3.moc"
