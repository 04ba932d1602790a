#pragma once

#include <QJsonObject>
#include <QString>

// The output layer of rudoctl: human text on stdout, or one JSON document with --json.
// Text is UTF-8 on the terminal.
class Output {
public:
    explicit Output(bool json) : m_json(json) {}
    bool json() const { return m_json; }

    // Human output: printed as is (a newline is added when missing). Ignored in JSON mode.
    void text(const QString& s);
    // JSON output: the command's result document. Ignored in human mode.
    void result(const QJsonObject& obj);
    // A note for the user on stderr, in both modes.
    void note(const QString& s);
    // Progress on stderr, only when stderr is a terminal; done=true ends the line.
    void progress(qint64 done, qint64 total, bool finished = false);

private:
    bool m_json;
};
