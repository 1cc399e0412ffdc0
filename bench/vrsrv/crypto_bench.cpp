// SHA-384 and AES-256-GCM through the wrappers, against EVP directly,
// on 4 KiB and 1 MiB buffers.
#include "vrsrv/crypto.h"
#include "vrsrv/msgdigest.h"
#include "vrsrv/symmetriccipher.h"
#include "vrsrv/symmetrickey.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

using namespace vrsrv::crypto;

namespace {

// Byte i is the low eight bits of i * 31 + 7: index 0 gives 7, index 8 gives 255, and index 9
// wraps from 286 to 30. The content depends on the size alone, so a wrapper benchmark and its
// baseline work on equal input.
std::vector<uint8_t> buffer(size_t size)
{
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = uint8_t(i * 31 + 7);
    return b;
}

// 32 bytes, the AES-256 key size. Import gets just a pointer and EVP takes the length from the
// cipher, so a shorter array would be read past its end.
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// 12 bytes is GCM's default nonce length. Real data needs a fresh nonce for each message under one
// key; here the same one is repeated because the output is timed and then dropped.
const uint8_t kIv[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

void BM_Sha384(benchmark::State &state)
{
    // SkipWithError marks the run as failed but does not return. The setup below still runs, and
    // the timed loop then makes no iterations.
    if (Initialize() != 0)
        state.SkipWithError("crypto module failed");
    const std::vector<uint8_t> in = buffer(size_t(state.range(0)));
    uint8_t out[48];
    for (auto _ : state) {
        // Built inside the loop, so construction and destruction are part of the measured time, as
        // the context's allocation and release are in the baseline.
        MsgDigest digest(kSha384);
        digest.Update(in.data(), in.size());
        if (digest.Finish(out, sizeof out) != 0)
            state.SkipWithError("digest failed");
        benchmark::DoNotOptimize(out);
    }
    // The throughput comes from this total: 1000 iterations over 4096 bytes count as 4,096,000
    // bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Sha384_Baseline(benchmark::State &state)
{
    const std::vector<uint8_t> in = buffer(size_t(state.range(0)));
    uint8_t out[48];
    for (auto _ : state) {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        unsigned int n = 0;
        // EVP reports success as 1. The chain stops at the first failure, so a null context never
        // reaches the init call, and EVP_MD_CTX_free accepts null.
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha384(), nullptr) != 1 ||
            EVP_DigestUpdate(ctx, in.data(), in.size()) != 1 ||
            EVP_DigestFinal_ex(ctx, out, &n) != 1)
            state.SkipWithError("digest failed");
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Aes256GcmEncrypt(benchmark::State &state)
{
    if (Initialize() != 0)
        state.SkipWithError("crypto module failed");
    const std::vector<uint8_t> in = buffer(size_t(state.range(0)));
    // GCM adds no padding and the tag is stored apart, so the ciphertext is exactly as long as the
    // input.
    std::vector<uint8_t> out(in.size());
    uint8_t tag[16];
    SymmetricKey key(kAes256Gcm);
    if (key.Import(kKey) != 0)
        std::abort();
    // The cipher is given the key's address. With the key declared first, the cipher is destroyed
    // before it. Both are set up outside the loop, so the import is not timed.
    SymmetricCipher cipher(&key);
    for (auto _ : state) {
        // Passed by address, so it is set back to the full buffer size before each call.
        size_t n = out.size();
        if (cipher.EncryptWithTag(in.data(), in.size(), out.data(), &n, kIv, sizeof kIv, tag, 16) !=
            0)
            state.SkipWithError("encryption failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Aes256GcmEncrypt_Baseline(benchmark::State &state)
{
    const std::vector<uint8_t> in = buffer(size_t(state.range(0)));
    std::vector<uint8_t> out(in.size());
    uint8_t tag[16];
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n = 0, last = 0;
        // The order matters: choose the cipher, set the nonce length, then hand over key and
        // nonce, which is read with that length. The key is set again in each iteration, so its
        // expansion is timed here. The int cast holds for the registered sizes, at most 1,048,576.
        if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, 1) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, sizeof kIv, nullptr) != 1 ||
            EVP_CipherInit_ex(ctx, nullptr, nullptr, kKey, kIv, 1) != 1 ||
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())) != 1 ||
            EVP_CipherFinal_ex(ctx, out.data() + n, &last) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
            state.SkipWithError("encryption failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Aes256GcmDecrypt(benchmark::State &state)
{
    if (Initialize() != 0)
        state.SkipWithError("crypto module failed");
    const std::vector<uint8_t> plain = buffer(size_t(state.range(0)));
    std::vector<uint8_t> sealed(plain.size()), out(plain.size());
    uint8_t tag[16];
    SymmetricKey key(kAes256Gcm);
    if (key.Import(kKey) != 0)
        std::abort();
    SymmetricCipher cipher(&key);
    size_t n = sealed.size();
    // Sealed once before timing starts. The loop needs this ciphertext together with its matching
    // tag, so a failure here ends the program.
    if (cipher.EncryptWithTag(plain.data(), plain.size(), sealed.data(), &n, kIv, sizeof kIv, tag,
                              16) != 0)
        std::abort();
    for (auto _ : state) {
        n = out.size();
        if (cipher.DecryptWithTag(sealed.data(), sealed.size(), out.data(), &n, kIv, sizeof kIv,
                                  tag, 16) != 0)
            state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Aes256GcmDecrypt_Baseline(benchmark::State &state)
{
    const std::vector<uint8_t> plain = buffer(size_t(state.range(0)));
    std::vector<uint8_t> sealed(plain.size()), out(plain.size());
    uint8_t tag[16];
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, last = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, sizeof kIv, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey, kIv);
    EVP_EncryptUpdate(ctx, sealed.data(), &n, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, sealed.data() + n, &last);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    for (auto _ : state) {
        // The last argument 0 selects decryption. The expected tag must be set before the final
        // call, because that call compares it and fails on a mismatch.
        if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, 0) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, sizeof kIv, nullptr) != 1 ||
            EVP_CipherInit_ex(ctx, nullptr, nullptr, kKey, kIv, 0) != 1 ||
            EVP_CipherUpdate(ctx, out.data(), &n, sealed.data(), int(sealed.size())) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
            EVP_CipherFinal_ex(ctx, out.data() + n, &last) != 1)
            state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

} // namespace

// Each wrapper and its baseline get the same two sizes, so their rates can be compared pair by
// pair.
BENCHMARK(BM_Sha384)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Sha384_Baseline)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Aes256GcmEncrypt)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Aes256GcmEncrypt_Baseline)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Aes256GcmDecrypt)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Aes256GcmDecrypt_Baseline)->Arg(4096)->Arg(1 << 20);

BENCHMARK_MAIN();
