#pragma once

#include "gui/shared/MainWindowLink.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>

class DialogService;
class QLineEdit;
class QTableWidget;

// The record editor: the keys of one router record in a key/value grid. It works on a copy of the
// router list's row (the seven column texts, model to login password); closing it hands the copy back
// to the row and, after a question, writes it into the record.
//
// Odd but intended: a value can be changed but not emptied (an emptied cell keeps the last text it
// held); a password typed is enciphered at once and only the stored form is kept; an emptied password
// cell means "keep the stored password".
class TForm3 : public QWidget {
    Q_OBJECT
  public:
    explicit TForm3(DialogService& dialogs, QWidget* parent = nullptr);
    ~TForm3() override;

    // The main window, handed over at start-up: the editor first opens over it, and a pass phrase
    // made on the way is noted in its log.
    void setMainWindow(MainWindowLink* link) { m_main = link; }

    // Number of grid rows, and the working copy's lines (the list row's seven columns).
    static constexpr int kGridRows = 6;
    static constexpr int kLines = 7;

    // Opens the editor for the record at recordPath, whose list row shows rowColumns (the seven
    // column texts; missing ones count as empty). Opening it again, also while it shows another
    // record, starts afresh: unsaved changes to the previous row are dropped without a question.
    void editRecord(const QString& recordPath, const QStringList& rowColumns);
    // The same, with the row read from the record as the router list reads it.
    void editRecord(const QString& recordPath);

    const QString& recordPath() const { return m_recordPath; }
    // The working copy: seven lines in the row's column order.
    QStringList workingCopy() const { return m_lines; }
    bool isModified() const { return m_modified; }

    // The grid and its value editors (row r from 1 to kGridRows).
    QTableWidget* ValueListEditor1 = nullptr;
    QLineEdit* valueEditor(int gridRow) const;

    // The text of the cell in `gridRow` (1-based) has changed to `text`: on every keystroke, on
    // entering the cell and once more on leaving it.
    void ValueListEditor1SetEditText(int column, int gridRow, const QString& text);

  Q_SIGNALS:
    // The row of this record in the router list gets these seven column texts: on every close (the
    // working copy), and once more after "No" (the values read back from the record). The list
    // updates the row of recordPath if it still shows one; the record path stays the identity.
    void rowEdited(const QString& recordPath, const QStringList& columns);

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    static int lineOfGridRow(int gridRow);
    static bool isPasswordRow(int gridRow) { return gridRow == 4 || gridRow == 6; }
    void fillGrid();
    QStringList readRowFromRecord() const;

    DialogService& m_dialogs;
    MainWindowRef m_main;
    QString m_recordPath;
    QStringList m_lines;
    bool m_modified = false;
    bool m_ready = false;
    // The cipher's pass phrase, read when the editor opens; empty with m_passPhraseError set when the
    // settings could not give one.
    QByteArray m_passPhrase;
    QString m_passPhraseError;
    // A password cell whose typed text could not be enciphered: the reason, per grid row (4 and 6).
    std::array<QString, kGridRows + 1> m_passwordProblems;
    std::array<QLineEdit*, kGridRows + 1> m_editors{};
};

// The program-wide reference to the record editor (null when none exists).
extern TForm3* Form3;
