#include "cli/Command.h"
#include "cli/Declare.h"
#include "cli/PasswordInput.h"
#include "core/Error.h"
#include "core/crypto/PasswordCipher.h"
#include "core/settings/Settings.h"
#include "core/text/Cp932.h"

#include <algorithm>

#include <unistd.h>

namespace {

// The deciphered bytes as text when they are CP932 text that converts back to exactly the same bytes
// and holds no control characters; otherwise (wrong pass phrase, text that was never enciphered,
// CP932's duplicate codes) printing them would lose bytes or drive the terminal.
bool printableText(const QByteArray& bytes, QString& text) {
    // The decoded text stays in the output parameter even when the answer is false, so the caller
    // still has it for the structured result.
    text = Cp932::decode(bytes);
    QByteArray back;
    if (!Cp932::tryEncode(text, back) || back != bytes)
        return false;
    // Other_Control covers tab and line breaks as well as escape, so a password holding a tab is
    // shown in hexadecimal.
    return std::none_of(text.begin(), text.end(),
                        [](QChar c) { return c.category() == QChar::Other_Control; });
}

class CipherCommand : public Command {
  public:
    QString name() const override { return QStringLiteral("cipher"); }
    QString summary() const override {
        return QStringLiteral("encipher or decipher a stored router password");
    }
    QString usage() const override {
        return QStringLiteral(
            "rudoctl cipher encipher [PASSWORD] | cipher decipher STORED-TEXT [--hex]\n"
            "Converts between a router password and the stored password text kept in records, CSV exports\n"
            "and shortcuts, under the pass phrase cipher.pass_phrase of the settings file. The password is\n"
            "enciphered as its CP932 bytes. Without PASSWORD, encipher asks for it on the terminal (not\n"
            "shown) or reads it from standard input, one line: an argument is visible to every user of\n"
            "the machine (ps). --hex prints the deciphered bytes in hexadecimal; so does a result that is\n"
            "no printable CP932 text. Put \"--\" before a text that begins with \"--\".");
    }

    void declare(CLI::App& app) const override {
        Declare::action(app, "encipher", "a password into its stored text (asked for when not given)",
                        "PASSWORD");
        Declare::flag(
            Declare::action(app, "decipher", "a stored password text into the password", "STORED-TEXT"),
            "--hex", "print the deciphered bytes in hexadecimal");
    }

    int run(CliContext& ctx, const QStringList& argsIn) override {
        QStringList args = argsIn;
        if (args.isEmpty())
            throw UsageError(QStringLiteral("No cipher action given"), usage());
        const QString verb = args.takeFirst();
        if (verb == QLatin1String("encipher")) {
            const QByteArray plain = Cp932::encode(passwordToEncipher(args));
            const QString stored = QString::fromLatin1(PasswordCipher::encipher(plain, passPhrase(ctx)));
            ctx.out.text(stored);
            ctx.out.result({{"stored", stored}});
        } else if (verb == QLatin1String("decipher")) {
            const bool hex = CliArgs::takeFlag(args, QStringLiteral("--hex"));
            const QString stored = textArgument(args); // checked before a pass phrase may be generated
            const QByteArray plain = PasswordCipher::decipherText(stored, passPhrase(ctx));
            const QString hexText = QString::fromLatin1(plain.toHex());
            QString text;
            const bool printable = printableText(plain, text);
            if (hex) {
                ctx.out.text(hexText);
            } else if (printable) {
                ctx.out.text(text);
            } else {
                if (!ctx.out.json())
                    ctx.out.note(
                        QStringLiteral("The deciphered bytes are no printable CP932 text (a different "
                                       "pass phrase, or text that was never enciphered?); "
                                       "shown in hexadecimal."));
                ctx.out.text(hexText);
            }
            ctx.out.result({{"plain", text}, {"hex", hexText}});
        } else {
            throw RudoError(QStringLiteral("Unknown cipher action \"%1\"\nUsage: %2").arg(verb, usage()));
        }
        return 0;
    }

  private:
    // PASSWORD when given, else from the terminal without echo, else stdin's one line.
    QString passwordToEncipher(const QStringList& args) const {
        if (!args.isEmpty() && args != QStringList{QStringLiteral("--")})
            return textArgument(args);
        if (isatty(STDIN_FILENO))
            return PasswordInput::prompt(QString(), QStringLiteral("Password to encipher: "));
        return PasswordInput::readFile(QStringLiteral("-"), QStringLiteral("password"));
    }

    // The one TEXT argument. After "--" everything is text, so a password may begin with "--".
    QString textArgument(const QStringList& args) const {
        // Only the first "--" splits the list. For ["--", "--abc"] options is empty, texts is
        // ["--abc"], the count expected before the dashes is 1 - 1 = 0, and "--abc" is returned.
        // For ["abc"] there are no texts, so exactly one option is expected.
        const qsizetype dashes = args.indexOf(QStringLiteral("--"));
        const QStringList options = dashes < 0 ? args : args.first(dashes);
        const QStringList texts = dashes < 0 ? QStringList() : args.mid(dashes + 1);
        CliArgs::expectCount(options, 1 - std::min<qsizetype>(texts.size(), 1), usage());
        // The count above is capped at one text, so two or more texts after "--" have to be
        // refused separately.
        if (texts.size() > 1)
            throw RudoError(QStringLiteral("Wrong number of arguments\nUsage: %1").arg(usage()));
        return texts.isEmpty() ? options.first() : texts.first();
    }

    static QByteArray passPhrase(CliContext& ctx) {
        return ctx.settings.passPhrase([&](const QString& n) { ctx.out.note(n); });
    }
};

} // namespace

RUDO_REGISTER_COMMAND(CipherCommand)
