/*
 * Wraps a device-backed digest as a hash object whose result can be read out repeatedly or
 * supplied from outside. Data goes from Init through HashData into the digest, and the first
 * request for the value through GetHashParam ends the digest and keeps the result in the object.
 * From then on the finished flag makes the object refuse more data until Init clears it.
 * SetHashParam reaches the same finished state with a value given by the caller.
 */
#include "cspp11/TSSafeHelper/Hash.h"

#include <cstring>
#include <new>

#include "cspp11/TSSafeHelper/AlgIdConvert.h"
#include "platform/PlatWipe.h"

namespace {

// A null pbData is a size query: only the length comes back. A short buffer is left untouched and
// the needed length reported, so with a 32-byte value and *pnLen of 20 the caller gets
// TSR_BUFFER_TOO_SMALL and 32.
TSRV PutValue(const void* pValue, u32 nLen, u8* pbData, u32* pnLen)
{
    if (pbData == nullptr) {
        *pnLen = nLen;
        return TSR_OK;
    }
    if (*pnLen < nLen) {
        *pnLen = nLen;
        return TSR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pbData, pValue, nLen);
    *pnLen = nLen;
    return TSR_OK;
}

}  // namespace

TSRV IHash::CreateIHash(IDevice* pDevice, const u32* pnHashId, IHash** ppOut)
{
    if (ppOut == nullptr)
        return TSR_INVALID_PARAM;
    *ppOut = nullptr;
    if (pDevice == nullptr || pnHashId == nullptr)
        return TSR_INVALID_PARAM;
    // The id is only range-checked here and not passed on; the algorithm is chosen by the later
    // Init call.
    if (*pnHashId < 0x403u || *pnHashId > 0x407u)
        return TSR_ALG_NOT_SUPPORTED;
    *ppOut = new (std::nothrow) CHash(pDevice);
    return *ppOut != nullptr ? TSR_OK : TSR_NO_MEMORY;
}

CHash::CHash(IDevice* pDevice) : m_pIDevice(pDevice), m_bFinished(0), m_nValueLen(0)
{
    std::memset(m_abValue, 0, sizeof(m_abValue));
    m_digest.SetIDevice(pDevice);
}

// The value may be secret (the SSL3 derivations set their master secret as a hash value).
CHash::~CHash() { SecureZero(m_abValue, sizeof(m_abValue)); }

// Ends the object's life, so the pointer must not be used afterwards and the object must have come
// from new.
void CHash::Release() { delete this; }

TSRV CHash::Duplicate(IHash** ppOut)
{
    if (ppOut == nullptr)
        return TSR_INVALID_PARAM;
    CHash* p = new (std::nothrow) CHash(m_pIDevice);
    *ppOut = p;
    if (p == nullptr)
        return TSR_NO_MEMORY;
    p->m_bFinished = m_bFinished;
    std::memcpy(p->m_abValue, m_abValue, sizeof(m_abValue));
    p->m_nValueLen = m_nValueLen;
    return TSR_OK;
}

TSRV CHash::Init(const u32* pnHashId)
{
    if (pnHashId == nullptr)
        return TSR_INVALID_PARAM;
    TSRV rv = m_digest.DigestInit(*pnHashId);
    m_bFinished = 0;
    // The old value is wiped and the object reopened even when DigestInit failed; rv still reports
    // that failure.
    SecureZero(m_abValue, sizeof(m_abValue));
    m_nValueLen = 0;
    return rv;
}

TSRV CHash::HashData(const u8* pbData, u32 nLen)
{
    if (m_bFinished)
        return TSR_HASH_NOT_INIT;
    return m_digest.DigestUpdate(pbData, &nLen);
}

TSRV CHash::Final(u8* pbOut, u32* pnLen)
{
    if (m_bFinished)
        return TSR_HASH_NOT_INIT;
    return m_digest.DigestFinal(pbOut, pnLen);
}

TSRV CHash::GetHashParam(const u32* pnId, u8* pbData, u32* pnLen)
{
    if (pnId == nullptr || pnLen == nullptr)
        return TSR_INVALID_PARAM;
    switch (*pnId) {
    case HP_ALGID: {
        u32 id = m_digest.GetAlgID();
        if (id == DIGEST_ALG_NONE || id == 0)
            return TSR_HASH_NOT_INIT;
        const u32 calg = AlgIDToCalg(&id);
        return PutValue(&calg, sizeof(calg), pbData, pnLen);
    }
    case HP_HASHSIZE: {
        const u32 n = m_digest.GetHashLen();
        if (n == 0)
            return TSR_HASH_NOT_INIT;
        return PutValue(&n, sizeof(n), pbData, pnLen);
    }
    case HP_HASHVAL: {
        // Even a size query ends the digest, because the value is computed before pbData is looked
        // at. Keeping it lets the second call, or a retry after a short buffer, copy the same
        // bytes without running DigestFinal again.
        if (!m_bFinished) {
            u8 area[64];
            CScopedWipe wipeArea(area, sizeof(area));
            u32 n = sizeof(area);
            TSRV rv = m_digest.DigestFinal(area, &n);
            if (rv != TSR_OK) {
                if (pbData == nullptr)
                    *pnLen = 0;
                return rv;
            }
            std::memcpy(m_abValue, area, n);
            m_nValueLen = n;
            m_bFinished = 1;
        }
        return PutValue(m_abValue, m_nValueLen, pbData, pnLen);
    }
    default: return TSR_INVALID_PARAM;
    }
}

TSRV CHash::SetHashParam(const u32* pnId, const u8* pbData)
{
    if (pnId == nullptr || *pnId != HP_HASHVAL || pbData == nullptr)
        return TSR_INVALID_PARAM;
    if (m_bFinished)
        return TSR_DATA_ERROR;
    // No length comes with pbData, so the caller must supply at least as many bytes as the current
    // algorithm's digest; Init therefore has to come first.
    const u32 n = m_digest.GetHashLen();
    if (n < 1 || n > sizeof(m_abValue))
        return TSR_HASH_NOT_INIT;
    std::memcpy(m_abValue, pbData, n);
    m_nValueLen = n;
    m_bFinished = 1;
    return TSR_OK;
}
