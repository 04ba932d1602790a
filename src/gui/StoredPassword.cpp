#include "StoredPassword.h"

#if __has_include("crypto/PasswordCipher.h")
#include "crypto/PasswordCipher.h"
#define RUDO_HAVE_PASSWORD_CIPHER 1
#else
#define RUDO_HAVE_PASSWORD_CIPHER 0
#endif

namespace StoredPassword {

#if RUDO_HAVE_PASSWORD_CIPHER

QString decipher(const QString& stored, const QByteArray& passPhrase) {
    return DecipherPassword(stored, passPhrase);
}
QString encipher(const QString& plain, const QByteArray& passPhrase) {
    return EncipherPassword(plain, passPhrase);
}
bool cipherAvailable() {
    return true;
}

#else

// TODO: remove this branch once crypto/PasswordCipher.h is in the tree. Until then passwords pass
// through unchanged, so a shortcut made by this build holds the password in plain text.
QString decipher(const QString& stored, const QByteArray&) {
    return stored;
}
QString encipher(const QString& plain, const QByteArray&) {
    return plain;
}
bool cipherAvailable() {
    return false;
}

#endif

} // namespace StoredPassword
