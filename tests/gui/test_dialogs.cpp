// The real dialogs of the windows: Japanese standard buttons from Qt's own catalogue, and boxes wide
// enough for a window frame to show their caption.
//
// With RUDO_DIALOG_PNG set to a path prefix, each box is also drawn to "<prefix><case>.png" under a
// title bar like a window manager's, its caption elided in the middle as they do when it lacks room.

#include "gui/shared/AppStyle.h"
#include "gui/shared/DialogService.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QTreeView>

#include <functional>

namespace {

// Runs `inspect` on the first modal dialog shown while `open` runs, then lets `close` end it. The
// dialog is looked for every few milliseconds; after 10 s every top-level window is closed, so a
// dialog that never appears cannot block the test.
struct ShownDialog {
    QString title;
    int width = 0;
    int minimumWidth = 0;
};

ShownDialog whileShown(const std::function<void()>& open, const std::function<void(QWidget*)>& inspect,
                       const std::function<void(QWidget*)>& close) {
    ShownDialog shown;
    QTimer poll;
    int attempts = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog || !dialog->isVisible()) {
            if (++attempts > 1000) {
                poll.stop();
                QApplication::closeAllWindows();
            }
            return;
        }
        poll.stop();
        shown.title = dialog->windowTitle();
        shown.width = dialog->width();
        shown.minimumWidth = AppStyle::captionMinimumWidth(shown.title);
        inspect(dialog);
        close(dialog);
    });
    poll.start(10);
    open();
    return shown;
}

// Draws the dialog under a mock frame: the window icon at the left, three buttons at the right, the
// caption elided in the middle to the room left between them.
void render(QWidget* dialog, const QString& name) {
    const QByteArray prefix = qgetenv("RUDO_DIALOG_PNG");
    if (prefix.isEmpty())
        return;
    const QPixmap content = dialog->grab();
    const int barHeight = 30;
    QImage image(content.width(), content.height() + barHeight, QImage::Format_RGB32);
    image.fill(QColor(0x3c, 0x3c, 0x3c));
    QPainter p(&image);
    p.drawPixmap(0, barHeight, content);
    AppStyle::windowIcon().paint(&p, QRect(8, 3, 24, 24));
    for (int i = 0; i < 3; ++i)
        p.fillRect(QRect(image.width() - 8 - 24 * (i + 1) - 4 * i, 5, 20, 20), QColor(0x70, 0x70, 0x70));
    // Title bars often use a larger font than the widgets'.
    QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    titleFont.setBold(true);
    p.setFont(titleFont);
    p.setPen(Qt::white);
    const QRect captionRoom(40, 0, image.width() - 40 - 96, barHeight);
    p.drawText(
        captionRoom, Qt::AlignCenter,
        QFontMetrics(titleFont).elidedText(dialog->windowTitle(), Qt::ElideMiddle, captionRoom.width()));
    p.end();
    image.save(QString::fromLocal8Bit(prefix) + name + QStringLiteral(".png"));
}

void pressEnter(QWidget* dialog) {
    QWidget* target = dialog->focusWidget() ? dialog->focusWidget() : dialog;
    QTest::keyClick(target, Qt::Key_Return);
}

} // namespace

class TestDialogs : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        // Installed by scripts/deps (qt6-translations-l10n).
        QVERIFY2(AppStyle::useJapanese(), "Qt's Japanese catalogue qtbase_ja.qm was not found");
        // The program's locale is Japanese whatever the system's.
        QCOMPARE(QLocale().language(), QLocale::Japanese);
        QCOMPARE(QLocale().toString(QDate(2027, 1, 4), QLocale::ShortFormat), QStringLiteral("2027/01/04"));
    }

    void standardButtonsSpeakJapanese() {
        QMessageBox box(QMessageBox::Question, AppStyle::title(), QStringLiteral("?"),
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok | QMessageBox::Cancel);
        QCOMPARE(box.button(QMessageBox::Yes)->text(), QStringLiteral("はい(&Y)"));
        QCOMPARE(box.button(QMessageBox::No)->text(), QStringLiteral("いいえ(&N)"));
        QCOMPARE(box.button(QMessageBox::Ok)->text(), QStringLiteral("OK"));
        QCOMPARE(box.button(QMessageBox::Cancel)->text(), QStringLiteral("キャンセル"));
    }

    void fileDialogSpeaksJapanese() {
        QFileDialog dialog(nullptr, QStringLiteral("frmファイルを選択"));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        const auto* buttons = dialog.findChild<QDialogButtonBox*>();
        QVERIFY(buttons);
        QCOMPARE(buttons->button(QDialogButtonBox::Open)->text(), QStringLiteral("開く(&O)"));
        QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("キャンセル"));
        QCOMPARE(dialog.labelText(QFileDialog::LookIn), QStringLiteral("アドレス:"));
    }

    void windowIconIsDrawn() {
        const QIcon icon = AppStyle::windowIcon();
        QVERIFY(!icon.isNull());
        const QImage image = icon.pixmap(48, 48).toImage();
        QVERIFY(!image.isNull());
        // The blue ground of the icon fills its middle.
        QCOMPARE(QColor(image.pixel(24, 6)).blue() > 120, true);
    }

    // A frame shows the caption only when the box is at least as wide as the caption in a title bar's
    // font and the frame's icon and buttons.
    void captionRoomCoversTheFrame() {
        QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
        titleFont.setBold(true);
        const int captionWidth = QFontMetrics(titleFont).horizontalAdvance(AppStyle::title());
        QVERIFY2(AppStyle::captionMinimumWidth(AppStyle::title()) >= captionWidth + 150,
                 qPrintable(QString::number(AppStyle::captionMinimumWidth(AppStyle::title()))));
        // A plain QMessageBox with a short text is narrower than that: the fault the service mends.
        QMessageBox plain(QMessageBox::Critical, AppStyle::title(), QStringLiteral("Aborted"),
                          QMessageBox::Ok);
        plain.show();
        QVERIFY(QTest::qWaitForWindowExposed(&plain));
        render(&plain, QStringLiteral("plain-qmessagebox"));
        QVERIFY2(plain.width() < AppStyle::captionMinimumWidth(AppStyle::title()),
                 qPrintable(QString::number(plain.width())));
    }

    void errorBoxShowsCaption_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("error-short") << QStringLiteral("Aborted");
        QTest::newRow("error-japanese")
            << QStringLiteral("FIRMINFOの読み込みに失敗しました (127.0.43.2)\nConnection refused");
        QTest::newRow("error-long") << QStringLiteral(
            "550 SIDE-B.frm: the image was cut off after 7 700 000 of "
            "33 554 432 bytes; the side is left INVALID");
    }

    void errorBoxShowsCaption() {
        QFETCH(QString, text);
        QtDialogService dialogs;
        QString shownText;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        const ShownDialog shown = whileShown([&] { dialogs.error(nullptr, text); },
                                             [&](QWidget* dialog) {
                                                 auto* box = qobject_cast<QMessageBox*>(dialog);
                                                 QVERIFY(box);
                                                 // Less the joiners that keep names whole.
                                                 shownText = box->text().remove(QChar(0x2060));
                                                 icon = box->icon();
                                                 render(dialog, QString::fromLatin1(QTest::currentDataTag()));
                                             },
                                             pressEnter);
        QCOMPARE(shown.title, AppStyle::title());
        QCOMPARE(shownText, text);
        QCOMPARE(icon, QMessageBox::Critical);
        QVERIFY2(
            shown.width >= shown.minimumWidth,
            qPrintable(
                QStringLiteral("box %1 px, caption needs %2 px").arg(shown.width).arg(shown.minimumWidth)));
    }

    // Enter presses the default button the caller named; the box is as wide as the error box.
    void questionBoxShowsCaptionAndDefault_data() {
        QTest::addColumn<int>("icon");
        QTest::addColumn<bool>("defaultYes");
        QTest::newRow("question-default-no") << int(DialogService::Icon::Warning) << false;
        QTest::newRow("question-default-yes") << int(DialogService::Icon::Question) << true;
    }

    void questionBoxShowsCaptionAndDefault() {
        QFETCH(int, icon);
        QFETCH(bool, defaultYes);
        QtDialogService dialogs;
        bool answer = !defaultYes;
        QString yesText;
        bool defaultIsYes = !defaultYes;
        const ShownDialog shown = whileShown(
            [&] {
                answer = dialogs.question(
                    nullptr, QStringLiteral("SIDE-A.cfg (127.0.42.1) に書き込みますか？"),
                    DialogService::Icon(icon),
                    defaultYes ? DialogService::DefaultButton::Yes : DialogService::DefaultButton::No);
            },
            [&](QWidget* dialog) {
                auto* box = qobject_cast<QMessageBox*>(dialog);
                QVERIFY(box);
                yesText = box->button(QMessageBox::Yes)->text();
                defaultIsYes = box->defaultButton() == box->button(QMessageBox::Yes);
                render(dialog, QString::fromLatin1(QTest::currentDataTag()));
            },
            pressEnter);
        QCOMPARE(yesText, QStringLiteral("はい(&Y)"));
        QCOMPARE(defaultIsYes, defaultYes);
        QCOMPARE(answer, defaultYes);
        QVERIFY2(
            shown.width >= shown.minimumWidth,
            qPrintable(
                QStringLiteral("box %1 px, caption needs %2 px").arg(shown.width).arg(shown.minimumWidth)));
    }

    // Names keep to one line however narrow the box: laid out at every width, no line starts inside
    // one, while the text as given does break inside "SIDE-A.cfg" at some width. Nothing but the
    // invisible joiners is added.
    void namesAreNotBrokenAcrossLines_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("the write question's origin")
            << QStringLiteral("表示中の内容: 履歴の版 2027/01/04 05:00:00（0123456789ab） の SIDE-A.cfg "
                              "から読み込んだ設定")
            << QStringList{QStringLiteral("SIDE-A.cfg")};
        QTest::newRow("a record path and both sides")
            << QStringLiteral("office/tokyo-01.ini の SIDE-A.cfg と SIDE-B.frm を書き込みます。")
            << QStringList{QStringLiteral("office/tokyo-01.ini"), QStringLiteral("SIDE-A.cfg"),
                           QStringLiteral("SIDE-B.frm")};
        QTest::newRow("dashes that are not in a name stay as they are")
            << QStringLiteral("A - B -- C- -D / E") << QStringList{};
    }
    void namesAreNotBrokenAcrossLines() {
        QFETCH(QString, text);
        QFETCH(QStringList, names);
        const QString shown = QtDialogService::unbreakableNames(text);
        QCOMPARE(QString(shown).remove(QChar(0x2060)), text);
        if (names.isEmpty()) {
            QCOMPARE(shown, text);
            return;
        }
        // The line starts of `t` laid out `width` px wide in the boxes' font.
        const auto lineStarts = [](const QString& t, int width) {
            QTextLayout layout(t, AppStyle::font(12));
            QTextOption option;
            option.setWrapMode(QTextOption::WordWrap);
            layout.setTextOption(option);
            QList<int> starts;
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(width);
                starts << line.textStart();
            }
            layout.endLayout();
            return starts;
        };
        const auto breaksInside = [&](const QString& t, const QString& name, int width) {
            const qsizetype at = t.indexOf(name);
            for (const int start : lineStarts(t, width))
                if (start > at && start < at + name.size())
                    return true;
            return false;
        };
        bool givenBreaks = false;
        for (int width = 30; width <= 600; width += 3) {
            for (const QString& name : names) {
                const QString joined = QtDialogService::unbreakableNames(name);
                QVERIFY2(shown.contains(joined), qPrintable(name));
                QVERIFY2(!breaksInside(shown, joined, width),
                         qPrintable(QStringLiteral("%1 at %2 px").arg(name).arg(width)));
            }
            givenBreaks = givenBreaks || breaksInside(text, QStringLiteral("SIDE-A.cfg"), width);
        }
        if (text.contains(QStringLiteral("SIDE-A.cfg")))
            QVERIFY(givenBreaks);
    }

    // The file dialog's list shows folders and files by Japanese type names, and dates and sizes as
    // written in Japan, whatever the system's locale; what is chosen in it is returned.
    void fileDialogListSpeaksJapanese() {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        QFile file(dir.filePath(QStringLiteral("routers.csv")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(2048, 'x')) == 2048);
        file.close();
        QtDialogService dialogs;
        QString chosen;
        QHash<QString, QStringList> rows; // name -> size, type, date as the list shows them
        whileShown(
            [&] {
                chosen = dialogs.openFile(nullptr, QStringLiteral("CSVファイルを選択"),
                                          QStringLiteral("csvファイル (*.csv)"), dir.path());
            },
            [&](QWidget* dialog) {
                auto* fileDialog = qobject_cast<QFileDialog*>(dialog);
                QVERIFY(fileDialog);
                fileDialog->setViewMode(QFileDialog::Detail);
                auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
                QVERIFY(view && view->model());
                const auto read = [&] {
                    rows.clear();
                    const QAbstractItemModel* m = view->model();
                    const QModelIndex root = view->rootIndex();
                    for (int r = 0; r < m->rowCount(root); ++r) {
                        QStringList columns;
                        for (int c = 1; c < 4; ++c)
                            columns << m->index(r, c, root).data().toString();
                        rows.insert(m->index(r, 0, root).data().toString(), columns);
                    }
                    return rows.size() == 2;
                };
                QVERIFY(QTest::qWaitFor(read, 10000));
                render(dialog, QStringLiteral("file-open"));
                // Typed in, as the operator picks a file by name.
                auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                QVERIFY(name);
                name->setText(QStringLiteral("routers.csv"));
            },
            [](QWidget* dialog) {
                // Refused (nothing chosen, after a failed check): cancelled, so the test goes on.
                auto* d = static_cast<QDialog*>(dialog);
                d->accept();
                if (d->isVisible())
                    d->reject();
            });
        QCOMPARE(chosen, dir.filePath(QStringLiteral("routers.csv")));
        QCOMPARE(rows.value(QStringLiteral("sub")).value(1), QStringLiteral("フォルダ"));
        QCOMPARE(rows.value(QStringLiteral("routers.csv")).value(1), QStringLiteral("csv ファイル"));
        QCOMPARE(rows.value(QStringLiteral("routers.csv")).value(0),
                 AppStyle::locale().formattedDataSize(2048));
        // Japanese dates: year first, no English month or day names.
        const QRegularExpression japaneseDate(QStringLiteral("^\\d{4}/\\d{2}/\\d{2} \\d{1,2}:\\d{2}$"));
        for (const QString& name : {QStringLiteral("sub"), QStringLiteral("routers.csv")})
            QVERIFY2(japaneseDate.match(rows.value(name).value(2)).hasMatch(),
                     qPrintable(rows.value(name).value(2)));
    }

    // The folder chooser takes a folder that exists and also the name of one that does not exist yet,
    // which it returns without making it (its caller asks first).
    void folderChooserTakesANewName_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("exists");
        QTest::newRow("existing") << QStringLiteral("sub") << true;
        QTest::newRow("new") << QStringLiteral("firm") << false;
        QTest::newRow("new, Japanese") << QStringLiteral("ファーム") << false;
    }
    void folderChooserTakesANewName() {
        QFETCH(QString, typed);
        QFETCH(bool, exists);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        QtDialogService dialogs;
        QString chosen;
        whileShown(
            [&] { chosen = dialogs.chooseFolder(nullptr, QStringLiteral("ダウンロード先"), dir.path()); },
            [&](QWidget* dialog) {
                auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                QVERIFY(name);
                name->setText(typed);
            },
            [](QWidget* dialog) {
                // Refused: the box telling so is closed and the chooser cancelled, so the test goes on
                // and fails on what was chosen.
                QTimer dismiss;
                QObject::connect(&dismiss, &QTimer::timeout, [] {
                    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                        box->reject();
                });
                dismiss.start(10);
                auto* d = static_cast<QDialog*>(dialog);
                d->accept();
                if (d->isVisible())
                    d->reject();
            });
        QCOMPARE(chosen, dir.filePath(typed));
        QCOMPARE(QFileInfo(chosen).isDir(), exists);
    }

    void messageAndInputBoxesShowCaption() {
        QtDialogService dialogs;
        const ShownDialog message = whileShown(
            [&] { dialogs.message(nullptr, QStringLiteral("OK"), DialogService::Icon::Information); },
            [](QWidget* dialog) { render(dialog, QStringLiteral("message")); }, pressEnter);
        QCOMPARE(message.title, AppStyle::title());
        QVERIFY(message.width >= message.minimumWidth);

        QString value = QStringLiteral("old");
        bool accepted = false;
        const ShownDialog input = whileShown(
            [&] {
                accepted =
                    dialogs.inputText(nullptr, QStringLiteral("フォルダ名"), QStringLiteral("名前:"), value);
            },
            [](QWidget* dialog) {
                auto* edit = dialog->findChild<QLineEdit*>();
                QVERIFY(edit);
                edit->selectAll();
                QTest::keyClicks(edit, QStringLiteral("new"));
            },
            pressEnter);
        QVERIFY(accepted);
        QCOMPARE(value, QStringLiteral("new"));
        QCOMPARE(input.title, QStringLiteral("フォルダ名"));
        QVERIFY2(
            input.width >= input.minimumWidth,
            qPrintable(
                QStringLiteral("box %1 px, caption needs %2 px").arg(input.width).arg(input.minimumWidth)));
    }
};

QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
