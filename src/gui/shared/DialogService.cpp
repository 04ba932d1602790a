#include "gui/shared/DialogService.h"

#include "gui/shared/AppStyle.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QInputDialog>
#include <QMessageBox>
#include <QSpacerItem>

namespace {

// QMessageBox sizes itself to its text and buttons when shown and ignores a minimum width set on it;
// only its caption gets a little room (Qt's own guess at the title bar), which window managers cut
// to "RU… ovu" when the text is short. QInputDialog's layout likewise overrides a minimum width. A
// spacer in the dialog's own layout makes the layout itself at least wide enough for the caption in
// a real frame. Call it once the box's content is set: QMessageBox rebuilds its layout when an
// informative text is set.
void widenForCaption(QDialog& dialog) {
    QLayout* layout = dialog.layout();
    if (!layout)
        return;
    const QMargins margins = layout->contentsMargins();
    const int width = AppStyle::captionMinimumWidth(dialog.windowTitle()) - margins.left() - margins.right();
    auto* spacer = new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    if (auto* grid = qobject_cast<QGridLayout*>(layout))
        grid->addItem(spacer, grid->rowCount(), 0, 1, grid->columnCount());
    else
        layout->addItem(spacer);
}

} // namespace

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
    case Icon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

void QtDialogService::message(QWidget* parent, const QString& text, Icon icon) {
    QMessageBox box(messageBoxIcon(icon), AppStyle::title(), text, QMessageBox::Ok, parent);
    widenForCaption(box);
    box.exec();
}

void QtDialogService::error(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, AppStyle::title(), text, QMessageBox::Ok, parent);
    widenForCaption(box);
    box.exec();
}

bool QtDialogService::question(QWidget* parent, const QString& text, Icon icon, DefaultButton defaultButton) {
    QMessageBox box(messageBoxIcon(icon), AppStyle::title(), text, QMessageBox::Yes | QMessageBox::No,
                    parent);
    widenForCaption(box);
    box.setDefaultButton(defaultButton == DefaultButton::No ? QMessageBox::No : QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

QString QtDialogService::openFile(QWidget* parent, const QString& title, const QString& filter,
                                  const QString& folder) {
    return QFileDialog::getOpenFileName(parent, title, folder, filter);
}

QString QtDialogService::saveFile(QWidget* parent, const QString& title, const QString& filter,
                                  const QString& folder) {
    return QFileDialog::getSaveFileName(parent, title, folder, filter);
}

QString QtDialogService::chooseFolder(QWidget* parent, const QString& title, const QString& folder) {
    return QFileDialog::getExistingDirectory(parent, title, folder);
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

ScriptedDialogService::Answer ScriptedDialogService::next() {
    if (m_answers.isEmpty()) {
        ++m_unanswered;
        return {false, {}};
    }
    return m_answers.dequeue();
}

void ScriptedDialogService::message(QWidget*, const QString& text, Icon icon) {
    m_shown.append({Kind::Message, AppStyle::title(), text, icon});
}

void ScriptedDialogService::error(QWidget*, const QString& text) {
    m_shown.append({Kind::Error, AppStyle::title(), text, Icon::Critical});
}

bool ScriptedDialogService::question(QWidget*, const QString& text, Icon icon, DefaultButton defaultButton) {
    m_shown.append({Kind::Question, AppStyle::title(), text, icon, defaultButton});
    return next().accept;
}

QString ScriptedDialogService::openFile(QWidget*, const QString& title, const QString& filter,
                                        const QString&) {
    m_shown.append({Kind::OpenFile, title, filter, Icon::None});
    const Answer a = next();
    return a.accept ? a.text : QString();
}

QString ScriptedDialogService::saveFile(QWidget*, const QString& title, const QString& filter,
                                        const QString&) {
    m_shown.append({Kind::SaveFile, title, filter, Icon::None});
    const Answer a = next();
    return a.accept ? a.text : QString();
}

QString ScriptedDialogService::chooseFolder(QWidget*, const QString& title, const QString&) {
    m_shown.append({Kind::ChooseFolder, title, {}, Icon::None});
    const Answer a = next();
    return a.accept ? a.text : QString();
}

bool ScriptedDialogService::inputText(QWidget*, const QString& caption, const QString& prompt, QString& value,
                                      bool hidden) {
    m_shown.append({Kind::InputText, caption, prompt, Icon::None, DefaultButton::Yes, hidden});
    const Answer a = next();
    if (a.accept)
        value = a.text;
    return a.accept;
}
