#pragma once

#include <QMetaType>
#include <QString>

// What the probes take and give. A probe is bound to its record path from start to end: results name
// the record they were started for, never a row position, so a list that is reloaded, sorted or
// emptied meanwhile cannot send a result to another router.

struct ProbeTarget {
    QString recordPath;    // the record the result is written to
    QString address;       // connect/IP; an empty address is skipped without any report
    QString community;     // Information/SNMP as the list shows it ("public" when absent)
    QString login;         // connect/ID
    QString loginPassword; // connect/LOGINPASS, stored password text; deciphered only when sent
};

// The row's two status columns while a probe runs and when it ends: the model column and the version
// column.
struct ProbeStatus {
    QString recordPath;
    QString model;
    QString version;
    bool modelShown = true; // false: the model column keeps what it shows (the SNMP probe's "確認中")
};

struct ProbeOutcome {
    enum class Kind {
        Answered,  // model and version derived (and written to the record when the probe writes)
        NoAnswer,  // SNMP: no usable answer. Telnet: no connection, or closed before the answer
        Complaint, // Telnet: the router refused ("Login incorrect", "illegal password", "no more jobs")
        TimedOut,  // Telnet: the connection or the dialogue ran out of time
        NotWritten // an answer was derived but the record refused it (detail says why; row shows "error")
    };
    QString recordPath;
    QString address;
    Kind kind = Kind::NoAnswer;
    QString model;     // derived model key (Answered, NotWritten); may be empty for an unknown model
    QString version;   // derived version text (Answered, NotWritten)
    QString detail;    // for people: the failure, the complaint or the record's refusal
    ProbeStatus shown; // what the row shows at the end

    bool answered() const { return kind == Kind::Answered || kind == Kind::NotWritten; }
};

Q_DECLARE_METATYPE(ProbeStatus)
Q_DECLARE_METATYPE(ProbeOutcome)
