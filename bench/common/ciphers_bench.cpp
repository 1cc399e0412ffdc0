// AES-256 of a 1 MiB buffer in the agent's zero-padded form, as bytes and
// as the hex text the callers get, against OpenSSL's EVP API called
// directly on the same buffer.
#include "global.h"
#include "globalciphers.h"

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

namespace {

// Kept as hex, 64 digits for the 32 bytes of an AES-256 key: the agent's functions take the text
// as it stands, while the baseline decodes it before its loop.
const QByteArray kKey =
    QByteArrayLiteral("6b3c9f0e21d84a57b6e9c2f1083d5a7e4f1b2c3d9e8a7f6051423d6c7b8a9f0e");

const QByteArray &buffer()
{
    static const QByteArray data(1 << 20, 'p');
    return data;
}

void evpDirect(benchmark::State &state)
{
    const QByteArray key = QByteArray::fromHex(kKey);
    const unsigned char iv[16] = {};
    // The same bytes the form encrypts: the data and its padding block.
    const QByteArray padded = buffer() + QByteArray(32, '\0');
    // The input is 1,048,576 + 32 = 1,048,608 bytes, or 65,538 whole AES blocks; the output gets
    // 32 bytes to spare.
    QByteArray out(padded.size() + 32, '\0');
    for (auto _ : state) {
        // A new context each round keeps its set-up and the key schedule in the timed part, and
        // starts the CBC chain from the zero IV again.
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char *>(key.constData()), iv);
        // The input already ends on a block boundary, so with padding off the single update writes
        // all the ciphertext and no final call is needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int n = 0;
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                          reinterpret_cast<const unsigned char *>(padded.constData()),
                          padded.size());
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(n);
    }
    // The rate counts the 1 MiB of data without its padding, as the other benchmarks here do, so
    // the figures compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * buffer().size());
}

void BM_Aes256Form(benchmark::State &state)
{
    QByteArray cipher;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GlobalCiphers::aes256EncryptZeroPadded(
            reinterpret_cast<const unsigned char *>(buffer().constData()), size_t(buffer().size()),
            kKey, cipher));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * buffer().size());
}

void BM_Aes256Form_Baseline(benchmark::State &state)
{
    evpDirect(state);
}

void BM_Aes256HexText(benchmark::State &state)
{
    const QString text = QString::fromLatin1(buffer());
    const QString key = QString::fromLatin1(kKey);
    QString out;
    for (auto _ : state)
        benchmark::DoNotOptimize(CGlobal::aes256EncryptToHex(text, key, out, false));
    state.SetBytesProcessed(int64_t(state.iterations()) * buffer().size());
}

void BM_Aes256HexText_Baseline(benchmark::State &state)
{
    // The baseline makes no text, so this ratio also holds the cost of the string and hex
    // conversions.
    evpDirect(state);
}

} // namespace

BENCHMARK(BM_Aes256Form)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Aes256Form_Baseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Aes256HexText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Aes256HexText_Baseline)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
