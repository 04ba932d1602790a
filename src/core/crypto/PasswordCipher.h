#pragma once

#include <QByteArray>
#include <QString>

// The stored-password cipher. Router passwords are kept on disk, in the router list, in CSV exports
// and on shortcut command lines only as "stored password text": the password's bytes enciphered with
// Blowfish in 8-bit cipher feedback and written in Base64.
//
// Key K = the first 56 bytes of SHA-512(pass phrase); IV = Blowfish_K(8 zero bytes); the feedback
// register starts at the IV for every string, so equal passwords give equal stored text and a
// password's ciphertext is a prefix of the ciphertext of any longer password that begins with it.
// There is no salt, no length and no check value: deciphering never fails, it merely yields
// unreadable bytes for text that was not written by encipher() under the same pass phrase.
//
// Every call derives the key schedule afresh and keeps nothing afterwards, so all functions may be
// called from any number of threads at once.
namespace PasswordCipher {

// Plain password bytes (CP932) -> stored password text (ASCII bytes, 4 * ceil(n / 3) characters).
QByteArray encipher(const QByteArray& plain, const QByteArray& passPhrase);

// Stored password text -> plain password bytes. Accepts any input; text shorter than 4 characters
// gives the empty password.
QByteArray decipher(const QByteArray& storedText, const QByteArray& passPhrase);

// Stored text as a program receives it (from a record, a field, a command line): taken as the CP932
// bytes it is on disk (a character CP932 lacks counts as one '?' byte; such characters cannot occur in
// text this system wrote) and deciphered to the exact plain bytes.
QByteArray decipherText(const QString& storedText, const QByteArray& passPhrase);

// Standard alphabet, '=' padding, no line breaks.
QByteArray base64Encode(const QByteArray& bytes);

// The lenient decoding that stored password text has always been read with: groups of 4 characters,
// each group decoded on its own; 1 to 3 characters left over at the end are ignored; '=' as the
// third character ends its group after 1 byte, as the fourth after 2 bytes. Characters outside the
// alphabet (and '=' in the first two places) count as the value 0. Never fails.
QByteArray base64DecodeLenient(const QByteArray& text);

} // namespace PasswordCipher

// Text-level wrappers for the windows and commands.
// The password is enciphered as its CP932 bytes; throws RudoError when CP932 lacks one of its
// characters (a substitute would store a different password).
QString EncipherPassword(const QString& plain, const QByteArray& passPhrase);

// decipherText, then the bytes decoded leniently as CP932 (never fails). Bytes that are no CP932 text
// do not survive the trip to QString; callers that need the exact bytes use PasswordCipher::decipherText.
QString DecipherPassword(const QString& stored, const QByteArray& passPhrase);
