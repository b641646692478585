// The exports' own overhead on the in-process virtual token: each SKF benchmark against
// the same token commands sent straight through the device interface, or against
// OpenSSL for the host-side digest. Ratios are throughput, ours over the reference. The
// token and the smart-card service double keep no logs, so that the figures are the
// library's and the card's work alone.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"
#include "vtoken/pcsc/VtPcscDouble.h"

#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"
#include "gm/SKObjects/SKeyContainer.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "gm/SkfFrame.h"
#include "platform/PlatPcsc.h"
#include "platform/PlatTime.h"
#include "skf.h"

namespace {

const char kAdminPin[] = "admin-1234";
const char kUserPin[] = "user-123456";
const size_t k64K = 64 * 1024;
const size_t k1M = 1024 * 1024;
const u32 kPiece = 128;

char* S(const char* s) { return const_cast<char*>(s); }

// One formatted token behind the smart-card service double, an application with the user
// logged in and an SM2 container; made once for the run.
struct SEnv {
    vtoken::CVirtualToken token;
    vtoken::CVtPcscDouble pcsc;
    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;
    HCONTAINER hCon = nullptr;
    CSKeyContainer* pCon = nullptr;
    IDevice* pIDev = nullptr;
    bool bOk = false;

    SEnv()
    {
        TSKeyMgrInit();
        plat::SetPcscForTests(&pcsc);
        SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_ATTACH, nullptr);
        g_pTokenMgr = CTokenMgr::GetInstance();
        vtoken::SVtFormatParams p;
        p.m_nAppDivisor = 2;
        if (vtoken::VtFormatToken(token, p) != TSR_OK)
            return;
        vtoken::SVtOptions opt = token.GetOptions();
        opt.m_bLogApdus = false;
        token.SetOptions(opt);
        pcsc.SetCallLogLimit(0);
        const std::string strReader = vtoken::CVtPcscDouble::MakerReaderName(0);
        pcsc.AddReader(strReader, &token);
        ULONG retry = 0;
        ECCPUBLICKEYBLOB pub;
        if (SKF_ConnectDev(S(strReader.c_str()), &hDev) != SAR_OK ||
            SKF_CreateApplication(hDev, S("bench"), S(kAdminPin), 10, S(kUserPin), 6, SECURE_ANYONE_ACCOUNT, &hApp) !=
                SAR_OK ||
            SKF_VerifyPIN(hApp, USER_TYPE, S(kUserPin), &retry) != SAR_OK ||
            SKF_CreateContainer(hApp, S("sm2"), &hCon) != SAR_OK || SKF_GenECCKeyPair(hCon, 0x00020100, &pub) != SAR_OK)
            return;
        CSKeyDevice* pDev = nullptr;
        if (SkfTable()->CheckAndInitContainerObject(SkfHandle(hCon), &pCon) != 0 ||
            SkfTable()->CheckAndInitDeviceObject(SkfHandle(hDev), &pDev, 1) != 0)
            return;
        pIDev = pDev->GetIDevice();
        pDev->Release();
        bOk = true;
    }
};

SEnv& Env()
{
    static SEnv* s_pEnv = new SEnv();  // kept to the end of the process
    return *s_pEnv;
}

void BM_SKF_Encrypt_SM4_ECB_64K(benchmark::State& state)
{
    SEnv& e = Env();
    BYTE key[16] = {1, 2, 3};
    HANDLE hKey = nullptr;
    if (!e.bOk || SKF_SetSymmKey(e.hDev, key, SGD_SMS4_ECB, &hKey) != SAR_OK) {
        state.SkipWithError("no token");
        return;
    }
    std::vector<BYTE> in(k64K, 0x5A), out(k64K);
    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof(p));
    for (auto _ : state) {
        ULONG n = static_cast<ULONG>(out.size());
        if (SKF_EncryptInit(hKey, p) != SAR_OK ||
            SKF_Encrypt(hKey, in.data(), static_cast<ULONG>(in.size()), out.data(), &n) != SAR_OK) {
            state.SkipWithError("encryption failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k64K));
    SKF_CloseHandle(hKey);
}

// The same commands: the key loaded once, then per run the init, the 128-byte pieces and
// the last piece as the final.
void BM_Dev_SM4_ECB_64K(benchmark::State& state)
{
    SEnv& e = Env();
    u8 key[16] = {1, 2, 3};
    u16 wWrap = 0, wKey = 0;
    u32 ulAlg = 0x10A, ulKeyLen = 16;
    if (!e.bOk || e.pIDev->ImportSessionKey(&wWrap, &ulAlg, key, &ulKeyLen, &wKey) != TSR_OK) {
        state.SkipWithError("no token");
        return;
    }
    std::vector<u8> in(k64K, 0x5A), out(k64K);
    for (auto _ : state) {
        u32 ulMode = 2, ulIV = 0;
        TSRV rv = e.pIDev->SymEncryptInit(&wKey, &ulMode, nullptr, &ulIV);
        for (u32 off = 0; rv == TSR_OK && off < k64K; off += kPiece) {
            u32 ulLen = kPiece, ulOut = kPiece;
            rv = off + kPiece < k64K ? e.pIDev->SymEncryptUpdate(in.data() + off, &ulLen, out.data() + off, &ulOut)
                                     : e.pIDev->SymEncryptFinal(in.data() + off, &ulLen, out.data() + off, &ulOut);
        }
        if (rv != TSR_OK) {
            state.SkipWithError("encryption failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k64K));
    e.pIDev->DestroySessionKey(&wKey);
}

// On PC/SC the export sends two commands per signature: it asks the token for its current
// directory first (the directory another program may have changed), then signs.
// BM_Dev_EccSign sends the signature alone; BM_Dev_DirAndEccSign is the export's work.
void BM_SKF_ECCSignData(benchmark::State& state)
{
    SEnv& e = Env();
    if (!e.bOk) {
        state.SkipWithError("no token");
        return;
    }
    state.SetLabel("2 commands: directory query + signature");
    BYTE digest[32] = {7};
    ECCSIGNATUREBLOB sig;
    for (auto _ : state) {
        if (SKF_ECCSignData(e.hCon, digest, 32, &sig) != SAR_OK) {
            state.SkipWithError("signing failed");
            break;
        }
    }
}

void BM_Dev_EccSign(benchmark::State& state)
{
    SEnv& e = Env();
    if (!e.bOk) {
        state.SkipWithError("no token");
        return;
    }
    state.SetLabel("1 command: the signature alone");
    u8 digest[32] = {7}, sig[128];
    const u16 wFid = e.pCon->GetPriKeyFileID(1);
    for (auto _ : state) {
        u32 ulLen = 32;
        if (e.pIDev->EccSignData(wFid, digest, &ulLen, sig) != TSR_OK) {
            state.SkipWithError("signing failed");
            break;
        }
    }
}

void BM_Dev_DirAndEccSign(benchmark::State& state)
{
    SEnv& e = Env();
    if (!e.bOk) {
        state.SkipWithError("no token");
        return;
    }
    state.SetLabel("2 commands: directory query + signature");
    u8 digest[32] = {7}, sig[128];
    const u16 wFid = e.pCon->GetPriKeyFileID(1);
    for (auto _ : state) {
        u32 ulLen = 32;
        u16 wDir = 0;
        if (e.pIDev->GetCurrentDFFid(&wDir) != TSR_OK || e.pIDev->EccSignData(wFid, digest, &ulLen, sig) != TSR_OK) {
            state.SkipWithError("signing failed");
            break;
        }
    }
}

void BM_SKF_Digest_SM3_1M(benchmark::State& state)
{
    SEnv& e = Env();
    if (!e.bOk) {
        state.SkipWithError("no token");
        return;
    }
    std::vector<BYTE> in(k1M, 0x33);
    for (auto _ : state) {
        HANDLE h = nullptr;
        BYTE out[32];
        ULONG n = 32;
        if (SKF_DigestInit(e.hDev, SGD_SM3, nullptr, nullptr, 0, &h) != SAR_OK ||
            SKF_Digest(h, in.data(), static_cast<ULONG>(in.size()), out, &n) != SAR_OK) {
            state.SkipWithError("digest failed");
            break;
        }
        SKF_CloseHandle(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k1M));
}

void BM_OpenSSL_SM3_1M(benchmark::State& state)
{
    std::vector<unsigned char> in(k1M, 0x33);
    for (auto _ : state) {
        unsigned char out[32];
        unsigned int n = 32;
        EVP_Digest(in.data(), in.size(), out, &n, EVP_sm3(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k1M));
}

}  // namespace

BENCHMARK(BM_SKF_Encrypt_SM4_ECB_64K);
BENCHMARK(BM_Dev_SM4_ECB_64K);
BENCHMARK(BM_SKF_ECCSignData);
BENCHMARK(BM_Dev_EccSign);
BENCHMARK(BM_Dev_DirAndEccSign);
BENCHMARK(BM_SKF_Digest_SM3_1M);
BENCHMARK(BM_OpenSSL_SM3_1M);

int main(int argc, char** argv)
{
    // The run's kernel objects are its own.
    if (std::getenv("ZMT300_IPC_PREFIX") == nullptr) {
        char prefix[32];
        std::snprintf(prefix, sizeof(prefix), "zb%u_", static_cast<unsigned>(plat::ProcessId()));
        setenv("ZMT300_IPC_PREFIX", prefix, 1);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
