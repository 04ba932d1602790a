#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <memory>

class ProgressLine;

// The output layer of rudoctl: human text on stdout, or one JSON document with --json. Text is UTF-8.
// Every document carries "schema": 1 and follows docs/json.md: a key whose value would be an empty
// string or null is left out rather than printed empty. With --json a command that fails prints one
// document too: {"schema": 1, "error": MESSAGE, "done": {...}}, "done" holding whatever the command
// said it had done (failureDetail), unless it printed its result document before failing.
//
// Text that came from a router, a server or a file may hold control characters (ESC sequences that
// retitle or clear a terminal, BEL, a stray CR). On a terminal they are shown as visible escapes;
// stdout that is not a terminal gets the exact text, so a report redirected into a file stays as the
// router sent it. stderr always gets escapes.
//
// Colour (only `backup diff` has any) follows --color: "auto", the default, colours a terminal on stdout
// unless NO_COLOR is set (to anything but the empty text) or TERM is "dumb"; "always" and "never" say
// so whatever stdout is. The operation log of the firmware commands (what each transfer did) goes to
// stderr, where it stays apart from the result on stdout; --quiet drops it and the progress line,
// --verbose adds each router's status as it changes.
class Output {
  public:
    enum class Colour { Auto, Always, Never };
    enum class Verbosity { Quiet, Normal, Verbose };

    explicit Output(bool json);
    ~Output();
    bool json() const { return m_json; }

    void setColour(Colour c) { m_colour = c; }
    void setVerbosity(Verbosity v) { m_verbosity = v; }
    Verbosity verbosity() const { return m_verbosity; }
    // Whether text on stdout gets colour, as --color, NO_COLOR and TERM say.
    bool colour() const;
    static bool colourFor(Colour c, bool stdoutIsTerminal, const QByteArray& noColor, const QByteArray& term);
    // `s` in the SGR colour `sgr` ("32" green, "1" bold) when colour() is on, else as it is.
    QString painted(const QString& s, const char* sgr) const;

    // Columns `text` takes on a terminal: East Asian wide and full-width characters take two cells,
    // combining marks and zero-width characters none.
    static int displayWidth(const QString& text);
    // `text` padded with blanks to `width` cells; every table of rudoctl lines up its columns so.
    static QString padded(const QString& text, int width);
    // Rows as a table: each column but the last padded to its widest cell, two blanks between columns,
    // a newline after each row.
    static QString table(const QList<QStringList>& rows);

    // Human output: a newline is added when missing; escaped on a terminal. Ignored in JSON mode.
    void text(const QString& s);
    // A text read from a router (a report, a configuration). Not a terminal: exactly as read, CR LF
    // included and no newline added. A terminal: escaped, with LF line ends. Ignored in JSON mode.
    void report(const QString& s);
    // Bytes read from a router (a configuration in CP932). Not a terminal: exactly these bytes. A
    // terminal: the CP932 text escaped as report() does, each byte that is not CP932 as "\xHH".
    // Ignored in JSON mode.
    void routerBytes(const QByteArray& bytes);
    // JSON output: the command's result document. Ignored in human mode.
    void result(const QJsonObject& obj);
    // What a command has done, should it fail from here on: `key` in the failure document's "done"
    // (the routers read, that nothing was committed).
    void failureDetail(const QString& key, const QJsonValue& value);
    // The failure's document, in JSON mode and only when no result document has gone out; main()
    // calls it once with the message it also prints on stderr. `interrupted` adds "interrupted": true.
    void failure(const QString& message, bool interrupted = false);
    // A note for the user on stderr, in both modes; escaped, line breaks kept.
    void note(const QString& s);
    // A line of an operation's log on stderr; none with --quiet.
    void log(const QString& s);
    // A detail only --verbose shows, on stderr.
    void detail(const QString& s);
    // Bytes of a transfer on the progress line (its own, unless a line of routers is up, which stays
    // the one line); finished=true clears it.
    void progress(qint64 done, qint64 total, bool finished = false);
    // Whether a progress line shows: stderr is a terminal and --quiet was not given.
    bool progressShown() const;

    // The progress line that lives now; what goes to the terminal is written above it.
    void attach(ProgressLine* line);
    void detach(ProgressLine* line);

    // An error line "rudoctl: MESSAGE" on stderr, every control character escaped; `usage`, our own
    // text, follows unescaped.
    static void error(const QString& message, const QString& usage = {});
    // What a report looks like on a terminal: escapes, LF line ends, a final newline.
    static QString forTerminal(const QString& s);
    // An inventory folder's node path as the documents give it: the inventory commands take and print
    // "office\branch", the documents "office/branch".
    static QString nodePath(const QString& path);
    // A record's or folder's file path under the inventory folder `root`; a path outside the inventory
    // stays whole. Only separators count as such: a backslash in a file's name stays.
    static QString inventoryPath(const QString& root, const QString& path);
    // What router bytes look like on a terminal: forTerminal() of their CP932 text, with "\xHH" for
    // each byte that is not CP932.
    static QString bytesForTerminal(const QByteArray& bytes);

  private:
    void writeDocument(const QJsonObject& obj);
    void toTerminal(FILE* f, const QString& s, bool addNewline = true);

    bool m_json;
    bool m_stdoutIsTerminal;
    Colour m_colour = Colour::Auto;
    Verbosity m_verbosity = Verbosity::Normal;
    ProgressLine* m_line = nullptr;
    std::unique_ptr<ProgressLine> m_bytes;
    bool m_documentWritten = false;
    QJsonObject m_failure;
};
