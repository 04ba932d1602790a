#pragma once

#include <QByteArray>
#include <QString>

// The windows' access to the stored-password cipher of the core.
namespace StoredPassword {

// Never fails: text that is not stored password text deciphers to unreadable characters.
QString decipher(const QString& stored, const QByteArray& passPhrase);
// Throws RudoError when the password holds a character CP932 cannot represent.
QString encipher(const QString& plain, const QByteArray& passPhrase);

} // namespace StoredPassword
