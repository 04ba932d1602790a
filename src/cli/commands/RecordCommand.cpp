#include "cli/Command.h"
#include "cli/Declare.h"
#include "core/Error.h"
#include "core/store/RecordStore.h"

namespace {

// Reads and writes single values of router records, as the inventory windows do.
class RecordCommand : public Command {
  public:
    QString name() const override { return QStringLiteral("record"); }
    QString summary() const override { return QStringLiteral("read or write one value of a router record"); }
    QString usage() const override {
        return QStringLiteral("rudoctl record get RECORD_PATH SECTION KEY [--default VALUE]\n"
                              "       rudoctl record set RECORD_PATH SECTION KEY VALUE\n"
                              "get prints the value, or the default (empty unless given) when the record, "
                              "the section or the key\n"
                              "is absent; a missing record is not created. set writes the value, creating "
                              "the record but never\n"
                              "its folder. Sections and keys match without regard to letter case "
                              "(connect/IP, Information/VERSION,\n"
                              "Telnet/LOGIN, ...). Put \"--\" before arguments that begin with \"--\".");
    }

    void declare(CLI::App& app) const override {
        Declare::option(Declare::action(app, "get", "print one value of a record", "RECORD_PATH SECTION KEY"),
                        "--default", "VALUE", "printed when the record, the section or the key is absent");
        Declare::action(app, "set", "write one value of a record", "RECORD_PATH SECTION KEY VALUE");
    }

    int run(CliContext& ctx, const QStringList& argsIn) override {
        QStringList args = argsIn;
        if (args.isEmpty())
            throw UsageError(QStringLiteral("No record action given"), usage());
        const QString verb = args.takeFirst();
        if (verb == QLatin1String("get")) {
            QString defaultValue;
            const bool hasDefault = CliArgs::takeOption(args, QStringLiteral("--default"), defaultValue);
            const QStringList pos = CliArgs::operands(args, 3, usage());
            const std::optional<QString> found = FindRecordValue(pos[0], pos[1], pos[2]);
            const QString value = found.value_or(defaultValue);
            ctx.out.text(value);
            QJsonObject result{{"path", pos[0]},
                               {"section", pos[1]},
                               {"key", pos[2]},
                               {"value", value},
                               {"present", found.has_value()}};
            if (hasDefault)
                result.insert("default", defaultValue);
            ctx.out.result(result);
        } else if (verb == QLatin1String("set")) {
            const QStringList pos = CliArgs::operands(args, 4, usage());
            WriteRecordValue(pos[0], pos[1], pos[2], pos[3]);
            ctx.out.result({{"path", pos[0]}, {"section", pos[1]}, {"key", pos[2]}, {"value", pos[3]}});
        } else {
            throw RudoError(QStringLiteral("Unknown record action \"%1\"\nUsage: %2").arg(verb, usage()));
        }
        return 0;
    }
};

} // namespace

RUDO_REGISTER_COMMAND(RecordCommand)
