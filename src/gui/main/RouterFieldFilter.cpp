#include "gui/main/RouterFieldFilter.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProxyStyle>

#include <memory>

namespace RouterFieldFilter {

bool isAllowed(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || u == u'-' ||
           u == u'.' || u == u'_';
}

QString allowedOnly(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text)
        if (isAllowed(c))
            out += c;
    return out;
}

namespace {

bool isControl(QChar c) {
    return c.unicode() < 0x20 || c.unicode() == 0x7f;
}

// Typed characters: a key press that carries printable text.
class KeyFilter : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            const QString text = key->text();
            // Control characters are editing commands (backspace, Tab, Enter, Ctrl+C...), not text.
            if (!text.isEmpty() && !isControl(text.front()) && allowedOnly(text) != text)
                return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

// Paste, drop and undo: textEdited reports every edit made by the operator (never setText) before
// textChanged, while `before` still holds the text as it was. The part just inserted is found
// against it and stripped of what could not have been typed; the rest of the text stays as it was.
void watchInsertions(QLineEdit* field) {
    auto before = std::make_shared<QString>(field->text());
    QObject::connect(field, &QLineEdit::textChanged, field, [field, before] { *before = field->text(); });
    QObject::connect(field, &QLineEdit::textEdited, field, [field, before](const QString& now) {
        const QString& old = *before;
        qsizetype prefix = 0;
        while (prefix < old.size() && prefix < now.size() && old[prefix] == now[prefix])
            ++prefix;
        qsizetype suffix = 0;
        while (suffix < old.size() - prefix && suffix < now.size() - prefix &&
               old[old.size() - 1 - suffix] == now[now.size() - 1 - suffix])
            ++suffix;
        const QString inserted = now.mid(prefix, now.size() - prefix - suffix);
        const QString kept = allowedOnly(inserted);
        if (kept == inserted)
            return;
        field->setText(now.left(prefix) + kept + now.right(suffix));
        field->setCursorPosition(int(prefix + kept.size()));
    });
}

} // namespace

void install(QLineEdit* field) {
    field->installEventFilter(new KeyFilter(field));
    field->setAttribute(Qt::WA_InputMethodEnabled, false);
    watchInsertions(field);
}

namespace {

class QuestionMarkStyle : public QProxyStyle {
  public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter)
            return '?';
        if (hint == SH_LineEdit_PasswordMaskDelay)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

void showAsQuestionMarks(QLineEdit* field) {
    auto* style = new QuestionMarkStyle;
    style->setParent(field);
    field->setStyle(style);
    field->setEchoMode(QLineEdit::Password);
}

} // namespace RouterFieldFilter
