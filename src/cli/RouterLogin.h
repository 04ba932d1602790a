#pragma once

#include <QString>
#include <QStringList>

struct CliContext;

// How a command that logs in to one router is told who to be: either --record RECORD_PATH (address,
// login and stored password from the record), or a host with --user and one password source:
// --password-file FILE, --stored-password TEXT, --stored-password-file FILE, else the environment
// (RUDODOVU_PASSWORD or RUDODOVU_STORED_PASSWORD), else what the command does without one.
class RouterLogin {
  public:
    enum class Sources { PlainOnly, PlainAndStored }; // which password options the command offers
    enum class IfNone { Prompt, Empty };              // no password given anywhere

    // Takes --record (when `withRecord`), --user and the password options from args; throws
    // UsageError when they are combined in a way that cannot be meant.
    static RouterLogin take(QStringList& args, const QString& usage, Sources sources, bool withRecord);

    bool hasRecord() const { return m_hasRecord; }
    const QString& record() const { return m_record; }
    // Whether any login or password option was given (some commands take them only with --host).
    bool anyGiven() const { return m_hasUser || passwordOptions() > 0; }

    // The login name: --user when given and not empty, else `fallback`.
    QString user(const QString& fallback) const { return m_user.isEmpty() ? fallback : m_user; }
    // The password in clear from the option given, else the environment, else per `ifNone` (a prompt
    // on the terminal whose refusal names `promptHint`, or an empty text). The prompt names the login
    // and `host` ("Password for root@10.0.0.1: ") when `host` is given.
    QString password(CliContext& ctx, IfNone ifNone, const QString& promptHint,
                     const QString& host = {}) const;

    struct FromRecord {
        QString host;
        QString user;
        QString password; // deciphered
    };
    // Address, login name (default root) and deciphered password of the --record. Throws RudoError
    // when the record holds no address.
    FromRecord readRecord(CliContext& ctx) const;

  private:
    int passwordOptions() const { return int(m_hasPasswordFile) + int(m_hasStored) + int(m_hasStoredFile); }

    bool m_hasRecord = false;
    bool m_hasUser = false;
    bool m_hasPasswordFile = false;
    bool m_hasStored = false;
    bool m_hasStoredFile = false;
    QString m_record, m_user, m_passwordFile, m_stored, m_storedFile;
};
