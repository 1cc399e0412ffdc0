#pragma once

// The byte-level helpers behind CGlobal's cipher, hex, Base64 and
// scrambling functions. Exposed for the tests and fuzz targets; the rest
// of the agent goes through CGlobal.

#include <QByteArray>

#include <cstddef>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace GlobalCiphers {

// ---- hex ----
// Value of one hex digit (either case); anything else counts as 0.
int hexDigitValue(char c);
// Lower-case digit of a value 0-15.
char hexDigitChar(int value);
// Two lower-case digits per byte, high nibble first.
QByteArray hexEncode(const unsigned char *bytes, size_t length);
// Digits taken in pairs; an odd last digit is ignored.
QByteArray hexDecode(const char *digits, size_t length);
// The key of a key text: its first 2 * keyBytes digits, missing digits
// read as "0", nothing read past the text.
QByteArray keyFromText(const QByteArray &keyText, int keyBytes);

// ---- AES ----
[[nodiscard]] bool initAes128Encrypt(const unsigned char *key, EVP_CIPHER_CTX *context);
[[nodiscard]] bool initAes256Encrypt(const unsigned char *key, EVP_CIPHER_CTX *context);
[[nodiscard]] bool initAes256Decrypt(const unsigned char *key, EVP_CIPHER_CTX *context);
// One update over the whole input, no padding by the library; false on
// any failure (out is then empty).
[[nodiscard]] bool cipherEncryptUpdate(EVP_CIPHER_CTX *context, const unsigned char *in,
                                       size_t length, QByteArray &out);
[[nodiscard]] bool cipherDecryptUpdate(EVP_CIPHER_CTX *context, const unsigned char *in,
                                       size_t length, QByteArray &out);

// The AES-256 form: zero bytes up to the next multiple of 32 (a whole
// block of them when the length already is one), AES-256-CBC, zero IV.
[[nodiscard]] bool aes256EncryptZeroPadded(const unsigned char *plain, size_t length,
                                           const QByteArray &keyText, QByteArray &cipher);
// Decrypts the AES-256 form; a last byte of 1 to 31 is a count of bytes
// to take off the end.
[[nodiscard]] bool aes256DecryptStripCount(const unsigned char *cipher, size_t length,
                                           const QByteArray &keyText, QByteArray &plain);
// The AES-128 form: a lead block of 16 bytes of value p, the plaintext,
// p bytes of value p (p = 16 - n mod 16, 0 for whole blocks).
[[nodiscard]] bool aes128EncryptLeadBlock(const unsigned char *plain, size_t length,
                                          const QByteArray &keyText, QByteArray &cipher);

// ---- Base64 (RFC 4648 alphabet, "=" padding, no line breaks) ----
// 0, or -1 when out is null or too small (outLength then holds the size
// needed, terminating NUL included) or the input is bad.
[[nodiscard]] int base64Encode(unsigned char *out, size_t outSize, size_t *outLength,
                               const unsigned char *in, size_t inLength);
// Line breaks (LF, CRLF) are skipped; blanks only before a line break or
// at the end; padding and unused bits must be canonical. A null or short
// out stores the decoded size and gives -1; a bad text gives -1 and 0.
[[nodiscard]] int base64Decode(unsigned char *out, size_t outSize, size_t *outLength,
                               const unsigned char *in, size_t inLength);
// New NUL-terminated text (free()), null when there is nothing to encode.
[[nodiscard]] char *base64EncodeToString(const unsigned char *bytes, size_t length,
                                         const char *prefix = nullptr);
// New buffer (free()) of outLength bytes plus a NUL, null for a bad text.
[[nodiscard]] unsigned char *base64DecodeToBuffer(const char *text, size_t length,
                                                  size_t *outLength);

// ---- scrambler ----
// An int whose low byte is not zero.
int randomNonZeroByte();

} // namespace GlobalCiphers
