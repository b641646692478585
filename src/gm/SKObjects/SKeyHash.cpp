// The SKF hash object: the standard's hash ids mapped to the internal ones, and the SM2
// user-identity hash Z fed first for SM3 with an identity.
#include "gm/SKObjects/SKeyHash.h"

#include <cstring>
#include <new>
#include <vector>

#include "common/base/TSResult.h"
#include "common/log/Logger.h"
#include "crypto/AlgId.h"
#include "cspp11/TSSafeHelper/DigestBase.h"
#include "gm/SKObjects/SKeyDevice.h"

namespace {

// The curve of GM/T 0003: a, b and the base point's coordinates.
const u8 kSm2Curve[4][32] = {
    {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC},
    {0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
     0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93},
    {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
     0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7},
    {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
     0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0},
};

// Leaves *pulInternal untouched for an id outside these three, so the caller has to test the
// result before using the value.
bool HashAlgToInternal(u32 ulAlg, u32* pulInternal)
{
    switch (ulAlg) {
    case SGD_SM3: *pulInternal = ALGID_SM3; return true;
    case SGD_SHA1: *pulInternal = ALGID_SHA1; return true;
    case SGD_SHA256: *pulInternal = ALGID_SHA256; return true;
    default: return false;
    }
}

}  // namespace

// Runs from the constructor and reports failure only through m_bInit: without a device, its
// IDevice or memory the flag stays 0, and the digest methods then return TSR_HASH_NOT_INIT instead
// of using a null m_pIHashBase.
void CSKeyHash::BindHash()
{
    if (m_pSKeyDevice == nullptr || m_pSKeyDevice->GetIDevice() == nullptr)
        return;
    CDigestBase* p = new (std::nothrow) CDigestBase();
    if (p == nullptr)
        return;
    p->SetIDevice(m_pSKeyDevice->GetIDevice());
    m_pIHashBase = p;
    // Set last, so a value of 1 implies that m_pIHashBase points to a hash object.
    m_bInit = 1;
}

u32 CSKeyHash::BuildZInput(const ECCPUBLICKEYBLOB* pPubKey, const u8* pbID, u32 ulIDLen, u8* pOut, u32* pulLen)
{
    if (pPubKey == nullptr || pbID == nullptr || pOut == nullptr || pulLen == nullptr || pPubKey->BitLen != 256 ||
        ulIDLen == 0 || ulIDLen > SK_SM2_ID_MAX_LEN)
        return TSR_INVALID_PARAM;
    // ENTL counts bits and is written high byte first. A 16-byte identity gives 128, stored as 00
    // 80. The longest one, 8191 bytes, gives 65528 and still fits 16 bits; 8192 bytes would give
    // 65536 and be stored as 00 00.
    const u32 nEntl = ulIDLen * 8;
    u8* p = pOut;
    *p++ = static_cast<u8>(nEntl >> 8);
    *p++ = static_cast<u8>(nEntl);
    std::memcpy(p, pbID, ulIDLen);
    p += ulIDLen;
    // The order a, b, xG, yG is part of the hash input. Reordering the rows of kSm2Curve changes
    // Z, and with it the message hash.
    for (const u8* c : kSm2Curve) {
        std::memcpy(p, c, 32);
        p += 32;
    }
    // The blob's coordinate fields are 64 bytes wide with the number right-aligned, so a 256-bit
    // coordinate sits in the last 32 bytes. The BitLen test above is what makes skipping the first
    // 32 correct.
    std::memcpy(p, pPubKey->XCoordinate + 32, 32);
    std::memcpy(p + 32, pPubKey->YCoordinate + 32, 32);
    p += 64;
    *pulLen = static_cast<u32>(p - pOut);
    return TSR_OK;
}

// Starts a hash in one of two ways. A plain start hands the internal id to the hash object; SM3
// with an identity first computes Z = SM3(Z input), then starts a second SM3 run and feeds Z, so
// that data given to DigestUpdate comes after it.
u32 CSKeyHash::DigestInit(const u32* pulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const u8* pbID, u32 ulIDLen)
{
    static const char* const kFunc = "CSKeyHash::DigestInit";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    u32 ulInternal = 0;
    TSRV rv = TSR_OK;
    // The algorithm is checked before the initialisation.
    if (pulAlgID == nullptr || !HashAlgToInternal(*pulAlgID, &ulInternal))
        rv = TSR_INVALID_PARAM;
    else if (m_bInit == 0) {
        TS_LOG(TS_LOG_ERR, "Init Failed.");
        rv = TSR_HASH_NOT_INIT;
    }
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "Invalid Param!");
        TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
        return rv;
    }
    // The identity length alone selects the plain start for SM3: with ulIDLen 0 the key and
    // identity pointers are not looked at. For SHA-1 and SHA-256 they are ignored whatever the
    // length.
    if (ulInternal != ALGID_SM3 || ulIDLen == 0) {
        rv = m_pIHashBase->DigestInit(ulInternal);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "DigestInit Failed! usrv = 0x%08x", rv);
        TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
        return rv;
    }
    // The ENTL field holds the identity's bit length in 16 bits and the key's coordinates
    // must fill 32 bytes each: anything else is refused before a buffer is sized from it.
    if (pPubKey == nullptr || pbID == nullptr || pPubKey->BitLen != 256 || ulIDLen > SK_SM2_ID_MAX_LEN) {
        TS_LOG(TS_LOG_ERR, "Invalid Param!");
        TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, TSR_INVALID_PARAM);
        return TSR_INVALID_PARAM;
    }
    std::vector<u8> vecZIn;
    try {
        // 194 is 2 bytes of ENTL, 4 * 32 of curve values and 2 * 32 of public key. With a 16-byte
        // identity the buffer is 210 bytes, exactly what BuildZInput fills.
        vecZIn.resize(194u + ulIDLen);
    } catch (...) {
        // An allocation failure becomes a return code here, so the exception does not reach the
        // caller.
        return TSR_NO_MEMORY;
    }
    u32 nZIn = 0;
    rv = BuildZInput(pPubKey, pbID, ulIDLen, vecZIn.data(), &nZIn);
    u8 byZ[32];
    u32 nZ = sizeof(byZ);
    if (rv == TSR_OK) {
        rv = m_pIHashBase->DigestInit(ALGID_SM3);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "m_pIHashBase Init Failed. usrv = 0x%08x", rv);
    }
    if (rv == TSR_OK) {
        // One-shot hash of the whole Z input. Each step from here on runs only if the one before
        // succeeded, and rv carries the first error to the end.
        rv = m_pIHashBase->Digest(vecZIn.data(), &nZIn, byZ, &nZ);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "Digest Failed! usrv = 0x%08x", rv);
    }
    if (rv == TSR_OK) {
        // The run that produced Z is finished, so the message hash needs a fresh start; Z is then
        // its first 32 bytes.
        rv = m_pIHashBase->DigestInit(ALGID_SM3);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "m_pIHashBase Init Failed. usrv = 0x%08x", rv);
    }
    if (rv == TSR_OK) {
        const u32 n32 = 32;
        rv = m_pIHashBase->DigestUpdate(byZ, &n32);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "m_pIHashBase Update Failed. usrv = 0x%08x", rv);
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
    return rv;
}

// m_bInit tells that BindHash made the hash object, not that DigestInit was called; for a missing
// DigestInit the result is whatever the hash object returns.
u32 CSKeyHash::DigestUpdate(const u8* pbData, const u32* pulLen)
{
    if (m_bInit == 0) {
        TS_LOG(TS_LOG_ERR, "Init Failed.");
        return TSR_HASH_NOT_INIT;
    }
    const TSRV rv = m_pIHashBase->DigestUpdate(pbData, pulLen);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "m_pIHashBase Update Failed! usrv = 0x%08x", rv);
    return rv;
}

u32 CSKeyHash::DigestFinal(u8* pbOut, u32* pulOutLen)
{
    if (m_bInit == 0) {
        TS_LOG(TS_LOG_ERR, "Init Failed.");
        return TSR_HASH_NOT_INIT;
    }
    // The buffer and length rules are those of the hash object: both pointers go through
    // unchecked, and its result code is returned as it is.
    const TSRV rv = m_pIHashBase->DigestFinal(pbOut, pulOutLen);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "m_pIHashBase Final Failed! usrv = 0x%08x", rv);
    return rv;
}

u32 CSKeyHash::Digest(const u8* pbData, const u32* pulLen, u8* pbOut, u32* pulOutLen)
{
    if (m_bInit == 0) {
        TS_LOG(TS_LOG_ERR, "Init Failed.");
        return TSR_HASH_NOT_INIT;
    }
    const TSRV rv = m_pIHashBase->Digest(pbData, pulLen, pbOut, pulOutLen);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "m_pIHashBase Digest Failed! usrv = 0x%08x", rv);
    return rv;
}
