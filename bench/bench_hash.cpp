// Software hashes against OpenSSL on 8 KiB messages: BM_<ALG>_Ours, BM_<ALG>_OpenSSL,
// and BM_<ALG>_OursPortable with the processor extensions switched off.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "crypto/HashInternal.h"
#include "crypto/SoftHash.h"

namespace {

// Times whole digests, from init through update to final, of one shared message. The BM_ functions
// choose an algorithm and hand it to a runner for the library's own hash or for OpenSSL. The
// portable switch is global, so it is set before the hash object is created and cleared once the
// timed loop is over.
const size_t kMsgLen = 8192;

const std::vector<u8>& Message()
{
    // Built on the first call and kept, so both runners hash the same bytes and the filling is not
    // repeated per benchmark.
    static const std::vector<u8> s_msg = [] {
        std::vector<u8> v(kMsgLen);
        uint32_t x = 0x12345678u;
        for (auto& b : v) {
            x = x * 1664525u + 1013904223u;
            // The top byte is taken because the low bits of such a generator repeat quickly:
            // multiplier and increment are both odd, so the lowest bit just alternates.
            b = u8(x >> 24);
        }
        return v;
    }();
    return s_msg;
}

void RunOurs(benchmark::State& state, u32 algId, bool bPortable)
{
    SoftHashForcePortable(bPortable);
    ISoftHash* pHash = nullptr;
    if (CreateSoftHash(&algId, &pHash) != 0) {
        state.SkipWithError("CreateSoftHash failed");
        return;
    }
    const std::vector<u8>& msg = Message();
    // Room for 64 bytes; the longest digest registered here, SM3 or SHA-256, needs 32.
    u8 digest[64];
    for (auto _ : state) {
        // Starting afresh in each iteration lets one object serve the whole loop and keeps its
        // creation out of the timing.
        pHash->Init();
        pHash->Update(msg.data(), u32(msg.size()));
        pHash->Final(digest);
        benchmark::DoNotOptimize(digest);
    }
    pHash->Release();
    SoftHashForcePortable(false);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMsgLen));
}

void RunOpenSSL(benchmark::State& state, const char* name)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // One branch covers either failure, since both OpenSSL free functions accept a null pointer.
    if (md == nullptr || ctx == nullptr) {
        state.SkipWithError("OpenSSL digest unavailable");
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
        return;
    }
    const std::vector<u8>& msg = Message();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        // The digest was fetched once above, so the loop pays for restarting the context but not
        // for looking up the algorithm by name.
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, msg.data(), msg.size());
        EVP_DigestFinal_ex(ctx, digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMsgLen));
}

void BM_SM3_Ours(benchmark::State& s) { RunOurs(s, ALGID_SM3, false); }
void BM_SM3_OursPortable(benchmark::State& s) { RunOurs(s, ALGID_SM3, true); }
void BM_SM3_OpenSSL(benchmark::State& s) { RunOpenSSL(s, "SM3"); }
void BM_SHA1_Ours(benchmark::State& s) { RunOurs(s, ALGID_SHA1, false); }
void BM_SHA1_OursPortable(benchmark::State& s) { RunOurs(s, ALGID_SHA1, true); }
void BM_SHA1_OpenSSL(benchmark::State& s) { RunOpenSSL(s, "SHA1"); }
void BM_SHA256_Ours(benchmark::State& s) { RunOurs(s, ALGID_SHA256, false); }
void BM_SHA256_OursPortable(benchmark::State& s) { RunOurs(s, ALGID_SHA256, true); }
void BM_SHA256_OpenSSL(benchmark::State& s) { RunOpenSSL(s, "SHA256"); }
void BM_MD5_Ours(benchmark::State& s) { RunOurs(s, ALGID_MD5, false); }
void BM_MD5_OpenSSL(benchmark::State& s) { RunOpenSSL(s, "MD5"); }

}  // namespace

BENCHMARK(BM_SM3_Ours);
BENCHMARK(BM_SM3_OursPortable);
BENCHMARK(BM_SM3_OpenSSL);
BENCHMARK(BM_SHA1_Ours);
BENCHMARK(BM_SHA1_OursPortable);
BENCHMARK(BM_SHA1_OpenSSL);
BENCHMARK(BM_SHA256_Ours);
BENCHMARK(BM_SHA256_OursPortable);
BENCHMARK(BM_SHA256_OpenSSL);
BENCHMARK(BM_MD5_Ours);
BENCHMARK(BM_MD5_OpenSSL);
