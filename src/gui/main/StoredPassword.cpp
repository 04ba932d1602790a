/*
 * Forwards both directions unchanged to the core cipher, so an error thrown there reaches the
 * caller as it is.
 */
#include "main/StoredPassword.h"

#include "crypto/PasswordCipher.h"

namespace StoredPassword {

QString decipher(const QString& stored, const QByteArray& passPhrase) {
    return DecipherPassword(stored, passPhrase);
}

QString encipher(const QString& plain, const QByteArray& passPhrase) {
    return EncipherPassword(plain, passPhrase);
}

} // namespace StoredPassword
