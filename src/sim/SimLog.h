#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// The simulator's wire log: one line per command received, "<address> <command line>", written to a
// file and/or stderr and flushed at once, so a test reading the file after its client finished sees
// every line. Passwords are masked by the caller before they get here.
class SimLog {
  public:
    SimLog() = default;
    SimLog(const SimLog&) = delete;
    SimLog& operator=(const SimLog&) = delete;

    // Opens (appending) the log file; throws RudoError when it cannot be opened.
    void openFile(const QString& path);
    void setEchoToStderr(bool on) { m_stderr = on; }

    // `line` is the raw command as received (CP932 bytes, no line end).
    void command(const QString& who, const QByteArray& line);
    // Something the simulator did on its own (restart, listening again), for people reading stderr.
    void note(const QString& who, const QString& text);

    // Control characters and bytes that are not valid CP932 are shown as \xNN so one command stays on
    // one line of the log.
    static QString printable(const QByteArray& raw);

  private:
    void write(const QByteArray& utf8Line);

    QFile m_file;
    bool m_stderr = false;
};
