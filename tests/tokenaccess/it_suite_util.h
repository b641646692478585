// The token command suite that every transport runs against the virtual token: device
// information, PINs, files in both transfer modes, an SM2 key pair with a signature checked
// by OpenSSL, and a session key checked against OpenSSL's SM4. The host side runs in any
// process and reports its first failure as text (so that child processes can use it too);
// the token side is checked afterwards through the token's inspection interface.
//
// Each step holds the device lock and selects its own application first, as the token
// manager's API lock would, so that two processes can run the suite on one token at once
// with different applications.
#pragma once

#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vtoken/VirtualToken.h"

#include "cspp11/TSKeyMgr/CDevice.h"
#include "crypto/AlgId.h"

namespace suitetest {

typedef std::vector<uint8_t> Bytes;

// Key files of container 0: GenAsymKeyPair fills both, EccSignData signs with the private one, and
// CheckTokenSuite reads the public one back.
const u16 kPubExch = 0xEF21;
const u16 kPriExch = 0xEF11;
const u16 kPlainFile = 0xEF71;
const u16 kProtFile = 0xEF72;
const char* const kAdminPin = "admin-12";
const char* const kUserPin = "user-123";

// What the host wrote, for the token-side check.
struct SSuiteRecord {
    // The one input: the caller sets it before RunTokenSuite, which fills in the rest. Two
    // processes on one token need different values.
    u16 m_wApp = 0x4F02;
    std::string m_strSerial;
    Bytes m_vecPlain, m_vecProtected;
    Bytes m_vecX, m_vecY;
    Bytes m_vecSessionKey;
    u16 m_wSessionId = 0xFFFF;
};

// Byte i is seed + 7 * i modulo 256, so seed 0x5A gives 5A 61 68 and so on. As 7 is odd, the
// values repeat only after 256 bytes, which makes a shifted or swapped piece of a file visible.
inline Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Returns from the calling function, which therefore must return std::string; whatever needs
// releasing by hand has to be released before it. A CSuiteLock is released by its destructor.
#define SUITE_CHECK(cond, what)                                                \
    do {                                                                       \
        if (!(cond)) {                                                         \
            char szWhere_[64];                                                 \
            std::snprintf(szWhere_, sizeof(szWhere_), " (line %d)", __LINE__); \
            return std::string(what) + szWhere_;                               \
        }                                                                      \
    } while (0)
#define SUITE_OK(expr, what)                                                               \
    do {                                                                                   \
        const TSRV rvSuite_ = (expr);                                                      \
        if (rvSuite_ != TSR_OK) {                                                          \
            char szRv_[64];                                                                \
            std::snprintf(szRv_, sizeof(szRv_), ": 0x%08X (line %d)", rvSuite_, __LINE__); \
            return std::string(what) + szRv_;                                              \
        }                                                                                  \
    } while (0)

// Holds the device lock for one step.
class CSuiteLock {
public:
    explicit CSuiteLock(IDevice* pDev) : m_pDev(pDev)
    {
        u32 nMs = 60000;
        m_bHeld = pDev->LockDev(&nMs) == TSR_OK;
    }
    // Also runs when one of the SUITE_ macros returns early. Without the flag it would release a
    // lock this object never got.
    ~CSuiteLock()
    {
        if (m_bHeld)
            m_pDev->UnlockDev();
    }
    bool Held() const { return m_bHeld; }

private:
    IDevice* m_pDev;
    bool m_bHeld;
};

// Goes through the master file first, so that the result does not depend on the directory another
// step or process left selected. The first failure is returned and the second SELECT is then not
// tried.
inline TSRV SelectApp(IDevice* pDev, u16 wApp)
{
    u16 wMF = FID_MASTER_FILE;
    TSRV rv = pDev->SelectFile(&wMF);
    if (rv == TSR_OK)
        rv = pDev->SelectFile(&wApp);
    return rv;
}

// OpenSSL's SM4-ECB of whole blocks.
inline Bytes OsslSm4Ecb(const Bytes& key, const Bytes& in)
{
    // One spare block for the output. With padding off the final call adds nothing, so the result
    // is as long as the input; an input that is not a multiple of 16 fails there and gives an
    // empty result.
    Bytes out(in.size() + 16);
    int n = 0, f = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + n, &f) != 1)
        n = f = 0;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + f));
    return out;
}

// Card items [tag][len][value] of a key file.
inline std::map<uint8_t, Bytes> SuiteCardItems(const Bytes& v)
{
    // A length byte of 0 means 256 and a tag of 0 ends the list. For 78 20 and 32 bytes of value,
    // the entry 'x' gets those 32 and i moves from 0 to 34. A repeated tag keeps its last value.
    std::map<uint8_t, Bytes> m;
    size_t i = 0;
    while (i + 2 <= v.size() && v[i] != 0) {
        size_t n = v[i + 1] == 0 ? 256 : v[i + 1];
        if (i + 2 + n > v.size())
            break;
        m[v[i]] =
            Bytes(v.begin() + static_cast<std::ptrdiff_t>(i + 2), v.begin() + static_cast<std::ptrdiff_t>(i + 2 + n));
        i += 2 + n;
    }
    return m;
}

// The suite's file contents and session key for an application: the same in every
// process, so that a record line carries only what the token made.
inline Bytes SuiteFileData(u16 wApp, int nFile)
{
    // Application 0x4F02 gets 300 bytes from seed 0x13 for file 0 and 200 from seed 0x24 for file
    // 1, only the low byte of the sum being used. The sizes must agree with lens in RunTokenSuite.
    return Pattern(nFile == 0 ? 300 : 200, static_cast<uint8_t>(0x11 * (nFile + 1) + wApp));
}
inline Bytes SuiteSessionKey(u16 wApp) { return Pattern(16, static_cast<uint8_t>(wApp)); }

// A record as one line ("rec APP SERIAL SESSIONID XHEX YHEX") for a child process to hand
// to its parent, and back.
inline std::string RecordLine(const SSuiteRecord& rec)
{
    static const char kDigits[] = "0123456789ABCDEF";
    auto hex = [](const Bytes& v) {
        std::string s;
        for (uint8_t b : v) {
            s.push_back(kDigits[b >> 4]);
            s.push_back(kDigits[b & 15]);
        }
        // An empty value still needs a word, or ParseRecordLine would count fewer than five
        // fields. Its unhex turns the single "-" back into no bytes, as it takes characters in
        // pairs.
        return s.empty() ? std::string("-") : s;
    };
    char szHead[64];
    std::snprintf(szHead, sizeof(szHead), "rec %04X %s %u ", rec.m_wApp, rec.m_strSerial.c_str(),
                  static_cast<unsigned>(rec.m_wSessionId));
    return szHead + hex(rec.m_vecX) + " " + hex(rec.m_vecY);
}

inline bool ParseRecordLine(const std::string& line, SSuiteRecord* rec)
{
    unsigned app = 0, sid = 0;
    char szSerial[80] = {0}, szX[80] = {0}, szY[80] = {0};
    // The record is written only after all five fields were read, so a false leaves it as it was.
    if (std::sscanf(line.c_str(), "rec %4X %79s %u %79s %79s", &app, szSerial, &sid, szX, szY) != 5)
        return false;
    auto unhex = [](const char* p) {
        Bytes v;
        for (size_t i = 0; p[i] != '\0' && p[i + 1] != '\0'; i += 2) {
            char b[3] = {p[i], p[i + 1], 0};
            v.push_back(static_cast<uint8_t>(std::strtoul(b, nullptr, 16)));
        }
        return v;
    };
    rec->m_wApp = static_cast<u16>(app);
    rec->m_strSerial = szSerial;
    rec->m_wSessionId = static_cast<u16>(sid);
    rec->m_vecX = unhex(szX);
    rec->m_vecY = unhex(szY);
    rec->m_vecPlain = SuiteFileData(rec->m_wApp, 0);
    rec->m_vecProtected = SuiteFileData(rec->m_wApp, 1);
    rec->m_vecSessionKey = SuiteSessionKey(rec->m_wApp);
    return true;
}

// An SM2 signature (r || s) over e verified by OpenSSL with the public key X, Y.
inline bool OsslSm2VerifyDigest(const Bytes& x, const Bytes& y, const Bytes& e, const Bytes& rs);

// The host side of the suite; "" when every step passed, else the first failure.
inline std::string RunTokenSuite(IDevice* pDev, SSuiteRecord* rec)
{
    // The lock ends with each block's brace, and another process may then select its own
    // application. So nothing of the selection is taken over: later blocks select again, and those
    // that need the user PIN verify it again.
    const u16 wApp = rec->m_wApp;
    {
        CSuiteLock lock(pDev);
        SUITE_CHECK(lock.Held(), "device lock");
        DeviceInfoRecord info;
        SUITE_OK(pDev->GetDevInfo(&info), "device information");
        char szSerial[80] = {0};
        SUITE_OK(pDev->GetSN(szSerial), "serial number");
        rec->m_strSerial = szSerial;
        char szAtr[DEV_ATR_TEXT_LEN] = {0};
        SUITE_OK(pDev->GetATR(szAtr), "answer to reset");
        SUITE_CHECK(std::strlen(szAtr) >= 4, "answer to reset text");
    }
    {
        CSuiteLock lock(pDev);
        u16 wMF = FID_MASTER_FILE, wFid = wApp;
        SUITE_OK(pDev->SelectFile(&wMF), "select MF");
        u32 nSize = 0x3000;
        SUITE_OK(pDev->CreateApp(&wFid, &nSize, nullptr, nullptr, kAdminPin, 10, kUserPin, 6), "create application");
    }
    {
        CSuiteLock lock(pDev);
        SUITE_OK(SelectApp(pDev, wApp), "select application");
        u32 nUser = 1;
        // Costs one of the six tries, so the information below must show 5; the right PIN then
        // brings it back to 6. Any refusal will do here, whatever its code.
        SUITE_CHECK(pDev->VerifyPIN("wrong-pin", &nUser) != TSR_OK, "a wrong PIN is refused");
        PinInfo pi;
        nUser = 1;
        SUITE_OK(pDev->GetPINInfo(&pi, &nUser), "PIN information");
        SUITE_CHECK(pi.byMaxTries == 6 && pi.byRemainingTries == 5, "one try used");
        nUser = 1;
        SUITE_OK(pDev->VerifyPIN(kUserPin, &nUser), "verify PIN");
        nUser = 1;
        SUITE_OK(pDev->GetPINInfo(&pi, &nUser), "PIN information");
        SUITE_CHECK(pi.byRemainingTries == 6, "tries restored");
    }
    {
        CSuiteLock lock(pDev);
        SUITE_OK(SelectApp(pDev, wApp), "select application");
        u32 nUser = 1;
        SUITE_OK(pDev->VerifyPIN(kUserPin, &nUser), "verify PIN");
        const u16 fids[2] = {kPlainFile, kProtFile};
        const u32 modes[2] = {FILE_TRANSFER_PLAIN, FILE_TRANSFER_PROTECTED};
        // Index i picks the id, mode and size, and is also nFile for SuiteFileData; the file must
        // be as large as the data written to it.
        const size_t lens[2] = {300, 200};
        for (int i = 0; i < 2; ++i) {
            u32 nKind = 1, nSize = static_cast<u32>(lens[i]);
            u16 wFid = fids[i];
            SUITE_OK(pDev->CreateFile(&nKind, &wFid, &nSize, nullptr, nullptr), "create file");
            const Bytes data = SuiteFileData(wApp, i);
            u16 wOff = 0;
            u32 nLen = static_cast<u32>(data.size()), nMode = modes[i];
            wFid = fids[i];
            SUITE_OK(pDev->WriteFile(&wFid, &wOff, data.data(), &nLen, &nMode), "write file");
            Bytes back(data.size(), 0xEE);
            nLen = static_cast<u32>(back.size());
            wFid = fids[i];
            SUITE_OK(pDev->ReadFile(&wFid, &wOff, back.data(), &nLen, &nMode), "read file");
            SUITE_CHECK(nLen == data.size() && back == data, "file read back");
            (i == 0 ? rec->m_vecPlain : rec->m_vecProtected) = data;
        }
    }
    {
        CSuiteLock lock(pDev);
        SUITE_OK(SelectApp(pDev, wApp), "select application");
        u32 nUser = 1;
        SUITE_OK(pDev->VerifyPIN(kUserPin, &nUser), "verify PIN");
        SUITE_OK(pDev->CreateContainer(0, 1), "create container");
        u32 nAlg = ALGID_SM2, nPubLen = 0;
        u16 wPub = kPubExch, wPri = kPriExch;
        u8* pPub = nullptr;
        SUITE_OK(pDev->GenAsymKeyPair(&nAlg, &wPub, &wPri, &pPub, &nPubLen), "SM2 key pair");
        // Host form: 'x' 00 20 X 'y' 00 20 Y.
        const bool bForm = pPub != nullptr && nPubLen == 70 && pPub[0] == 'x' && pPub[35] == 'y';
        // The 70 bytes are twice a tag, two length bytes and 32 of value: X lies at 3 to 34, the
        // 'y' tag at 35 and Y at 38 to 69.
        if (bForm) {
            rec->m_vecX.assign(pPub + 3, pPub + 35);
            rec->m_vecY.assign(pPub + 38, pPub + 70);
        }
        // The buffer comes from the device layer and goes back to it before the check below, which
        // may return.
        if (pPub != nullptr)
            pDev->FreeBuffer(pPub);
        SUITE_CHECK(bForm, "public key form");
        Bytes e = Pattern(32, 0x5A), sig(64);
        u32 nE = 32;
        SUITE_OK(pDev->EccSignData(kPriExch, e.data(), &nE, sig.data()), "SM2 signature");
        // X and Y are those just returned, so this also shows that the private key file belongs to
        // the public key handed out.
        SUITE_CHECK(OsslSm2VerifyDigest(rec->m_vecX, rec->m_vecY, e, sig), "OpenSSL verifies the signature");
    }
    {
        CSuiteLock lock(pDev);
        SUITE_OK(SelectApp(pDev, wApp), "select application");
        rec->m_vecSessionKey = SuiteSessionKey(wApp);
        u16 wWrap = 0, wId = 0xFFFF;
        u32 nAlg = ALGID_SM4, nKeyLen = 16;
        SUITE_OK(pDev->ImportSessionKey(&wWrap, &nAlg, rec->m_vecSessionKey.data(), &nKeyLen, &wId), "session key");
        // The key is not destroyed at the end, because CheckTokenSuite looks for it in this slot.
        rec->m_wSessionId = wId;
        // Three whole blocks, so no padding comes into it. Mode 2 without an initial value is
        // compared with ECB below, and the final call takes all the input with no update before
        // it.
        const Bytes plain = Pattern(48, 0x33);
        u32 nMode = 2, nIv = 0;
        SUITE_OK(pDev->SymEncryptInit(&wId, &nMode, nullptr, &nIv), "cipher init");
        Bytes out(64, 0xEE);
        u32 nLen = static_cast<u32>(plain.size()), nOut = static_cast<u32>(out.size());
        SUITE_OK(pDev->SymEncryptFinal(plain.data(), &nLen, out.data(), &nOut), "cipher final");
        out.resize(nOut);
        SUITE_CHECK(out == OsslSm4Ecb(rec->m_vecSessionKey, plain), "SM4 equals OpenSSL's");
    }
    return std::string();
}

// The token side: what the host wrote is on the token.
inline std::string CheckTokenSuite(const vtoken::CVirtualToken& token, const SSuiteRecord& rec)
{
    const vtoken::SVtDeviceAttributes attr = token.GetAttributes();
    std::string strSerial;
    static const char kDigits[] = "0123456789ABCDEF";
    for (uint8_t b : attr.m_vecSerial) {
        strSerial.push_back(kDigits[b >> 4]);
        strSerial.push_back(kDigits[b & 15]);
    }
    SUITE_CHECK(rec.m_strSerial == strSerial, "serial number is the token's");
    vtoken::SVtFileView v;
    SUITE_CHECK(token.InspectFile({FID_MASTER_FILE, rec.m_wApp, kPlainFile}, &v) && v.m_vecContent == rec.m_vecPlain,
                "plain file on the token");
    SUITE_CHECK(token.InspectFile({FID_MASTER_FILE, rec.m_wApp, kProtFile}, &v) && v.m_vecContent == rec.m_vecProtected,
                "protected file on the token");
    SUITE_CHECK(token.InspectFile({FID_MASTER_FILE, rec.m_wApp, kPubExch}, &v), "public key file");
    std::map<uint8_t, Bytes> items = SuiteCardItems(v.m_vecContent);
    // For a tag that is not there operator[] gives an empty value, so the check fails without a
    // lookup error.
    SUITE_CHECK(items['x'] == rec.m_vecX && items['y'] == rec.m_vecY, "public key on the token");
    vtoken::SVtKeyRecord pin;
    // Six of six although the suite tried a wrong PIN: the right one after it reset the counter.
    SUITE_CHECK(token.InspectKey({FID_MASTER_FILE, rec.m_wApp}, vtoken::VT_KEY_PIN, 0x00, &pin) &&
                    pin.RemainingTries() == 6 && pin.MaxTries() == 6,
                "user PIN tries on the token");
    std::vector<vtoken::SVtSessionSlot> slots = token.InspectSessionSlots();
    // The range test comes first, so that an id such as the default 0xFFFF is not used as an
    // index.
    SUITE_CHECK(rec.m_wSessionId < slots.size() && slots[rec.m_wSessionId].m_bUsed &&
                    slots[rec.m_wSessionId].m_vecKey == rec.m_vecSessionKey,
                "session key in its slot");
    return std::string();
}

// False stands for a bad signature, lengths that do not fit and an OpenSSL error alike. The digest
// e goes in as it is, without hashing.
inline bool OsslSm2VerifyDigest(const Bytes& x, const Bytes& y, const Bytes& e, const Bytes& rs)
{
    // The copies below and putInt read exactly 32 bytes from each value without asking its size.
    if (x.size() != 32 || y.size() != 32 || rs.size() != 64)
        return false;
    unsigned char pub[65];
    pub[0] = 0x04;
    std::memcpy(pub + 1, x.data(), 32);
    std::memcpy(pub + 33, y.data(), 32);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    OSSL_PARAM params[3];
    char group[] = "SM2";
    params[0] = OSSL_PARAM_construct_utf8_string("group", group, 0);
    params[1] = OSSL_PARAM_construct_octet_string("pub", pub, sizeof(pub));
    params[2] = OSSL_PARAM_construct_end();
    bool bOk = kctx != nullptr && EVP_PKEY_fromdata_init(kctx) == 1 &&
               EVP_PKEY_fromdata(kctx, &k, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(kctx);
    if (!bOk)
        return false;
    // DER SEQUENCE { INTEGER r, INTEGER s }.
    Bytes der;
    // DER integers are signed and as short as possible: leading zeros go, the last byte stays even
    // if zero, and a set top bit needs a zero in front. A value starting 00 00 9A leaves 30 bytes,
    // then gets that zero and is written with length 31.
    auto putInt = [&der](const uint8_t* p) {
        size_t i = 0;
        while (i < 31 && p[i] == 0)
            ++i;
        Bytes v(p + i, p + 32);
        if (v[0] & 0x80)
            v.insert(v.begin(), 0);
        der.push_back(0x02);
        der.push_back(static_cast<uint8_t>(v.size()));
        der.insert(der.end(), v.begin(), v.end());
    };
    putInt(rs.data());
    putInt(rs.data() + 32);
    // One length byte is enough: two integers of at most 33 bytes with 2 bytes of head each make
    // 70, below the 128 where DER needs a longer form.
    der.insert(der.begin(), {0x30, static_cast<uint8_t>(der.size())});
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    bOk = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
          EVP_PKEY_verify(ctx, der.data(), der.size(), e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(k);
    return bOk;
}

}  // namespace suitetest
