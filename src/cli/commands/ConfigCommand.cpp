#include "cli/Command.h"
#include "cli/Declare.h"
#include "core/Error.h"
#include "core/settings/Settings.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

class ConfigCommand : public Command {
  public:
    QString name() const override { return QStringLiteral("config"); }
    QString summary() const override { return QStringLiteral("read or change a setting (section.key)"); }
    QString usage() const override {
        return QStringLiteral("rudoctl config get KEY | config set KEY VALUE | config path | config keys\n"
                              "KEY is section.key, one of: ") +
               Settings::knownKeys().join(QStringLiteral(", "));
    }

    void declare(CLI::App& app) const override {
        Declare::action(app, "get", "print a setting's value", "KEY");
        Declare::action(app, "set", "change a setting", "KEY VALUE");
        Declare::action(app, "path", "print the settings file's path");
        Declare::action(app, "keys", "print every setting's key");
    }

    int run(CliContext& ctx, const QStringList& argsIn) override {
        QStringList args = argsIn;
        if (args.isEmpty())
            throw UsageError(QStringLiteral("No config action given"), usage());
        const QString verb = args.takeFirst();
        if (verb == QLatin1String("get")) {
            CliArgs::expectCount(args, 1, usage());
            const QString value = ctx.settings.get(args[0]);
            ctx.out.text(value);
            ctx.out.result({{"key", args[0]}, {"value", value}, {"set", ctx.settings.isSet(args[0])}});
        } else if (verb == QLatin1String("set")) {
            CliArgs::expectCount(args, 2, usage());
            ctx.settings.set(args[0], args[1], [&](const QString& n) { ctx.out.note(n); });
            ctx.out.result({{"key", args[0]}, {"value", args[1]}});
        } else if (verb == QLatin1String("path")) {
            CliArgs::expectCount(args, 0, usage());
            ctx.out.text(ctx.settings.path());
            ctx.out.result({{"path", ctx.settings.path()}});
        } else if (verb == QLatin1String("keys")) {
            CliArgs::expectCount(args, 0, usage());
            ctx.out.text(Settings::knownKeys().join(QLatin1Char('\n')));
            ctx.out.result({{"keys", QJsonArray::fromStringList(Settings::knownKeys())}});
        } else {
            throw RudoError(QStringLiteral("Unknown config action \"%1\"\nUsage: %2").arg(verb, usage()));
        }
        return 0;
    }
};

} // namespace

RUDO_REGISTER_COMMAND(ConfigCommand)
