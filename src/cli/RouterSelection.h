#pragma once

#include <QString>
#include <QStringList>

#include <functional>

struct RouterRow;

// The one way every fleet command (probe, upgrade, and those to come) is told which routers to work on.
//
//   RECORD_OR_FOLDER...   records, or folders standing for the records in them
//   --folder NODE_PATH    (repeatable) the records of that inventory folder; "\" or "/" between
//                         folder names; the empty text is the inventory folder itself
//   --recursive           every named folder with its sub-folders; alone, the whole inventory
//   --dir DIR | --db DB   the inventory: DB, by default ./DB; with --dir DIR it is DIR/DB
//   --host ADDRESS        (repeatable) routers without a record, where the command allows them
//
// A RECORD_OR_FOLDER that names an existing entry as given (from the working directory) is taken as
// it is when it lies inside the inventory; otherwise it is taken as a path under the inventory
// ("office/r1.ini"). Whatever is chosen must stay inside the inventory on disk: a record or folder
// that is a link leading out of it is refused when named and left out when met in a folder.
// A folder's records are the ones the router list shows for it; sub-folders are walked by the
// inventory walker's rules (names beginning with "." are skipped, links to folders not followed).
struct RouterSelection {
    QString root;        // the inventory folder, absolute and cleaned
    QStringList records; // absolute record paths: the records named, then the records of the folders
                         // named (arguments, then --folder), each in its order; a record chosen twice
                         // is taken once, at its first place
    QStringList hosts;   // --host addresses, as given

    // The folder holding the inventory: --dir DIR, or the parent of --db DB.
    QString startDirectory() const;

    // Takes the selection options out of args, then every remaining operand as a record or folder;
    // the command must have taken its own options first (a leftover option is a usage error).
    // Records met in a folder that cannot be taken (unreadable, leading out of the inventory) are
    // named through `note` and left out.
    // Throws UsageError for a malformed command line (both --dir and --db; --host next to records or
    // folders, or --host where hostsRefusal is not empty, which then gives the reason), RudoError for a
    // record or folder that does not exist or lies outside the inventory, and RudoError "no routers
    // selected" when nothing is left to work on.
    // onRow, when given, gets the row the router list read for each record taken from a folder (in
    // the order taken), so a caller that needs the records' values need not read them again.
    static RouterSelection take(QStringList& args, const QString& usage,
                                const std::function<void(const QString&)>& note,
                                const QString& hostsRefusal = {},
                                const std::function<void(const RouterRow&)>& onRow = {});

    // The usage lines the commands put into their --help texts.
    static QString usageText();
};
