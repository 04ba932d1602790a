#include "gui/inventory/TForm3.h"

#include "core/Error.h"
#include "core/crypto/PasswordCipher.h"
#include "core/settings/Settings.h"
#include "core/store/RecordStore.h"
#include "core/store/RouterListLoader.h"
#include "core/text/VisibleText.h"
#include "gui/shared/AppStyle.h"
#include "gui/shared/DialogService.h"

#include <QCloseEvent>
#include <QDir>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QTableWidget>
#include <QVBoxLayout>

// The window built last, or null when there is none; the constructor sets it and the destructor
// clears it.
TForm3* Form3 = nullptr;

namespace {

const QString kConnect = QStringLiteral("connect");
const QString kInformation = QStringLiteral("Information");
const QString kTelnet = QStringLiteral("Telnet");

// Labels of grid rows 1 to 6.
const QStringList kLabels{QStringLiteral("機種 [ファームの種類]"),
                          QStringLiteral("IP"),
                          QStringLiteral("ID"),
                          QStringLiteral("PASS [変更時のみ記入]"),
                          QStringLiteral("コミュニティー"),
                          QStringLiteral("loginPass [変更時のみ記入]")};

// Working-copy lines (0-based): the list row's columns.
enum Line { Model = 0, Address = 1, Login = 2, Password = 3, Version = 4, Community = 5, LoginPassword = 6 };

void colourRed(QLineEdit* field, bool red) {
    if (red) {
        QPalette p = field->palette();
        p.setColor(QPalette::Base, Qt::red);
        field->setPalette(p);
    } else {
        // An empty palette drops the field's own colours, so it takes those of its surroundings
        // again.
        field->setPalette(QPalette());
    }
}

} // namespace

TForm3::TForm3(DialogService& dialogs, QWidget* parent) : QWidget(parent, Qt::Window), m_dialogs(dialogs) {
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(QStringLiteral("変更後にウィンドウを閉じてください"));
    setFont(AppStyle::font(12));
    // Closing the main window ends the program, whether or not this window is open.
    setAttribute(Qt::WA_QuitOnClose, false);

    // The table counts its rows from 0, while the rest of this class counts grid rows from 1;
    // hence the r - 1 in the table calls below.
    ValueListEditor1 = new QTableWidget(kGridRows, 2, this);
    ValueListEditor1->setObjectName(QStringLiteral("ValueListEditor1"));
    ValueListEditor1->setHorizontalHeaderLabels({QStringLiteral("キー"), QStringLiteral("値")});
    ValueListEditor1->verticalHeader()->hide();
    ValueListEditor1->horizontalHeader()->setSectionsClickable(false);
    ValueListEditor1->horizontalHeader()->setStretchLastSection(true);
    ValueListEditor1->setColumnWidth(0, 179);
    ValueListEditor1->setColumnWidth(1, 185);
    ValueListEditor1->setSelectionMode(QAbstractItemView::NoSelection);
    ValueListEditor1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ValueListEditor1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The focus stays in the value cells.
    ValueListEditor1->setFocusPolicy(Qt::NoFocus);
    const int rowHeight = fontMetrics().height() + 8;
    for (int r = 1; r <= kGridRows; ++r) {
        auto* key = new QTableWidgetItem(kLabels[r - 1]);
        key->setFlags(Qt::ItemIsEnabled); // keys are not editable
        ValueListEditor1->setItem(r - 1, 0, key);
        ValueListEditor1->setRowHeight(r - 1, rowHeight);
        // Every value cell has its editor open, so entering a cell reports its text at once.
        auto* editor = new QLineEdit(ValueListEditor1);
        editor->setObjectName(QStringLiteral("ValueListEditor1Value%1").arg(r));
        editor->setFrame(false);
        // A password typed here is never shown.
        if (isPasswordRow(r))
            editor->setEchoMode(QLineEdit::Password);
        editor->installEventFilter(this);
        // textEdited follows typing but not setText, so filling the grid does not report through
        // this connection.
        connect(editor, &QLineEdit::textEdited, this,
                [this, r](const QString& text) { ValueListEditor1SetEditText(1, r, text); });
        ValueListEditor1->setCellWidget(r - 1, 1, editor);
        m_editors[r] = editor;
    }
    // Chains the cells from 1 to the last, so Tab goes down the value column; the table itself
    // takes no focus.
    setTabOrder(m_editors[1], m_editors[2]);
    for (int r = 2; r < kGridRows; ++r)
        setTabOrder(m_editors[r], m_editors[r + 1]);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ValueListEditor1);
    const int frame = 2 * ValueListEditor1->frameWidth();
    // The scroll bars are switched off, so the window is sized to show everything: 179 + 185 = 364
    // pixels of columns plus the frame, and the header plus all rows in height.
    resize(179 + 185 + frame,
           ValueListEditor1->horizontalHeader()->sizeHint().height() + kGridRows * rowHeight + frame);
    Form3 = this;
}

TForm3::~TForm3() {
    // A newer window may have taken over the pointer; then it is left alone.
    if (Form3 == this)
        Form3 = nullptr;
}

QLineEdit* TForm3::valueEditor(int gridRow) const {
    // The editors are stored from index 1, so 0 is out of range and gives null like any number
    // past the last row.
    return gridRow >= 1 && gridRow <= kGridRows ? m_editors[gridRow] : nullptr;
}

int TForm3::lineOfGridRow(int gridRow) {
    // Grid rows 1 to 4 edit lines 1 to 4; the version (line 5) has no row, so rows 5 and 6 edit
    // lines 6 and 7. 0-based here.
    return gridRow <= 4 ? gridRow - 1 : gridRow;
}

// For callers that have no list row at hand: the texts are read from the record. An unreadable
// record ends here, before the window or the record being edited has changed.
void TForm3::editRecord(const QString& recordPath) {
    RouterRow row;
    try {
        RouterListLoader::readValues(recordPath, row);
    } catch (const RudoError& e) {
        m_dialogs.error(this, VisibleText::escaped(e.message()));
        return;
    }
    editRecord(recordPath, row.columns());
}

void TForm3::editRecord(const QString& recordPath, const QStringList& rowColumns) {
    m_ready = false;
    m_lines = rowColumns.mid(0, kLines);
    while (m_lines.size() < kLines)
        m_lines.append(QString());
    m_recordPath = recordPath;
    m_passwordProblems = {};
    m_passPhrase.clear();
    m_passPhraseError.clear();
    try {
        m_passPhrase = Settings().passPhrase([this](const QString& notice) {
            if (m_main)
                m_main->addLogLine(notice);
        });
    } catch (const RudoError& e) {
        // Told when a password is typed: only then is the pass phrase needed.
        m_passPhraseError = e.message();
    }
    fillGrid();

    if (!isVisible()) {
        const QRect area =
            m_main ? m_main->windowFrame()
                   : (QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                       : QRect());
        if (area.isValid()) {
            QRect frame = frameGeometry();
            frame.moveCenter(area.center());
            move(frame.topLeft());
        }
    }
    show();
    raise();
    activateWindow();
    m_editors[1]->setFocus(Qt::OtherFocusReason);
    m_ready = true;
    m_modified = false;
}

void TForm3::fillGrid() {
    for (int r = 1; r <= kGridRows; ++r) {
        // The password cells start empty: the stored text is never shown.
        m_editors[r]->setText(isPasswordRow(r) ? QString() : m_lines[lineOfGridRow(r)]);
        m_editors[r]->setCursorPosition(0);
        colourRed(m_editors[r], false);
    }
}

void TForm3::ValueListEditor1SetEditText(int column, int gridRow, const QString& text) {
    Q_UNUSED(column);
    if (!m_ready || gridRow < 1 || gridRow > kGridRows)
        return;
    const int line = lineOfGridRow(gridRow);
    if (!isPasswordRow(gridRow)) {
        // An emptied cell keeps the last text the line was given: a value cannot be emptied here.
        if (!text.isEmpty() && text != m_lines[line]) {
            m_modified = true;
            m_lines[line] = text;
        }
        return;
    }
    QString& problem = m_passwordProblems[gridRow];
    if (!text.isEmpty()) {
        m_modified = true;
        try {
            if (m_passPhrase.isEmpty())
                throw RudoError(m_passPhraseError);
            m_lines[line] = EncipherPassword(text, m_passPhrase);
            problem.clear();
        } catch (const RudoError& e) {
            // The line keeps the stored text it had; saving is refused until this is corrected.
            problem = e.message();
        }
    } else {
        // An emptied password cell keeps the stored password.
        const QString& key = gridRow == 4 ? QStringLiteral("PASS") : QStringLiteral("LOGIN");
        const QString& section = gridRow == 4 ? kConnect : kTelnet;
        try {
            m_lines[line] = ReadRecordValue(m_recordPath, section, key, QString());
            problem.clear();
        } catch (const RudoError& e) {
            problem = e.message();
        }
    }
    colourRed(m_editors[gridRow], !problem.isEmpty());
}

bool TForm3::eventFilter(QObject* watched, QEvent* event) {
    for (int r = 1; r <= kGridRows; ++r) {
        if (watched != m_editors[r])
            continue;
        switch (event->type()) {
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            // Entering a cell, and leaving it, reports its text.
            ValueListEditor1SetEditText(1, r, m_editors[r]->text());
            break;
        case QEvent::KeyPress: {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Escape) {
                // Goes through closeEvent, so Escape with changes still asks whether to save them.
                close();
                return true;
            }
            // Up and down move between the cells, as in a grid.
            const int to = key == Qt::Key_Up ? r - 1 : key == Qt::Key_Down ? r + 1 : 0;
            // Up in row 1 gives 0, the same as any other key, and Down in the last row gives one
            // too many; both fall outside the range and are left to the editor.
            if (to >= 1 && to <= kGridRows) {
                m_editors[to]->setFocus(key == Qt::Key_Up ? Qt::BacktabFocusReason : Qt::TabFocusReason);
                return true;
            }
            break;
        }
        default:
            break;
        }
        break;
    }
    return QWidget::eventFilter(watched, event);
}

QStringList TForm3::readRowFromRecord() const {
    // Made with kLines empty texts, so each column can be set by its index.
    QStringList row(kLines);
    row[Model] = ReadRecordValue(m_recordPath, kConnect, QStringLiteral("MODEL"), QString());
    row[Address] = ReadRecordValue(m_recordPath, kConnect, QStringLiteral("IP"), QString());
    // The defaults here stand in for keys the record lacks: "root" for the login and, further
    // down, "public" for the community.
    row[Login] = ReadRecordValue(m_recordPath, kConnect, QStringLiteral("ID"), QStringLiteral("root"));
    row[Password] = ReadRecordValue(m_recordPath, kConnect, QStringLiteral("PASS"), QString());
    row[Version] = m_lines[Version]; // never changed here
    row[Community] =
        ReadRecordValue(m_recordPath, kInformation, QStringLiteral("SNMP"), QStringLiteral("public"));
    row[LoginPassword] = ReadRecordValue(m_recordPath, kTelnet, QStringLiteral("LOGIN"), QString());
    return row;
}

void TForm3::closeEvent(QCloseEvent* event) {
    if (m_recordPath.isEmpty()) {
        QWidget::closeEvent(event);
        return;
    }
    // The cell being edited reports its text as its editor closes.
    if (QWidget* focused = focusWidget())
        focused->clearFocus();
    Q_EMIT rowEdited(m_recordPath, m_lines);
    if (!m_modified) {
        QWidget::closeEvent(event);
        return;
    }
    if (m_dialogs.question(this, QStringLiteral("変更を保存しますか？"), DialogService::Icon::Information)) {
        try {
            for (int r : {4, 6})
                if (!m_passwordProblems[r].isEmpty())
                    throw RudoError(QStringLiteral("%1: %2").arg(kLabels[r - 1], m_passwordProblems[r]));
            WriteRecordValues(m_recordPath, {
                                                {kConnect, QStringLiteral("MODEL"), m_lines[Model]},
                                                {kConnect, QStringLiteral("IP"), m_lines[Address]},
                                                {kConnect, QStringLiteral("ID"), m_lines[Login]},
                                                {kConnect, QStringLiteral("PASS"), m_lines[Password]},
                                                {kInformation, QStringLiteral("SNMP"), m_lines[Community]},
                                                {kTelnet, QStringLiteral("LOGIN"), m_lines[LoginPassword]},
                                            });
        } catch (const RudoError& e) {
            // Nothing was written; the window stays open with the changes, to be corrected or
            // dropped with "No".
            m_dialogs.error(
                this, QStringLiteral("変更を保存できませんでした (%1)\n%2")
                          .arg(QDir::toNativeSeparators(m_recordPath), VisibleText::escaped(e.message())));
            event->ignore();
            return;
        }
        m_modified = false;
    } else {
        QStringList row;
        try {
            row = readRowFromRecord();
        } catch (const RudoError& e) {
            m_dialogs.error(this, VisibleText::escaped(e.message()));
            row = m_lines;
        }
        m_modified = false;
        Q_EMIT rowEdited(m_recordPath, row);
    }
    QWidget::closeEvent(event);
}
