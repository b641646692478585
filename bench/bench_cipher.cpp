// Block ciphers in ECB over 8 KiB: ours (through the dispatch by algorithm id) next to
// OpenSSL's EVP, bytes per second.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "crypto/SoftSymm.h"
#include "support/OsslProviders.h"

namespace {

// Times SM4, DES and triple-DES encryption of one fixed buffer under one fixed key. The small BM_
// functions pick an algorithm id and key length, or an OpenSSL cipher name, and pass it to one of
// two runners. Both runners allocate their buffers before the timed loop and report bytes from the
// iteration count, so the figures compare directly. The portable switch is global state, set
// before the loop and cleared after it.
constexpr size_t kDataLen = 8192;

// Long enough for the longest key used: SM4 takes the first 16 bytes, DES the first 8 and triple
// DES all 24.
const u8 kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                     0x76, 0x54, 0x32, 0x10, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78};

void RunOurs(benchmark::State& state, u32 algId, u32 keyLen, bool bPortable)
{
    if (bPortable)
        SoftSymmForcePortable(true);
    std::vector<u8> in(kDataLen, 0x5a), out(kDataLen);
    const u32 len = kDataLen;
    for (auto _ : state) {
        // The key goes in with every call here, while the OpenSSL runner sets its key once before
        // timing starts.
        TSRV rv = SoftSymmEncrypt(&algId, kKey, &keyLen, in.data(), &len, out.data(), nullptr);
        benchmark::DoNotOptimize(rv);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SoftSymmForcePortable(false);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataLen);
}

void RunOpenSSL(benchmark::State& state, const char* name)
{
    testsupport::LoadOsslProviders();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (cipher == nullptr) {
        state.SkipWithError("cipher not available");
        return;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, nullptr);
    // 8192 bytes are 512 SM4 blocks or 1024 DES blocks, so an update leaves no partial block
    // behind and the loop needs no final call.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<u8> in(kDataLen, 0x5a), out(kDataLen);
    for (auto _ : state) {
        int outLen = 0;
        EVP_EncryptUpdate(ctx, out.data(), &outLen, in.data(), static_cast<int>(kDataLen));
        benchmark::DoNotOptimize(outLen);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataLen);
}

void BM_SM4_ECB_Ours(benchmark::State& state) { RunOurs(state, ALGID_SM4, 16, false); }
void BM_SM4_ECB_OursPortable(benchmark::State& state) { RunOurs(state, ALGID_SM4, 16, true); }
void BM_SM4_ECB_Ours128(benchmark::State& state)
{
    SoftSymmLimitAccel(1);
    RunOurs(state, ALGID_SM4, 16, false);
}
void BM_SM4_ECB_OpenSSL(benchmark::State& state) { RunOpenSSL(state, "SM4-ECB"); }
void BM_DES_ECB_Ours(benchmark::State& state) { RunOurs(state, ALGID_DES, 8, false); }
void BM_DES_ECB_OpenSSL(benchmark::State& state) { RunOpenSSL(state, "DES-ECB"); }
void BM_TDES_ECB_Ours(benchmark::State& state) { RunOurs(state, ALGID_3DES, 24, false); }
void BM_TDES_ECB_OpenSSL(benchmark::State& state) { RunOpenSSL(state, "DES-EDE3-ECB"); }

}  // namespace

BENCHMARK(BM_SM4_ECB_Ours);
BENCHMARK(BM_SM4_ECB_OursPortable);
BENCHMARK(BM_SM4_ECB_Ours128);
BENCHMARK(BM_SM4_ECB_OpenSSL);
BENCHMARK(BM_DES_ECB_Ours);
BENCHMARK(BM_DES_ECB_OpenSSL);
BENCHMARK(BM_TDES_ECB_Ours);
BENCHMARK(BM_TDES_ECB_OpenSSL);
