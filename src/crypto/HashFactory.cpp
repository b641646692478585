// The hash factory and the combined MD5-and-SHA-1 digest.
#include <new>

#include "common/base/TSResult.h"
#include "crypto/SoftHash.h"

// Valid only for objects made with new, as CreateSoftHash does; the pointer is dead afterwards.
void CSSL3SHAMD5::Release() { delete this; }

void CSSL3SHAMD5::Init()
{
    m_objMD5.Init();
    m_objSHA1.Init();
}

void CSSL3SHAMD5::Update(const u8* data, u32 length)
{
    m_objMD5.Update(data, length);
    m_objSHA1.Update(data, length);
}

// Needs room for both digests: MD5 fills bytes 0 to 15 and SHA-1 follows from byte 16.
void CSSL3SHAMD5::Final(u8* out)
{
    m_objMD5.Final(out);
    m_objSHA1.Final(out + MD5_DIGEST_LEN);
}

// On success the caller owns the object and ends its life with Release.
TSRV CreateSoftHash(const u32* algId, ISoftHash** out)
{
    // Null arguments are refused rather than dereferenced.
    if (algId == nullptr || out == nullptr) {
        return TSR_INVALID_PARAM;
    }
    ISoftHash* pHash = nullptr;
    switch (*algId) {
    case ALGID_MD5: pHash = new (std::nothrow) CMD5(); break;
    case ALGID_SSL3_SHAMD5: pHash = new (std::nothrow) CSSL3SHAMD5(); break;
    case ALGID_SM3: pHash = new (std::nothrow) CSM3(); break;
    case ALGID_SHA1: pHash = new (std::nothrow) CSHA1(); break;
    case ALGID_SHA256: pHash = new (std::nothrow) CSHA256(); break;
    // Returns before *out is written, so the caller's pointer keeps its old value; a failed
    // allocation stores null instead.
    default: return TSR_ALG_NOT_SUPPORTED;
    }
    *out = pHash;
    return (pHash != nullptr) ? TSR_OK : TSR_NO_MEMORY;
}
