#pragma once

#include <QList>
#include <QMessageBox>
#include <QQueue>
#include <QString>

class QFileDialog;
class QWidget;

// Every message box, question, input box and file dialog of the windows goes through this interface,
// so tests can replace the modal dialogs with scripted answers. Captions of message boxes are the
// application title; the real boxes and input boxes are made wide enough for a window frame to show
// their caption in full.
class DialogService {
  public:
    enum class Icon { None, Information, Warning, Critical, Question };
    // The button that Enter presses. Dangerous questions default to No.
    enum class DefaultButton { Yes, No };

    virtual ~DialogService() = default;

    // A simple message box: the text and an OK button.
    virtual void message(QWidget* parent, const QString& text, Icon icon = Icon::None) = 0;
    // The standard error box: stop icon and the error's own text.
    virtual void error(QWidget* parent, const QString& text) = 0;
    // Yes/No; true for Yes.
    virtual bool question(QWidget* parent, const QString& text, Icon icon = Icon::Question,
                          DefaultButton defaultButton = DefaultButton::Yes) = 0;
    // Returns the chosen path, or an empty text when cancelled. `filter` uses Qt's syntax,
    // e.g. "frmファイル (*.frm)".
    virtual QString openFile(QWidget* parent, const QString& title, const QString& filter,
                             const QString& folder = {}) = 0;
    virtual QString saveFile(QWidget* parent, const QString& title, const QString& filter,
                             const QString& folder = {}) = 0;
    // Returns the chosen folder, or an empty text when cancelled. The operator may type the name of a
    // folder that does not exist yet: it is returned as it stands and not made (the caller asks first).
    virtual QString chooseFolder(QWidget* parent, const QString& title, const QString& folder = {}) = 0;
    // An input box; false when cancelled. `value` holds the initial text and receives the answer.
    virtual bool inputText(QWidget* parent, const QString& caption, const QString& prompt, QString& value,
                           bool hidden = false) = 0;
};

// The real dialogs.
class QtDialogService : public DialogService {
  public:
    // The message box icon the real boxes show for `icon`.
    static QMessageBox::Icon messageBoxIcon(Icon icon);
    // `text` as the boxes show it: no line break inside a file or path name ("SIDE-A.cfg",
    // "office/r1.ini"), where the line breaking rules would allow one after a hyphen or a slash. Only
    // invisible joiners are added; without them the text is as given.
    static QString unbreakableNames(const QString& text);
    // Gives the file dialog, where it draws its own list, the words and dates of the user interface's
    // locale (AppStyle::locale()): the type of a folder or a file and the modification dates, which
    // Qt's catalogue leaves in English and the system's locale.
    static void useInterfaceLocale(QFileDialog& dialog);

    void message(QWidget* parent, const QString& text, Icon icon = Icon::None) override;
    void error(QWidget* parent, const QString& text) override;
    bool question(QWidget* parent, const QString& text, Icon icon = Icon::Question,
                  DefaultButton defaultButton = DefaultButton::Yes) override;
    QString openFile(QWidget* parent, const QString& title, const QString& filter,
                     const QString& folder = {}) override;
    QString saveFile(QWidget* parent, const QString& title, const QString& filter,
                     const QString& folder = {}) override;
    QString chooseFolder(QWidget* parent, const QString& title, const QString& folder = {}) override;
    bool inputText(QWidget* parent, const QString& caption, const QString& prompt, QString& value,
                   bool hidden = false) override;
};

// For tests: answers come from a queue and every dialog shown is recorded. A dialog that needs an
// answer while the queue is empty is declined (No / cancel) and counted in unanswered(), so a test
// that forgot to script an answer fails on its checks instead of blocking on a modal box.
class ScriptedDialogService : public DialogService {
  public:
    enum class Kind { Message, Error, Question, OpenFile, SaveFile, ChooseFolder, InputText };

    struct Shown {
        Kind kind;
        QString caption; // message boxes: the application title; file dialogs and input boxes: their title
        QString text;    // message text, or the file dialog's filter, or the input prompt
        Icon icon = Icon::None;
        DefaultButton defaultButton = DefaultButton::Yes; // questions only
        bool hidden = false;                              // input boxes: the text is masked
    };

    // Queue the answers for the next dialogs that ask for one, in order.
    void answerYes() { m_answers.enqueue({true, {}}); }
    void answerNo() { m_answers.enqueue({false, {}}); }
    void answerText(const QString& pathOrText) { m_answers.enqueue({true, pathOrText}); }
    void answerCancel() { m_answers.enqueue({false, {}}); }

    const QList<Shown>& shown() const { return m_shown; }
    // The texts of the dialogs of one kind, in the order shown.
    QStringList texts(Kind kind) const;
    int pendingAnswers() const { return int(m_answers.size()); }
    int unanswered() const { return m_unanswered; }
    void clear();

    void message(QWidget* parent, const QString& text, Icon icon = Icon::None) override;
    void error(QWidget* parent, const QString& text) override;
    bool question(QWidget* parent, const QString& text, Icon icon = Icon::Question,
                  DefaultButton defaultButton = DefaultButton::Yes) override;
    QString openFile(QWidget* parent, const QString& title, const QString& filter,
                     const QString& folder = {}) override;
    QString saveFile(QWidget* parent, const QString& title, const QString& filter,
                     const QString& folder = {}) override;
    QString chooseFolder(QWidget* parent, const QString& title, const QString& folder = {}) override;
    bool inputText(QWidget* parent, const QString& caption, const QString& prompt, QString& value,
                   bool hidden = false) override;

  private:
    struct Answer {
        bool accept;
        QString text;
    };
    Answer next();

    QQueue<Answer> m_answers;
    QList<Shown> m_shown;
    int m_unanswered = 0;
};
