/*
 * Turns the words of a rudoctl command line into a command and the normalised arguments its run()
 * reads. The constructor builds a CLI11 tree from the registered commands, and each command
 * declares its actions, options and operands on its own node. parse() prepares the words, runs
 * them through that tree, answers help and version requests itself, and throws RudoError or
 * UsageError, with a near name suggested where one fits. Values are read back from the tree's
 * options afterwards, so the mark put on some words beforehand must come off again through
 * given(). Operand storage and the set of flags are static and shared by the whole process.
 */
#include "cli/CommandLine.h"

#include "cli/Declare.h"
#include "core/Error.h"

#include <CLI/CLI.hpp>

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <set>

namespace {

// Takes the operands no declaration names, so that a word too many is the command's to refuse and
// never reaches the parent as if it were a command of its own ("router firminfo HOST backup").
constexpr const char* StrayName = "_stray";

// Storage of the operands that take the rest; one parse per process.
std::deque<std::vector<std::string>>& restStore() {
    // A deque, because add_option keeps a reference to the vector it is given, and emplace_back on
    // a deque leaves references to the earlier elements valid. A std::vector here would leave
    // options pointing at freed storage once it grew.
    static std::deque<std::vector<std::string>> s;
    return s;
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// No option of ours has a one-letter name but -h, so a word such as "-x" is an operand or an option's
// value, as "--default -x" is; CLI11 would take it for an option. Such words pass the parser behind
// this mark (as does a word that begins with the mark itself) and leave it without.
constexpr char WordMark = '\x01';

std::string marked(const QString& word) {
    // "-x" counts as short-like. "-" alone and "-h" do not, so -h still reaches CLI11 as the help
    // option, and "--user" or "--user=-x" pass unchanged.
    const bool shortLike = word.startsWith(QLatin1Char('-')) && !word.startsWith(QLatin1String("--")) &&
                           word != QLatin1String("-") && word != QLatin1String("-h");
    const std::string w = word.toStdString();
    return shortLike || word.startsWith(QLatin1Char(WordMark)) ? WordMark + w : w;
}

// A word as it was given.
QString given(const std::string& word) {
    // Takes off one mark only: "\x01-x" comes back as "-x", and a word that itself began with the
    // mark travelled with two and keeps its own.
    return q(!word.empty() && word.front() == WordMark ? word.substr(1) : word);
}

void addStray(CLI::App& app) {
    // A name without dashes makes this a positional, the vector lets it take any number of words,
    // and the empty group hides it from the help. Add it after the named operands, so that they
    // are filled first.
    app.add_option(StrayName, restStore().emplace_back())->group("");
}

// Null when the app has no stray operand, as when its last declared operand already takes the
// rest.
const CLI::Option* strayOf(const CLI::App& app) {
    for (const CLI::Option* o : app.get_options())
        if (o->check_name(StrayName))
            return o;
    return nullptr;
}

// CLI11's help, less the hidden operands it shows as "[...]".
class HelpFormatter : public CLI::Formatter {
  public:
    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string usage = CLI::Formatter::make_usage(app, std::move(name));
        if (!strayOf(*app))
            return usage;
        // The search starts again after each removal, so every occurrence goes; 6 is the length of
        // " [...]" with its leading space.
        for (std::size_t at; (at = usage.find(" [...]")) != std::string::npos;)
            usage.erase(at, 6);
        return usage;
    }
    // A command's subcommands are its actions.
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
        std::string list = CLI::Formatter::make_subcommands(app, mode);
        // 12 is the length of "Subcommands:" with the colon; if the library's heading reads
        // otherwise, the list stays as it is.
        if (const std::size_t at = list.find("Subcommands:"); at != std::string::npos)
            list.replace(at, 12, "Actions:");
        return list;
    }
    // The operands are named in the usage line; a list of them without descriptions says nothing more.
    std::string make_positionals(const CLI::App* app) const override {
        const std::vector<const CLI::Option*> operands = app->get_options(
            [](const CLI::Option* o) { return o->get_positional() && !o->get_group().empty(); });
        // True for an empty list as well, so an app with only hidden operands gets no section
        // either.
        if (std::all_of(operands.begin(), operands.end(),
                        [](const CLI::Option* o) { return o->get_description().empty(); }))
            return {};
        return CLI::Formatter::make_positionals(app);
    }
};

// An empty group is how CLI11 hides an option. The stray operands, --list-declared and a refused
// --host are hidden this way.
bool isHidden(const CLI::Option& o) {
    return o.get_group().empty();
}

CLI::App* deepest(CLI::App* app) {
    for (;;) {
        // Without an argument get_subcommands() lists what the parse has taken so far; with {}, as
        // used elsewhere here, it lists everything declared. At most one is taken at each level,
        // so the front one is enough. This also works after a parse that threw, which is how the
        // error handlers find the command concerned.
        const std::vector<CLI::App*> chosen = app->get_subcommands();
        if (chosen.empty())
            return app;
        app = chosen.front();
    }
}

// The long option names an app takes: its own and, options falling through, its parents'.
QStringList optionNames(const CLI::App* app) {
    // The names carry their dashes, as the user types them. --help appears once for each app on
    // the way up, which nearestName() does not count as a tie.
    QStringList names;
    for (; app; app = app->get_parent())
        for (const CLI::Option* o : app->get_options())
            if (!o->get_positional() && !isHidden(*o))
                for (const std::string& n : o->get_lnames())
                    names << QStringLiteral("--") + q(n);
    return names;
}

// For the root these are the commands, including "help", which callers take out before they
// suggest a name.
QStringList actionNames(const CLI::App& app) {
    QStringList names;
    for (const CLI::App* a : app.get_subcommands({}))
        names << q(a->get_name());
    return names;
}

int editDistance(const QString& a, const QString& b) {
    // Levenshtein with adjacent transpositions: a swapped pair of letters is one typo.
    const qsizetype n = a.size(), m = b.size();
    // d[i][j] is the distance between the first i letters of a and the first j of b. Reaching the
    // empty text from i letters takes i deletions, which fills the first column, and the first row
    // likewise.
    std::vector<std::vector<int>> d(size_t(n + 1), std::vector<int>(size_t(m + 1)));
    for (qsizetype i = 0; i <= n; ++i)
        d[size_t(i)][0] = int(i);
    for (qsizetype j = 0; j <= m; ++j)
        d[0][size_t(j)] = int(j);
    for (qsizetype i = 1; i <= n; ++i)
        for (qsizetype j = 1; j <= m; ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            int v = std::min({d[size_t(i - 1)][size_t(j)] + 1, d[size_t(i)][size_t(j - 1)] + 1,
                              d[size_t(i - 1)][size_t(j - 1)] + cost});
            // The last two letters match crosswise, so the swap costs 1 on top of what stood
            // before both. For "sohw" and "show" this gives d[1][1] + 1 = 1 at i = j = 3, where
            // plain replacements would give 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                v = std::min(v, d[size_t(i - 2)][size_t(j - 2)] + 1);
            d[size_t(i)][size_t(j)] = v;
        }
    return d[size_t(n)][size_t(m)];
}

// The tail of an error message, empty when no candidate is near: "; did you mean --user?", or with
// the quote given, "; did you mean "set"?".
QString hint(const QString& given, const QStringList& candidates, const QString& quote = {}) {
    const QString near = nearestName(given, candidates);
    return near.isEmpty() ? QString() : QStringLiteral("; did you mean %1%2%1?").arg(quote, near);
}

} // namespace

// Returns the one candidate closest to the given word, or an empty string when there is none, when
// two different ones are equally close, or when the closest is too far off to be a typo.
QString nearestName(const QString& given, const QStringList& candidates) {
    QString best;
    int bestDistance = 0;
    bool tie = false;
    for (const QString& c : candidates) {
        // A name cut short ("--pass") is meant as the one name it begins.
        const int d = c.startsWith(given) && given.size() >= 3 ? 1 : editDistance(given, c);
        // A strictly closer name also clears a tie between the worse ones before it.
        if (best.isEmpty() || d < bestDistance) {
            best = c;
            bestDistance = d;
            tie = false;
        } else if (d == bestDistance && c != best) {
            // Two names equally near give no suggestion. "--stored" begins both --stored-password
            // and --stored-password-file, each at distance 1, so neither is offered. The same name
            // listed twice is no tie.
            tie = true;
        }
    }
    // Near enough to be a typo of it: a third of the name may be wrong, and at least one letter.
    const qsizetype plain = given.size() - (given.startsWith(QLatin1String("--")) ? 2 : 0);
    // The dashes do not count towards the length. "--usr" has 3 letters, so 1 may be wrong and
    // --user at distance 1 is accepted; a name of 10 letters may have 3 wrong.
    if (best.isEmpty() || tie || bestDistance > std::max<qsizetype>(1, plain / 3))
        return {};
    return best;
}

// --- the declarations ---------------------------------------------------------------------------

CLI::App& Declare::action(CLI::App& command, const char* name, const char* description, const char* names) {
    CLI::App* a = command.add_subcommand(name, description);
    // Options the action does not know go up to its command and then to the root, so shared and
    // global options may stand after the action.
    a->fallthrough();
    operands(*a, names);
    return *a;
}

// Declares the operands from a list of names such as "HOST FILE...", where HOST takes one word and
// FILE the rest. None is marked as required, so too few words pass the parser and are left for the
// command to refuse.
void Declare::operands(CLI::App& app, const char* names) {
    bool rest = false;
    for (QString n : QString::fromUtf8(names).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (n.endsWith(QLatin1String("..."))) {
            n.chop(3);
            app.add_option(n.toStdString(), restStore().emplace_back());
            rest = true;
        } else {
            app.add_option(n.toStdString())->expected(1);
        }
    }
    // An operand that takes the rest already swallows the surplus words, so the stray one is
    // needed only without it.
    if (!rest)
        addStray(app);
}

// Bound to no variable: parse() reads the value from the option's results. CLI11's default policy
// refuses a second occurrence, which parse() reports as given more than once.
void Declare::option(CLI::App& app, const char* name, const char* value, const char* description) {
    app.add_option(name)->description(description)->type_name(value)->expected(1);
}

// Each occurrence takes one value and TakeAll keeps them all in the order given.
void Declare::repeated(CLI::App& app, const char* name, const char* value, const char* description) {
    app.add_option(name)
        ->description(description)
        ->type_name(value)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// The options declared as flags, given on to the command as "--name" without a value.
std::set<const CLI::Option*>& flags() {
    // parse() looks an option up here to tell a flag from an option with a value, since CLI11
    // stores a result for a flag too.
    static std::set<const CLI::Option*> s;
    return s;
}

// With the override disabled, "--recursive=no" is an error, which parse() words as an option that
// takes no value.
void Declare::flag(CLI::App& app, const char* name, const char* description) {
    flags().insert(app.add_flag(name)->description(description)->disable_flag_override());
}

// What stored or record leaves out is not declared at all, so the parser refuses it as unknown,
// unlike --host in routerSelection().
void Declare::routerLogin(CLI::App& app, bool stored, bool record) {
    if (record)
        option(app, "--record", "RECORD_PATH", "address, login and stored password from this record");
    option(app, "--user", "NAME", "the login name (default root)");
    option(app, "--password-file", "FILE", "the password, alone on the one line of FILE (- for stdin)");
    if (stored) {
        option(app, "--stored-password", "TEXT", "a stored password text (visible to other users in ps)");
        option(app, "--stored-password-file", "FILE", "a stored password text read from FILE");
    }
}

void Declare::routerSelection(CLI::App& app, bool hosts) {
    option(app, "--dir", "DIR", "the folder holding the inventory DIR/DB");
    option(app, "--db", "DB", "the inventory folder itself (default ./DB)");
    repeated(app, "--folder", "NODE_PATH", "the records of this inventory folder (repeatable)");
    flag(app, "--recursive", "folders with their sub-folders; alone, the whole inventory");
    repeated(app, "--host", "ADDRESS", "a router without a record (repeatable)");
    // Where the command works by record only, it is refused with the command's reason rather than as
    // unknown, and not offered in the help.
    if (!hosts)
        app.get_option("--host")->group("");
}

// --- the parser ---------------------------------------------------------------------------------

struct CommandLine::Tree {
    // The root owns the nodes below it. The map leads from a command's node to its Command, which
    // m_commands owns, so the pointers hold only as long as that list does.
    CLI::App root{"Maintains KORVAnet routers from the command line.", "rudoctl"};
    CLI::App* help = nullptr;
    std::map<const CLI::App*, Command*> commands;
};

CommandLine::CommandLine() : m_commands(allCommands()), m_tree(std::make_unique<Tree>()) {
    CLI::App& root = m_tree->root;
    // Global options are taken wherever they stand, as before the command or after its operands.
    root.fallthrough();
    auto formatter = std::make_shared<HelpFormatter>();
    formatter->label("SUBCOMMAND", "ACTION");
    formatter->label("SUBCOMMANDS", "ACTIONS");
    formatter->label("Positionals", "Operands");
    // Must come before the first add_subcommand(): a CLI11 subcommand copies its parent's
    // formatter when it is created, so commands added earlier would show the library's own help
    // layout.
    root.formatter(formatter);
    // One command, and one action of it: a later word that names another command is an operand
    // ("config set backup.repo backup"), never a second command.
    root.require_subcommand(0, 1);
    Declare::option(root, "--config", "FILE", "the settings file");
    Declare::flag(root, "--json", "print the result as JSON");
    Declare::option(root, "--color", "WHEN",
                    "colour on stdout: auto (a terminal, unless NO_COLOR or TERM=dumb), always or never");
    Declare::flag(root, "--quiet", "no operation log and no progress line on stderr");
    Declare::flag(root, "--verbose", "each router's status on stderr as it changes");
    Declare::flag(root, "--version", "print the version");
    // Not entered in flags() because it is never passed on to a command; parse() reads it straight
    // from the root.
    root.add_flag("--list-declared")->group("");
    for (const auto& c : m_commands) {
        CLI::App* app = root.add_subcommand(c->name().toStdString(), c->summary().toStdString());
        app->fallthrough();
        // The minimum of 0 leaves a missing action to parse(), which can name the actions to
        // choose from.
        app->require_subcommand(0, 1);
        c->declare(*app);
        // With actions declared, a word that names none of them lands in the stray operand, where
        // refuseUnknownName() finds it.
        if (!app->get_subcommands({}).empty())
            addStray(*app);
        app->footer(QStringLiteral("\n%1").arg(c->usage()).toStdString());
        m_tree->commands[app] = c.get();
    }
    // Not entered in the commands map: parse() handles "help" itself before it looks a command up
    // there.
    m_tree->help = root.add_subcommand("help", "the help of a command or action");
    m_tree->help->fallthrough();
    m_tree->help->add_option("COMMAND", restStore().emplace_back(), "a command, then one of its actions");
    // Catches a mistyped command name, which would otherwise be reported as a leftover word
    // without a suggestion.
    addStray(root);
}

CommandLine::~CommandLine() = default;

// Written by hand, not taken from the tree, so a change to the global options in the constructor
// has to be repeated here.
QString CommandLine::generalHelp() const {
    QString s =
        QStringLiteral("Usage: rudoctl [--config FILE] [--json] [--color WHEN] [--quiet | --verbose]\n"
                       "               COMMAND [ARGS...]\n"
                       "       rudoctl --help | --version | help COMMAND [ACTION]\n\n"
                       "Maintains KORVAnet routers from the command line.\n\nCommands:\n");
    for (const auto& c : m_commands)
        s += QStringLiteral("  %1  %2\n").arg(c->name().leftJustified(10), c->summary());
    s += QStringLiteral("\nOptions:\n"
                        "  --config FILE  settings file (default: $RUDODOVU_CONFIG, else "
                        "$XDG_CONFIG_HOME/rudodovu/rudodovu.ini)\n"
                        "  --json         print the result as JSON\n"
                        "  --color WHEN   colour on stdout: auto (the default: on a terminal, unless\n"
                        "                 NO_COLOR is set or TERM is dumb), always or never\n"
                        "  --quiet        no operation log and no progress line on stderr\n"
                        "  --verbose      also each router's status on stderr as it changes\n"
                        "  -h, --help     this help; after a command or action, its own\n"
                        "Exit status: 0 on success, 1 on failure (the reason on stderr), 3 when a reboot\n"
                        "was requested but not confirmed, 130 when interrupted by Ctrl-C (143 by SIGTERM,\n"
                        "129 by SIGHUP). Control\n"
                        "characters in text from routers and servers show as escapes on a terminal.\n");
    return s;
}

// One line for each command and action, each followed by its visible long options with the same
// prefix, such as "config set" and then "config set --help". Only a node's own options are listed,
// not those it takes from its parents.
QString CommandLine::declared() const {
    QString s;
    const auto optionsOf = [&s](const CLI::App& app, const QString& prefix) {
        s += prefix + QLatin1Char('\n');
        for (const CLI::Option* o : app.get_options())
            if (!o->get_positional() && !isHidden(*o))
                for (const std::string& n : o->get_lnames())
                    s += QStringLiteral("%1 --%2\n").arg(prefix, q(n));
    };
    for (const auto& [app, command] : m_tree->commands) {
        const QString name = command->name();
        optionsOf(*app, name);
        for (const CLI::App* a : app->get_subcommands({}))
            optionsOf(*a, name + QLatin1Char(' ') + q(a->get_name()));
    }
    return s;
}

namespace {

// The usage text of the command `app` belongs to; empty outside a command.
QString usageOf(const std::map<const CLI::App*, Command*>& commands, const CLI::App* app) {
    // An action is not in the map, so the walk goes on up to its command; the root is not there
    // either, which ends in the empty text.
    for (; app; app = app->get_parent())
        if (const auto it = commands.find(app); it != commands.end())
            return it->second->usage();
    return {};
}

std::string helpOf(const CLI::App* app) {
    std::string prev;
    // Collects the names from the nearest parent upwards, putting each in front. For the action
    // "set" of "config" this gives "rudoctl config", to which help() adds the app's own name.
    for (const CLI::App* p = app->get_parent(); p; p = p->get_parent())
        prev = p->get_name() + (prev.empty() ? "" : " " + prev);
    return app->help(prev);
}

void print(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

} // namespace

// Throws if a word was left in the stray operand of an app that has commands or actions to choose
// from, and otherwise returns without effect. parse() calls it before its other complaints, so
// that a mistyped name is reported rather than what followed from it. The root throws a plain
// RudoError since no command's usage text applies; below it the UsageError carries the command's
// own.
void CommandLine::refuseUnknownName(const CLI::App& app) const {
    const CLI::Option* stray = strayOf(app);
    if (!stray || stray->count() == 0 || app.get_subcommands({}).empty())
        return;
    const QString name = given(stray->results().front());
    QStringList known = actionNames(app);
    known.removeAll(QStringLiteral("help"));
    const QString near = nearestName(name, known);
    if (!app.get_parent())
        throw RudoError(near.isEmpty()
                            ? QStringLiteral("Unknown command \"%1\"; see rudoctl --help").arg(name)
                            : QStringLiteral("Unknown command \"%1\"; did you mean \"%2\"? See rudoctl "
                                             "--help")
                                  .arg(name, near));
    throw UsageError(
        QStringLiteral("Unknown %1 action \"%2\"%3")
            .arg(q(app.get_name()), name,
                 near.isEmpty() ? QString() : QStringLiteral("; did you mean \"%1\"?").arg(near)),
        usageOf(m_tree->commands, &app));
}

CommandLine::Parsed CommandLine::parse(const QStringList& arguments) {
    CLI::App& root = m_tree->root;
    // Everything after the first "--" is an operand of the command, whatever it looks like.
    std::vector<std::string> words;
    // These words never enter the parser. They join the operands at the end, so their number is
    // not checked here and is left to the command. Only the first "--" is dropped; a later one is
    // an operand.
    QStringList afterDashes;
    bool dashes = false;
    for (const QString& a : arguments) {
        if (dashes) {
            afterDashes << a;
        } else if (a == QLatin1String("--")) {
            dashes = true;
        } else if (a == QLatin1String("--json")) {
            continue; // main takes it, wherever it stands before "--"; never an option's value
        } else if (a.startsWith(QLatin1String("--")) && a.endsWith(QLatin1Char('=')) &&
                   a.count(QLatin1Char('=')) == 1) {
            // "--name=" gives the empty text, as "--name ''" does.
            words.push_back(a.chopped(1).toStdString());
            // The empty word stands as the option's value. "--user=a=" also ends in "=" but has
            // two of them, so it is not split and its value is "a=".
            words.emplace_back();
        } else {
            words.push_back(marked(a));
        }
    }
    // CLI11's parse() on a vector takes the words from the back, so they have to be in reverse
    // order.
    std::reverse(words.begin(), words.end());

    Parsed p;
    try {
        // The exceptions caught below all derive from CLI::ParseError, so its handler has to stay
        // last or it would take help requests and the specific errors as well.
        root.parse(words);
    } catch (const CLI::CallForHelp&) {
        const CLI::App* app = deepest(&root);
        print(app == &root ? generalHelp() : q(helpOf(app)));
        p.done = true;
        return p;
    } catch (const CLI::CallForAllHelp&) {
        print(generalHelp());
        p.done = true;
        return p;
    } catch (const CLI::ExtrasError&) {
        const CLI::App* app = deepest(&root);
        // A mistyped command or action comes first: the options after it are of what was meant.
        refuseUnknownName(*app);
        const QString word = given(root.remaining().empty() ? std::string() : root.remaining().front());
        // Only the name takes part in the search: "--usr=bob" is shown whole in the message but
        // looked up as "--usr".
        const QString name = word.section(QLatin1Char('='), 0, 0);
        throw UsageError(QStringLiteral("Unknown option %1%2").arg(word, hint(name, optionNames(app))),
                         usageOf(m_tree->commands, app));
    } catch (const CLI::ArgumentMismatch& e) {
        // The kind of mismatch is told from the wording of CLI11's message, so these fragments
        // must match the library in use. A mismatch with neither fragment is reported as an option
        // that needs a value.
        const QString what = q(e.what());
        const CLI::App* app = deepest(&root);
        refuseUnknownName(*app);
        if (what.contains(QLatin1String("flag override")))
            throw UsageError(
                QStringLiteral("The option --%1 takes no value").arg(what.section(QLatin1Char(' '), 0, 0)),
                usageOf(m_tree->commands, app));
        const QString option = what.section(QLatin1Char(':'), 0, 0);
        throw UsageError(what.contains(QLatin1String("At Most"))
                             ? QStringLiteral("The option %1 is given more than once").arg(option)
                             : QStringLiteral("The option %1 needs a value").arg(option),
                         usageOf(m_tree->commands, app));
    } catch (const CLI::ParseError& e) {
        throw UsageError(q(e.what()), usageOf(m_tree->commands, deepest(&root)));
    }

    // Looked at only after a successful parse, but before the command, so "--version" wins over a
    // command on the same line while an unknown option still fails.
    if (root.get_option("--version")->count() > 0) {
        print(QStringLiteral("rudoctl %1\n").arg(QCoreApplication::applicationVersion()));
        p.done = true;
        return p;
    }
    if (root.get_option("--list-declared")->count() > 0) {
        print(declared());
        p.done = true;
        return p;
    }
    if (const CLI::Option* colour = root.get_option("--color"); colour->count() > 0) {
        // "auto" is accepted and leaves the colour of Parsed at its default; any other word is
        // refused here, before the command runs.
        const QString when = given(colour->results().front());
        if (when == QLatin1String("always"))
            p.colour = Output::Colour::Always;
        else if (when == QLatin1String("never"))
            p.colour = Output::Colour::Never;
        else if (when != QLatin1String("auto"))
            throw RudoError(QStringLiteral("--color takes auto, always or never, not \"%1\"").arg(when));
    }
    const bool quiet = root.get_option("--quiet")->count() > 0;
    const bool verbose = root.get_option("--verbose")->count() > 0;
    if (quiet && verbose)
        throw RudoError(QStringLiteral("--quiet and --verbose cannot go together"));
    if (quiet)
        p.verbosity = Output::Verbosity::Quiet;
    else if (verbose)
        p.verbosity = Output::Verbosity::Verbose;
    if (const CLI::Option* config = root.get_option("--config"); config->count() > 0) {
        // Kept apart from the path, so that "--config=" with an empty path still differs from no
        // --config at all.
        p.hasConfig = true;
        p.configPath = given(config->results().front());
    }

    const std::vector<CLI::App*> chosen = root.get_subcommands();
    if (chosen.empty()) {
        refuseUnknownName(root);
        // Nothing to do: the help, and a failure all the same.
        print(generalHelp());
        p.done = true;
        p.exitCode = 1;
        return p;
    }
    CLI::App* commandApp = chosen.front();
    if (commandApp == m_tree->help) {
        // Walks down the tree one name at a time: "help config set" goes from the root to config
        // and then to set. Without names it stays at the root and prints the general help.
        const CLI::App* app = &root;
        QStringList names;
        for (const std::string& n : commandApp->get_option("COMMAND")->results())
            names << given(n);
        names << afterDashes;
        QStringList path;
        for (const QString& n : names) {
            const CLI::App* next = nullptr;
            for (const CLI::App* a : app->get_subcommands({}))
                if (a != m_tree->help && q(a->get_name()) == n)
                    next = a;
            if (!next) {
                QStringList known = actionNames(*app);
                known.removeAll(QStringLiteral("help"));
                if (app == &root)
                    throw RudoError(QStringLiteral("No command \"%1\"%2; see rudoctl --help")
                                        .arg(n, hint(n, known, QStringLiteral("\""))));
                // Below the root the unknown name is an action, so the message gives the path
                // walked so far and the usage text of that command.
                throw UsageError(
                    QStringLiteral("No action \"%1\" in %2%3")
                        .arg(n, path.join(QLatin1Char(' ')), hint(n, known, QStringLiteral("\""))),
                    usageOf(m_tree->commands, app));
            }
            app = next;
            path << n;
        }
        print(app == &root ? generalHelp() : q(helpOf(app)));
        p.done = true;
        return p;
    }

    // at() finds an entry here: "help" has returned above, and the constructor entered each of the
    // root's other subcommands in the map.
    p.command = m_tree->commands.at(commandApp);
    const QString usage = p.command->usage();
    const QString commandName = q(commandApp->get_name());
    const CLI::App* action = nullptr;
    if (!commandApp->get_subcommands({}).empty()) {
        // Before the check for a missing action, since a mistyped action also leaves no action
        // chosen and deserves the suggestion instead.
        refuseUnknownName(*commandApp);
        if (commandApp->get_subcommands().empty())
            throw UsageError(QStringLiteral("No %1 action given; give one of: %2")
                                 .arg(commandName, actionNames(*commandApp).join(QStringLiteral(", "))),
                             usage);
        action = commandApp->get_subcommands().front();
        // The action comes first, then the options, then the operands: the order Command::run() is
        // promised.
        p.args << q(action->get_name());
    }
    QStringList operands;
    // Both nodes are read because an option declared on the command may be given after the action
    // and is then stored with the command. The action is null for a command that has none.
    for (const CLI::App* app : {static_cast<const CLI::App*>(commandApp), action}) {
        if (!app)
            continue;
        for (const CLI::Option* o : app->get_options()) {
            if (o->count() == 0 || o->get_name() == "--help")
                continue;
            // Only surplus operands get this far, as refuseUnknownName() has already dealt with a
            // word in the place of an action.
            if (o->check_name(StrayName))
                throw UsageError(QStringLiteral("Wrong number of arguments"), usage);
            if (o->get_positional()) {
                for (const std::string& r : o->results())
                    operands << given(r);
            } else if (flags().count(o) > 0) {
                // A flag given twice is passed on twice, without the value CLI11 stores for it.
                for (std::size_t i = 0; i < o->count(); ++i)
                    p.args << QStringLiteral("--") + q(o->get_lnames().front());
            } else {
                // Name and value are joined into one word, so a value such as "-x" cannot be taken
                // for an option later. A repeatable option gives one such word for each value.
                for (const std::string& r : o->results())
                    p.args << QStringLiteral("--%1=%2").arg(q(o->get_lnames().front()), given(r));
            }
        }
    }
    operands << afterDashes;
    // The separator is added back only when an operand would look like an option. "config set KEY
    // -- --x" becomes set, "--", KEY, "--x", with the separator before all the operands and not
    // just the one that needs it.
    if (std::any_of(operands.begin(), operands.end(),
                    [](const QString& o) { return o.startsWith(QLatin1String("--")); }))
        p.args << QStringLiteral("--");
    p.args << operands;
    return p;
}
