#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The output layer of rudoctl: human text on stdout, or one JSON document with --json. Text is UTF-8.
// With --json a command that fails prints one document too: {"error": MESSAGE} and whatever the
// command said it had done (failureDetail), unless it printed its result document before failing.
//
// Text that came from a router, a server or a file may hold control characters (ESC sequences that
// retitle or clear a terminal, BEL, a stray CR). On a terminal they are shown as visible escapes;
// stdout that is not a terminal gets the exact text, so a report redirected into a file stays as the
// router sent it. stderr always gets escapes.
class Output {
  public:
    explicit Output(bool json);
    bool json() const { return m_json; }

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
    // What a command has done, should it fail from here on: `key` beside "error" in the failure's
    // document (the routers read, that nothing was committed).
    void failureDetail(const QString& key, const QJsonValue& value);
    // The failure's document, in JSON mode and only when no result document has gone out; main()
    // calls it once with the message it also prints on stderr. `interrupted` adds "interrupted": true.
    void failure(const QString& message, bool interrupted = false);
    // A note for the user on stderr, in both modes; escaped, line breaks kept.
    void note(const QString& s);
    // Progress on stderr, only when stderr is a terminal; finished=true ends the line.
    void progress(qint64 done, qint64 total, bool finished = false);

    // An error line "rudoctl: MESSAGE" on stderr, every control character escaped; `usage`, our own
    // text, follows unescaped.
    static void error(const QString& message, const QString& usage = {});
    // What a report looks like on a terminal: escapes, LF line ends, a final newline.
    static QString forTerminal(const QString& s);
    // What router bytes look like on a terminal: forTerminal() of their CP932 text, with "\xHH" for
    // each byte that is not CP932.
    static QString bytesForTerminal(const QByteArray& bytes);

  private:
    void writeDocument(const QJsonObject& obj);

    bool m_json;
    bool m_stdoutIsTerminal;
    bool m_documentWritten = false;
    QJsonObject m_failure;
};
