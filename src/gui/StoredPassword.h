#pragma once

#include <QByteArray>
#include <QString>

// The windows' access to the stored-password cipher of the core (crypto/PasswordCipher.h).
namespace StoredPassword {

QString decipher(const QString& stored, const QByteArray& passPhrase);
QString encipher(const QString& plain, const QByteArray& passPhrase);

// False while the core's cipher is not built in (the functions above then pass the text through).
bool cipherAvailable();

} // namespace StoredPassword
