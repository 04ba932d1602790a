/*
 * Works out the login for one router from command-line options, the environment, a prompt or a
 * stored record. take() removes the options from the arguments and rejects contradictory ones, so
 * that password() can simply go through the sources in order of precedence. readRecord() is the
 * separate way for --record. Stored passwords from any source go through DecipherPassword() with
 * the pass phrase of the settings.
 */
#include "cli/RouterLogin.h"

#include "cli/Command.h"
#include "cli/PasswordInput.h"
#include "core/Error.h"
#include "core/crypto/PasswordCipher.h"
#include "core/settings/Settings.h"
#include "core/store/RecordStore.h"
#include "core/text/VisibleText.h"

#include <QFileInfo>

namespace {

// Fetched only where a stored password has to be deciphered; a plain password never needs it.
// Notes from the settings go to stderr, apart from the result.
QByteArray passPhrase(CliContext& ctx) {
    return ctx.settings.passPhrase([&](const QString& n) { ctx.out.note(n); });
}

} // namespace

RouterLogin RouterLogin::take(QStringList& args, const QString& usage, Sources sources, bool withRecord) {
    RouterLogin l;
    // When `withRecord` is false a --record stays in `args`, left for the caller's own argument
    // handling; the stored-password options are treated likewise for PlainOnly.
    if (withRecord)
        l.m_hasRecord = CliArgs::takeOption(args, QStringLiteral("--record"), l.m_record);
    l.m_hasUser = CliArgs::takeOption(args, QStringLiteral("--user"), l.m_user);
    l.m_hasPasswordFile = CliArgs::takeOption(args, QStringLiteral("--password-file"), l.m_passwordFile);
    if (sources == Sources::PlainAndStored) {
        l.m_hasStored = CliArgs::takeOption(args, QStringLiteral("--stored-password"), l.m_stored);
        l.m_hasStoredFile =
            CliArgs::takeOption(args, QStringLiteral("--stored-password-file"), l.m_storedFile);
    }
    if (l.m_hasRecord && l.anyGiven())
        throw UsageError(QStringLiteral("--record takes address, login and password from the record; do not "
                                        "combine it with --user or a password option"),
                         usage);
    // Read from a missing file, every value would be empty and the complaint would be about a missing
    // address, not about the path the user mistyped.
    if (l.m_hasRecord) {
        const QFileInfo info(l.m_record);
        if (!info.exists())
            throw RudoError(
                QStringLiteral("The record %1 does not exist").arg(VisibleText::escaped(l.m_record)));
        if (!info.isFile())
            throw RudoError(
                QStringLiteral("The record %1 is not a file").arg(VisibleText::escaped(l.m_record)));
    }
    // Each option sets its flag even with an empty value, so this counts options given, not texts.
    // At most one is left for password() to find.
    if (l.passwordOptions() > 1)
        throw UsageError(QStringLiteral("Give the password one way only: --password-file, --stored-password "
                                        "or --stored-password-file"),
                         usage);
    return l;
}

QString RouterLogin::password(CliContext& ctx, IfNone ifNone, const QString& promptHint,
                              const QString& host) const {
    if (m_hasPasswordFile)
        return PasswordInput::readFile(m_passwordFile, QStringLiteral("password"));
    if (m_hasStored)
        return DecipherPassword(m_stored, passPhrase(ctx));
    // Blanks around a stored text are dropped, unlike those of a plain password file, where they
    // belong to the password.
    if (m_hasStoredFile)
        return DecipherPassword(
            PasswordInput::readFile(m_storedFile, QStringLiteral("stored password")).trimmed(),
            passPhrase(ctx));
    // Looked at only when no password option was given, so an option also settles the case of both
    // variables being set. A variable set to the empty text counts as set: it gives an empty plain
    // password and no prompt.
    const bool envPlain = qEnvironmentVariableIsSet("RUDODOVU_PASSWORD");
    const bool envStored = qEnvironmentVariableIsSet("RUDODOVU_STORED_PASSWORD");
    if (envPlain && envStored)
        throw RudoError(
            QStringLiteral("Both RUDODOVU_PASSWORD and RUDODOVU_STORED_PASSWORD are set; set only one"));
    if (envPlain)
        return qEnvironmentVariable("RUDODOVU_PASSWORD");
    if (envStored)
        return DecipherPassword(qEnvironmentVariable("RUDODOVU_STORED_PASSWORD").trimmed(), passPhrase(ctx));
    if (ifNone == IfNone::Empty)
        return {};
    if (host.isEmpty())
        return PasswordInput::prompt(promptHint);
    // The "root" shown here matches the default login name of readRecord().
    return PasswordInput::prompt(
        promptHint, QStringLiteral("Password for %1@%2: ").arg(user(QStringLiteral("root")), host));
}

// Meant for a RouterLogin whose hasRecord() is true; otherwise m_record is empty. The address is
// checked first, so a record without one fails before the pass phrase is fetched.
RouterLogin::FromRecord RouterLogin::readRecord(CliContext& ctx) const {
    FromRecord r;
    r.host = ReadRecordValue(m_record, QStringLiteral("connect"), QStringLiteral("IP"), QString());
    if (r.host.isEmpty())
        throw RudoError(QStringLiteral("The record %1 holds no address (connect/IP)").arg(m_record));
    r.user =
        ReadRecordValue(m_record, QStringLiteral("connect"), QStringLiteral("ID"), QStringLiteral("root"));
    r.password = DecipherPassword(
        ReadRecordValue(m_record, QStringLiteral("connect"), QStringLiteral("PASS"), QString()),
        passPhrase(ctx));
    return r;
}
