#pragma once

#include <QString>

// The login dialogue of the Telnet probe as a pure state machine: it takes the received text one
// chunk at a time and says what to show, what to send and when the dialogue is over. No sockets, no
// passwords: the caller sends the line that a step names.
//
// The rows are tried top to bottom on each chunk; the first whose text occurs in it decides:
//
//   1 "illegal password"  -> error / "illegal password", end      6 "description:" -> model / version, end
//   2 "Login incorrect"   -> error / "Login incorrect", end       7 "#"  -> send "hereis"
//   3 "password:"         -> send the login password              8 ">"  -> send "show version"
//   4 "Login:"            -> send the login name                  9 "no more jobs" -> error, end
//   5 "Firmware version:" -> model / version, end
//
// A chunk that matches no row is kept and examined again in front of the next chunk (at most
// kMaxPendingChars of it), so a prompt that a router's TCP stack splits across segments is still seen.
// A chunk that matches a row is used on its own: text is never carried past a decision.
class TelnetDialogue {
  public:
    static constexpr qsizetype kMaxPendingChars = 65536;

    enum class Line { None, LoginName, LoginPassword, ShowVersion, Hereis };
    enum class End { No, Version, Complaint };

    struct Step {
        bool statusChanged = false; // false: nothing matched, keep waiting
        QString statusWord;         // model column: "input", "error" or the model key
        QString statusDetail;       // version column: what was sent, the complaint, or the version
        Line send = Line::None;     // line to send after showing the status (CR LF appended)
        End end = End::No;
        QString model;   // End::Version: the model key (may be empty)
        QString version; // End::Version: the version text as the rules give it
    };

    // One chunk of received text. After a step that ends the dialogue, further chunks give empty
    // steps.
    Step feed(const QString& chunk);
    bool ended() const { return m_ended; }

    // The text of a line the dialogue sends by itself.
    static QString commandText(Line line); // "show version", "hereis"; empty for the login lines

  private:
    QString m_pending;
    bool m_ended = false;
};
