/*
 * Implements the key objects behind IKey: symmetric session keys that work through a cipher
 * object, and RSA keys that either sit in a token container or hold just a public key in memory.
 * The factory picks the class from the algorithm id, and the base class refuses whatever a class
 * does not override. A session key needs a cipher attached to the session-key cache, then a key
 * value from generation or import, then an init call before updates and finals; two flags record
 * the running direction. RSA private operations go to the device, public ones run in software on a
 * cached public key.
 */
#include "cspp11/TSSafeHelper/Key.h"

#include <cstring>
#include <new>

#include "common/log/Logger.h"
#include "crypto/AsymCrypt.h"
#include "crypto/Random.h"
#include "crypto/SymmBase.h"
#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "cspp11/TSSafeHelper/AlgIdConvert.h"
#include "cspp11/TSSafeHelper/HardSymmBase.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "platform/PlatWipe.h"

namespace {

// A private key never goes into an RSA key object.
const TSRV kPrivateImportRefused = 0xE2000305u;

// These tests choose the key class in CreateIKey and the cipher class in CreateSymmBase. A
// symmetric id added here also needs a length in KeyLenOf; without one GenKey and Import answer
// TSR_ALG_NOT_SUPPORTED.
bool IsSoftSymm(u32 id) { return id >= ALGID_DES && id <= ALGID_3DES; }
bool IsTokenSymm(u32 id) { return id >= 0x109u && id <= 0x10Bu; }
bool IsRsa(u32 id) { return id == 0x201u || id == 0x202u; }

// Data of n bytes fits a PKCS#1 v1.5 block of k bytes (at least 11 bytes of framing);
// written so that no caller's length can wrap past the test.
bool FitsPkcs1Block(u32 n, u32 k) { return k >= 11u && n <= k - 11u; }

// The length of a key value of the algorithm; 0 for another id.
u32 KeyLenOf(u32 id)
{
    if (id == ALGID_DES)
        return 8;
    if (id == ALGID_3DES)
        return 24;
    if (id == ALGID_3DES_112 || IsTokenSymm(id))
        return 16;
    // Zero is the signal that GenKey and Import test before they hand a buffer to SetKey, which
    // receives the id but no length.
    return 0;
}

// The size rules of a parameter value: a null buffer asks, a short one is told.
TSRV PutValue(const void* pValue, u32 nLen, u8* pbData, u32* pnLen)
{
    // With a 4-byte value, a null buffer gives TSR_OK and length 4, room for 3 gives
    // TSR_BUFFER_TOO_SMALL and length 4, and room for 10 copies 4 bytes and sets the length to 4.
    if (pnLen == nullptr)
        return TSR_INVALID_PARAM;
    if (pbData == nullptr) {
        *pnLen = nLen;
        return TSR_OK;
    }
    if (*pnLen < nLen) {
        *pnLen = nLen;
        return TSR_BUFFER_TOO_SMALL;
    }
    // An empty value may come with a null pValue, as KP_SALT does, so nothing is copied for it.
    if (nLen > 0)
        std::memcpy(pbData, pValue, nLen);
    *pnLen = nLen;
    return TSR_OK;
}

TSRV PutU32(u32 v, u8* pbData, u32* pnLen) { return PutValue(&v, sizeof(v), pbData, pnLen); }

// Common start of a session-key cipher step: the key must be set up, the output
// length given and the direction started. Returns TSR_OK when the step goes on.
TSRV CheckStepStarted(bool bReady, u32 bStarted, u32* pnOutLen)
{
    // This check has to come first in a step: once it has passed, the callers use the cipher and
    // write through pnOutLen without testing either again.
    if (!bReady)
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    if (pnOutLen == nullptr)
        return TSR_INVALID_PARAM;
    if (!bStarted) {
        *pnOutLen = 0;
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    }
    return TSR_OK;
}

// Checks the buffers of a decryption step of the CSP path: input whole blocks. A
// failure ends the operation. Returns TSR_OK when the step goes on.
TSRV CheckCspDecryptBlocks(const u8* pbIn, const u32* pnInLen, const u8* pbOut, bool bBlockSet, u32 nBlock,
                           u32* pnOutLen, u32* pbStarted)
{
    // There is no size query on this path: a null output buffer is an error that stops decryption,
    // so the caller must run DecryptInit again.
    if (pbIn == nullptr || pnInLen == nullptr || pbOut == nullptr) {
        *pnOutLen = 0;
        *pbStarted = 0;
        return TSR_INVALID_PARAM;
    }
    // The zero test stands before the modulo to avoid a division by zero. An empty input passes,
    // because 0 is a multiple of the block length; with 8-byte blocks 16 passes and 20 fails.
    if (!bBlockSet || nBlock == 0 || *pnInLen % nBlock != 0) {
        *pnOutLen = 0;
        *pbStarted = 0;
        return TSR_DATA_ERROR;
    }
    return TSR_OK;
}

}  // namespace

// ---- factory and base ----------------------------------------------------------------

TSRV IKey::CreateIKey(IDevice* pDevice, u32 nAlgId, u16 wContainer, u16 wFileSel, u32 nKeySpec, IKey** ppOut)
{
    if (ppOut == nullptr)
        return TSR_INVALID_PARAM;
    IKey* p = nullptr;
    // TSR_OK says that the object exists, not that it is usable: a session key that could not
    // attach to the cache is handed out too, and its key and cipher operations then answer
    // TSR_KEY_OPERATION_NOT_INITIALIZED. For an unknown id *ppOut is left untouched.
    if (IsSoftSymm(nAlgId) || IsTokenSymm(nAlgId))
        p = new (std::nothrow) CKeySession(pDevice, &nAlgId);
    else if (IsRsa(nAlgId))
        p = new (std::nothrow) CKeyRSA(pDevice, nAlgId, wContainer, nKeySpec, wFileSel);
    else
        return TSR_ALG_NOT_SUPPORTED;
    *ppOut = p;
    return p != nullptr ? TSR_OK : TSR_NO_MEMORY;
}

CKey::CKey(IDevice* pDevice, u32 nAlgId, u16 wContainer, u32 nKeySpec)
    : m_pIDevice(pDevice), m_nAlgId(nAlgId), m_wContainer(wContainer), m_nKeySpec(nKeySpec), m_bExportable(0)
{
}

// The object frees itself, so it must have come from new, as in CreateIKey and the Duplicate
// methods, and the caller's pointer is dead afterwards.
void CKey::Release() { delete this; }

TSRV CKey::Duplicate(IKey**) { return TSR_NOT_SUPPORTED; }
TSRV CKey::SetParam(const u32*, const u8*) { return TSR_NOT_SUPPORTED; }
TSRV CKey::GetParam(const u32*, u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CKey::GenKey(const u32*) { return TSR_NOT_SUPPORTED; }
TSRV CKey::Import(const u32*, const u8*, const u32*, const u32*) { return TSR_NOT_SUPPORTED; }
TSRV CKey::Export(const u32*, u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CKey::GetCryptInitState(u32, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CKey::EncryptInit(u32) { return TSR_NOT_SUPPORTED; }
TSRV CKey::EncryptUpdate(const u8*, u32*, u8*, u32*, u32) { return TSR_NOT_SUPPORTED; }
TSRV CKey::EncryptFinal(const u8*, u32*, u8*, u32*, u32) { return TSR_NOT_SUPPORTED; }
TSRV CKey::DecryptInit() { return TSR_NOT_SUPPORTED; }
TSRV CKey::DecryptUpdate(const u8*, u32*, u8*, u32*, u32) { return TSR_NOT_SUPPORTED; }
TSRV CKey::DecryptFinal(const u8*, u32*, u8*, u32*, u32) { return TSR_NOT_SUPPORTED; }
TSRV CKey::Sign(const u8*, const u32*, u8*, u32*) { return TSR_NOT_SUPPORTED; }
TSRV CKey::Verify(const u8*, const u32*, const u8*, const u32*) { return TSR_NOT_SUPPORTED; }
TSRV CKey::PublicEncrypt(const u8*, const u32*, u8*, u32*, u32) { return TSR_NOT_SUPPORTED; }
TSRV CKey::PrivateDecrypt(const u8*, const u32*, u8*, u32*, u32) { return TSR_NOT_SUPPORTED; }

// ---- session keys --------------------------------------------------------------------

bool CKeySession::LenSet(u32 n) { return n < SYMM_NONE; }

// Null means either an id without a cipher or no memory; the callers do not tell the two apart.
ISymmBase* CKeySession::CreateSymmBase(u32 nAlgId)
{
    if (IsSoftSymm(nAlgId))
        return new (std::nothrow) CSoftSymmBase();
    if (IsTokenSymm(nAlgId))
        return new (std::nothrow) CHardSymmBase();
    return nullptr;
}

// The base is built before the members, so m_nAlgId is already set when CreateSymmBase reads it; a
// null pnAlgId becomes id 0, for which m_bInit can stay 0. A constructor returns no code, so
// m_bInit is where a failed setup shows.
CKeySession::CKeySession(IDevice* pDevice, const u32* pnAlgId)
    : CKey(pDevice, pnAlgId != nullptr ? *pnAlgId : 0u, KEY_NO_CONTAINER, KEY_SPEC_SESSION),
      m_nDefaultPadding(1),
      m_nPermissions(0),
      m_bInitEncrypt(0),
      m_bInitDecrypt(0),
      m_pISymmBase(CreateSymmBase(m_nAlgId)),
      m_bInit(0)
{
    if (m_pISymmBase != nullptr)
        m_bInit = AttachSessionKeyCache(pDevice);
}

// The copy creates and attaches a cipher of its own. The destructor releases m_pISymmBase, so a
// pointer shared between two keys would be released twice. Neither direction is running in the
// copy.
CKeySession::CKeySession(const CKeySession& src)
    : CKey(src.m_pIDevice, src.m_nAlgId, KEY_NO_CONTAINER, KEY_SPEC_SESSION),
      m_nDefaultPadding(1),
      m_nPermissions(0),
      m_bInitEncrypt(0),
      m_bInitDecrypt(0),
      m_pISymmBase(CreateSymmBase(src.m_nAlgId)),
      m_bInit(0)
{
    m_bExportable = src.m_bExportable;
    if (m_pISymmBase != nullptr)
        m_bInit = AttachSessionKeyCache(m_pIDevice);
}

CKeySession::~CKeySession()
{
    if (m_pISymmBase != nullptr)
        m_pISymmBase->Release();
    m_pISymmBase = nullptr;
}

// The result becomes m_bInit: 1 when the cipher has been given its device and cache, 0 otherwise.
// The caller must have set m_pISymmBase, which is used here without a null test.
u32 CKeySession::AttachSessionKeyCache(IDevice* pDevice)
{
    if (pDevice == nullptr)
        return 0;
    char szSN[DEV_SN_TEXT_LEN];
    std::memset(szSN, 0, sizeof(szSN));
    if (pDevice->GetSN(szSN) != TSR_OK)
        return 0;
    // The forced terminator keeps the strlen calls below inside the buffer whatever GetSN wrote.
    szSN[DEV_SN_TEXT_LEN - 1] = '\0';
    ICache* pCache = OpenTokenSessionKeyCache();
    if (pCache == nullptr)
        return 0;
    // The lock is held from the lookup until the cipher is attached, so another user of the lock
    // cannot see a new cache record before the token's keys have been cleared to match it. Each
    // return after this point has to unlock.
    if (pCache->Lock() != TSR_OK)
        return 0;
    u32 nLen = static_cast<u32>(std::strlen(szSN));
    u8 abSlots[SESSION_KEY_SLOTS_LEN];
    // A failed lookup is taken to mean that the cache has no record for this serial number, and an
    // all-zero one is stored. nLen is computed again because GetInfo was given a pointer to it.
    if (pCache->GetInfo(szSN, &nLen, abSlots) != TSR_OK) {
        std::memset(abSlots, 0, sizeof(abSlots));
        nLen = static_cast<u32>(std::strlen(szSN));
        if (pCache->SetInfo(szSN, &nLen, abSlots) != TSR_OK) {
            pCache->Unlock();
            return 0;
        }
        // A fresh record knows of no session keys, so the ones the token may still hold are
        // destroyed to bring both into step. The first attach for a serial number therefore ends
        // session keys left on that token. Results are ignored, and a slot that cannot be
        // destroyed does not stop the attach.
        for (u16 id = 0; id < SESSION_KEY_SLOT_COUNT; ++id) {
            u16 w = id;
            pDevice->DestroySessionKey(&w);
        }
    }
    m_pISymmBase->SetIDeviceAndSessionKeyCache(pDevice, pCache);
    pCache->Unlock();
    return 1;
}

TSRV CKeySession::Duplicate(IKey** ppOut)
{
    if (ppOut == nullptr)
        return TSR_INVALID_PARAM;
    *ppOut = nullptr;
    if (!m_bInit)
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    CKeySession* p = new (std::nothrow) CKeySession(*this);
    if (p == nullptr)
        return TSR_NO_MEMORY;
    *ppOut = p;
    return TSR_OK;
}

TSRV CKeySession::SetParam(const u32* pnId, const u8* pbData)
{
    if (!m_bInit || m_pISymmBase == nullptr)
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    if (pnId == nullptr || pbData == nullptr)
        return TSR_INVALID_PARAM;
    u32 v = 0;
    // Four bytes are read before the id is looked at, so pbData must hold at least four for every
    // parameter, including the salts, whose value is then ignored.
    std::memcpy(&v, pbData, sizeof(v));
    switch (*pnId) {
    case KP_IV: {
        // The call carries no length, so the cipher's own IV length decides how many bytes are
        // read from pbData; the caller must supply that many. LenSet fails while the cipher
        // reports no length.
        const u32 n = m_pISymmBase->GetIVLen();
        if (!LenSet(n))
            return TSR_KEY_OPERATION_NOT_INITIALIZED;
        m_pISymmBase->SetIV(pbData, n);
        return TSR_OK;
    }
    case KP_SALT:
    case KP_SALT_EX: return TSR_OK;
    case KP_PADDING: m_pISymmBase->SetPaddingType(v); return TSR_OK;
    case KP_MODE: m_pISymmBase->SetMode(v); return TSR_OK;
    case KP_PERMISSIONS: m_nPermissions = v; return TSR_OK;
    case KP_ALGID: {
        // The value is a CryptoAPI algorithm id and is converted before the comparison. Setting
        // the algorithm the key already has changes nothing, so its value and any running
        // operation survive.
        const u32 nNew = CalgToAlgID(&v);
        if (nNew == m_nAlgId)
            return TSR_OK;
        ISymmBase* pNew = CreateSymmBase(nNew);
        // An id without a cipher of ours changes nothing: the key must keep a cipher.
        if (pNew == nullptr)
            return TSR_ALG_NOT_SUPPORTED;
        // The old cipher is released only now that its replacement exists. The new one has had no
        // SetKey call, so the key must be generated or imported again, and both direction flags
        // are cleared because nothing has been started on it.
        m_pISymmBase->Release();
        m_pISymmBase = pNew;
        m_nAlgId = nNew;
        m_bInitEncrypt = m_bInitDecrypt = 0;
        m_bInit = AttachSessionKeyCache(m_pIDevice);
        return TSR_OK;
    }
    default: return TSR_INVALID_PARAM;
    }
}

TSRV CKeySession::GetParam(const u32* pnId, u8* pbData, u32* pnLen)
{
    if (!m_bInit || m_pISymmBase == nullptr)
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    if (pnId == nullptr || pnLen == nullptr)
        return TSR_INVALID_PARAM;
    switch (*pnId) {
    case KP_IV: {
        const u32 n = m_pISymmBase->GetIVLen();
        // The upper bound protects the fixed stack buffer that GetIV fills next.
        if (!LenSet(n) || n > SYMM_MAX_IV)
            return TSR_KEY_OPERATION_NOT_INITIALIZED;
        u8 iv[SYMM_MAX_IV];
        u32 nIv = n;
        TSRV rv = m_pISymmBase->GetIV(iv, &nIv);
        if (rv != TSR_OK)
            return rv;
        return PutValue(iv, nIv, pbData, pnLen);
    }
    case KP_SALT: return PutValue(nullptr, 0, pbData, pnLen);
    case KP_PADDING: return PutU32(m_pISymmBase->GetPaddingType(), pbData, pnLen);
    case KP_MODE: return PutU32(m_pISymmBase->GetMode(), pbData, pnLen);
    case KP_PERMISSIONS: return PutU32(m_nPermissions, pbData, pnLen);
    case KP_ALGID: return PutU32(AlgIDToCalg(&m_nAlgId), pbData, pnLen);
    case KP_BLOCKLEN:
    case KP_KEYLEN: {
        // The cipher counts in bytes but the parameter is reported in bits: a block length of 8 is
        // answered as 64.
        const u32 n = *pnId == KP_BLOCKLEN ? m_pISymmBase->GetBlockLen() : m_pISymmBase->GetKeyLen();
        if (!LenSet(n))
            return TSR_KEY_OPERATION_NOT_INITIALIZED;
        return PutU32(n * 8u, pbData, pnLen);
    }
    default: return TSR_INVALID_PARAM;
    }
}

TSRV CKeySession::GenKey(const u32* pnFlags)
{
    if (!m_bInit || m_pISymmBase == nullptr)
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    // The random bytes come from the device's generator. 24 bytes cover the longest key KeyLenOf
    // knows; a shorter algorithm uses the front part. The buffer is wiped on every way out.
    u8 abRand[24];
    CScopedWipe wipe(abRand, sizeof(abRand));
    u8 n = sizeof(abRand);
    TSRV rv = m_pIDevice != nullptr ? m_pIDevice->GetChallenge(abRand, &n) : TSR_INVALID_HANDLE;
    if (rv != TSR_OK)
        return rv;
    m_bExportable = pnFlags != nullptr ? (*pnFlags & 1u) : 0u;
    if (KeyLenOf(m_nAlgId) == 0)
        return TSR_ALG_NOT_SUPPORTED;
    rv = m_pISymmBase->SetPaddingType(SYMM_PADDING_PKCS5);
    if (rv == TSR_OK)
        rv = m_pISymmBase->SetMode(SYMM_MODE_CBC);
    if (rv == TSR_OK)
        rv = m_pISymmBase->SetKey(m_nAlgId, abRand);
    return rv;
}

// The data is the bare key value, without a blob header, and the blob type is ignored. A
// successful import resets padding to the default and mode to CBC, so parameters set earlier have
// to be set again.
TSRV CKeySession::Import(const u32*, const u8* pbData, const u32* pnLen, const u32* pnFlags)
{
    if (!m_bInit || m_pISymmBase == nullptr)
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    if (pbData == nullptr || pnLen == nullptr)
        return TSR_INVALID_PARAM;
    const u32 nWant = KeyLenOf(m_nAlgId);
    if (nWant == 0)
        return TSR_ALG_NOT_SUPPORTED;
    // The length must match exactly, neither cut nor filled up: ALGID_DES takes 8 bytes,
    // ALGID_3DES takes 24.
    if (*pnLen != nWant)
        return TSR_KEY_LEN;
    TSRV rv = m_pISymmBase->SetKey(m_nAlgId, pbData);
    if (rv == TSR_OK)
        rv = m_pISymmBase->SetPaddingType(m_nDefaultPadding);
    if (rv == TSR_OK)
        rv = m_pISymmBase->SetMode(SYMM_MODE_CBC);
    // Bit 0 of the flags makes the key exportable, and null flags make it not exportable. A failed
    // import leaves the earlier setting in place.
    if (rv == TSR_OK)
        m_bExportable = pnFlags != nullptr ? (*pnFlags & 1u) : 0u;
    return rv;
}

TSRV CKeySession::Export(const u32*, u8* pbOut, u32* pnLen)
{
    if (!m_bInit || m_pISymmBase == nullptr)
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    if (pnLen == nullptr)
        return TSR_INVALID_PARAM;
    // This stands before the size answer, so even a length query is refused for such a key. A new
    // key object is not exportable until GenKey or Import sets the flag.
    if (m_bExportable == 0) {
        TS_LOG(TS_LOG_ERR, "CKeySession::Export failed. Key is not exportable.");
        return TSR_KEY_NOT_EXPORTABLE;
    }
    const u32 n = m_pISymmBase->GetKeyLen();
    if (!LenSet(n))
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    if (pbOut == nullptr) {
        *pnLen = n;
        return TSR_OK;
    }
    if (*pnLen < n) {
        *pnLen = n;
        return TSR_BUFFER_TOO_SMALL;
    }
    return m_pISymmBase->GetKey(pbOut, pnLen);
}

TSRV CKeySession::GetCryptInitState(u32 bEncrypt, u32* pnState)
{
    if (pnState == nullptr)
        return TSR_INVALID_PARAM;
    *pnState = bEncrypt ? m_bInitEncrypt : m_bInitDecrypt;
    return TSR_OK;
}

TSRV CKeySession::EncryptInit(u32)
{
    if (!m_bInit || m_pISymmBase == nullptr)
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    TSRV rv = m_pISymmBase->EncryptInit();
    // One cipher object serves both directions, so starting one ends the other. When the cipher
    // refuses to start, the flags keep their former state.
    if (rv == TSR_OK) {
        m_bInitEncrypt = 1;
        m_bInitDecrypt = 0;
    }
    return rv;
}

TSRV CKeySession::DecryptInit()
{
    if (!m_bInit || m_pISymmBase == nullptr)
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    TSRV rv = m_pISymmBase->DecryptInit();
    if (rv == TSR_OK) {
        m_bInitDecrypt = 1;
        m_bInitEncrypt = 0;
    }
    return rv;
}

TSRV CKeySession::EncryptUpdate(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen, u32)
{
    const TSRV rvStart = CheckStepStarted(m_bInit && m_pISymmBase != nullptr, m_bInitEncrypt, pnOutLen);
    if (rvStart != TSR_OK)
        return rvStart;
    // An empty or missing input stops the operation, and a new EncryptInit is needed. The size
    // query below leaves it running.
    if (pbIn == nullptr || pnInLen == nullptr || *pnInLen == 0) {
        *pnOutLen = 0;
        m_bInitEncrypt = 0;
        return TSR_INVALID_PARAM;
    }
    const u32 nBlock = m_pISymmBase->GetBlockLen();
    // The size covers the whole blocks that can be written now, counting bytes held back from
    // earlier updates. With 8-byte blocks, 5 bytes pending and 13 given, 18 / 8 * 8 = 16. OFB
    // gives out as many bytes as it takes in.
    if (pbOut == nullptr) {
        if (m_pISymmBase->GetMode() == SYMM_MODE_OFB || !LenSet(nBlock) || nBlock == 0)
            *pnOutLen = *pnInLen;
        else
            *pnOutLen = (*pnInLen + m_pISymmBase->GetReservedDataSize()) / nBlock * nBlock;
        return TSR_OK;
    }
    return m_pISymmBase->EncryptUpdate(pbIn, *pnInLen, pbOut, pnOutLen);
}

TSRV CKeySession::EncryptFinal(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen, u32 bUsingForCSP)
{
    const TSRV rvStart = CheckStepStarted(m_bInit && m_pISymmBase != nullptr, m_bInitEncrypt, pnOutLen);
    if (rvStart != TSR_OK)
        return rvStart;
    const u32 nIn = pnInLen != nullptr ? *pnInLen : 0u;
    // Outside the CSP path, input given to the final means a whole message in one call. Only a
    // successful size query keeps the operation running, so the caller can repeat the call with a
    // buffer; a result or an error ends it.
    if (!bUsingForCSP && pbIn != nullptr) {
        TSRV rv = m_pISymmBase->Encrypt(pbIn, nIn, pbOut, pnOutLen);
        if (!(pbOut == nullptr && rv == TSR_OK))
            m_bInitEncrypt = 0;
        return rv;
    }
    const u32 nPad = m_pISymmBase->GetPaddingType();
    const u32 nBlock = m_pISymmBase->GetBlockLen();
    const u32 nPending = m_pISymmBase->GetReservedDataSize();
    const bool bOfb = m_pISymmBase->GetMode() == SYMM_MODE_OFB;
    if (!LenSet(nBlock) || nBlock == 0) {
        *pnOutLen = 0;
        m_bInitEncrypt = 0;
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    }
    // Without padding the cipher cannot complete a partial block: 10 new bytes and 3 pending make
    // 13, which leaves 5 over with 8-byte blocks, and the operation ends. OFB has no such limit.
    if (nPad == SYMM_PADDING_NONE && !bOfb && (nIn + nPending) % nBlock != 0) {
        TS_LOG(TS_LOG_ERR,
               "CKeySession::EncryptFinal failed. PaddingType=dwPaddingType. EncryptDataSize is not correct. dwInLen + "
               "dwReservedDataSize=0x%08x",
               nIn + nPending);
        *pnOutLen = 0;
        m_bInitEncrypt = 0;
        return CKR_DATA_LEN_RANGE;
    }
    if (nPad != SYMM_PADDING_NONE && nPad != SYMM_PADDING_PKCS5)
        return TSR_INVALID_PARAM;
    // PKCS5 padding adds at least one byte, so there is a further block even when the data ends on
    // a boundary: with 8-byte blocks, 13 bytes in total need 16 and 16 bytes need 24. The query
    // leaves the operation running.
    if (pbOut == nullptr) {
        *pnOutLen = bOfb ? nIn : ((nIn + nPending) / nBlock + (nPad == SYMM_PADDING_PKCS5 ? 1u : 0u)) * nBlock;
        return TSR_OK;
    }
    // The output is written in two parts that share the caller's room. With 24 bytes of room, 13
    // bytes of input, 8-byte blocks and PKCS5 padding, the update writes 8, the final gets the
    // remaining 16 and writes 8 more, and 16 is reported.
    const u32 nRoom = *pnOutLen;
    u32 n = nRoom;
    TSRV rv = TSR_OK;
    if (nIn > 0 && pbIn != nullptr)
        rv = m_pISymmBase->EncryptUpdate(pbIn, nIn, pbOut, &n);
    else
        n = 0;
    u32 m = nRoom - n;
    if (rv == TSR_OK)
        rv = m_pISymmBase->EncryptFinal(pbOut + n, &m);
    *pnOutLen = rv == TSR_OK ? n + m : 0;
    m_bInitEncrypt = 0;
    return rv;
}

// The two paths differ in more than checks: the CSP one needs whole blocks and a real output
// buffer, while the PKCS#11 one accepts partial blocks and size queries. They also pass a
// different last argument, 0 or 1, to the cipher's decryption calls.
TSRV CKeySession::DecryptUpdate(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen, u32 bUsingForCSP)
{
    return bUsingForCSP ? DecryptUpdateForCSP(pbIn, pnInLen, pbOut, pnOutLen)
                        : DecryptUpdateForP11(pbIn, pnInLen, pbOut, pnOutLen);
}

TSRV CKeySession::DecryptFinal(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen, u32 bUsingForCSP)
{
    return bUsingForCSP ? DecryptFinalForCSP(pbIn, pnInLen, pbOut, pnOutLen)
                        : DecryptFinalForP11(pbIn, pnInLen, pbOut, pnOutLen);
}

TSRV CKeySession::DecryptUpdateForCSP(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen)
{
    const TSRV rvStart = CheckStepStarted(m_bInit && m_pISymmBase != nullptr, m_bInitDecrypt, pnOutLen);
    if (rvStart != TSR_OK)
        return rvStart;
    const u32 nBlock = m_pISymmBase->GetBlockLen();
    const TSRV rvBlocks =
        CheckCspDecryptBlocks(pbIn, pnInLen, pbOut, LenSet(nBlock), nBlock, pnOutLen, &m_bInitDecrypt);
    if (rvBlocks != TSR_OK)
        return rvBlocks;
    TSRV rv = m_pISymmBase->DecryptUpdate(pbIn, *pnInLen, pbOut, pnOutLen, 0);
    // A cipher failure ends the decryption, so later steps are refused until DecryptInit has run
    // again.
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "DecryptUpdateForCSP failed. DecryptUpdate return 0x%08x", rv);
        m_bInitDecrypt = 0;
    }
    return rv;
}

TSRV CKeySession::DecryptFinalForCSP(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen)
{
    const TSRV rvStart = CheckStepStarted(m_bInit && m_pISymmBase != nullptr, m_bInitDecrypt, pnOutLen);
    if (rvStart != TSR_OK)
        return rvStart;
    const u32 nBlock = m_pISymmBase->GetBlockLen();
    const TSRV rvBlocks =
        CheckCspDecryptBlocks(pbIn, pnInLen, pbOut, LenSet(nBlock), nBlock, pnOutLen, &m_bInitDecrypt);
    if (rvBlocks != TSR_OK)
        return rvBlocks;
    TSRV rv = m_pISymmBase->DecryptFinal(pbOut, pnOutLen, 0);
    m_bInitDecrypt = 0;
    return rv;
}

TSRV CKeySession::DecryptUpdateForP11(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen)
{
    const TSRV rvStart = CheckStepStarted(m_bInit && m_pISymmBase != nullptr, m_bInitDecrypt, pnOutLen);
    if (rvStart != TSR_OK)
        return rvStart;
    // Empty input ends the operation here, unlike on the CSP path, where a length of 0 passes the
    // block check.
    if (pbIn == nullptr || pnInLen == nullptr || *pnInLen == 0) {
        *pnOutLen = 0;
        m_bInitDecrypt = 0;
        return TSR_INVALID_PARAM;
    }
    // The buffer's room goes to the cipher through pnOutLen; a failure, including one for too
    // little room, ends the operation. Callers should therefore ask for the size first.
    if (pbOut != nullptr) {
        TSRV rv = m_pISymmBase->DecryptUpdate(pbIn, *pnInLen, pbOut, pnOutLen, 1);
        if (rv != TSR_OK)
            m_bInitDecrypt = 0;
        return rv;
    }
    const u32 nBlock = m_pISymmBase->GetBlockLen();
    if (!LenSet(nBlock) || nBlock == 0)
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    const u32 n = *pnInLen + m_pISymmBase->GetReservedDataSize();
    const u32 nPad = m_pISymmBase->GetPaddingType();
    // The last whole block may carry the padding, so it is left out of the size until more data or
    // the final comes. With 8-byte blocks, 24 bytes give 3 - 1 = 2 blocks, or 16; 20 bytes also
    // give 16, since the 4 extra bytes show that the second block is not the last; 5 bytes give 0.
    if (nPad == SYMM_PADDING_PKCS5) {
        const u32 nBlocks = n / nBlock;
        *pnOutLen = (nBlocks - ((n % nBlock == 0 && nBlocks > 0) ? 1u : 0u)) * nBlock;
        return TSR_OK;
    }
    if (nPad == SYMM_PADDING_NONE) {
        *pnOutLen = m_pISymmBase->GetMode() == SYMM_MODE_OFB ? *pnInLen : n / nBlock * nBlock;
        return TSR_OK;
    }
    TS_LOG(TS_LOG_ERR, "DecryptUpdateForP11 failed. dwPaddingType = 0x%08x. Calc dwOutLen failed.", nPad);
    return TSR_FAIL;
}

TSRV CKeySession::DecryptFinalForP11(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen)
{
    const TSRV rvStart = CheckStepStarted(m_bInit && m_pISymmBase != nullptr, m_bInitDecrypt, pnOutLen);
    if (rvStart != TSR_OK)
        return rvStart;
    const u32 nIn = pnInLen != nullptr ? *pnInLen : 0u;
    // As in EncryptFinal, input here means the whole message in one call, and only a successful
    // size query leaves the operation open.
    if (pbIn != nullptr) {
        TSRV rv = m_pISymmBase->Decrypt(pbIn, nIn, pbOut, pnOutLen);
        if (!(pbOut == nullptr && rv == TSR_OK))
            m_bInitDecrypt = 0;
        return rv;
    }
    const u32 nPad = m_pISymmBase->GetPaddingType();
    const u32 nBlock = m_pISymmBase->GetBlockLen();
    const u32 nPending = m_pISymmBase->GetReservedDataSize();
    if (nPad != SYMM_PADDING_NONE && nPad != SYMM_PADDING_PKCS5)
        return TSR_INVALID_PARAM;
    if (!LenSet(nBlock) || nBlock == 0) {
        *pnOutLen = 0;
        m_bInitDecrypt = 0;
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    }
    // Ciphertext of a block mode has to end on a block boundary, otherwise the last block cannot
    // be decrypted. With 8-byte blocks, 12 pending bytes are refused and the operation ends.
    if (m_pISymmBase->GetMode() != SYMM_MODE_OFB && (nIn + nPending) % nBlock != 0) {
        *pnOutLen = 0;
        m_bInitDecrypt = 0;
        return CKR_DATA_LEN_RANGE;
    }
    // With PKCS5 padding this is an upper bound, because the padding is still counted: 8 pending
    // bytes are answered as 8, although at least one of them is padding.
    if (pbOut == nullptr) {
        *pnOutLen = (nIn + nPending) / nBlock * nBlock;
        return TSR_OK;
    }
    // Everything was given to the updates: the final returns the held-back block.
    u32 rest = *pnOutLen;
    TSRV rv = m_pISymmBase->DecryptFinal(pbOut, &rest, 1);
    *pnOutLen = rv == TSR_OK ? rest : 0;
    m_bInitDecrypt = 0;
    return rv;
}

// ---- RSA keys ------------------------------------------------------------------------

CKeyRSA::CKeyRSA(IDevice* pDevice, u32 nAlgId, u16 wContainer, u32 nKeySpec, u16 wFileSel)
    : CKey(pDevice, nAlgId, wContainer, nKeySpec),
      m_wFileSel(wFileSel),
      m_nPubKeyLen(0),
      m_bSoftware(0),
      m_bEncrypt(0),
      m_bDecrypt(0)
{
    // A length of 0 in m_nPubKeyLen marks the public key as not loaded yet; Export relies on that
    // to decide whether to fetch it.
    std::memset(m_abPubKey, 0, sizeof(m_abPubKey));
    // A key without a container becomes a software key: it can take a public key through Import,
    // while signing, private decryption and key generation are refused.
    if (wContainer == KEY_NO_CONTAINER) {
        m_bSoftware = 1;
        m_wFileSel = KEY_NO_CONTAINER;
    }
}

CKeyRSA::CKeyRSA(const CKeyRSA& src)
    : CKey(src.m_pIDevice, src.m_nAlgId, KEY_NO_CONTAINER, src.m_nKeySpec),
      m_wFileSel(KEY_NO_CONTAINER),
      m_nPubKeyLen(src.m_nPubKeyLen),
      m_bSoftware(src.m_bSoftware),
      m_bEncrypt(0),
      m_bDecrypt(0)
{
    std::memcpy(m_abPubKey, src.m_abPubKey, sizeof(m_abPubKey));
    // The base was built with no container, so a token key has to take over its container and file
    // selection here for the copy to reach the same key files. The key pair itself stays on the
    // token; just its location and the cached public key are copied.
    if (!src.m_bSoftware && src.m_wContainer < KEY_NO_CONTAINER && src.m_wFileSel < KEY_NO_CONTAINER) {
        m_wContainer = src.m_wContainer;
        m_wFileSel = src.m_wFileSel;
    }
}

TSRV CKeyRSA::Duplicate(IKey** ppOut)
{
    if (ppOut == nullptr)
        return TSR_INVALID_PARAM;
    *ppOut = new (std::nothrow) CKeyRSA(*this);
    return *ppOut != nullptr ? TSR_OK : TSR_NO_MEMORY;
}

TSRV CKeyRSA::GetParam(const u32* pnId, u8* pbData, u32* pnLen)
{
    if (pnId == nullptr || pnLen == nullptr)
        return TSR_INVALID_PARAM;
    u32 v = 0;
    switch (*pnId) {
    case KP_PERMISSIONS: v = 0x1F; break;
    case KP_ALGID: v = m_nKeySpec == KEY_SPEC_SIGNATURE ? 0x2400u : 0xA400u; break;
    // Both sizes are the modulus length in bits, fixed by the algorithm id: 2048 for 0x202,
    // otherwise 1024.
    case KP_BLOCKLEN:
    case KP_KEYLEN: v = m_nAlgId == 0x202u ? 2048u : 1024u; break;
    default: return TSR_NOT_SUPPORTED;
    }
    return PutU32(v, pbData, pnLen);
}

TSRV CKeyRSA::GenKey(const u32*)
{
    if (NoContainerSpec())
        return TSR_KEY_TAG;
    if (m_bSoftware)
        return TSR_KEY_UNUSABLE;
    u16 wPub = PubFid(), wPri = PriFid();
    u8* pPub = nullptr;
    u32 nLen = 0;
    // The pair is created in the container's key files, and the public half comes back in a buffer
    // of the device. It is kept in m_abPubKey, so a later Export need not read the token.
    TSRV rv = m_pIDevice->GenAsymKeyPair(&m_nAlgId, &wPub, &wPri, &pPub, &nLen);
    if (rv == TSR_OK && pPub != nullptr) {
        if (nLen > sizeof(m_abPubKey)) {
            rv = TSR_DATA_ERROR;
        } else {
            std::memcpy(m_abPubKey, pPub, nLen);
            m_nPubKeyLen = nLen;
        }
    }
    // The buffer belongs to the device and goes back to it on failure too, including when the key
    // was too long to keep.
    if (pPub != nullptr)
        m_pIDevice->FreeBuffer(pPub);
    return rv;
}

TSRV CKeyRSA::Import(const u32* pnBlobType, const u8* pbData, const u32* pnLen, const u32*)
{
    if (pbData == nullptr || pnLen == nullptr || *pnLen == 0 || pnBlobType == nullptr)
        return TSR_INVALID_PARAM;
    // This is tested before the software check, so a private blob gets the same refusal code for
    // token keys and software keys.
    if (*pnBlobType == KEY_BLOB_PRIVATE)
        return kPrivateImportRefused;
    if (*pnBlobType != KEY_BLOB_PUBLIC)
        return TSR_INVALID_PARAM;
    if (!m_bSoftware)
        return TSR_KEY_IMPORT;
    // The length is checked before the copy, so a blob that is too long leaves the earlier public
    // key and its length unchanged.
    if (*pnLen > sizeof(m_abPubKey))
        return TSR_DATA_ERROR;
    // A software key stays on no container: its index keeps "none".
    std::memcpy(m_abPubKey, pbData, *pnLen);
    m_nPubKeyLen = *pnLen;
    return TSR_OK;
}

TSRV CKeyRSA::Export(const u32* pnBlobType, u8* pbOut, u32* pnLen)
{
    if (NoContainerSpec())
        return TSR_KEY_TAG;
    if (pnBlobType == nullptr || pnLen == nullptr)
        return TSR_INVALID_PARAM;
    if (*pnBlobType == KEY_BLOB_PRIVATE)
        return TSR_NOT_SUPPORTED;
    if (*pnBlobType != KEY_BLOB_PUBLIC)
        return TSR_INVALID_PARAM;
    // The first call for a token key, even a size query, reads the public key from the device;
    // later calls use the cached copy. A software key has nowhere to read from, so it must have
    // been imported.
    if (m_nPubKeyLen == 0) {
        if (m_bSoftware)
            return TSR_KEY_UNUSABLE;
        u16 wPub = PubFid();
        u32 n = sizeof(m_abPubKey);
        // The bytes land directly in the member buffer, but m_nPubKeyLen is set only after both
        // checks. After a failure it is still 0 and the next call reads the token again.
        TSRV rv = m_pIDevice->ExportPublicKey(&wPub, m_abPubKey, &n);
        if (rv != TSR_OK)
            return rv;
        if (n > sizeof(m_abPubKey))
            return TSR_DATA_ERROR;
        m_nPubKeyLen = n;
    }
    return PutValue(m_abPubKey, m_nPubKeyLen, pbOut, pnLen);
}

TSRV CKeyRSA::EncryptInit(u32)
{
    m_bEncrypt = 1;
    m_bDecrypt = 0;
    return TSR_OK;
}

TSRV CKeyRSA::DecryptInit()
{
    m_bDecrypt = 1;
    m_bEncrypt = 0;
    return TSR_OK;
}

TSRV CKeyRSA::Sign(const u8* pbData, const u32* pnLen, u8* pbOut, u32* pnOutLen)
{
    if (NoContainerSpec())
        return TSR_KEY_TAG;
    if (m_bSoftware)
        return TSR_KEY_UNUSABLE;
    if (pbData == nullptr || pnLen == nullptr || pnOutLen == nullptr)
        return TSR_INVALID_PARAM;
    // The data is signed as given: no hash is computed and no digest header is added, so the
    // caller must pass whatever belongs inside the PKCS#1 block. A 1024-bit key takes at most 128
    // - 11 = 117 bytes.
    const u32 k = ModulusLen();
    if (!FitsPkcs1Block(*pnLen, k))
        return TSR_DATA_ERROR;
    u8 block[256];
    CScopedWipe wipe(block, sizeof(block));
    // Builds the type 1 block 00 01 FF..FF 00 data. For k = 128 and 35 bytes of data, 128 - 35 - 3
    // = 90 bytes of FF fill positions 2 to 91, the zero stands at 92 and the data runs from 93 to
    // the end.
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block + 2, 0xFF, k - *pnLen - 3);
    block[k - *pnLen - 1] = 0x00;
    std::memcpy(block + k - *pnLen, pbData, *pnLen);
    u16 wPri = PriFid();
    u32 nBlock = k;
    return m_pIDevice->RSAPriKeyOperation(&wPri, block, &nBlock, pbOut, pnOutLen);
}

// Runs the public-key operation on one full block: a non-null pbSig selects verification against
// the block, a null one encryption into pbOut. The block must already be padded to the modulus
// length.
TSRV CKeyRSA::SoftPublic(const u8* pbBlock, u8* pbOut, const u8* pbSig, const u32* pnSigLen)
{
    ISoftAsymCrypt* pAsym = nullptr;
    TSRV rv = CreateIAsymCrypt(&m_nAlgId, &pAsym);
    if (rv != TSR_OK)
        return rv == TSR_INVALID_PARAM ? TSR_INVALID_PARAM : rv;
    const u32 nBlob = KEY_BLOB_PUBLIC;
    u32 nLen = 0;
    // Export is called for its side effect: it loads m_abPubKey from the token on first use, or
    // fails for a software key without an imported key. The length it reports is not used.
    rv = Export(&nBlob, nullptr, &nLen);
    if (rv == TSR_OK)
        rv = pAsym->ImportKey(m_abPubKey, &m_nPubKeyLen);
    const u32 k = ModulusLen();
    if (rv == TSR_OK)
        rv = pbSig != nullptr ? pAsym->Verify(pbBlock, &k, pbSig, pnSigLen) : pAsym->Encrypt(pbBlock, &k, pbOut);
    // The software object is released whether or not the import and the operation succeeded.
    pAsym->Release();
    return rv;
}

TSRV CKeyRSA::Verify(const u8* pbData, const u32* pnLen, const u8* pbSig, const u32* pnSigLen)
{
    if (pbData == nullptr || pnLen == nullptr || pbSig == nullptr || pnSigLen == nullptr)
        return TSR_INVALID_PARAM;
    const u32 k = ModulusLen();
    if (!FitsPkcs1Block(*pnLen, k))
        return TSR_DATA_ERROR;
    if (!IsRsa(m_nAlgId))
        return TSR_INVALID_PARAM;
    // Rebuilds the same type 1 block that Sign makes, so pbData must be exactly what was passed to
    // Sign, for example with the same digest header.
    u8 block[256];
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block + 2, 0xFF, k - *pnLen - 3);
    block[k - *pnLen - 1] = 0x00;
    std::memcpy(block + k - *pnLen, pbData, *pnLen);
    TSRV rv = SoftPublic(block, nullptr, pbSig, pnSigLen);
    // A signature not below this key's modulus is a signature of another key.
    return rv == RSATK_ERR_DATA ? TSR_SIGNATURE_MISMATCH : rv;
}

TSRV CKeyRSA::PublicEncrypt(const u8* pbData, const u32* pnLen, u8* pbOut, u32* pnOutLen, u32 bPadding)
{
    if (pnOutLen == nullptr || pnLen == nullptr)
        return TSR_INVALID_PARAM;
    const u32 k = ModulusLen();
    // The room is saved before the length is cleared, so failures report 0 bytes, except for a
    // short buffer, which reports the size needed.
    const u32 nRoom = *pnOutLen;
    *pnOutLen = 0;
    if (pbOut == nullptr) {
        *pnOutLen = k;
        return TSR_OK;
    }
    // The output needs the whole block.
    if (nRoom < k) {
        *pnOutLen = k;
        return TSR_BUFFER_TOO_SMALL;
    }
    if (pbData == nullptr)
        return TSR_INVALID_PARAM;
    u8 block[256];
    CScopedWipe wipe(block, sizeof(block));
    if (bPadding) {
        // The check leaves at least 8 random bytes: for k = 128 and the longest input of 117
        // bytes, 128 - 117 - 3 = 8.
        if (!FitsPkcs1Block(*pnLen, k))
            return TSR_DATA_ERROR;
        block[0] = 0x00;
        block[1] = 0x02;
        // The filler must not contain a zero byte, because the first zero after the type byte
        // marks where the message starts; PrivateDecrypt would otherwise cut in the wrong place.
        TSRV rv = CryptoRandomNonZeroBytes(block + 2, k - *pnLen - 3);
        if (rv != TSR_OK)
            return rv;
        block[k - *pnLen - 1] = 0x00;
        std::memcpy(block + k - *pnLen, pbData, *pnLen);
    } else {
        // Without padding the caller supplies the whole block, leading zeros included; nothing is
        // filled up here.
        if (*pnLen != k)
            return TSR_INVALID_PARAM;
        std::memcpy(block, pbData, k);
    }
    TSRV rv = SoftPublic(block, pbOut, nullptr, nullptr);
    if (rv == TSR_OK)
        *pnOutLen = k;
    return rv;
}

TSRV CKeyRSA::PrivateDecrypt(const u8* pbData, const u32* pnLen, u8* pbOut, u32* pnOutLen, u32 bPadding)
{
    if (NoContainerSpec())
        return TSR_KEY_TAG;
    if (m_bSoftware)
        return TSR_KEY_UNUSABLE;
    if (pnOutLen == nullptr || pnLen == nullptr)
        return TSR_INVALID_PARAM;
    const u32 k = ModulusLen();
    // The answer is the full modulus length, since the size of the padded message is not known
    // before decryption. The message itself may be shorter.
    if (pbOut == nullptr) {
        *pnOutLen = k;
        return TSR_OK;
    }
    if (*pnLen != k || pbData == nullptr)
        return TSR_INVALID_PARAM;
    // The device returns the block with its padding still in place, so it goes into a wiped local
    // buffer and the caller gets just the part meant for it.
    u8 block[2048];
    CScopedWipe wipe(block, sizeof(block));
    u32 nBlock = sizeof(block), bRsa = 1;
    u16 wPri = PriFid();
    u32 nIn = *pnLen;
    TSRV rv = m_pIDevice->AsymDecrypt(&wPri, pbData, &nIn, block, &nBlock, &bRsa);
    if (rv != TSR_OK)
        return rv;
    const u32 nRoom = *pnOutLen;
    if (!bPadding) {
        // The raw result is used only at full modulus length, so positions in the block can be
        // trusted to match those of the encrypted one.
        if (nBlock != k)
            return TSR_INVALID_PARAM;
        if (nRoom < k) {
            *pnOutLen = k;
            return TSR_BUFFER_TOO_SMALL;
        }
        std::memcpy(pbOut, block, k);
        *pnOutLen = k;
        return TSR_OK;
    }
    *pnOutLen = 0;
    if (nBlock != k)
        return TSR_INVALID_PARAM;
    if (block[0] != 0x00 || block[1] != 0x02)
        return TSR_DATA_ERROR;
    // The message begins after the first zero from position 2 on; zeros inside the message are
    // kept. A block without any zero there is refused.
    u32 i = 2;
    while (i < k && block[i] != 0x00)
        ++i;
    if (i >= k)
        return TSR_DATA_ERROR;
    // For k = 128 and a separator at 111, the message has 128 - 111 - 1 = 16 bytes. A separator in
    // the last position gives an empty message, which is returned as success with length 0.
    const u32 nMsg = k - i - 1;
    if (nRoom < nMsg) {
        *pnOutLen = nMsg;
        return TSR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pbOut, block + i + 1, nMsg);
    *pnOutLen = nMsg;
    return TSR_OK;
}
