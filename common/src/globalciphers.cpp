// AES in the agent's two hex forms, hex, Base64, the in-memory credential
// scrambler, UUID text and URI masking.
#include "globalciphers.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QRegularExpression>

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>

namespace GlobalCiphers {

namespace {

// Lets the unique_ptr free the context on each return path, so the functions below can bail out
// early without a cleanup step.
struct ContextFree {
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// Working buffers hold keys and plaintext: wiped before they go.
struct Wipe {
    // Holds a reference, not a copy, so the guard must be declared after the array it watches: it
    // then runs first and finds the array still alive. Reassigning the array afterwards is fine,
    // because the bytes present at scope end are the ones wiped.
    QByteArray &bytes;
    ~Wipe()
    {
        // data() detaches a QByteArray that shares its storage, so the overwrite reaches the
        // original bytes only when no other copy is still held.
        if (!bytes.isEmpty())
            OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    }
};

// Puts cipher, key and IV into the context once; cipherUpdate and encryptPieces later restart from
// that stored state. The key must have the cipher's full length, 16 or 32 bytes, since only the
// pointer is checked here.
bool initCipher(const EVP_CIPHER *cipher, const unsigned char *key, EVP_CIPHER_CTX *context,
                bool encrypt)
{
    if (!context || !key)
        return false;
    static const unsigned char zeroIv[16] = {};
    // Clears whatever an earlier use left behind, so one context can be set up again with another
    // cipher or direction.
    if (EVP_CIPHER_CTX_reset(context) != 1)
        return false;
    const int rc = encrypt ? EVP_EncryptInit_ex(context, cipher, nullptr, key, zeroIv)
                           : EVP_DecryptInit_ex(context, cipher, nullptr, key, zeroIv);
    // The forms pad themselves; the library adds and removes nothing.
    return rc == 1 && EVP_CIPHER_CTX_set_padding(context, 0) == 1;
}

// Runs one complete message through a context prepared by initCipher. Each call restarts the CBC
// chain, so a message split over two calls would not give the same bytes as one call;
// encryptPieces exists for that case. The direction must match the one used at set-up.
bool cipherUpdate(EVP_CIPHER_CTX *context, const unsigned char *in, size_t length, QByteArray &out,
                  bool encrypt)
{
    out.clear();
    // The margin of 32 keeps int(length) + 32 below from overflowing.
    if (!context || !in || length > size_t(std::numeric_limits<int>::max() - 32))
        return false;
    // Start over with the context's cipher, key and IV.
    const int init = encrypt ? EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nullptr)
                             : EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nullptr);
    if (init != 1)
        return false;
    // OpenSSL may need up to one block of room beyond the input length in an update, hence the
    // extra bytes.
    QByteArray buffer(int(length) + 32, Qt::Uninitialized);
    int produced = 0;
    const int rc =
        encrypt ? EVP_EncryptUpdate(context, reinterpret_cast<unsigned char *>(buffer.data()),
                                    &produced, in, int(length))
                : EVP_DecryptUpdate(context, reinterpret_cast<unsigned char *>(buffer.data()),
                                    &produced, in, int(length));
    // With padding off, an update releases whole 16-byte blocks only. A 20-byte input yields 16,
    // differs from its length and is refused, so this comparison also enforces block alignment
    // without a separate check.
    if (rc != 1 || produced < 0 || size_t(produced) != length) {
        // When decrypting, the buffer may already hold part of the plaintext, so it is wiped
        // before being dropped.
        OPENSSL_cleanse(buffer.data(), size_t(buffer.size()));
        return false;
    }
    buffer.truncate(produced);
    out = buffer;
    return true;
}

// A borrowed view of bytes: the memory must outlive the encryptPieces call. A piece of length zero
// is skipped, so its pointer is not looked at.
struct Piece {
    const unsigned char *bytes;
    size_t length;
};

// Encrypts the pieces as one stream (CBC chains across them), so a
// large plaintext is not copied just to append its padding.
bool encryptPieces(EVP_CIPHER_CTX *context, std::initializer_list<Piece> pieces, QByteArray &out)
{
    out.clear();
    size_t total = 0;
    for (const Piece &piece : pieces)
        total += piece.length;
    // An empty total is refused, and the upper bound keeps the int conversions and the added 32
    // bytes in range.
    if (!context || total == 0 || total > size_t(std::numeric_limits<int>::max() - 64))
        return false;
    // Rewinds to the stored key and IV, so the first piece starts a new chain. It must stay
    // outside the loop: repeated per piece, it would break the chaining between pieces.
    if (EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nullptr) != 1)
        return false;
    QByteArray buffer(int(total) + 32, Qt::Uninitialized);
    auto *at = reinterpret_cast<unsigned char *>(buffer.data());
    size_t produced = 0;
    for (const Piece &piece : pieces) {
        if (piece.length == 0)
            continue;
        int n = 0;
        if (!piece.bytes ||
            EVP_EncryptUpdate(context, at + produced, &n, piece.bytes, int(piece.length)) != 1 ||
            n < 0) {
            return false;
        }
        produced += size_t(n);
    }
    // Single pieces may end in the middle of a block, as OpenSSL carries the remainder into the
    // next update. The sum must fill whole blocks, otherwise the last bytes stay inside the
    // context and the totals differ.
    if (produced != total)
        return false;
    buffer.truncate(int(produced));
    out = buffer;
    return true;
}

// Hex text straight into a string: the callers want text, and a byte
// array converted afterwards costs a second pass over the output.
QString hexText(const QByteArray &bytes)
{
    static const char table[] = "0123456789abcdef";
    QString text(bytes.size() * 2, Qt::Uninitialized);
    QChar *out = text.data();
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.constData());
    const int n = bytes.size();
    for (int i = 0; i < n; ++i) {
        // The high nibble comes first: byte 0x4F becomes "4f".
        out[2 * i] = QLatin1Char(table[in[i] >> 4]);
        out[2 * i + 1] = QLatin1Char(table[in[i] & 0x0F]);
    }
    return text;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its six-bit value. The -1 also covers "=", line ends and blanks, which lets
// base64Decode skip all of them with one test.
int base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool isBlank(unsigned char c)
{
    return c == ' ' || c == '\t';
}

// First pass of the decoder: validates the text and counts its data
// characters. False for a bad text.
bool scanBase64(const unsigned char *in, size_t length, size_t &dataChars, size_t &padding)
{
    dataChars = 0;
    padding = 0;
    int lastValue = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = in[i];
        // Line breaks may stand anywhere, even within a group of four, and do not count as data. A
        // carriage return is accepted only as part of CR LF.
        if (c == '\n')
            continue;
        if (c == '\r') {
            if (i + 1 < length && in[i + 1] == '\n') {
                ++i;
                continue;
            }
            return false;
        }
        // Blanks are tolerated only at the end of a line or of the text; a blank followed by
        // another character makes the text bad.
        if (isBlank(c)) {
            size_t j = i;
            while (j < length && isBlank(in[j]))
                ++j;
            if (j == length || in[j] == '\n' ||
                (in[j] == '\r' && j + 1 < length && in[j + 1] == '\n')) {
                // Steps back by one because the loop's own increment then lands on the line end,
                // which the branches above handle.
                i = j - 1;
                continue;
            }
            return false;
        }
        if (c == '=') {
            if (++padding > 2)
                return false;
            continue;
        }
        const int value = base64Value(c);
        // Once a "=" was seen, further data is refused, so padding can only close the text.
        if (value < 0 || padding > 0)
            return false;
        lastValue = value;
        ++dataChars;
    }
    // Only the padded, canonical form: a one-character group cannot
    // exist, the padding must complete the group, and the unused low
    // bits of the last character must be zero (else two texts would
    // decode to the same bytes).
    switch (dataChars % 4) {
    case 0:
        return padding == 0;
    case 2:
        // Two characters carry 12 bits for one byte, leaving four unused. "QQ==" ends in value 16,
        // low bits zero, and passes; "QR==" ends in 17 and is refused, though both would give the
        // byte 0x41.
        return padding == 2 && (lastValue & 0x0F) == 0;
    case 3:
        return padding == 1 && (lastValue & 0x03) == 0;
    default:
        return false;
    }
}

// The scrambler's check value. Seed and multiplier only have to agree
// between the two directions: the form never leaves the process.
constexpr uint32_t kCheckSeed = 0x2F6B1D35u;
constexpr uint32_t kCheckMultiplier = 37u;

// A polynomial hash, so swapped bytes change the result as well as altered ones. Unsigned
// arithmetic wraps modulo 2^32 by definition, and an empty input gives the seed itself.
uint32_t checkValue(const unsigned char *bytes, size_t length)
{
    uint32_t check = kCheckSeed;
    for (size_t i = 0; i < length; ++i)
        check = check * kCheckMultiplier + bytes[i];
    return check;
}

// Backwards from the last check byte to the first text byte, the k-th
// byte visited is XORed with mixing byte k mod 4. Its own inverse.
void mix(unsigned char *buffer, size_t textLength)
{
    // The four mixing bytes follow the check value and lie outside the loop's range, so they stay
    // readable and a second call undoes the first. With two text bytes, the mixing bytes are at 6
    // to 9, and positions 5, 4, 3, 2, 1, 0 take mixing bytes 0, 1, 2, 3, 0, 1.
    const unsigned char *random = buffer + textLength + 4;
    size_t k = 0;
    for (size_t pos = textLength + 4; pos-- > 0; ++k)
        buffer[pos] ^= random[k % 4];
}

} // namespace

// Any character that is not a hex digit counts as 0, so hexDecode and keyFromText cannot fail on
// bad digits; a caller that needs validation has to do it beforehand.
int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

char hexDigitChar(int value)
{
    return "0123456789abcdef"[value & 0x0F];
}

QByteArray hexEncode(const unsigned char *bytes, size_t length)
{
    QByteArray out;
    if (!bytes || length == 0)
        return out;
    out.resize(int(length * 2));
    static const char table[] = "0123456789abcdef";
    char *digits = out.data();
    for (size_t i = 0; i < length; ++i) {
        digits[2 * i] = table[bytes[i] >> 4];
        digits[2 * i + 1] = table[bytes[i] & 0x0F];
    }
    return out;
}

// Reads the digits in pairs and drops an unpaired last one: "abc" gives the single byte 0xAB.
// keyFromText treats the same text differently.
QByteArray hexDecode(const char *digits, size_t length)
{
    QByteArray out;
    if (!digits)
        return out;
    out.resize(int(length / 2));
    char *bytes = out.data();
    for (size_t i = 0; i + 1 < length; i += 2)
        bytes[i / 2] = char((hexDigitValue(digits[i]) << 4) | hexDigitValue(digits[i + 1]));
    return out;
}

// Gives exactly keyBytes bytes whatever the text's length: missing digits count as 0 and surplus
// ones are ignored. For two bytes, "abc" gives AB C0, where the unpaired digit becomes the high
// half.
QByteArray keyFromText(const QByteArray &keyText, int keyBytes)
{
    QByteArray key(keyBytes, '\0');
    const int digits = keyText.size();
    for (int i = 0; i < keyBytes; ++i) {
        const int hi = 2 * i < digits ? hexDigitValue(keyText[2 * i]) : 0;
        const int lo = 2 * i + 1 < digits ? hexDigitValue(keyText[2 * i + 1]) : 0;
        key[i] = char((hi << 4) | lo);
    }
    return key;
}

bool initAes128Encrypt(const unsigned char *key, EVP_CIPHER_CTX *context)
{
    return initCipher(EVP_aes_128_cbc(), key, context, true);
}

bool initAes256Encrypt(const unsigned char *key, EVP_CIPHER_CTX *context)
{
    return initCipher(EVP_aes_256_cbc(), key, context, true);
}

bool initAes256Decrypt(const unsigned char *key, EVP_CIPHER_CTX *context)
{
    return initCipher(EVP_aes_256_cbc(), key, context, false);
}

bool cipherEncryptUpdate(EVP_CIPHER_CTX *context, const unsigned char *in, size_t length,
                         QByteArray &out)
{
    return cipherUpdate(context, in, length, out, true);
}

bool cipherDecryptUpdate(EVP_CIPHER_CTX *context, const unsigned char *in, size_t length,
                         QByteArray &out)
{
    return cipherUpdate(context, in, length, out, false);
}

// Encrypts with AES-256-CBC after filling up with zero bytes to a multiple of 32, twice the AES
// block. At least one zero is added: 40 bytes become 64, and exactly 32 bytes also become 64, with
// a last block of zeros only. Empty input with a non-null pointer gives 32 bytes.
bool aes256EncryptZeroPadded(const unsigned char *plain, size_t length, const QByteArray &keyText,
                             QByteArray &cipher)
{
    cipher.clear();
    if (!plain || length > size_t(std::numeric_limits<int>::max() - 64))
        return false;
    QByteArray key = keyFromText(keyText, 32);
    Wipe wipeKey{key};
    // Whole blocks straight from the input; the rest and its zero
    // padding make the last block.
    const size_t whole = length / 32 * 32;
    unsigned char tail[32] = {};
    if (length > whole)
        memcpy(tail, plain + whole, length - whole);
    ContextPtr context(EVP_CIPHER_CTX_new());
    const bool ok = context &&
                    initAes256Encrypt(reinterpret_cast<const unsigned char *>(key.constData()),
                                      context.get()) &&
                    encryptPieces(context.get(), {{plain, whole}, {tail, sizeof tail}}, cipher);
    OPENSSL_cleanse(tail, sizeof tail);
    return ok && !cipher.isEmpty();
}

// Takes ciphertext in units of 32 bytes and removes padding whose last byte states its length. The
// output of aes256EncryptZeroPadded ends in a zero byte, so nothing is stripped from it and its
// zeros remain for the caller to handle.
bool aes256DecryptStripCount(const unsigned char *cipher, size_t length, const QByteArray &keyText,
                             QByteArray &plain)
{
    plain.clear();
    if (!cipher || length == 0 || length % 32 != 0 ||
        length > size_t(std::numeric_limits<int>::max() - 64))
        return false;
    QByteArray key = keyFromText(keyText, 32);
    Wipe wipeKey{key};
    ContextPtr context(EVP_CIPHER_CTX_new());
    if (!context ||
        !initAes256Decrypt(reinterpret_cast<const unsigned char *>(key.constData()), context.get()))
        return false;
    QByteArray buffer;
    if (!cipherDecryptUpdate(context.get(), cipher, length, buffer))
        return false;
    // The length check above guarantees at least 32 bytes, so this index exists and removing up to
    // 31 bytes leaves at least one. Only this last byte is examined; the other padding bytes are
    // not compared with it.
    const signed char last = static_cast<signed char>(buffer[buffer.size() - 1]);
    if (last >= 1 && last <= 31) {
        // The padding is erased before truncate, which only shortens the visible length and leaves
        // the memory behind it as it was.
        OPENSSL_cleanse(buffer.data() + buffer.size() - last, size_t(last));
        buffer.truncate(buffer.size() - last);
    }
    plain = buffer;
    return true;
}

// Puts one extra block in front of the text, filled with the padding count, so a reader learns the
// count from the first block. For 20 bytes the count is 12: a block of 0x0C bytes, 16 text bytes,
// then 4 text bytes with 12 times 0x0C, 48 in all.
bool aes128EncryptLeadBlock(const unsigned char *plain, size_t length, const QByteArray &keyText,
                            QByteArray &cipher)
{
    cipher.clear();
    if (!plain || length > size_t(std::numeric_limits<int>::max() - 64))
        return false;
    QByteArray key = keyFromText(keyText, 16);
    Wipe wipeKey{key};
    // A text that already fills its blocks gets count 0 and no tail, so 32 bytes also give 48.
    // Empty text gives the lead block alone.
    const size_t pad = length % 16 == 0 ? 0 : 16 - length % 16;
    unsigned char lead[16];
    memset(lead, int(pad), sizeof lead);
    const size_t whole = length / 16 * 16;
    unsigned char tail[16];
    // Filling the tail with the count first means that copying the rest over its start leaves
    // correct padding behind it.
    memset(tail, int(pad), sizeof tail);
    const size_t rest = length - whole;
    if (rest)
        memcpy(tail, plain + whole, rest);
    ContextPtr context(EVP_CIPHER_CTX_new());
    const bool ok =
        context &&
        initAes128Encrypt(reinterpret_cast<const unsigned char *>(key.constData()),
                          context.get()) &&
        encryptPieces(context.get(),
                      {{lead, sizeof lead}, {plain, whole}, {tail, rest ? rest + pad : 0}}, cipher);
    OPENSSL_cleanse(tail, sizeof tail);
    return ok && !cipher.isEmpty();
}

// Returns 0 on success with the length without the terminating NUL. A missing or short buffer
// gives -1 with the size needed, NUL included; unusable input gives -1 with the largest size_t.
// Callers tell the two failures apart by that stored value.
int base64Encode(unsigned char *out, size_t outSize, size_t *outLength, const unsigned char *in,
                 size_t inLength)
{
    size_t dummy = 0;
    size_t &written = outLength ? *outLength : dummy;
    if (inLength == 0) {
        written = 0;
        if (out && outSize > 0)
            out[0] = '\0';
        return 0;
    }
    // Bounds the input so that the size computed below cannot wrap around.
    if (!in || inLength > (std::numeric_limits<size_t>::max() - 1) / 4 * 3 - 3) {
        written = std::numeric_limits<size_t>::max();
        return -1;
    }
    const size_t needed = 4 * ((inLength + 2) / 3) + 1;
    if (!out || outSize < needed) {
        written = needed;
        return -1;
    }
    size_t o = 0;
    size_t i = 0;
    for (; i + 2 < inLength; i += 3) {
        // Three bytes form one 24-bit number, cut into four groups of six bits: "Man" is 0x4D616E,
        // with values 19, 22, 5 and 46, giving "TWFu".
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    if (i < inLength) {
        // One or two bytes are left. The absent ones count as zero, which produces the zero low
        // bits that scanBase64 insists on: "Ma" gives "TWE=".
        const bool two = i + 1 < inLength;
        const uint32_t v = (uint32_t(in[i]) << 16) | (two ? uint32_t(in[i + 1]) << 8 : 0);
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = two ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    written = o;
    return 0;
}

// Validates the whole text before writing, so bad text leaves the output untouched. Bad text gives
// -1 with length 0, a missing or short buffer gives -1 with the size needed, and a text without
// data gives 0. No NUL is added.
int base64Decode(unsigned char *out, size_t outSize, size_t *outLength, const unsigned char *in,
                 size_t inLength)
{
    size_t dummy = 0;
    size_t &written = outLength ? *outLength : dummy;
    written = 0;
    if (!in && inLength > 0)
        return -1;
    size_t dataChars = 0;
    size_t padding = 0;
    if (!scanBase64(in, inLength, dataChars, padding))
        return -1;
    const size_t rest = dataChars % 4;
    const size_t needed = dataChars / 4 * 3 + (rest == 2 ? 1 : rest == 3 ? 2 : 0);
    if (needed == 0)
        return 0;
    if (!out || outSize < needed) {
        written = needed;
        return -1;
    }
    uint32_t acc = 0;
    int bits = 0;
    size_t o = 0;
    for (size_t i = 0; i < inLength && o < needed; ++i) {
        const int value = base64Value(in[i]);
        // The scan has already approved the text, so whatever has no value here is padding or
        // white space.
        if (value < 0)
            continue;
        // Old bits drop out at the top of the accumulator without harm, since fewer than eight are
        // pending before each character is added. For "TWE=", bytes come out after the second and
        // third characters, and the two bits left over are zero.
        acc = (acc << 6) | uint32_t(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<unsigned char>((acc >> bits) & 0xFF);
        }
    }
    written = o;
    return 0;
}

// Returns a NUL-terminated string from malloc, which the caller releases with free. The prefix is
// put in front as it stands, not encoded. Empty input gives a null pointer, not an empty string.
char *base64EncodeToString(const unsigned char *bytes, size_t length, const char *prefix)
{
    if (!bytes || length == 0)
        return nullptr;
    size_t needed = 0;
    // Without a buffer it answers -1 and stores the size needed.
    (void)base64Encode(nullptr, 0, &needed, bytes, length);
    const size_t prefixLength = prefix ? strlen(prefix) : 0;
    if (needed == std::numeric_limits<size_t>::max() ||
        needed > std::numeric_limits<size_t>::max() - prefixLength - 1)
        return nullptr;
    char *text = static_cast<char *>(malloc(prefixLength + needed + 1));
    if (!text)
        return nullptr;
    if (prefixLength)
        memcpy(text, prefix, prefixLength);
    size_t written = 0;
    // The size from the query already counts the NUL that the encoder writes, so the text ends
    // properly without another step here.
    if (base64Encode(reinterpret_cast<unsigned char *>(text + prefixLength), needed + 1, &written,
                     bytes, length) != 0) {
        free(text);
        return nullptr;
    }
    return text;
}

// Returns a malloc buffer for the caller to free. A valid text without data gives a non-null
// buffer of length 0, whereas bad text gives null.
unsigned char *base64DecodeToBuffer(const char *text, size_t length, size_t *outLength)
{
    size_t dummy = 0;
    size_t &decoded = outLength ? *outLength : dummy;
    decoded = 0;
    if (!text)
        return nullptr;
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    size_t needed = 0;
    // The size query fails for every non-empty result too, so the return code alone says little:
    // only a failure with size 0 means bad text.
    if (base64Decode(nullptr, 0, &needed, in, length) != 0 && needed == 0)
        return nullptr;
    auto *buffer = static_cast<unsigned char *>(malloc(needed + 1));
    if (!buffer)
        return nullptr;
    if (base64Decode(buffer, needed, &decoded, in, length) != 0) {
        free(buffer);
        decoded = 0;
        return nullptr;
    }
    // The extra byte allocated above holds this NUL, which is not part of the reported length.
    // Decoded data may contain zeros of its own, so the length is what counts.
    buffer[decoded] = '\0';
    return buffer;
}

// Returns the whole rand() value; only its low byte is guaranteed to be non-zero, and scrambleText
// masks it out. About one draw in 256 is repeated.
int randomNonZeroByte()
{
    int value;
    do {
        value = rand();
    } while ((value & 0xFF) == 0);
    return value;
}

} // namespace GlobalCiphers

using namespace GlobalCiphers;

// With hexInput the data is hex text for raw bytes; otherwise its UTF-8 bytes are encrypted. On
// failure out keeps its earlier content. Five ASCII characters give 32 cipher bytes, so 64 hex
// digits.
bool CGlobal::aes256EncryptToHex(const QString &data, const QString &key, QString &out,
                                 bool hexInput)
{
    QByteArray bytes = data.toUtf8();
    if (hexInput)
        bytes = hexDecode(bytes.constData(), size_t(bytes.size()));
    Wipe wipeBytes{bytes};
    QByteArray keyText = key.toUtf8();
    Wipe wipeKey{keyText};
    QByteArray cipher;
    if (!aes256EncryptZeroPadded(reinterpret_cast<const unsigned char *>(bytes.constData()),
                                 size_t(bytes.size()), keyText, cipher)) {
        KIV_LOG(CLogger::INFO, QStringLiteral("Encryption failed"), 0);
        return false;
    }
    out = hexText(cipher);
    return true;
}

bool CGlobal::aes256DecryptFromHex(const QString &data, const QString &key, QString &out,
                                   bool hexOutput)
{
    const QByteArray digits = data.toUtf8();
    const QByteArray cipher = hexDecode(digits.constData(), size_t(digits.size()));
    QByteArray keyText = key.toUtf8();
    Wipe wipeKey{keyText};
    QByteArray plain;
    Wipe wipePlain{plain};
    if (!aes256DecryptStripCount(reinterpret_cast<const unsigned char *>(cipher.constData()),
                                 size_t(cipher.size()), keyText, plain)) {
        KIV_LOG(CLogger::INFO, QStringLiteral("Decryption failed."), 0);
        return false;
    }
    // Hex output shows every decrypted byte, including zeros from the padding. Text output stops
    // at the first NUL instead, which drops that padding but also anything after a zero inside the
    // data.
    if (hexOutput)
        out = hexText(plain);
    else
        out = QString::fromUtf8(plain.constData(),
                                int(qstrnlen(plain.constData(), uint(plain.size()))));
    return true;
}

// Reports in the opposite sense to the AES-256 pair: false means success, true means failure or an
// empty key. In both true cases out is left unchanged.
bool CGlobal::aes128EncryptToHex(const QString &data, QString &out, const QString &key)
{
    if (key.isEmpty())
        return true;
    QByteArray bytes = data.toLatin1();
    Wipe wipeBytes{bytes};
    // Latin-1 turns every other character into "?": the engine would read
    // a different text than the one handed in.
    const bool representable =
        std::all_of(data.cbegin(), data.cend(), [](QChar c) { return c.unicode() <= 0xFF; });
    QByteArray keyText = key.toLatin1();
    Wipe wipeKey{keyText};
    QByteArray cipher;
    if (!representable ||
        !aes128EncryptLeadBlock(reinterpret_cast<const unsigned char *>(bytes.constData()),
                                size_t(bytes.size()), keyText, cipher)) {
        KIV_LOG(CLogger::INFO, QStringLiteral("Data encryption failed"), 0);
        return true;
    }
    KIV_LOG(CLogger::INFO,
            QStringLiteral("Data encryption success return buffer size is %1").arg(cipher.size()),
            0);
    out = hexText(cipher);
    return false;
}

// Lays out text, four check bytes and four mixing bytes, mixes the first two parts and encodes
// everything as Base64. A five-character text makes 13 bytes and so 20 characters. Null or empty
// text gives null; the caller releases the result with free.
char *CGlobal::scrambleText(const char *text)
{
    if (!text || !*text)
        return nullptr;
    const size_t n = strlen(text);
    if (n > std::numeric_limits<size_t>::max() - 8)
        return nullptr;
    auto *buffer = static_cast<unsigned char *>(malloc(n + 8));
    if (!buffer)
        return nullptr;
    memcpy(buffer, text, n);
    // Computed over the plain text, so it must come before mix; unscrambleText checks it after
    // undoing the mixing.
    const uint32_t check = checkValue(buffer, n);
    // Stored lowest byte first by shifting, the order in which unscrambleText puts the value
    // together again.
    for (int i = 0; i < 4; ++i)
        buffer[n + size_t(i)] = static_cast<unsigned char>(check >> (8 * i));
    // Non-zero mixing bytes make the XOR change each text and check byte; a zero would leave every
    // fourth one as it was.
    for (int i = 0; i < 4; ++i)
        buffer[n + 4 + size_t(i)] = static_cast<unsigned char>(randomNonZeroByte() & 0xFF);
    mix(buffer, n);
    char *scrambled = base64EncodeToString(buffer, n + 8);
    OPENSSL_cleanse(buffer, n + 8);
    free(buffer);
    return scrambled;
}

// Reverses scrambleText and returns the text in a malloc buffer for the caller to free. The result
// is plaintext, so wiping it before release is up to the caller. Null means bad Base64, fewer than
// eight bytes or a wrong check value.
char *CGlobal::unscrambleText(const char *text)
{
    if (!text)
        return nullptr;
    size_t length = 0;
    unsigned char *buffer = base64DecodeToBuffer(text, strlen(text), &length);
    if (!buffer)
        return nullptr;
    if (length < 8) {
        OPENSSL_cleanse(buffer, length);
        free(buffer);
        return nullptr;
    }
    const size_t n = length - 8;
    mix(buffer, n);
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i)
        stored |= uint32_t(buffer[n + size_t(i)]) << (8 * i);
    // The stored check value has been read by now, so its bytes and the mixing bytes can go. The
    // first of these zeros also terminates the returned text.
    memset(buffer + n, 0, 8);
    if (checkValue(buffer, n) != stored) {
        OPENSSL_cleanse(buffer, length);
        free(buffer);
        return nullptr;
    }
    return reinterpret_cast<char *>(buffer);
}

QString CGlobal::generateUuid()
{
    uuid_t uuid;
    uuid_generate(uuid);
    // The text form has 36 characters, plus one for the NUL.
    char text[37];
    uuid_unparse_lower(uuid, text);
    return QString::fromLatin1(text);
}

bool CGlobal::findUriCredentials(const QString &text, int &schemeStart, int &begin, int &end)
{
    // The scheme in any letter case, as URIs allow.
    const int separator = text.indexOf(QLatin1String("://"));
    // Position 0 would leave no room for a scheme before the separator.
    if (separator <= 0)
        return false;
    int first = separator;
    const auto schemeChar = [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
               (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
               (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+') ||
               c == QLatin1Char('-') || c == QLatin1Char('.');
    };
    while (first > 0 && schemeChar(text.at(first - 1)))
        --first;
    if (first == separator || !text.at(first).isLetter())
        return false;
    const int authority = separator + 3;
    const int firstAt = text.indexOf(QLatin1Char('@'), authority);
    if (firstAt < 0)
        return false;
    // A password may hold "@" and "/", so where the user information ends
    // cannot be told from the text: it runs to the last "@", never leaving
    // a part of a password. Only an "@" after a path with no ":" before it
    // ("https://host/dir@v2/x.iso") is taken as the path's.
    const int firstSlash = text.indexOf(QLatin1Char('/'), authority);
    if (firstSlash >= 0 && firstSlash < firstAt &&
        text.left(firstSlash).indexOf(QLatin1Char(':'), authority) < 0)
        return false;
    schemeStart = first;
    begin = authority;
    end = text.lastIndexOf(QLatin1Char('@'));
    return true;
}

bool CGlobal::splitUriCredentials(const QString &uri, QString &credentials, QString &rest)
{
    int schemeStart = 0, begin = 0, end = 0;
    if (!findUriCredentials(uri, schemeStart, begin, end))
        return false;
    credentials = uri.left(end + 1);
    rest = uri.mid(end + 1);
    return true;
}

void CGlobal::maskUriCredentials(QString &text)
{
    int schemeStart = 0, begin = 0, end = 0;
    if (!findUriCredentials(text, schemeStart, begin, end))
        return;
    // The "@" is replaced along with the user information, and the scheme is put in lower case.
    // Text before the scheme is kept. Masking comes before the log call, so the log line receives
    // the masked form.
    text = text.left(schemeStart) + text.mid(schemeStart, begin - schemeStart).toLower() +
           KIVConst::MASKED_CREDENTIALS + text.mid(end + 1);
    KIV_LOG(CLogger::INFO, QStringLiteral("the masked uri is : %1").arg(text), 0);
}

// Text without a slash comes back whole, and text ending in a slash gives an empty string.
QString CGlobal::getLastPathComponent(const QString &text)
{
    const int slash = text.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? text : text.mid(slash + 1);
}

// Empties text and returns its content without the last closing and the first opening marker,
// trimmed. What stands outside the markers is kept: "x [abc] y" gives "x abc y". A marker that is
// empty or absent is skipped.
QString CGlobal::takeEnclosedText(QString &text, const QString &opening, const QString &closing)
{
    QString result = text;
    text.clear();
    if (!closing.isEmpty()) {
        // Searching from the end for the closing marker lets both markers be the same string, such
        // as a quotation mark, and still removes the outer pair.
        const int close = result.lastIndexOf(closing);
        if (close >= 0)
            result.remove(close, closing.size());
    }
    if (!opening.isEmpty()) {
        const int open = result.indexOf(opening);
        if (open >= 0)
            result.remove(open, opening.size());
    }
    return result.trimmed();
}
