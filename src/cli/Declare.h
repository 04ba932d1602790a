#pragma once

// The declarations every command makes of its actions, options and operands, read by the command line
// parser for parsing, help and typo hints, and by the install check against the man page and the
// completion. Kept apart from the parser's own header so that a command does not compile it.

namespace CLI {
class App;
}

namespace Declare {

// An action of a command group ("router firminfo"). `operands` names the operands as the help shows
// them, blank-separated; a name ending in "..." takes every operand left. Operands are not counted
// here: the command checks how many it got, as some depend on the options (--record stands for HOST).
CLI::App& action(CLI::App& command, const char* name, const char* description, const char* operands = "");
// Operands of a command without actions (upgrade).
void operands(CLI::App& app, const char* names);
// An option with one value; given twice it is refused.
void option(CLI::App& app, const char* name, const char* value, const char* description);
// An option that may be given again, each time with one value.
void repeated(CLI::App& app, const char* name, const char* value, const char* description);
void flag(CLI::App& app, const char* name, const char* description);

// The login options of RouterLogin: --user and --password-file, with `stored` also --stored-password
// and --stored-password-file, with `record` also --record.
void routerLogin(CLI::App& app, bool stored, bool record);
// The selection options of RouterSelection; `hosts` when the command takes routers by address too.
void routerSelection(CLI::App& app, bool hosts);

} // namespace Declare
