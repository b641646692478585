/*
 * Reads attributes out of DER certificates with OpenSSL and adds, finds and deletes certificates
 * in the system's stores. CCertificate holds its own copy of the DER and hands it to the free
 * functions, which parse it afresh on each call, so no parsed state is shared between calls.
 * Attribute values leave through one helper that sets the in/out length rule. Store operations
 * first choose a store name from the type, then derive an id from the public key, and pass both
 * with the DER to the platform layer. The cache file's clearing also comes through the delete
 * function here.
 */
#include "cspp11/TSUtility/Certificate/Certificate.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "common/log/Logger.h"
#include "cspp11/TSKeyMgr/TokenLayout.h"
#include "cspp11/TSUtility/Certificate/CertCache.h"
#include "platform/PlatCertStore.h"

namespace {

// Owns a parsed certificate.
class CX509 {
public:
    CX509(const u8* p, size_t n)
    {
        // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy. A
        // failed parse leaves a null pointer, which callers test through Get() and X509_free
        // accepts.
        const unsigned char* q = p;
        m_p = p != nullptr && n > 0 ? d2i_X509(nullptr, &q, static_cast<long>(n)) : nullptr;
    }
    ~CX509() { X509_free(m_p); }
    // Copying is barred because two owners would free the same X509.
    CX509(const CX509&) = delete;
    CX509& operator=(const CX509&) = delete;
    X509* Get() const { return m_p; }

private:
    X509* m_p;
};

// On entry *pnLen is the room in pOut, on return the size of the value, also when it did not fit.
// A caller can thus pass a null pOut, take TSR_BUFFER_TOO_SMALL with the needed size, and call
// again. pnLen itself must not be null; ReadCertAttribute checks that.
TSRV Put(const void* pValue, u32 n, u8* pOut, u32* pnLen)
{
    const u32 nRoom = *pnLen;
    *pnLen = n;
    if (pOut == nullptr || nRoom < n)
        return TSR_BUFFER_TOO_SMALL;
    if (n > 0)
        std::memcpy(pOut, pValue, n);
    return TSR_OK;
}

// The common name as UTF-8 with its terminator, or the encoded name.
TSRV PutName(const X509_NAME* pName, u32 bAsText, u8* pOut, u32* pnLen)
{
    if (pName == nullptr)
        return TSR_CERT_DATA;
    if (bAsText) {
        // Searching from -1 finds the first common name. A name without one falls through to the
        // DER encoding below, even when text was asked for.
        const int i = X509_NAME_get_index_by_NID(pName, NID_commonName, -1);
        if (i >= 0) {
            unsigned char* pUtf8 = nullptr;
            const int n = ASN1_STRING_to_UTF8(&pUtf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(pName, i)));
            if (n < 0)
                return TSR_CERT_DATA;
            std::vector<u8> v(pUtf8, pUtf8 + n);
            OPENSSL_free(pUtf8);
            v.push_back(0);
            return Put(v.data(), static_cast<u32>(v.size()), pOut, pnLen);
        }
    }
    // With a null target pointer the i2d functions allocate the buffer themselves, so it must be
    // freed with OPENSSL_free after Put has copied from it.
    unsigned char* pEnc = nullptr;
    const int n = i2d_X509_NAME(pName, &pEnc);
    if (n < 0)
        return TSR_CERT_DATA;
    const TSRV rv = Put(pEnc, static_cast<u32>(n), pOut, pnLen);
    OPENSSL_free(pEnc);
    return rv;
}

// Days from 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so that a leap day falls at the end of its year; January and
    // February belong to the year before. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306,
    // doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// A time as a FILETIME: 100-nanosecond steps since 1601-01-01, little-endian.
TSRV PutFileTime(const ASN1_TIME* t, u8* pOut, u32* pnLen)
{
    struct tm tmv;
    std::memset(&tmv, 0, sizeof(tmv));
    if (t == nullptr || ASN1_TIME_to_tm(t, &tmv) != 1)
        return TSR_CERT_DATA;
    // struct tm counts years from 1900 and months from 0, while DaysFromCivil takes the full year
    // and months 1 to 12.
    const int64_t days =
        DaysFromCivil(tmv.tm_year + 1900, static_cast<unsigned>(tmv.tm_mon + 1), static_cast<unsigned>(tmv.tm_mday));
    const int64_t secs = days * 86400 + tmv.tm_hour * 3600 + tmv.tm_min * 60 + tmv.tm_sec;
    // 11644473600 is the number of seconds in the 134774 days from 1601-01-01 to 1970-01-01.
    // Midnight of 1970-01-01 thus gives 116444736000000000.
    const uint64_t ft = static_cast<uint64_t>(secs + 11644473600LL) * 10000000ULL;
    u8 b[8];
    // Written byte by byte, lowest first, so the result does not depend on the host's byte order.
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<u8>(ft >> (8 * i));
    return Put(b, sizeof(b), pOut, pnLen);
}

bool CommonName(const u8* pDer, u32 nLen, u32 nAttr, std::string* pOut)
{
    // Room for a common name of 511 bytes and its terminator; a longer one makes the call fail.
    // The terminator is counted in n and is left out of the string.
    u8 buf[512];
    u32 n = sizeof(buf);
    if (ReadCertAttribute(pDer, nLen, nAttr, buf, &n, 1) != TSR_OK)
        return false;
    pOut->assign(reinterpret_cast<const char*>(buf), n > 0 ? n - 1 : 0);
    return true;
}

}  // namespace

// Parses the certificate before looking at nAttr, so bad DER gives TSR_CERT_DATA for unknown
// attributes too. bAsText matters only for the subject and the issuer.
TSRV ReadCertAttribute(const u8* pbDer, size_t nLen, u32 nAttr, u8* pOut, u32* pnLen, u32 bAsText)
{
    if (pnLen == nullptr)
        return TSR_INVALID_PARAM;
    CX509 x(pbDer, nLen);
    if (x.Get() == nullptr)
        return TSR_CERT_DATA;
    X509* c = x.Get();
    switch (nAttr) {
    case CERT_ATTR_SUBJECT: return PutName(X509_get_subject_name(c), bAsText, pOut, pnLen);
    case CERT_ATTR_ISSUER: return PutName(X509_get_issuer_name(c), bAsText, pOut, pnLen);
    case CERT_ATTR_VERSION: {
        // X509 versions are encoded from zero, so a v3 certificate gives 2. The four bytes are in
        // the host's order.
        const u32 v = static_cast<u32>(X509_get_version(c));
        return Put(&v, sizeof(v), pOut, pnLen);
    }
    case CERT_ATTR_SERIAL: {
        unsigned char* p = nullptr;
        // The value is the whole DER INTEGER with tag and length: serial number 5 comes out as 02
        // 01 05.
        const int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(c), &p);
        if (n < 0)
            return TSR_CERT_DATA;
        const TSRV rv = Put(p, static_cast<u32>(n), pOut, pnLen);
        OPENSSL_free(p);
        return rv;
    }
    case CERT_ATTR_SIGALG_PARAMS: {
        const ASN1_OBJECT* pObj = nullptr;
        int nType = V_ASN1_UNDEF;
        const void* pVal = nullptr;
        X509_ALGOR_get0(&pObj, &nType, &pVal, X509_get0_tbs_sigalg(c));
        // Absent parameters are a value of length 0, unlike an explicit NULL, which is encoded as
        // 05 00.
        if (nType == V_ASN1_UNDEF)
            return Put(nullptr, 0, pOut, pnLen);
        ASN1_TYPE* t = ASN1_TYPE_new();
        // ASN1_TYPE_set1 copies the value, so freeing t leaves the certificate's own parameters
        // untouched.
        if (t == nullptr || ASN1_TYPE_set1(t, nType, pVal) != 1) {
            ASN1_TYPE_free(t);
            return TSR_NO_MEMORY;
        }
        unsigned char* p = nullptr;
        const int n = i2d_ASN1_TYPE(t, &p);
        ASN1_TYPE_free(t);
        if (n < 0)
            return TSR_CERT_DATA;
        const TSRV rv = Put(p, static_cast<u32>(n), pOut, pnLen);
        OPENSSL_free(p);
        return rv;
    }
    case CERT_ATTR_NOT_BEFORE: return PutFileTime(X509_get0_notBefore(c), pOut, pnLen);
    case CERT_ATTR_NOT_AFTER: return PutFileTime(X509_get0_notAfter(c), pOut, pnLen);
    case CERT_ATTR_PUBLIC_KEY: {
        const ASN1_BIT_STRING* pBits = X509_get0_pubkey_bitstr(c);
        if (pBits == nullptr)
            return TSR_CERT_DATA;
        // These are the contents of the key's bit string, without the algorithm identifier around
        // it.
        return Put(ASN1_STRING_get0_data(pBits), static_cast<u32>(ASN1_STRING_length(pBits)), pOut, pnLen);
    }
    case CERT_ATTR_KEY_USAGE: {
        const uint32_t ku = X509_get_key_usage(c);
        // OpenSSL returns UINT32_MAX when the extension is absent, which becomes 0 here rather
        // than all bits set. The low byte holds digitalSignature (0x80) down to encipherOnly
        // (0x01); decipherOnly lies above it and is dropped.
        const u8 b = ku == UINT32_MAX ? 0 : static_cast<u8>(ku & 0xFF);
        return Put(&b, 1, pOut, pnLen);
    }
    case CERT_ATTR_SUBJECT_KEY_ID: {
        const ASN1_OCTET_STRING* pId = X509_get0_subject_key_id(c);
        if (pId == nullptr || ASN1_STRING_length(pId) > 255)
            return TSR_DATA_ERROR;
        std::vector<u8> v;
        // One length byte precedes the id, hence the limit of 255 above: an id of 20 bytes gives
        // 21, the first being 0x14.
        v.push_back(static_cast<u8>(ASN1_STRING_length(pId)));
        v.insert(v.end(), ASN1_STRING_get0_data(pId), ASN1_STRING_get0_data(pId) + ASN1_STRING_length(pId));
        return Put(v.data(), static_cast<u32>(v.size()), pOut, pnLen);
    }
    // An unknown attribute succeeds with length 0 and leaves pOut alone.
    default: *pnLen = 0; return TSR_OK;
    }
}

// The id is the SHA-256 of the DER public key info as 64 uppercase hex digits. It depends on the
// key alone, so a renewed certificate with the same key has the same id. pOut is untouched on
// failure.
TSRV CertKeyId(const u8* pbDer, size_t nLen, std::string* pOut)
{
    CX509 x(pbDer, nLen);
    if (x.Get() == nullptr)
        return TSR_CERT_DATA;
    unsigned char* p = nullptr;
    const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.Get()), &p);
    if (n <= 0)
        return TSR_CERT_DATA;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned nMd = 0;
    const int ok = EVP_Digest(p, static_cast<size_t>(n), md, &nMd, EVP_sha256(), nullptr);
    OPENSSL_free(p);
    if (ok != 1)
        return TSR_FAIL;
    static const char kHex[] = "0123456789ABCDEF";
    pOut->clear();
    for (unsigned i = 0; i < nMd; ++i) {
        pOut->push_back(kHex[md[i] >> 4]);
        pOut->push_back(kHex[md[i] & 15]);
    }
    return TSR_OK;
}

TSRV DeleteCertFromStore(const u8* pbDer, u32 nLen, u32 nType, i32 bRoot)
{
    if (pbDer == nullptr || nLen == 0 || pbDer[0] == 0)
        return TSR_INVALID_PARAM;
    // bRoot counts only for CERT_TYPE_CA; for other types the store is "MY" whatever it says.
    const char* szStore = nType == CERT_TYPE_CA ? (bRoot ? "ROOT" : "CA") : "MY";
    std::string strId;
    if (CertKeyId(pbDer, nLen, &strId) != TSR_OK)
        return TSR_FAIL;
    const plat::Err e = plat::CertStoreDelete(szStore, pbDer, nLen, strId);
    if (e != plat::Err::Ok) {
        TS_LOG(TS_LOG_ERR, "DeleteCertFromStore failed.-dwCertType:0x%08x. LastError:0x%08x", nType,
               plat::LastErrorCode());
        return TSR_FAIL;
    }
    return TSR_OK;
}

// The caller owns the returned object. Running out of memory gives null instead of an exception.
ICertificate* ICertificate::CreateICertificate(u32 nType, const u8* pbDer, u32 nLen)
{
    try {
        return new CCertificate(nType, pbDer, nLen);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

CCertificate::CCertificate(u32 nType, const u8* pbDer, u32 nLen) : m_nLen(0), m_nType(nType)
{
    // A null pointer counts as an empty certificate whatever nLen says, and bytes beyond
    // CERT_MAX_LEN are not kept.
    if (pbDer != nullptr)
        m_nLen = nLen < CERT_MAX_LEN ? nLen : CERT_MAX_LEN;
    // Never empty, so that Der() points at a zero byte for an empty certificate.
    m_vecDer.assign(m_nLen != 0 ? m_nLen : 1, 0);
    if (m_nLen != 0)
        std::memcpy(m_vecDer.data(), pbDer, m_nLen);
}

// Compares the common names of subject and issuer; no signature is checked. The answer, 1 or 0,
// shares its return type with the error codes, so callers must tell them apart.
TSRV CCertificate::IsSelfSigned()
{
    if (m_nLen == 0)
        return TSR_INVALID_PARAM;
    std::string strSubject, strIssuer;
    if (!CommonName(Der(), m_nLen, CERT_ATTR_SUBJECT, &strSubject) ||
        !CommonName(Der(), m_nLen, CERT_ATTR_ISSUER, &strIssuer))
        return TSR_CERT_DATA;
    return strSubject == strIssuer ? 1u : 0u;
}

const char* CCertificate::StoreName()
{
    if (m_nType != CERT_TYPE_CA)
        return "MY";
    return IsSelfSigned() != 0 ? "ROOT" : "CA";
}

TSRV CCertificate::Register(const char* szProvider, const char* szContainerPath, u32 nKeySpec)
{
    if (m_nLen == 0 || Der()[0] == 0 || szProvider == nullptr || szContainerPath == nullptr)
        return TSR_INVALID_PARAM;
    const char* szStore = StoreName();
    std::string strId;
    if (CertKeyId(Der(), m_nLen, &strId) != TSR_OK)
        return TSR_CERT_DATA;
    plat::CertProvInfo info;
    info.strContainer = szContainerPath;
    info.strProvider = szProvider;
    info.nProvType = 1;  // PROV_RSA_FULL
    // Specs 1 and 3 fix the stored key spec as 1 and 2. Other values let the certificate's key
    // usage decide.
    if (nKeySpec == 1) {
        info.nKeySpec = 1;
    } else if (nKeySpec == 3) {
        info.nKeySpec = 2;
    } else {
        u8 ku = 0;
        u32 n = 1;
        ReadCertAttribute(Der(), m_nLen, CERT_ATTR_KEY_USAGE, &ku, &n, 0);
        // 0xC0 covers digitalSignature and nonRepudiation. A usage of 0xA0 leaves 0x80 and gives
        // 2, while 0x30 leaves 0 and gives 1. If the attribute cannot be read, ku stays 0 and the
        // result is 1.
        info.nKeySpec = (ku & 0xC0) != 0 ? 2u : 1u;
    }
    const plat::Err e = plat::CertStoreAdd(szStore, Der(), m_nLen, strId, info);
    if (e == plat::Err::Other)
        return TSR_CERT_DATA;
    if (e != plat::Err::Ok) {
        TS_LOG(TS_LOG_ERR, "CertOpenStore Failed.-dwCertType:0x%08x. LastError:0x%08x", m_nType, plat::LastErrorCode());
        return TSR_FAIL;
    }
    return TSR_OK;
}

TSRV CCertificate::UnRegister()
{
    const TSRV self = IsSelfSigned();
    return DeleteCertFromStore(Der(), m_nLen, m_nType, self == 1 ? 1 : 0);
}

TSRV CCertificate::IsRegistered()
{
    if (m_nLen == 0 || Der()[0] == 0)
        return TSR_INVALID_PARAM;
    std::string strId;
    if (CertKeyId(Der(), m_nLen, &strId) != TSR_OK)
        return TSR_CERT_DATA;
    const plat::Err e = plat::CertStoreFind(StoreName(), Der(), m_nLen, strId);
    if (e == plat::Err::Ok)
        return TSR_OK;
    // A certificate that is simply not there is kept apart from a store that could not be
    // searched.
    return e == plat::Err::NotFound ? TSR_CERT_NOT_FOUND : TSR_FAIL;
}

TSRV CCertificate::View(void* hParent)
{
    if (hParent == nullptr || m_nLen == 0 || Der()[0] == 0)
        return TSR_INVALID_PARAM;
    u32 nSysError = 0;
    const plat::Err e = plat::CertView(hParent, Der(), m_nLen, &nSysError);
    if (e == plat::Err::Ok)
        return TSR_OK;
    if (e == plat::Err::Other)
        return nSysError != 0 ? nSysError : TSR_CERT_DATA;
    // No certificate dialog on this system (or its library is missing).
    TS_LOG(TS_LOG_INF, "CCertificate::View: no certificate dialog on this system. LastError:0x%08x", nSysError);
    return TSR_NOT_SUPPORTED;
}

TSRV CCertificate::AddToCache(const char* const* pszName)
{
    if (m_nLen == 0 || pszName == nullptr || *pszName == nullptr || (*pszName)[0] == '\0')
        return TSR_INVALID_PARAM;
    // The name must be a hexadecimal serial and the DER must fit one 2048-byte record; otherwise
    // the append refuses with TSR_INVALID_PARAM.
    return AppendCertCacheRecord(*pszName, Der(), m_nLen);
}

TSRV CCertificate::GetAttribute(u32 nAttr, u8* pOut, u32* pnLen, u32 bAsText)
{
    // An empty certificate passes length 0, which does not parse and gives TSR_CERT_DATA.
    return ReadCertAttribute(Der(), m_nLen, nAttr, pOut, pnLen, bAsText);
}
