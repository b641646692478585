/*
 * Computes MD5, SHA-1, SHA-256, SM3 and the SSL3 SHA-MD5 digest in software, though a device must
 * be bound before DigestInit accepts an id. DigestInit creates the hash object and opens the
 * digest, DigestUpdate feeds it, and DigestFinal or the one-shot Digest closes it. The state field
 * enforces that order: once a digest is closed, data is refused until the next DigestInit.
 */
#include "cspp11/TSSafeHelper/DigestBase.h"

#include "crypto/SoftHash.h"

namespace {

// Length 0 doubles as "unknown id": DigestInit refuses such an id before it creates anything.
u32 HashLength(u32 ulAlgID)
{
    switch (ulAlgID) {
    case ALGID_MD5: return MD5_DIGEST_LEN;
    case ALGID_SSL3_SHAMD5: return SSL3_SHAMD5_DIGEST_LEN;
    case ALGID_SM3: return SM3_DIGEST_LEN;
    case ALGID_SHA1: return SHA1_DIGEST_LEN;
    case ALGID_SHA256: return SHA256_DIGEST_LEN;
    default: return 0;
    }
}

}  // namespace

CDigestBase::CDigestBase()
    : m_pIDevice(nullptr),
      m_bSoftware(0),
      m_pSoftHash(nullptr),
      m_ulAlgID(DIGEST_ALG_NONE),
      m_ulState(DIGEST_STATE_IDLE),
      m_ulHashLen(0)
{
}

CDigestBase::~CDigestBase()
{
    if (m_pSoftHash != nullptr)
        m_pSoftHash->Release();
    m_pSoftHash = nullptr;
}

void CDigestBase::SetIDevice(IDevice* pDevice) { m_pIDevice = pDevice; }

// The object must come from new, and the pointer is dead after this call.
void CDigestBase::Release() { delete this; }

u32 CDigestBase::GetAlgID() { return m_ulAlgID; }

u32 CDigestBase::GetHashLen() { return m_ulHashLen; }

void CDigestBase::Reset()
{
    if (m_pSoftHash != nullptr)
        m_pSoftHash->Release();
    m_pSoftHash = nullptr;
    m_ulAlgID = DIGEST_ALG_NONE;
    m_ulHashLen = 0;
    m_ulState = DIGEST_STATE_IDLE;
}

TSRV CDigestBase::DigestInit(u32 ulAlgID)
{
    // Checked before Reset, so a call without a device leaves the object as it was.
    if (m_pIDevice == nullptr)
        return TSR_HASH_NOT_INIT;
    // A new digest starts from nothing: whatever fails below leaves the object idle, with
    // no hash object and length 0, so no later call can use a stale one.
    Reset();
    const u32 ulLen = HashLength(ulAlgID);
    if (ulLen == 0)
        return TSR_INVALID_PARAM;
    m_bSoftware = 1;
    ISoftHash* pHash = nullptr;
    const TSRV rv = CreateSoftHash(&ulAlgID, &pHash);
    // Success without an object is reported as lack of memory, so the caller never gets TSR_OK
    // with nothing to hash into.
    if (rv != TSR_OK || pHash == nullptr)
        return rv != TSR_OK ? rv : TSR_NO_MEMORY;
    pHash->Init();
    m_pSoftHash = pHash;
    m_ulHashLen = ulLen;
    m_ulAlgID = ulAlgID;
    m_ulState = DIGEST_STATE_INIT;
    return TSR_OK;
}

TSRV CDigestBase::DigestUpdate(const u8* pbData, const u32* pulLength)
{
    if (pbData == nullptr || pulLength == nullptr)
        return TSR_INVALID_PARAM;
    if (m_pIDevice == nullptr)
        return TSR_HASH_NOT_INIT;
    if ((m_ulState != DIGEST_STATE_INIT && m_ulState != DIGEST_STATE_DATA) || m_pSoftHash == nullptr)
        return TSR_CACHE_RECORD;
    m_pSoftHash->Update(pbData, *pulLength);
    m_ulState = DIGEST_STATE_DATA;
    return TSR_OK;
}

TSRV CDigestBase::DigestFinal(u8* pbOut, u32* pulOutLength)
{
    if (m_pIDevice == nullptr)
        return TSR_HASH_NOT_INIT;
    if ((m_ulState != DIGEST_STATE_INIT && m_ulState != DIGEST_STATE_DATA) || m_pSoftHash == nullptr)
        return TSR_CACHE_RECORD;
    if (pulOutLength == nullptr)
        return TSR_INVALID_PARAM;
    if (pbOut == nullptr) {
        *pulOutLength = m_ulHashLen;
        return TSR_OK;
    }
    if (*pulOutLength < m_ulHashLen)
        return TSR_BUFFER_TOO_SMALL;
    m_pSoftHash->Final(pbOut);
    *pulOutLength = m_ulHashLen;
    // The hash object, id and length stay until the next DigestInit, so GetHashLen still answers
    // after the digest is closed.
    m_ulState = DIGEST_STATE_IDLE;
    return TSR_OK;
}

TSRV CDigestBase::Digest(const u8* pbData, const u32* pulLength, u8* pbOut, u32* pulOutLength)
{
    // SM3 alone may come here after DigestUpdate; the data is then the last piece of the message.
    // The other ids need a digest that has had no data.
    const bool bStateOk = m_ulState == DIGEST_STATE_INIT || (m_ulState == DIGEST_STATE_DATA && m_ulAlgID == ALGID_SM3);
    if (!bStateOk || m_pSoftHash == nullptr)
        return TSR_CACHE_RECORD;
    if (pulOutLength == nullptr)
        return TSR_INVALID_PARAM;
    if (pbOut == nullptr) {
        *pulOutLength = m_ulHashLen;
        return TSR_OK;
    }
    if (*pulOutLength < m_ulHashLen)
        return TSR_BUFFER_TOO_SMALL;
    // The buffer was checked first, so a call refused for a short buffer has hashed nothing and
    // can be repeated.
    TSRV rv = DigestUpdate(pbData, pulLength);
    if (rv == TSR_OK)
        rv = DigestFinal(pbOut, pulOutLength);
    // A failed update closes the digest too, for example one with null data, whereas DigestUpdate
    // alone would leave it open.
    m_ulState = DIGEST_STATE_IDLE;
    return rv;
}
