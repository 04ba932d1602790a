/*
 * Turns a JSON fleet description into a flat list of router configurations, or throws a RudoError
 * at the first fault found. load() reads a file and hands its bytes to parse(), which runs a
 * Parser over them. Settings are layered: built-in values first, then the file's "defaults", then
 * the router's own entry, with apply() writing only the keys that are present. An entry is then
 * expanded into as many routers as its count asks for, on consecutive addresses, and each one is
 * checked for duplicates and given a sample configuration text where none was set.
 */
#include "sim/router/SimFleetFile.h"

#include "core/Error.h"
#include "core/text/Cp932.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace {

// Bounds both the count of one entry and the total over all entries.
constexpr int kMaxRouters = 65536;

// Holds nothing but the source name for messages. The helpers either return a checked value or
// throw, and the configurations being filled are local to parse(), so a failure leaves no
// half-filled result with the caller.
class Parser {
  public:
    explicit Parser(QString source) : m_source(std::move(source)) {}

    [[noreturn]] void fail(const QString& where, const QString& what) const {
        // Reads like "fleet.json: routers[0].port: must be a whole number from 0 to 65535".
        // Because fail() never returns, callers such as side() need no return value after it.
        throw RudoError(QStringLiteral("%1: %2: %3").arg(m_source, where, what));
    }

    void checkKeys(const QJsonObject& o, const QStringList& allowed, const QString& where) const {
        // An unknown key is an error, so that a misspelt setting is reported instead of being
        // silently left at its default. A new setting must therefore be added to the list its
        // caller passes as well as being read.
        for (auto it = o.begin(); it != o.end(); ++it)
            if (!allowed.contains(it.key()))
                fail(where,
                     QStringLiteral("unknown key \"%1\" (allowed: %2)").arg(it.key(), allowed.join(", ")));
    }

    QString string(const QJsonValue& v, const QString& where) const {
        if (!v.isString())
            fail(where, QStringLiteral("must be a string"));
        return v.toString();
    }

    QByteArray bytes(const QJsonValue& v, const QString& where) const {
        try {
            return Cp932::encode(string(v, where));
        } catch (const RudoError& e) {
            fail(where, e.message());
        }
    }

    bool boolean(const QJsonValue& v, const QString& where) const {
        if (!v.isBool())
            fail(where, QStringLiteral("must be true or false"));
        return v.toBool();
    }

    qint64 integer(const QJsonValue& v, const QString& where, qint64 min, qint64 max) const {
        const double d = v.toDouble(-1.5);
        // Compares the number with its own whole part: 2.0 passes, while 2.5 becomes 2 and fails.
        // Both ends of the range are allowed.
        if (!v.isDouble() || d != double(qint64(d)) || d < double(min) || d > double(max))
            fail(where, QStringLiteral("must be a whole number from %1 to %2").arg(min).arg(max));
        return qint64(d);
    }

    int side(const QJsonValue& v, const QString& where) const {
        // The result is the index into SimRouterConfig::sides, in the same order that apply() uses
        // for its keys. Lower-case letters are refused.
        const QString s = string(v, where);
        if (s == QLatin1String("A"))
            return 0;
        if (s == QLatin1String("B"))
            return 1;
        fail(where, QStringLiteral("must be \"A\" or \"B\""));
    }

    QString version(const QJsonValue& v, const QString& where) const {
        const QString s = string(v, where);
        // The same limits as SimFirmwareImage::checkHeader() sets for a version in an image
        // header: 1 to 64 characters from 0x21 to 0x7E. A blank would split the header into the
        // wrong fields.
        bool ok = !s.isEmpty() && s.size() <= 64;
        for (QChar c : s)
            ok = ok && c.unicode() > 0x20 && c.unicode() < 0x7F;
        if (!ok)
            fail(where, QStringLiteral("must be 1 to 64 printable ASCII characters without blanks"));
        return s;
    }

    void faults(const QJsonObject& o, SimRouterFaults& f, const QString& where) const {
        // Keys missing from `o` leave `f` as it is, so a router that sets one fault keeps the
        // others from the defaults.
        checkKeys(o,
                  {"refuseLogin", "refuseStore", "dropAfterBytes", "dropControl", "bytesPerSecond",
                   "resetNeverAnswered", "unreachableSeconds"},
                  where);
        if (o.contains("refuseLogin"))
            f.refuseLogin = boolean(o["refuseLogin"], where + ".refuseLogin");
        if (o.contains("refuseStore")) {
            const QJsonValue v = o["refuseStore"];
            // Both forms of the setting are cleared first, so a router's value replaces the
            // inherited one instead of adding to it. If the defaults list two names and the router
            // says false, nothing is refused; an empty list has the same effect.
            f.refuseAllStores = false;
            f.refusedStoreNames.clear();
            if (v.isBool()) {
                f.refuseAllStores = v.toBool();
            } else if (v.isArray()) {
                for (const QJsonValue& n : v.toArray())
                    f.refusedStoreNames.append(bytes(n, where + ".refuseStore[]"));
            } else {
                fail(where + ".refuseStore", QStringLiteral("must be true, false or a list of names"));
            }
        }
        if (o.contains("dropAfterBytes"))
            f.dropAfterBytes = integer(o["dropAfterBytes"], where + ".dropAfterBytes", -1, qint64(1) << 50);
        if (o.contains("dropControl"))
            f.dropControl = boolean(o["dropControl"], where + ".dropControl");
        if (o.contains("bytesPerSecond"))
            f.bytesPerSecond = integer(o["bytesPerSecond"], where + ".bytesPerSecond", 0, qint64(1) << 40);
        if (o.contains("resetNeverAnswered"))
            f.resetNeverAnswered = boolean(o["resetNeverAnswered"], where + ".resetNeverAnswered");
        if (o.contains("unreachableSeconds"))
            f.unreachableSeconds =
                int(integer(o["unreachableSeconds"], where + ".unreachableSeconds", 0, 86400));
    }

    QString text(const QJsonValue& v, const QString& where) const {
        const QString s = string(v, where);
        // The encoded bytes are thrown away: the setting stays a QString, and the attempt only
        // proves that it can be encoded. bytes() is the counterpart for settings kept in encoded
        // form.
        QByteArray ignored;
        if (!Cp932::tryEncode(s, ignored))
            fail(where, QStringLiteral("holds a character that code page 932 cannot represent"));
        return s;
    }

    void snmp(const QJsonObject& o, SimSnmpConfig& c, const QString& where) const {
        // Merged key by key like the faults: what the entry leaves out keeps its inherited value.
        checkKeys(o, {"sysDescr", "community", "silent"}, where);
        if (o.contains("sysDescr"))
            c.sysDescr = text(o["sysDescr"], where + ".sysDescr");
        if (o.contains("community"))
            c.community = bytes(o["community"], where + ".community");
        if (o.contains("silent"))
            c.silent = boolean(o["silent"], where + ".silent");
    }

    void telnet(const QJsonObject& o, SimTelnetConfig& c, const QString& where) const {
        checkKeys(o,
                  {"prompt", "user", "password", "complaint", "silent", "splitBytes", "versionAnswer",
                   "hereisAnswer"},
                  where);
        if (o.contains("prompt")) {
            c.prompt = string(o["prompt"], where + ".prompt");
            if (c.prompt != QLatin1String(">") && c.prompt != QLatin1String("#"))
                fail(where + ".prompt", QStringLiteral("must be \">\" or \"#\""));
        }
        if (o.contains("user"))
            c.user = bytes(o["user"], where + ".user");
        if (o.contains("password"))
            c.password = bytes(o["password"], where + ".password");
        if (o.contains("complaint")) {
            c.complaint = string(o["complaint"], where + ".complaint");
            if (!c.complaint.isEmpty() && c.complaint != QLatin1String("illegal password") &&
                c.complaint != QLatin1String("no more jobs"))
                fail(where + ".complaint",
                     QStringLiteral("must be \"\", \"illegal password\" or \"no more jobs\""));
        }
        if (o.contains("silent"))
            c.silent = boolean(o["silent"], where + ".silent");
        if (o.contains("splitBytes"))
            c.splitBytes = int(integer(o["splitBytes"], where + ".splitBytes", 0, 65536));
        if (o.contains("versionAnswer"))
            c.versionAnswer = text(o["versionAnswer"], where + ".versionAnswer");
        if (o.contains("hereisAnswer"))
            c.hereisAnswer = text(o["hereisAnswer"], where + ".hereisAnswer");
    }

    // Applies the keys of `o` over `r`: first the defaults, then each router's own entry.
    void apply(const QJsonObject& o, SimRouterConfig& r, const QString& where, bool isDefaults) const {
        QStringList allowed = {"port",     "model",  "user",         "password",   "noPassword",
                               "feat",     "sides",  "bootFirmware", "bootConfig", "confinfo",
                               "firminfo", "faults", "snmp",         "telnet"};
        // These two are read by parse() from the router's own entry only. Accepting them under
        // "defaults" would let a file set them without any effect.
        if (!isDefaults)
            allowed << "address"
                    << "count";
        checkKeys(o, allowed, where);
        if (o.contains("port"))
            r.port = int(integer(o["port"], where + ".port", 0, 65535));
        if (o.contains("model")) {
            r.model = string(o["model"], where + ".model");
            // The model has to be known before parse() asks SimModels whether it is a single-image
            // one.
            if (!SimModels::keys().contains(r.model))
                fail(where + ".model", QStringLiteral("\"%1\" is not a model key (one of: %2)")
                                           .arg(r.model, SimModels::keys().join(", ")));
        }
        if (o.contains("user"))
            r.user = bytes(o["user"], where + ".user");
        if (o.contains("password"))
            r.password = bytes(o["password"], where + ".password");
        if (o.contains("noPassword"))
            r.noPassword = boolean(o["noPassword"], where + ".noPassword");
        if (o.contains("feat"))
            r.feat = boolean(o["feat"], where + ".feat");
        if (o.contains("sides")) {
            if (!o["sides"].isObject())
                fail(where + ".sides", QStringLiteral("must be an object with \"A\" and/or \"B\""));
            const QJsonObject sides = o["sides"].toObject();
            checkKeys(sides, {"A", "B"}, where + ".sides");
            // Sides are merged field by field: an entry that sets only A's version keeps the
            // inherited config of A and everything inherited for B.
            for (int i = 0; i < 2; ++i) {
                const QString key = i == 0 ? QStringLiteral("A") : QStringLiteral("B");
                if (!sides.contains(key))
                    continue;
                const QString w = where + ".sides." + key;
                if (!sides[key].isObject())
                    fail(w, QStringLiteral("must be an object"));
                const QJsonObject s = sides[key].toObject();
                checkKeys(s, {"version", "invalid", "config"}, w);
                if (s.contains("version"))
                    r.sides[i].version = version(s["version"], w + ".version");
                if (s.contains("invalid"))
                    r.sides[i].invalid = boolean(s["invalid"], w + ".invalid");
                if (s.contains("config"))
                    r.sides[i].config = bytes(s["config"], w + ".config");
            }
        }
        if (o.contains("bootFirmware"))
            r.bootFirmware = side(o["bootFirmware"], where + ".bootFirmware");
        if (o.contains("bootConfig"))
            r.bootConfig = side(o["bootConfig"], where + ".bootConfig");
        if (o.contains("confinfo"))
            r.confinfo = bytes(o["confinfo"], where + ".confinfo");
        if (o.contains("firminfo"))
            r.firminfo = bytes(o["firminfo"], where + ".firminfo");
        if (o.contains("faults")) {
            if (!o["faults"].isObject())
                fail(where + ".faults", QStringLiteral("must be an object"));
            faults(o["faults"].toObject(), r.faults, where + ".faults");
        }
        if (o.contains("snmp")) {
            if (!o["snmp"].isObject())
                fail(where + ".snmp", QStringLiteral("must be an object"));
            snmp(o["snmp"].toObject(), r.snmp, where + ".snmp");
        }
        if (o.contains("telnet")) {
            if (!o["telnet"].isObject())
                fail(where + ".telnet", QStringLiteral("must be an object"));
            telnet(o["telnet"].toObject(), r.telnet, where + ".telnet");
        }
    }

    QList<SimRouterConfig> parse(const QByteArray& json) const {
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
        // At this stage there is no key to name, so the message gives the byte offset where the
        // JSON parser stopped.
        if (err.error != QJsonParseError::NoError)
            fail(QStringLiteral("offset %1").arg(err.offset), err.errorString());
        if (!doc.isObject())
            fail(QStringLiteral("top level"), QStringLiteral("must be an object with \"routers\""));
        const QJsonObject top = doc.object();
        checkKeys(top, {"defaults", "routers"}, QStringLiteral("top level"));

        // These values apply when the file has no "defaults", and fill the gaps when it has. They
        // are set before apply() so that the file can override them.
        SimRouterConfig defaults;
        defaults.model = QStringLiteral("k70");
        defaults.sides[0].version = QStringLiteral("02.01(00)");
        defaults.sides[1].version = QStringLiteral("02.00(00)");
        if (top.contains("defaults")) {
            if (!top["defaults"].isObject())
                fail(QStringLiteral("defaults"), QStringLiteral("must be an object"));
            apply(top["defaults"].toObject(), defaults, QStringLiteral("defaults"), true);
        }
        // A missing "routers" reads as an undefined value, which is not an array, so it gets the
        // same message as an empty list.
        if (!top["routers"].isArray() || top["routers"].toArray().isEmpty())
            fail(QStringLiteral("routers"), QStringLiteral("must be a list of at least one router"));

        QList<SimRouterConfig> out;
        QSet<QString> seen;
        const QJsonArray routers = top["routers"].toArray();
        for (int i = 0; i < routers.size(); ++i) {
            const QString where = QStringLiteral("routers[%1]").arg(i);
            if (!routers[i].isObject())
                fail(where, QStringLiteral("must be an object"));
            const QJsonObject o = routers[i].toObject();
            // A fresh copy for each entry, so nothing set by one router carries over to the next.
            SimRouterConfig r = defaults;
            apply(o, r, where, false);
            if (!o.contains("address"))
                fail(where, QStringLiteral("needs an \"address\""));
            const QString addressText = string(o["address"], where + ".address");
            const QHostAddress first(addressText);
            bool isV4 = false;
            const quint32 base = first.toIPv4Address(&isV4);
            // The simulator's routers take any login with a known password: keep them on this machine.
            if (!isV4 || (base >> 24) != 127)
                fail(where + ".address",
                     QStringLiteral("\"%1\" is not an IPv4 loopback address (127.x.y.z)").arg(addressText));
            const qint64 count =
                o.contains("count") ? integer(o["count"], where + ".count", 1, kMaxRouters) : 1;
            if (quint64(base & 0x00FFFFFF) + quint64(count) > 0x01000000)
                fail(where + ".count", QStringLiteral("runs past 127.255.255.255"));
            // Looks at the entry itself and not at r.sides[1], because the built-in defaults
            // already give side B a version. Testing the merged value would refuse every
            // single-image router.
            if (SimModels::isSingleImage(r.model) && given(o, "B", "version"))
                fail(where + ".sides.B",
                     QStringLiteral("a single-image model (%1) has no side B firmware").arg(r.model));
            for (qint64 k = 0; k < count; ++k) {
                SimRouterConfig one = r;
                one.address = QHostAddress(quint32(base + quint32(k)));
                for (int side = 0; side < 2; ++side) {
                    const char* key = side == 0 ? "A" : "B";
                    // The sample text contains the router's own address, so it is made here, after
                    // the expansion, and not in the shared defaults. The test is whether the key
                    // was present, so a text that was given is kept even if it is empty.
                    if (!given(o, key, "config") && !given(top["defaults"].toObject(), key, "config"))
                        fillDefaultConfig(one, side);
                }
                // The port is part of the key, so routers may share an address when their ports
                // differ. The set spans all entries, which catches overlapping ranges as well as
                // repeated entries.
                const QString key = one.address.toString() + QLatin1Char(':') + QString::number(one.port);
                if (seen.contains(key))
                    fail(where, QStringLiteral("%1 appears twice").arg(one.address.toString()));
                seen.insert(key);
                out.append(one);
                // Checked after each router and not after each entry: several entries, each with a
                // permitted count, can exceed the limit together, and this stops at the first
                // router too many.
                if (out.size() > kMaxRouters)
                    fail(QStringLiteral("routers"), QStringLiteral("more than %1 routers").arg(kMaxRouters));
            }
        }
        return out;
    }

  private:
    // Whether an entry sets sides.<side>.<key>.
    static bool given(const QJsonObject& o, const char* side, const char* key) {
        // Missing levels need no checks of their own: Qt gives an undefined value for an absent
        // key, and its toObject() is empty, so the answer is false. Also works for a file without
        // "defaults".
        return o["sides"].toObject()[QLatin1String(side)].toObject().contains(QLatin1String(key));
    }
    // A side without a configuration text gets a small one, so reading it shows something.
    static void fillDefaultConfig(SimRouterConfig& r, int side) {
        const QString address = r.address.toString();
        const QString text =
            QStringLiteral("! %1 SIDE-%2 configuration\r\nhostname router-%3\r\nip address %4\r\n")
                .arg(r.model.toUpper(), side == 0 ? QStringLiteral("A") : QStringLiteral("B"),
                     QString(address).replace(QLatin1Char('.'), QLatin1Char('-')), address);
        r.sides[side].config = Cp932::encode(text);
    }

    QString m_source;
};

} // namespace

namespace SimFleetFile {

QList<SimRouterConfig> parse(const QByteArray& json, const QString& source) {
    // `source` serves only as the prefix of error messages; load() passes the file's path.
    return Parser(source).parse(json);
}

QList<SimRouterConfig> load(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw RudoError(QStringLiteral("Cannot read the fleet file %1: %2").arg(path, f.errorString()));
    // Tested before readAll(), so a file chosen by mistake is not pulled into memory first.
    // Exactly 64 MiB is still accepted.
    if (f.size() > 64 * 1024 * 1024)
        throw RudoError(QStringLiteral("The fleet file %1 is larger than 64 MiB").arg(path));
    return parse(f.readAll(), path);
}

} // namespace SimFleetFile
