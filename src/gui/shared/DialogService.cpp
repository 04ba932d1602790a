#include "gui/shared/DialogService.h"

#include "gui/shared/AppStyle.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QInputDialog>
#include <QMessageBox>
#include <QSpacerItem>
#include <QTreeView>

#include <algorithm>

namespace {

// QMessageBox sizes itself to its text and buttons when shown and ignores a minimum width set on it;
// only its caption gets a little room (Qt's own guess at the title bar), which window managers cut
// to "RU… ovu" when the text is short. QInputDialog's layout likewise overrides a minimum width. A
// spacer in the dialog's own layout makes the layout itself at least wide enough for the caption in
// a real frame. Call it once the box's content is set: QMessageBox rebuilds its layout when an
// informative text is set.
void widenForCaption(QDialog& dialog) {
    // Without a layout there is nothing to widen, so a dialog that builds its layout late must be
    // made to do so before this call.
    QLayout* layout = dialog.layout();
    if (!layout)
        return;
    const QMargins margins = layout->contentsMargins();
    // The layout adds its margins around the spacer, so they are taken off first: for a 300 px
    // caption width and margins of 11 px on each side, the spacer is 278 px wide.
    const int width = AppStyle::captionMinimumWidth(dialog.windowTitle()) - margins.left() - margins.right();
    auto* spacer = new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    // The spacer gets a new last row across all columns, so the extra width isn't forced on a
    // single column. The layout owns it from here on.
    if (auto* grid = qobject_cast<QGridLayout*>(layout))
        grid->addItem(spacer, grid->rowCount(), 0, 1, grid->columnCount());
    else
        layout->addItem(spacer);
}

// The file dialog's list in the user interface's words: the columns of QFileSystemModel (name, size,
// type, date modified) as it shows them, with the size, type and date written by AppStyle::locale().
class InterfaceLocaleColumns : public QIdentityProxyModel {
  public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || index.column() < 1 || index.column() > 3)
            return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        const QFileInfo info = files->fileInfo(source);
        const QLocale locale = AppStyle::locale();
        switch (index.column()) {
        case 1:
            return info.isFile() ? locale.formattedDataSize(info.size()) : QString();
        case 2:
            return typeOf(info);
        default:
            return locale.toString(files->lastModified(source), QLocale::ShortFormat);
        }
    }

  private:
    static QString typeOf(const QFileInfo& info) {
        if (info.isRoot())
            return QStringLiteral("ドライブ");
        if (info.isSymLink() && !info.exists())
            return QStringLiteral("ショートカット");
        if (info.isDir())
            return QStringLiteral("フォルダ");
        if (info.isFile())
            return info.suffix().isEmpty() ? QStringLiteral("ファイル")
                                           : QStringLiteral("%1 ファイル").arg(info.suffix());
        return QStringLiteral("不明");
    }
};

// A file dialog of the kind `mode` over `parent`, in the user interface's words; the chosen path, or
// an empty text when cancelled.
QString runFileDialog(QWidget* parent, const QString& title, const QString& folder, const QString& filter,
                      QFileDialog::FileMode mode, QFileDialog::AcceptMode accept) {
    QFileDialog dialog(parent, title, folder, filter);
    dialog.setFileMode(mode);
    dialog.setAcceptMode(accept);
    if (mode == QFileDialog::Directory)
        dialog.setOption(QFileDialog::ShowDirsOnly);
    QtDialogService::useInterfaceLocale(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

} // namespace

QString QtDialogService::unbreakableNames(const QString& text) {
    // Between two characters of a name, a hyphen or a slash is followed by WORD JOINER, which forbids
    // the break there and draws nothing.
    const auto inName = [](QChar c) {
        return (c.unicode() < 0x80 && c.isLetterOrNumber()) || c == u'.' || c == u'_';
    };
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        out += text[i];
        if ((text[i] == u'-' || text[i] == u'/') && i > 0 && i + 1 < text.size() && inName(text[i - 1]) &&
            inName(text[i + 1]))
            out += QChar(0x2060);
    }
    return out;
}

void QtDialogService::useInterfaceLocale(QFileDialog& dialog) {
    dialog.setLocale(AppStyle::locale());
    dialog.setProxyModel(new InterfaceLocaleColumns(&dialog));
    // The type column starts as wide as Qt's English words need; the Japanese ones ("cfg ファイル")
    // are wider.
    if (auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView")))
        view->header()->resizeSection(
            2, std::max(view->header()->sectionSize(2),
                        view->fontMetrics().horizontalAdvance(QStringLiteral("html ファイル")) + 16));
}

QMessageBox::Icon QtDialogService::messageBoxIcon(Icon icon) {
    switch (icon) {
    case Icon::Information:
        return QMessageBox::Information;
    case Icon::Warning:
        return QMessageBox::Warning;
    case Icon::Critical:
        return QMessageBox::Critical;
    case Icon::Question:
        return QMessageBox::Question;
    // Leaves the switch for the NoIcon result below. With no default label, a compiler can warn
    // when a new Icon value is not handled.
    case Icon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

void QtDialogService::message(QWidget* parent, const QString& text, Icon icon) {
    QMessageBox box(messageBoxIcon(icon), AppStyle::title(), unbreakableNames(text), QMessageBox::Ok, parent);
    widenForCaption(box);
    box.exec();
}

void QtDialogService::error(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, AppStyle::title(), unbreakableNames(text), QMessageBox::Ok,
                    parent);
    widenForCaption(box);
    box.exec();
}

bool QtDialogService::question(QWidget* parent, const QString& text, Icon icon, DefaultButton defaultButton) {
    QMessageBox box(messageBoxIcon(icon), AppStyle::title(), unbreakableNames(text),
                    QMessageBox::Yes | QMessageBox::No, parent);
    widenForCaption(box);
    box.setDefaultButton(defaultButton == DefaultButton::No ? QMessageBox::No : QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

QString QtDialogService::openFile(QWidget* parent, const QString& title, const QString& filter,
                                  const QString& folder) {
    return runFileDialog(parent, title, folder, filter, QFileDialog::ExistingFile, QFileDialog::AcceptOpen);
}

QString QtDialogService::saveFile(QWidget* parent, const QString& title, const QString& filter,
                                  const QString& folder) {
    return runFileDialog(parent, title, folder, filter, QFileDialog::AnyFile, QFileDialog::AcceptSave);
}

namespace {

// Qt's folder chooser refuses a name that does not exist yet ("Directory not found"), and the
// operator may well want the files in a new folder: a typed name that names nothing yet is taken as
// it stands, and the caller decides whether to make it. Whatever exists goes through Qt's own checks.
class NewFolderDialog : public QFileDialog {
  public:
    using QFileDialog::QFileDialog;

    void accept() override {
        const QStringList files = selectedFiles();
        if (files.size() == 1 && !files.constFirst().isEmpty() && !QFileInfo::exists(files.constFirst())) {
            QDialog::accept();
            return;
        }
        QFileDialog::accept();
    }
};

} // namespace

QString QtDialogService::chooseFolder(QWidget* parent, const QString& title, const QString& folder) {
    NewFolderDialog dialog(parent, title, folder);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    // A system's own dialog would bypass the check above.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    useInterfaceLocale(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

bool QtDialogService::inputText(QWidget* parent, const QString& caption, const QString& prompt,
                                QString& value, bool hidden) {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(caption);
    dialog.setLabelText(prompt);
    dialog.setTextEchoMode(hidden ? QLineEdit::Password : QLineEdit::Normal);
    dialog.setTextValue(value);
    dialog.minimumSizeHint(); // builds the dialog's layout, which it otherwise does only when shown
    widenForCaption(dialog);
    // On cancel the caller's `value` keeps its initial text.
    if (dialog.exec() != QDialog::Accepted)
        return false;
    value = dialog.textValue();
    return true;
}

QStringList ScriptedDialogService::texts(Kind kind) const {
    QStringList out;
    for (const Shown& s : m_shown)
        if (s.kind == kind)
            out << s.text;
    return out;
}

void ScriptedDialogService::clear() {
    m_answers.clear();
    m_shown.clear();
    m_unanswered = 0;
}

// Answers carry no dialog kind, so they are matched by order alone: one dialog more or less than
// the test expects shifts all later answers.
ScriptedDialogService::Answer ScriptedDialogService::next() {
    if (m_answers.isEmpty()) {
        ++m_unanswered;
        return {false, {}};
    }
    return m_answers.dequeue();
}

// Takes nothing from the queue, as does error(), so a test must not script an answer for these
// two.
void ScriptedDialogService::message(QWidget*, const QString& text, Icon icon) {
    m_shown.append({Kind::Message, AppStyle::title(), text, icon});
}

void ScriptedDialogService::error(QWidget*, const QString& text) {
    m_shown.append({Kind::Error, AppStyle::title(), text, Icon::Critical});
}

bool ScriptedDialogService::question(QWidget*, const QString& text, Icon icon, DefaultButton defaultButton) {
    m_shown.append({Kind::Question, AppStyle::title(), text, icon, defaultButton});
    // Just the accept flag counts here, so an answer queued with answerText() is a Yes.
    return next().accept;
}

QString ScriptedDialogService::openFile(QWidget*, const QString& title, const QString& filter,
                                        const QString&) {
    // The filter is stored as the text, and the start folder is not recorded.
    m_shown.append({Kind::OpenFile, title, filter, Icon::None});
    const Answer a = next();
    // An answer from answerYes() has no text, so the caller gets an empty path, the same as for a
    // cancel.
    return a.accept ? a.text : QString();
}

QString ScriptedDialogService::saveFile(QWidget*, const QString& title, const QString& filter,
                                        const QString&) {
    m_shown.append({Kind::SaveFile, title, filter, Icon::None});
    const Answer a = next();
    return a.accept ? a.text : QString();
}

QString ScriptedDialogService::chooseFolder(QWidget*, const QString& title, const QString&) {
    // This dialog has no filter, so its recorded text is empty.
    m_shown.append({Kind::ChooseFolder, title, {}, Icon::None});
    const Answer a = next();
    return a.accept ? a.text : QString();
}

bool ScriptedDialogService::inputText(QWidget*, const QString& caption, const QString& prompt, QString& value,
                                      bool hidden) {
    // The values follow the member order of Shown; the default button is given just to reach
    // `hidden` behind it. The initial `value` is not recorded.
    m_shown.append({Kind::InputText, caption, prompt, Icon::None, DefaultButton::Yes, hidden});
    const Answer a = next();
    // Mirrors the real box: a declined dialog leaves `value` alone, while an accepted one may set
    // it to an empty text.
    if (a.accept)
        value = a.text;
    return a.accept;
}
