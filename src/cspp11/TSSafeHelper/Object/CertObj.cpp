/*
 * Implements the token's certificate objects: X.509 certificates, which can be kept on the card,
 * and attribute certificates, which live in a session. SetAttrValue stages a template in local
 * copies, commits them, and for a new token certificate either loads an existing card file or
 * writes a new one. Writing picks a container and one of its key pairs, stores the file, updates
 * the container record, then registers and caches the certificate. The X.509 value is held in the
 * card file's layout, header first, so it can be written and compared as it is. Release takes the
 * opposite path.
 */
#include "cspp11/TSSafeHelper/Object/CertObj.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/log/Logger.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "cspp11/TSSafeHelper/AlgIdConvert.h"
#include "cspp11/TSSafeHelper/Container.h"
#include "cspp11/TSSafeHelper/Key.h"
#include "cspp11/TSSafeHelper/Object/AttrUtil.h"
#include "cspp11/TSSafeHelper/Object/KeyObjects.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"
#include "cspp11/TSUtility/Certificate/Certificate.h"

using namespace objattr;

namespace {

// A container owns two neighbouring certificate files, exchange first and signature second, so the
// range spans 2 * APP_MAX_CONTAINERS ids and its last id is one less than that above the base.
constexpr u16 kCertFidLast = static_cast<u16>(FID_CERT_EXCH + 2 * APP_MAX_CONTAINERS - 1);
// Root certificates have one file per container.
constexpr u16 kRootFidLast = static_cast<u16>(FID_ROOTCERT_BASE + APP_MAX_CONTAINERS - 1);

bool IsPairCertFid(u32 w) { return w >= FID_CERT_EXCH && w <= kCertFidLast; }
bool IsRootCertFid(u32 w) { return w >= FID_ROOTCERT_BASE && w <= kRootFidLast; }

// The container index and the pair (2 for the root certificate) of a certificate file.
bool CertFilePlace(u32 wFid, u32* pnIndex, u32* pnSel)
{
    // Undoes FID_CERT_EXCH + 2 * i + s, the formula the write functions use. An id 7 above the
    // base gives index 3 and pair 1.
    if (IsPairCertFid(wFid)) {
        *pnIndex = (wFid - FID_CERT_EXCH) / 2;
        *pnSel = (wFid - FID_CERT_EXCH) % 2;
        return true;
    }
    if (IsRootCertFid(wFid)) {
        *pnIndex = wFid - FID_ROOTCERT_BASE;
        *pnSel = 2;
        return true;
    }
    // The outputs are not written for an id outside both ranges, so callers set them beforehand or
    // look at the result first.
    return false;
}

// The size of the DER element a value holds; false when it holds none.
bool ElementSize(const u8* p, u32 n, u32* pnSize) { return DerElementSize(p, n, pnSize) == TSR_OK; }

// A fixed field takes the DER element that begins an attribute's bytes.
CK_RV TakeElement(const CK_ATTRIBUTE* pTemplate, u32 nCount, CK_ATTRIBUTE_TYPE type, u8* pField, u32 nRoom)
{
    // An absent attribute is a success that leaves the field alone, which lets one call serve both
    // a new object and a change of single attributes.
    const CK_ATTRIBUTE* a = Find(pTemplate, nCount, type);
    if (a == nullptr)
        return CKR_OK;
    u32 nSize = 0;
    if (a->pValue == nullptr || !ElementSize(static_cast<const u8*>(a->pValue), a->ulValueLen, &nSize))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // The element's own size counts, not the attribute's length. A 10-byte value that begins 30 06
    // holds an 8-byte element; 8 bytes are stored and the last 2 are dropped.
    if (nSize > nRoom)
        return CKR_BUFFER_TOO_SMALL;
    // The old content may have been longer; without the zero fill its tail would remain behind the
    // new element and take part in matching.
    std::memset(pField, 0, nRoom);
    std::memcpy(pField, a->pValue, nSize);
    return CKR_OK;
}

// The same at the element's real size.
CK_RV TakeElement(const CK_ATTRIBUTE* pTemplate, u32 nCount, CK_ATTRIBUTE_TYPE type, std::vector<u8>* pOut)
{
    const CK_ATTRIBUTE* a = Find(pTemplate, nCount, type);
    if (a == nullptr)
        return CKR_OK;
    u32 nSize = 0;
    if (a->pValue == nullptr || !ElementSize(static_cast<const u8*>(a->pValue), a->ulValueLen, &nSize))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const u8* p = static_cast<const u8*>(a->pValue);
    pOut->assign(p, p + nSize);
    return CKR_OK;
}

// A fixed field's element (a never-set field answers 00 00).
CK_RV AnswerField(CK_ATTRIBUTE& a, const u8* pField, u32 nRoom)
{
    u32 n = 2;
    // The length is set again so that the answer does not depend on what a failed ElementSize left
    // in n.
    if (!ElementSize(pField, nRoom, &n))
        n = 2;
    return Answer(a, pField, n);
}

CK_RV AnswerElement(CK_ATTRIBUTE& a, const std::vector<u8>& v)
{
    // Gives an element held in a vector the same 00 00 answer for "not set" that AnswerField gives
    // for a fixed field.
    static const u8 kEmpty[2] = {0, 0};
    return v.empty() ? Answer(a, kEmpty, 2) : Answer(a, v.data(), static_cast<u32>(v.size()));
}

// Lower-casing keeps the length, so the position found in the copy is also valid in the caller's
// label; _WriteCertByLabel cuts the container name there. Without a match the position is npos.
bool ContainsNoCase(const char* szLabel, const char* szWord, size_t* pnPos = nullptr)
{
    std::string l(szLabel), w(szWord);
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char can have for bytes above 0x7F.
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t n = l.find(w);
    if (pnPos != nullptr)
        *pnPos = n;
    return n != std::string::npos;
}

// The whole certificate file: its header, then as many bytes as the header says.
TSRV ReadCertFile(IDevice* pDev, u16 wFid, std::vector<u8>* pOut)
{
    u8 hdr[CERT_FILE_HEADER_LEN];
    TSRV rv = ReadPlain(pDev, wFid, 0, hdr, sizeof(hdr));
    if (rv != TSR_OK)
        return rv;
    const u32 n = CertLengthFromHeader(hdr);
    // The length comes from the card, so it is bounded before it sizes the buffer. Zero is refused
    // too: a file without a certificate is an error here.
    if (n == 0 || n > CERT_MAX_LEN - CERT_FILE_HEADER_LEN)
        return TSR_CERT_DATA;
    try {
        pOut->assign(n + CERT_FILE_HEADER_LEN, 0);
    } catch (const std::bad_alloc&) {
        return TSR_NO_MEMORY;
    }
    // The header stays in front of the data, which gives the buffer the same layout as m_vecValue;
    // callers compare the two directly or swap one into the other.
    std::memcpy(pOut->data(), hdr, sizeof(hdr));
    return ReadPlain(pDev, wFid, CERT_FILE_HEADER_LEN, pOut->data() + CERT_FILE_HEADER_LEN, n);
}

// The RSA modulus of a certificate's key (big-endian, no leading zeros); false for
// another kind of key.
bool CertRsaModulus(const u8* pbDer, u32 nDer, std::vector<u8>* pOut)
{
    // d2i_X509 moves the pointer it is given, so it works on a copy and pbDer stays at the start.
    const unsigned char* q = pbDer;
    X509* x = d2i_X509(nullptr, &q, static_cast<long>(nDer));
    if (x == nullptr)
        return false;
    bool bOk = false;
    // The get0 call lends the key, which belongs to the certificate: it must not be freed, and it
    // is gone after X509_free. The modulus, by contrast, is a new number that this function frees.
    EVP_PKEY* k = X509_get0_pubkey(x);
    BIGNUM* n = nullptr;
    if (k != nullptr && EVP_PKEY_base_id(k) == EVP_PKEY_RSA &&
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
        pOut->assign(static_cast<size_t>(BN_num_bytes(n)), 0);
        // BN_bn2bin writes the shortest big-endian form, which is why FindCertKey strips leading
        // zeros from the card's modulus before comparing.
        BN_bn2bin(n, pOut->data());
        bOk = true;
    }
    // BN_free accepts null, so this also serves the paths on which no modulus was read.
    BN_free(n);
    X509_free(x);
    return bOk;
}

// A posted notice that the token's certificates changed.
void Broadcast() { PostCertChange(); }

}  // namespace

// ---- parsing -----------------------------------------------------------------------------

TSRV NameCommonName(const u8* pbName, u32 nLen, char* szOut, u32 nRoom)
{
    // Takes the first common name from a DER-encoded name and writes it as terminated UTF-8 text.
    // A name without a common name is a success with empty text; bytes that do not decode give
    // TSR_CERT_DATA.
    if (szOut == nullptr || nRoom == 0)
        return TSR_INVALID_PARAM;
    // Cleared before the other checks, so the text is terminated on the failure paths below as
    // well.
    std::memset(szOut, 0, nRoom);
    if (pbName == nullptr || nLen == 0)
        return TSR_CERT_DATA;
    const unsigned char* q = pbName;
    X509_NAME* pName = d2i_X509_NAME(nullptr, &q, static_cast<long>(nLen));
    if (pName == nullptr)
        return TSR_CERT_DATA;
    TSRV rv = TSR_OK;
    const int i = X509_NAME_get_index_by_NID(pName, NID_commonName, -1);
    if (i >= 0) {
        unsigned char* pUtf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&pUtf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(pName, i)));
        if (n < 0) {
            rv = TSR_CERT_DATA;
        } else {
            // One byte is kept for the terminator that the zero fill has already set. With room
            // for 128 bytes, a 200-byte name is cut to 127.
            const u32 nCopy = static_cast<u32>(n) < nRoom - 1 ? static_cast<u32>(n) : nRoom - 1;
            std::memcpy(szOut, pUtf8, nCopy);
            // OpenSSL allocates the UTF-8 text, so it goes back through OPENSSL_free; the entry
            // and its string belong to the name.
            OPENSSL_free(pUtf8);
        }
    }
    X509_NAME_free(pName);
    return rv;
}

// Splits a certificate file into its DER range, issuer, serial number and common name. The DER
// bytes are not copied: pbDer is the pointer that UnframeCertificate gave, so the file buffer must
// be kept while pbDer is in use.
TSRV ParseTokenCertFile(const u8* pbFile, u32 nFile, SCertFileInfo* pOut)
{
    if (pOut == nullptr)
        return TSR_INVALID_PARAM;
    *pOut = SCertFileInfo();
    const u8* pDer = nullptr;
    u32 n = 0, nElem = 0;
    // The certificate must be one SEQUENCE (tag 0x30) that fills the framed length exactly. A
    // header that says 500 in front of a 498-byte element is refused.
    if (UnframeCertificate(pbFile, nFile, &pDer, &n) != TSR_OK || n == 0 || pDer[0] != 0x30 ||
        !ElementSize(pDer, n, &nElem) || nElem != n)
        return TSR_CERT_DATA;
    try {
        // Stands in as the output buffer while just the sizes are asked for, with a length of 0.
        // In that pass TSR_CERT_DATA alone counts as a failure; the second pass must return
        // TSR_OK.
        u8 buf[1];
        u32 nIssuer = 0, nSerial = 0;
        // Sizes first, then the values.
        if (ReadCertAttribute(pDer, n, CERT_ATTR_ISSUER, buf, &nIssuer, 0) == TSR_CERT_DATA ||
            ReadCertAttribute(pDer, n, CERT_ATTR_SERIAL, buf, &nSerial, 0) == TSR_CERT_DATA)
            return TSR_CERT_DATA;
        pOut->issuer.assign(nIssuer, 0);
        pOut->serial.assign(nSerial, 0);
        if (ReadCertAttribute(pDer, n, CERT_ATTR_ISSUER, pOut->issuer.data(), &nIssuer, 0) != TSR_OK ||
            ReadCertAttribute(pDer, n, CERT_ATTR_SERIAL, pOut->serial.data(), &nSerial, 0) != TSR_OK)
            return TSR_CERT_DATA;
        u32 nSubject = 0;
        // The result is not looked at here, because the read of the value below checks for
        // failure.
        ReadCertAttribute(pDer, n, CERT_ATTR_SUBJECT, buf, &nSubject, 0);
        std::vector<u8> subject(nSubject, 0);
        if (ReadCertAttribute(pDer, n, CERT_ATTR_SUBJECT, subject.data(), &nSubject, 0) != TSR_OK)
            return TSR_CERT_DATA;
        char szCn[CERT_OBJ_FIELD_LEN];
        if (NameCommonName(subject.data(), nSubject, szCn, sizeof(szCn)) != TSR_OK)
            return TSR_CERT_DATA;
        pOut->strCommonName = szCn;
    } catch (const std::bad_alloc&) {
        return TSR_NO_MEMORY;
    }
    // Set last, so after a failure pbDer keeps its initial value, although issuer and serial may
    // already be filled.
    pOut->pbDer = pDer;
    pOut->nDer = n;
    return TSR_OK;
}

// ---- CObjCert ----------------------------------------------------------------------------

CObjCert::CObjCert(IDevice* pDevice) : CStorage(pDevice), m_nCertType(CK_UNSET), m_bTrusted(0) {}

// The part of Clone that both certificate classes share; each class then copies its own fields.
void CObjCert::CopyCertFrom(const CObjCert& src)
{
    CopyStorageFrom(src);
    m_nCertType = src.m_nCertType;
    m_bTrusted = src.m_bTrusted;
}

// Both IsValidateAttribute methods end here for the types they do not handle themselves. The
// certificate type can be given at creation but not changed or altered in a copy. CKA_TRUSTED
// cannot come from a template at all: creation answers CKR_TEMPLATE_INCONSISTENT, set and copy
// answer CKR_ATTRIBUTE_READ_ONLY.
CK_RV CObjCert::ValidateCertAttr(u32 nOp, const CK_ATTRIBUTE& a) const
{
    if (nOp == SAFE_OBJ_ATTR_GENERATE || nOp == SAFE_OBJ_ATTR_DERIVE)
        return CKR_ARGUMENTS_BAD;
    if (a.type == CKA_CERTIFICATE_TYPE || a.type == CKA_TRUSTED) {
        if (nOp == SAFE_OBJ_ATTR_CREATE)
            return a.type == CKA_TRUSTED ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
        if (nOp == SAFE_OBJ_ATTR_SET || nOp == SAFE_OBJ_ATTR_COPY)
            return CKR_ATTRIBUTE_READ_ONLY;
        return CKR_ARGUMENTS_BAD;
    }
    return ValidateStorageAttr(nOp, a);
}

// The middle of the answer chain: the derived class tries its own types first, then these two are
// tried, and what remains goes to the storage attributes.
CK_RV CObjCert::GetCertAttr(CK_ATTRIBUTE& a) const
{
    if (a.type == CKA_CERTIFICATE_TYPE)
        return Answer(a, &m_nCertType, 4);
    if (a.type == CKA_TRUSTED)
        return Answer(a, &m_bTrusted, 1);
    return GetStorageAttr(a);
}

bool CObjCert::MatchCertAttr(const CK_ATTRIBUTE& a) const
{
    if (a.type == CKA_CERTIFICATE_TYPE)
        return U32Match(a, m_nCertType);
    if (a.type == CKA_TRUSTED)
        return FlagMatch(a, m_bTrusted);
    return MatchStorageAttr(a);
}

// ---- CCerificateX509 ---------------------------------------------------------------------

CCerificateX509::CCerificateX509(IDevice* pDevice) : CObjCert(pDevice)
{
    // An empty subject text, and an id whose length byte is 0, which reads as an empty id.
    std::memset(m_szSubject, 0, sizeof(m_szSubject));
    std::memset(m_abId, 0, sizeof(m_abId));
}

CCerificateX509::~CCerificateX509() {}

// m_vecValue holds the file header followed by the DER bytes; this skips the header. It is null
// when no certificate is held, so callers that may meet an empty object must check. The pointer
// lasts until m_vecValue is next changed.
const u8* CCerificateX509::Der() const
{
    return m_vecValue.size() > CERT_FILE_HEADER_LEN ? m_vecValue.data() + CERT_FILE_HEADER_LEN : nullptr;
}

// The length is measured from the DER element itself, not taken from the header, and is 0 when no
// certificate is held or the bytes do not form an element. The write functions treat 0 as "nothing
// to write".
u32 CCerificateX509::DerLen() const
{
    if (m_vecValue.size() <= CERT_FILE_HEADER_LEN)
        return 0;
    u32 n = 0;
    return ElementSize(Der(), static_cast<u32>(m_vecValue.size()) - CERT_FILE_HEADER_LEN, &n) ? n : 0;
}

// Builds the card file's layout in memory. The length goes in front with the high byte first: 1000
// bytes (0x03E8) give 03 E8. pbDer must not point into m_vecValue, because assign overwrites or
// moves that buffer before the copy.
void CCerificateX509::SetValue(const u8* pbDer, u32 nDer)
{
    m_vecValue.assign(nDer + CERT_FILE_HEADER_LEN, 0);
    m_vecValue[0] = static_cast<u8>(nDer >> 8);
    m_vecValue[1] = static_cast<u8>(nDer);
    std::memcpy(m_vecValue.data() + CERT_FILE_HEADER_LEN, pbDer, nDer);
}

// Checks a template against the operation without changing the object. Value and subject can be
// given at creation only; issuer, serial number and id are accepted for set, create and copy.
CK_RV CCerificateX509::IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pnOp == nullptr || pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    const u32 nOp = *pnOp;
    if (nOp != SAFE_OBJ_ATTR_SET && nOp != SAFE_OBJ_ATTR_CREATE && nOp != SAFE_OBJ_ATTR_COPY)
        return CKR_ARGUMENTS_BAD;
    // Concerns changes alone: an object that cannot be modified can still be the subject of a
    // create or copy check.
    if (nOp == SAFE_OBJ_ATTR_SET && !m_bModifiable)
        return CKR_ATTRIBUTE_READ_ONLY;
    return ForEach(pTemplate, pnCount, false, [&](const CK_ATTRIBUTE& a, u32) -> CK_RV {
        switch (a.type) {
        case CKA_VALUE:
            if (nOp != SAFE_OBJ_ATTR_CREATE)
                return CKR_ATTRIBUTE_READ_ONLY;
            // The file's header counts 16 bits.
            return a.ulValueLen > CERT_MAX_LEN ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK;
        case CKA_SUBJECT: return nOp == SAFE_OBJ_ATTR_CREATE ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        case CKA_ISSUER:
        case CKA_SERIAL_NUMBER:
        case CKA_ID: return CKR_OK;
        default: return ValidateCertAttr(nOp, a);
        }
    });
}

// Works in two stages. Values are first read into local copies, starting from the present fields
// so that absent attributes keep their value; a failure up to the completeness check leaves the
// object as it was. After the commit the operation decides: a change ends there, a copy may drop
// its file id, and a creation goes on to take or load the certificate.
CK_RV CCerificateX509::SetAttrValue(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    TS_LOG(TS_LOG_DBG, "Enter %s, ulCount=%d", "CCerificateX509::SetAttrValue", pnCount != nullptr ? *pnCount : 0);
    if (pnOp == nullptr || pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    // Insert is also the template check: unknown types, duplicates and lengths without a value are
    // refused before a field is read.
    CAttributeMap map;
    CK_RV rv = map.Insert(pTemplate, *pnCount);
    if (rv != CKR_OK) {
        TS_LOG(TS_LOG_ERR, "%s GetValue failed. rv = 0x%08x", "CCerificateX509::SetAttrValue", rv);
        return rv;
    }
    SStorageFields sf = StorageFields();
    u32 nCertType = m_nCertType;
    u8 abId[CERT_OBJ_FIELD_LEN];
    std::memcpy(abId, m_abId, sizeof(abId));
    std::vector<u8> vecIssuer = m_vecIssuer, vecSerial = m_vecSerial;
    // One result is shared by the whole stage: TakeStorage writes to st.rv too, and once it holds
    // an error the later steps are skipped, so the first failure is the one returned.
    SStage st{map};
    TakeStorage(map, &st.rv, &sf);
    st.Take(CKA_CERTIFICATE_TYPE, &nCertType, 4);
    if (st.rv == CKR_OK)
        st.rv = TakeId(pTemplate, *pnCount, abId);
    // Issuer and serial number: DER elements, held at their own size.
    if (st.rv == CKR_OK)
        st.rv = TakeElement(pTemplate, *pnCount, CKA_ISSUER, &vecIssuer);
    if (st.rv == CKR_OK)
        st.rv = TakeElement(pTemplate, *pnCount, CKA_SERIAL_NUMBER, &vecSerial);
    if (st.rv != CKR_OK) {
        TS_LOG(TS_LOG_ERR, "%s GetValue failed. rv = 0x%08x", "CCerificateX509::SetAttrValue", st.rv);
        return st.rv;
    }
    // Checked after merging, so class and certificate type may come from this template or from an
    // earlier call. A change that leaves both out passes on an object that already has them.
    if (sf.nClass == CK_UNSET || nCertType == CK_UNSET) {
        TS_LOG(TS_LOG_ERR, "%s failed. objClass = %d. certType = %d. rv = 0x%08x", "CCerificateX509::SetAttrValue",
               sf.nClass, nCertType, CKR_TEMPLATE_INCOMPLETE);
        return CKR_TEMPLATE_INCOMPLETE;
    }
    SetStorageFields(sf);
    m_nCertType = nCertType;
    std::memcpy(m_abId, abId, sizeof(m_abId));
    m_vecIssuer.swap(vecIssuer);
    m_vecSerial.swap(vecSerial);
    const u32 nOp = *pnOp;
    if (nOp == SAFE_OBJ_ATTR_SET)
        return CKR_OK;
    if (nOp == SAFE_OBJ_ATTR_COPY) {
        // A session copy has no file of its own.
        if (!m_bToken)
            m_wObjectFID = 0;
        return CKR_OK;
    }
    if (nOp != SAFE_OBJ_ATTR_CREATE)
        return CKR_ARGUMENTS_BAD;
    if (!m_bToken) {
        // A session certificate holds its value and subject too.
        const CK_ATTRIBUTE* pValue = Find(pTemplate, *pnCount, CKA_VALUE);
        // Both are optional for a session certificate; a missing one leaves its field as it was.
        const CK_ATTRIBUTE* pSubject = Find(pTemplate, *pnCount, CKA_SUBJECT);
        if (pValue != nullptr) {
            u32 n = 0;
            if (pValue->pValue == nullptr ||
                !ElementSize(static_cast<const u8*>(pValue->pValue), pValue->ulValueLen, &n))
                return CKR_ATTRIBUTE_VALUE_INVALID;
            SetValue(static_cast<const u8*>(pValue->pValue), n);
        }
        // The result is not used: a subject that does not decode leaves the text empty and the
        // object is still created.
        if (pSubject != nullptr && pSubject->pValue != nullptr)
            NameCommonName(static_cast<const u8*>(pSubject->pValue), pSubject->ulValueLen, m_szSubject,
                           sizeof(m_szSubject));
        m_wObjectFID = 0;
        return CKR_OK;
    }
    // A file id at creation means the certificate is already on the card, so value, subject, id,
    // issuer and serial number are read from there. The trusted flag is set just when that read
    // succeeds.
    if (m_wObjectFID != 0) {
        rv = _ReadAttrValueFormSCard();
        m_bTrusted = rv == CKR_OK ? 1 : 0;
        if (rv != CKR_OK)
            TS_LOG(TS_LOG_ERR, "_ReadAttrValueFormSCard Failed. rv = 0x%08x", rv);
        return rv;
    }
    // Without a file id this is a new token certificate, which is checked and written to the card.
    rv = _SetAttrValueForCreate(pTemplate, pnCount);
    if (rv != CKR_OK)
        TS_LOG(TS_LOG_ERR, "_SetAttrValueForCreate Failed. rv = 0x%08x", rv);
    return rv;
}

// Checks value and subject, puts them into the object and picks the way to the card. Both
// attributes must be present, unlike for a session certificate. The object's label must have been
// committed already, because it decides which write function runs.
CK_RV CCerificateX509::_SetAttrValueForCreate(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    const CK_ATTRIBUTE* pValue = Find(pTemplate, *pnCount, CKA_VALUE);
    const CK_ATTRIBUTE* pSubject = Find(pTemplate, *pnCount, CKA_SUBJECT);
    if (pValue == nullptr || pSubject == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    u32 nDer = 0;
    const u8* pbDer = static_cast<const u8*>(pValue->pValue);
    // The value must begin with a SEQUENCE, and header plus element must fit in CERT_MAX_LEN.
    // Bytes behind the element are ignored, since nDer is the element's size.
    if (pbDer == nullptr || pbDer[0] != 0x30 || !ElementSize(pbDer, pValue->ulValueLen, &nDer) ||
        nDer > CERT_MAX_LEN - CERT_FILE_HEADER_LEN)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    try {
        SetValue(pbDer, nDer);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    // The subject field is the subject's common name (empty when it names none).
    if (pSubject->pValue == nullptr || NameCommonName(static_cast<const u8*>(pSubject->pValue), pSubject->ulValueLen,
                                                      m_szSubject, sizeof(m_szSubject)) != TSR_OK)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // A label that contains one of the three words names the place itself; for another label the
    // place is found by comparing the certificate's key with the container's keys.
    const bool bByLabel = ContainsNoCase(m_szLabel, CERT_LABEL_ROOT) || ContainsNoCase(m_szLabel, CERT_LABEL_EXCH) ||
                          ContainsNoCase(m_szLabel, CERT_LABEL_SIGN);
    const CK_RV rv = bByLabel ? _WriteCertByLabel() : _WriteCertToSCard();
    if (rv != CKR_OK)
        TS_LOG(TS_LOG_ERR, "Exit %s. Failed. rv = 0x%08x", "CCerificateX509::_SetAttrValueForCreate", rv);
    else
        TS_LOG(TS_LOG_DBG, "Exit %s. rv = 0x%08x", "CCerificateX509::_SetAttrValueForCreate", rv);
    return rv;
}

// Finds which key pair of container i belongs to the certificate by comparing RSA moduli: 0 for
// exchange, 1 for signature. A certificate with another kind of key, a free container and a
// container without the matching key all answer CKR_DATA_INVALID. pbFile is the whole container
// file, not one record.
CK_RV CCerificateX509::FindCertKey(ICertificate* pCert, const u8* pbFile, u32 i, u32* pnSel)
{
    (void)pCert;
    const u8* r = pbFile + ContainerRecordOffset(i);
    if (r[REC_OFF_STATUS] == 0)
        return CKR_DATA_INVALID;
    std::vector<u8> mod;
    if (!CertRsaModulus(Der(), DerLen(), &mod))
        return CKR_DATA_INVALID;
    for (u32 s = 0; s < 2; ++s) {
        // A pair without its key files is passed over, as is a key that cannot be opened or
        // exported below; the other pair may still match.
        if (r[REC_OFF_KEY_FILES + s] != KEY_FILE_PAIR)
            continue;
        const u8 byAlg = r[REC_OFF_CARD_ALG + s];
        IKey* pKey = nullptr;
        if (IKey::CreateIKey(m_pIDev, CardAlgToAlgID(&byAlg), static_cast<u16>(i), static_cast<u16>(s),
                             r[REC_OFF_USAGE + s], &pKey) != TSR_OK ||
            pKey == nullptr)
            continue;
        u8 abPub[RSA_PUBKEY_BUF_LEN];
        u32 nPub = sizeof(abPub);
        const u32 nBlob = KEY_BLOB_PUBLIC;
        const TSRV rv = pKey->Export(&nBlob, abPub, &nPub);
        // Released right after the export, before the checks, so that the continue statements
        // below need no cleanup.
        pKey->Release();
        // The key form: 'n', a 16-bit length, the modulus, ...
        if (rv != TSR_OK || nPub < 3 || abPub[0] != 'n')
            continue;
        // For a 2048-bit key the form begins with 'n', 01, 00: a length of 256, so at least 259
        // bytes must have been exported. A length beyond the exported bytes skips this key instead
        // of reading past them.
        const u32 nMod = static_cast<u32>(abPub[1]) << 8 | abPub[2];
        if (nMod > nPub - 3)
            continue;
        const u8* pMod = abPub + 3;
        u32 nSkip = 0;
        // The card's modulus may have leading zeros while the certificate's has none. A 257-byte
        // modulus that begins with 00 is therefore compared as 256 bytes.
        while (nSkip < nMod && pMod[nSkip] == 0)
            ++nSkip;
        if (nMod - nSkip == mod.size() && std::memcmp(pMod + nSkip, mod.data(), mod.size()) == 0) {
            *pnSel = s;
            return CKR_OK;
        }
    }
    return CKR_DATA_INVALID;
}

// Creates the card file and writes header and certificate in one piece from m_vecValue. SetValue
// must have run before. The container record is left to the caller, which updates it after this
// succeeds.
CK_RV CCerificateX509::WriteCertFile(u16 wFid)
{
    const u32 nDer = DerLen();
    TSRV rv = m_pIDev->CreateCert(wFid, CertFileSize(nDer));
    // 0x6A89 is the ISO 7816 status for a file that already exists. The old file is deleted and
    // created anew so that its size fits the new certificate; a second failure is returned.
    if (rv == CARD_SW(0x6A89)) {
        TS_LOG(TS_LOG_WRN, "CreateCert return failed. rv = 0x%08x", rv);
        m_pIDev->DeleteFileByFID(wFid);
        rv = m_pIDev->CreateCert(wFid, CertFileSize(nDer));
    }
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CreateCert return failed. rv = 0x%08x", rv);
        return rv;
    }
    u16 wOff = 0;
    u32 n = nDer + CERT_FILE_HEADER_LEN, mode = 1;
    rv = m_pIDev->WriteFile(&wFid, &wOff, m_vecValue.data(), &n, &mode);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "WriteCert CertFile(0x%08x) failed. rv = 0x%08x", wFid, rv);
    return rv;
}

// Both write functions call this before they write to the card, so a device that cannot name
// itself fails while its files are still unchanged.
CK_RV CCerificateX509::ReadSerialAndSlot(char* szSerial, u32* pnSlot)
{
    TSRV rv = m_pIDev->GetSN(szSerial);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "GetSN Cert failed. rv = 0x%08x", rv);
        return rv;
    }
    rv = m_pIDev->GetSlotID(pnSlot);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "_WriteCertToSCard#GetSlotID failed. rv = 0x%08x", rv);
    return rv;
}

// Makes a stored certificate known to the system and to the cache. bRegister is false for a root
// certificate, which is just cached; s is used for registration alone. pbRecord must be the record
// of the certificate's container, since name and key usage are taken from it.
CK_RV CCerificateX509::RegisterAndCache(ICertificate* pCert, const u8* pbRecord, u32 s, bool bRegister,
                                        const char* szSerial, u32 nSlot)
{
    TSRV rv = TSR_OK;
    if (bRegister) {
        // The name in the record may fill its whole field without a terminator, so the copy has
        // one byte more, already zero.
        char szName[CONTAINER_NAME_LEN + 1] = {};
        std::memcpy(szName, pbRecord + REC_OFF_NAME, CONTAINER_NAME_LEN);
        char szPath[114];
        // Slot 2 and a container named Demo give \\@2\Demo.
        std::snprintf(szPath, sizeof(szPath), "\\\\@%u\\%s", static_cast<unsigned>(nSlot), szName);
        rv = pCert->Register(CERT_PROVIDER_NAME, szPath, pbRecord[REC_OFF_USAGE + s] == KEY_USAGE_SIGNATURE ? 3u : 1u);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "Register cert to system failed. rv = 0x%08x", rv);
            return rv;
        }
    }
    // A cache record holds at most CERT_CACHE_RECORD_LEN bytes: a longer certificate is
    // registered but not cached.
    if (DerLen() > CERT_MAX_DER)
        return CKR_OK;
    const char* psz = szSerial;
    rv = pCert->AddToCache(&psz);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "Add Cert failed. rv = 0x%08x", rv);
    return rv;
}

// Stores the certificate beside the key it belongs to. The label must be the container's name;
// FindCertKey then picks the pair. The order matters: the file is written before the record that
// points to it, and the object takes the file id after both have succeeded.
CK_RV CCerificateX509::_WriteCertToSCard()
{
    TS_LOG(TS_LOG_DBG, "Enter %s. ", "CCerificateX509::_WriteCertToSCard");
    const u32 nDer = DerLen();
    if (nDer == 0 || m_pIDev == nullptr)
        return TSR_INVALID_PARAM;
    // The deleter calls Release, so the many early returns below do not leak the certificate
    // object.
    std::unique_ptr<ICertificate, void (*)(ICertificate*)> pCert(
        ICertificate::CreateICertificate(CERT_TYPE_USER, Der(), nDer), [](ICertificate* p) {
            if (p != nullptr)
                p->Release();
        });
    if (!pCert)
        return TSR_NO_MEMORY;
    u8 file[APP_CONTAINERINFO_SIZE];
    TSRV rv = ReadContainerFile(m_pIDev, file);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "m_pIDev->ReadFile-FID_CONTAINERINFO return failed. rv = 0x%08x", rv);
        return rv;
    }
    char szName[CONTAINER_NAME_LEN + 1] = {};
    std::memcpy(szName, m_szLabel, CONTAINER_NAME_LEN);
    u32 i = 0;
    // An empty label is refused here rather than searched for as a name.
    rv = szName[0] == '\0' ? TSR_INVALID_PARAM : FindNameInFile(file, szName, &i);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "IContainer::FindIContainer[%s] return failed. rv = 0x%08x", szName, rv);
        return rv;
    }
    u32 s = 0;
    rv = FindCertKey(pCert.get(), file, i, &s);
    if (rv != CKR_OK) {
        TS_LOG(TS_LOG_ERR, "GetCertIndexInContainer return failed. rv = 0x%08x", rv);
        return rv;
    }
    // Container 3 with the signature key gives the base plus 7; CertFilePlace turns that id back
    // into the same pair.
    const u16 wFid = static_cast<u16>(FID_CERT_EXCH + 2 * i + s);
    TS_LOG(TS_LOG_DBG, "FindIContainer. index = %d. m_wObjectFID = %d", i, wFid);
    u8* rec = file + ContainerRecordOffset(i);
    if (rec[REC_OFF_CERT_FLAG + s] == 1) {
        // The key has a certificate: the same one is left as it is; another one replaces it.
        std::vector<u8> old;
        // Header and certificate are compared together. When they match, the card, the system
        // store and the cache are not touched, and the object just takes over the existing file
        // id.
        if (ReadCertFile(m_pIDev, wFid, &old) == TSR_OK && old.size() == m_vecValue.size() &&
            std::memcmp(old.data(), m_vecValue.data(), old.size()) == 0) {
            m_wObjectFID = wFid;
            return CKR_OK;
        }
        // Another certificate is about to be overwritten. Its bytes are needed to find it in the
        // system store, so it is removed there before the file is replaced. An old file that does
        // not parse skips this step.
        SCertFileInfo info;
        if (ParseTokenCertFile(old.data(), static_cast<u32>(old.size()), &info) == TSR_OK)
            DeleteCertFromStore(info.pbDer, info.nDer, CERT_TYPE_USER, 0);
    }
    char szSerial[DEV_SN_TEXT_LEN] = {};
    u32 nSlot = 0;
    rv = ReadSerialAndSlot(szSerial, &nSlot);
    if (rv != TSR_OK)
        return rv;
    rv = WriteCertFile(wFid);
    if (rv != TSR_OK)
        return rv;
    u8* blk = rec + REC_OFF_KEY_BLOCK + REC_KEY_BLOCK_LEN * s;
    // Cleared first so that a shorter subject does not keep the tail of the old one. A subject
    // that fills the field is stored without a terminator.
    std::memset(blk + BLK_OFF_SUBJECT, 0, BLK_SUBJECT_LEN);
    std::memcpy(blk + BLK_OFF_SUBJECT, m_szSubject, strnlen(m_szSubject, BLK_SUBJECT_LEN));
    rec[REC_OFF_STATUS] = CONTAINER_STATUS_CERT_IMPORTED;
    rec[REC_OFF_CERT_FLAG + s] = 1;
    // Until this write succeeds the flag and status exist in the local buffer alone, so a failure
    // leaves the card's record without them.
    rv = WriteContainerRecord(m_pIDev, i, rec);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "WriteCert ContainerInfo(0x%08x-Index%d) failed. rv = 0x%08x", FID_CONTAINERINFO, i, rv);
        return rv;
    }
    m_wObjectFID = wFid;
    // The certificate is on the card by now. A failure to register or cache is returned, but the
    // file stays, the object keeps its file id and the notice is still posted.
    rv = RegisterAndCache(pCert.get(), rec, s, true, szSerial, nSlot);
    Broadcast();
    TS_LOG(rv != TSR_OK ? TS_LOG_ERR : TS_LOG_DBG, "Exit %s. rv = 0x%08x", "CCerificateX509::_WriteCertToSCard", rv);
    return rv;
}

// Stores the certificate where its label says: the word in it selects root, exchange or signature,
// and the text before the word names the container. Unlike _WriteCertToSCard it does not compare
// keys, and it does not look for an old certificate; WriteCertFile replaces an existing file.
CK_RV CCerificateX509::_WriteCertByLabel()
{
    if (m_pIDev == nullptr)
        return TSR_INVALID_PARAM;
    const u32 nDer = DerLen();
    if (nDer == 0)
        return TSR_INVALID_PARAM;
    u8 file[APP_CONTAINERINFO_SIZE];
    TSRV rv = ReadContainerFile(m_pIDev, file);
    if (rv != TSR_OK)
        return rv;
    // The positions are set to npos when a word is absent. The caller has checked that at least
    // one of the three occurs, so the one used below is a real position.
    size_t nRoot = std::string::npos, nExch = std::string::npos, nSign = std::string::npos;
    const bool bRoot = ContainsNoCase(m_szLabel, CERT_LABEL_ROOT, &nRoot);
    const bool bExch = ContainsNoCase(m_szLabel, CERT_LABEL_EXCH, &nExch);
    ContainsNoCase(m_szLabel, CERT_LABEL_SIGN, &nSign);
    // The container is the label in front of its "CertN" (as the loader labels a root
    // certificate); failing that, the one whose name begins with the label's first 16
    // characters.
    const size_t nPos = bRoot ? nRoot : bExch ? nExch : nSign;
    // When the word begins at position 8, the first 8 characters are the name; the cut at
    // CONTAINER_NAME_LEN keeps room for the terminator.
    char szName[CONTAINER_NAME_LEN + 1] = {};
    std::memcpy(szName, m_szLabel, std::min<size_t>(nPos, CONTAINER_NAME_LEN));
    u32 i = 0;
    // A label that begins with the word leaves no name in front of it. That counts as not found,
    // which leads into the prefix search instead of ending the call.
    rv = szName[0] == '\0' ? TSR_CONTAINER_NOT_FOUND : FindNameInFile(file, szName, &i);
    if (rv != TSR_OK) {
        char szPrefix[17] = {};
        std::memcpy(szPrefix, m_szLabel, 16);
        const size_t nPrefix = std::strlen(szPrefix);
        // Free records are skipped, and a label shorter than 16 characters cannot match. The
        // search ends at the first hit, because rv is then TSR_OK.
        for (u32 k = 0; k < APP_MAX_CONTAINERS && rv != TSR_OK; ++k) {
            const u8* r = file + ContainerRecordOffset(k);
            if (r[REC_OFF_STATUS] != 0 && nPrefix == 16 && std::memcmp(r, szPrefix, 16) == 0) {
                i = k;
                rv = TSR_OK;
            }
        }
    }
    if (rv != TSR_OK)
        return rv;
    u8* rec = file + ContainerRecordOffset(i);
    // The same numbering as in CertFilePlace. Root goes before exchange and exchange before
    // signature, in step with the choice of nPos above, for labels that contain more than one of
    // the words.
    const u32 s = bRoot ? 2 : bExch ? 0 : 1;
    std::unique_ptr<ICertificate, void (*)(ICertificate*)> pCert(
        ICertificate::CreateICertificate(bRoot ? CERT_TYPE_CA : CERT_TYPE_USER, Der(), nDer), [](ICertificate* p) {
            if (p != nullptr)
                p->Release();
        });
    if (!pCert)
        return TSR_NO_MEMORY;
    // Root files are counted one per container and the others two, so the index is doubled just
    // for the pair files.
    const u16 wFid = static_cast<u16>(bRoot ? FID_ROOTCERT_BASE + i : FID_CERT_EXCH + 2 * i + s);
    char szSerial[DEV_SN_TEXT_LEN] = {};
    u32 nSlot = 0;
    // From here on a step runs just when the one before it succeeded, and the function falls
    // through to the notice instead of returning early.
    rv = ReadSerialAndSlot(szSerial, &nSlot);
    if (rv == TSR_OK)
        rv = WriteCertFile(wFid);
    if (rv == TSR_OK) {
        // A root certificate belongs to neither key pair: it sets its own flag and leaves the
        // status and both subjects as they are.
        if (bRoot) {
            rec[REC_OFF_ROOT_CERT] = 1;
        } else {
            u8* blk = rec + REC_OFF_KEY_BLOCK + REC_KEY_BLOCK_LEN * s;
            std::memset(blk + BLK_OFF_SUBJECT, 0, BLK_SUBJECT_LEN);
            std::memcpy(blk + BLK_OFF_SUBJECT, m_szSubject, strnlen(m_szSubject, BLK_SUBJECT_LEN));
            rec[REC_OFF_STATUS] = CONTAINER_STATUS_CERT_IMPORTED;
            rec[REC_OFF_CERT_FLAG + s] = 1;
        }
        rv = WriteContainerRecord(m_pIDev, i, rec);
    }
    if (rv == TSR_OK) {
        m_wObjectFID = wFid;
        // The 0 passed for a root certificate is a placeholder, because the pair is not used when
        // registration is left out. It also keeps the index within the two pairs.
        rv = RegisterAndCache(pCert.get(), rec, bRoot ? 0 : s, !bRoot, szSerial, nSlot);
    }
    Broadcast();
    return rv;
}

// Fills the object from its card file and container record. SetAttrValue uses it for an object
// created with a file id. An object without a token file is a success with nothing read.
CK_RV CCerificateX509::_ReadAttrValueFormSCard()
{
    if (!m_bToken || m_wObjectFID == 0)
        return CKR_OK;
    u32 i = 0, s = 0;
    if (!CertFilePlace(m_wObjectFID, &i, &s))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    u8 rec[CONTAINER_RECORD_LEN];
    TSRV rv = ReadContainerRecord(m_pIDev, i, rec);
    if (rv != TSR_OK)
        return rv;
    // Cleared before the file is read, because an empty subject is what selects the common name at
    // the end.
    std::memset(m_szSubject, 0, sizeof(m_szSubject));
    std::memset(m_abId, 0, sizeof(m_abId));
    std::vector<u8> file;
    rv = ReadCertFile(m_pIDev, m_wObjectFID, &file);
    if (rv != TSR_OK)
        return rv;
    SCertFileInfo info;
    rv = ParseTokenCertFile(file.data(), static_cast<u32>(file.size()), &info);
    if (rv != TSR_OK)
        return rv;
    // Taken over after the whole file has been parsed, so a file that cannot be read or decoded
    // does not replace the value, issuer and serial number.
    m_vecValue.swap(file);
    m_vecIssuer.swap(info.issuer);
    m_vecSerial.swap(info.serial);
    // A root certificate (s is 2) has no key block, so its id stays empty.
    if (s < 2) {
        const u8* blk = rec + REC_OFF_KEY_BLOCK + REC_KEY_BLOCK_LEN * s;
        std::memcpy(m_szSubject, blk + BLK_OFF_SUBJECT, strnlen(reinterpret_cast<const char*>(blk), BLK_SUBJECT_LEN));
        // A key id: its length byte and up to 23 bytes.
        std::memcpy(m_abId, blk + BLK_OFF_ID, BLK_ID_LEN);
        // A length that the field cannot hold, 24 or more, means the block holds no usable id. It
        // is dropped, because IdMatch and GetAttributeValue rely on this byte as the id's length.
        if (m_abId[0] > BLK_ID_LEN - 1)
            std::memset(m_abId, 0, sizeof(m_abId));
    }
    // A certificate the key block names no subject for (a root certificate, or one that came
    // through the SKF functions) has its own common name.
    if (m_szSubject[0] == '\0')
        std::memcpy(m_szSubject, info.strCommonName.c_str(),
                    std::min<size_t>(info.strCommonName.size(), sizeof(m_szSubject) - 1));
    return CKR_OK;
}

// Removes the certificate from the system store, then its card file, then its flag in the
// container record. The store entry is found by the value held in memory, so that step also works
// for an object without a file.
CK_RV CCerificateX509::_DeleteCertFromSCard()
{
    if (m_pIDev == nullptr)
        return CKR_OK;
    u32 i = 0, s = 0;
    const bool bPlace = CertFilePlace(m_wObjectFID, &i, &s);
    const u32 nDer = DerLen();
    if (nDer >= 20)
        DeleteCertFromStore(Der(), nDer, bPlace && s == 2 ? CERT_TYPE_CA : CERT_TYPE_USER, 0);
    // No card file belongs to this object, so there is no record to update either.
    if (m_wObjectFID == 0 || !bPlace)
        return CKR_OK;
    TSRV rv = m_pIDev->DeleteFileByFID(m_wObjectFID);
    // 0x6A82 is the ISO 7816 status for a file not found. The file being gone already is what is
    // wanted, and the record must still lose its flag. Other errors stop here and leave the record
    // as it is.
    if (rv != TSR_OK && rv != CARD_SW(0x6A82)) {
        Broadcast();
        return rv;
    }
    u8 rec[CONTAINER_RECORD_LEN];
    rv = ReadContainerRecord(m_pIDev, i, rec);
    if (rv != TSR_OK)
        return rv;
    // A free record has no flags to clear, and going on would write it back for nothing.
    if (rec[REC_OFF_STATUS] == 0)
        return CKR_OK;
    rec[s < 2 ? REC_OFF_CERT_FLAG + s : REC_OFF_ROOT_CERT] = 0;
    // Worked out after the flag was cleared. A container with a key pair and just this certificate
    // now has bCert false and bAny true, so it stays in use; without the key files it would be
    // freed.
    const bool bCert = rec[REC_OFF_CERT_FLAG] || rec[REC_OFF_CERT_FLAG + 1];
    const bool bAny = bCert || rec[REC_OFF_ROOT_CERT] || rec[REC_OFF_KEY_FILES] || rec[REC_OFF_KEY_FILES + 1];
    // A record with nothing left is freed (all zero); otherwise its status says whether a
    // certificate remains.
    if (!bAny)
        std::memset(rec, 0, sizeof(rec));
    else
        rec[REC_OFF_STATUS] = bCert ? CONTAINER_STATUS_CERT_IMPORTED : CONTAINER_STATUS_IN_USE;
    rv = WriteContainerRecord(m_pIDev, i, rec);
    Broadcast();
    return rv;
}

// Hands the deletion over as a callback, to be run by the storage part of the release. Its result
// is dropped, since Release has no way to return it.
void CCerificateX509::Release()
{
    ReleaseTokenStorage([this] { _DeleteCertFromSCard(); });
}

// Value, issuer, serial number and subject match on their first bytes, so a template with the
// subject "Ali" also finds "Alice", and an empty issuer matches whatever is held. An object
// without a value does not match CKA_VALUE, not even an empty one. The id must match in full
// length.
bool CCerificateX509::IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    return MatchAll(pTemplate, pnCount, [&](const CK_ATTRIBUTE& a) {
        switch (a.type) {
        case CKA_VALUE: return Der() != nullptr && PrefixMatch(a, Der(), DerLen());
        case CKA_ISSUER: return PrefixMatch(a, m_vecIssuer.data(), static_cast<u32>(m_vecIssuer.size()));
        case CKA_SERIAL_NUMBER: return PrefixMatch(a, m_vecSerial.data(), static_cast<u32>(m_vecSerial.size()));
        case CKA_SUBJECT:
            // The subject is compared as common-name text, not as a DER name. The whole field
            // takes part, so a template that includes the terminating zero matches the full name
            // alone.
            return PrefixMatch(a, reinterpret_cast<const u8*>(m_szSubject), static_cast<u32>(sizeof(m_szSubject)));
        case CKA_ID: return IdMatch(a, m_abId);
        default: return MatchCertAttr(a);
        }
    });
}

// The size is that of the certificate itself, without the file header, and 0 when none is held.
CK_RV CCerificateX509::GetObjectSize(u32* pnSize)
{
    if (pnSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pnSize = DerLen();
    return CKR_OK;
}

CK_RV CCerificateX509::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    return AnswerAll(pTemplate, pnCount, [&](CK_ATTRIBUTE& a) -> CK_RV {
        switch (a.type) {
        case CKA_VALUE: {
            const u32 n = DerLen();
            // Without a certificate this passes a null pointer together with length 0.
            return CopyAttrValue(&a, Der(), &n);
        }
        case CKA_ISSUER: return AnswerElement(a, m_vecIssuer);
        case CKA_SERIAL_NUMBER: return AnswerElement(a, m_vecSerial);
        // Answers the common-name text without its terminator, not the DER-encoded subject.
        case CKA_SUBJECT: return Answer(a, m_szSubject, static_cast<u32>(strnlen(m_szSubject, sizeof(m_szSubject))));
        // The first byte is the id's length and is not part of the answer: 02 AA BB is answered as
        // AA BB.
        case CKA_ID: return Answer(a, m_abId + 1, m_abId[0]);
        default: return GetCertAttr(a);
        }
    });
}

// Makes a second object with its own copies of the buffers. The new object is held by p until the
// copying is done, so running out of memory frees it and does not hand out a half-filled one.
CK_RV CCerificateX509::Clone(IObject** ppOut)
{
    std::unique_ptr<CCerificateX509> p;
    const CK_RV rv = StartClone(ppOut, &p);
    if (rv != CKR_OK)
        return rv;
    p->CopyCertFrom(*this);
    std::memcpy(p->m_szSubject, m_szSubject, sizeof(m_szSubject));
    std::memcpy(p->m_abId, m_abId, sizeof(m_abId));
    try {
        p->m_vecIssuer = m_vecIssuer;
        p->m_vecSerial = m_vecSerial;
        p->m_vecValue = m_vecValue;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    *ppOut = p.release();
    return CKR_OK;
}

// ---- CObjCertAttr ------------------------------------------------------------------------

CObjCertAttr::CObjCertAttr(IDevice* pDevice) : CObjCert(pDevice), m_bHasValue(false)
{
    // A field of zeros means "not set"; AnswerField answers it as 00 00.
    std::memset(m_abOwner, 0, sizeof(m_abOwner));
    std::memset(m_abAcIssuer, 0, sizeof(m_abAcIssuer));
    std::memset(m_abSerial, 0, sizeof(m_abSerial));
    std::memset(m_abAttrTypes, 0, sizeof(m_abAttrTypes));
}

CObjCertAttr::~CObjCertAttr() {}

// Follows the X.509 rules with this class's own types: value and owner are fixed at creation,
// while serial number, issuer and attribute types are accepted for all three operations.
CK_RV CObjCertAttr::IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pnOp == nullptr || pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    const u32 nOp = *pnOp;
    if (nOp != SAFE_OBJ_ATTR_SET && nOp != SAFE_OBJ_ATTR_CREATE && nOp != SAFE_OBJ_ATTR_COPY)
        return CKR_ARGUMENTS_BAD;
    if (nOp == SAFE_OBJ_ATTR_SET && !m_bModifiable)
        return CKR_ATTRIBUTE_READ_ONLY;
    return ForEach(pTemplate, pnCount, false, [&](const CK_ATTRIBUTE& a, u32) -> CK_RV {
        switch (a.type) {
        case CKA_VALUE:
        case CKA_OWNER: return nOp == SAFE_OBJ_ATTR_CREATE ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        case CKA_SERIAL_NUMBER:
        case CKA_AC_ISSUER:
        case CKA_ATTR_TYPES: return CKR_OK;
        default: return ValidateCertAttr(nOp, a);
        }
    });
}

// Stages and commits like the X.509 version, but creation can succeed for a session object alone.
// A token object ends with an error even when its template is complete.
CK_RV CObjCertAttr::SetAttrValue(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pnOp == nullptr || pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    CAttributeMap map;
    CK_RV rv = map.Insert(pTemplate, *pnCount);
    if (rv != CKR_OK) {
        TS_LOG(TS_LOG_ERR, "CObjCertAttr::SetAttrValue-1 failed. rv = 0x%08x", rv);
        return rv;
    }
    SStorageFields sf = StorageFields();
    u32 nCertType = m_nCertType;
    u8 abAcIssuer[CERT_OBJ_FIELD_LEN], abSerial[CERT_OBJ_FIELD_LEN], abTypes[CERT_OBJ_FIELD_LEN];
    std::memcpy(abAcIssuer, m_abAcIssuer, sizeof(abAcIssuer));
    std::memcpy(abSerial, m_abSerial, sizeof(abSerial));
    std::memcpy(abTypes, m_abAttrTypes, sizeof(abTypes));
    SStage st{map};
    // An attribute certificate has no file id.
    TakeStorage(map, &st.rv, &sf, true, false);
    st.Take(CKA_CERTIFICATE_TYPE, &nCertType, 4);
    // These elements go into fixed fields, so one longer than CERT_OBJ_FIELD_LEN is refused with
    // CKR_BUFFER_TOO_SMALL; the X.509 class holds them at their own size.
    if (st.rv == CKR_OK)
        st.rv = TakeElement(pTemplate, *pnCount, CKA_AC_ISSUER, abAcIssuer, CERT_OBJ_FIELD_LEN);
    if (st.rv == CKR_OK)
        st.rv = TakeElement(pTemplate, *pnCount, CKA_SERIAL_NUMBER, abSerial, CERT_OBJ_FIELD_LEN);
    if (st.rv == CKR_OK)
        st.rv = TakeElement(pTemplate, *pnCount, CKA_ATTR_TYPES, abTypes, CERT_OBJ_FIELD_LEN);
    if (st.rv != CKR_OK) {
        TS_LOG(TS_LOG_ERR, "CObjCertAttr::SetAttrValue-1 failed. rv = 0x%08x", st.rv);
        return st.rv;
    }
    if (sf.nClass == CK_UNSET || nCertType == CK_UNSET)
        return CKR_TEMPLATE_INCOMPLETE;
    SetStorageFields(sf);
    m_nCertType = nCertType;
    std::memcpy(m_abAcIssuer, abAcIssuer, sizeof(m_abAcIssuer));
    std::memcpy(m_abSerial, abSerial, sizeof(m_abSerial));
    std::memcpy(m_abAttrTypes, abTypes, sizeof(m_abAttrTypes));
    const u32 nOp = *pnOp;
    if (nOp == SAFE_OBJ_ATTR_SET || nOp == SAFE_OBJ_ATTR_COPY)
        return CKR_OK;
    if (nOp != SAFE_OBJ_ATTR_CREATE) {
        TS_LOG(TS_LOG_ERR, "CObjCertAttr::SetAttrValue-2 failed. rv = 0x%08x", CKR_ARGUMENTS_BAD);
        return CKR_ARGUMENTS_BAD;
    }
    // The value and the owner are taken for every new object: a session attribute
    // certificate holds them; a token one is refused after taking them.
    rv = _SetAttrValueForCreate(pTemplate, pnCount);
    // A session object may lack value or owner, so CKR_TEMPLATE_INCOMPLETE is let through for it,
    // while running out of memory is not. A token object goes on to the refusal below.
    if (rv != CKR_OK && rv != CKR_TEMPLATE_INCOMPLETE && !m_bToken)
        return rv;
    if (!m_bToken)
        return CKR_OK;
    // A complete token template gets its error from _WriteCertToSCard; an incomplete one keeps
    // CKR_TEMPLATE_INCOMPLETE.
    if (rv == CKR_OK)
        rv = _WriteCertToSCard();
    TS_LOG(TS_LOG_ERR, "CObjCertAttr::SetAttrValue-2 failed. rv = 0x%08x", rv);
    return rv;
}

// Takes what is present before it reports what is missing, which lets the caller accept an
// incomplete session object with the parts it did get.
CK_RV CObjCertAttr::_SetAttrValueForCreate(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    const CK_ATTRIBUTE* pValue = Find(pTemplate, *pnCount, CKA_VALUE);
    const CK_ATTRIBUTE* pOwner = Find(pTemplate, *pnCount, CKA_OWNER);
    if (pValue != nullptr) {
        try {
            m_vecValue = Bytes(*pValue);
        } catch (const std::bad_alloc&) {
            return CKR_HOST_MEMORY;
        }
        // Tells an empty value that was given from no value at all; m_vecValue is empty in both
        // cases.
        m_bHasValue = true;
    }
    if (pOwner != nullptr) {
        std::memset(m_abOwner, 0, sizeof(m_abOwner));
        // The owner's bytes are copied without a DER check and cut at the field's size; a null
        // value leaves the field zero.
        if (pOwner->pValue != nullptr)
            std::memcpy(m_abOwner, pOwner->pValue, std::min<u32>(pOwner->ulValueLen, CERT_OBJ_FIELD_LEN));
    }
    if (pValue == nullptr || pOwner == nullptr) {
        if (m_bToken)
            TS_LOG(TS_LOG_ERR, "CObjCertAttr::_SetAttrValueForCreate failed. rv = 0x%08x", CKR_TEMPLATE_INCOMPLETE);
        return CKR_TEMPLATE_INCOMPLETE;
    }
    return CKR_OK;
}

CK_RV CObjCertAttr::_WriteCertToSCard()
{
    // Attribute certificates are not stored on the token.
    TS_LOG(TS_LOG_ERR, "m_wObjectFID == 0. CKR_ATTRIBUTE_VALUE_INVALID");
    TS_LOG(TS_LOG_ERR, "CObjCertAttr::_WriteCertToSCard failed. rv = 0x%08x", CKR_ATTRIBUTE_VALUE_INVALID);
    return CKR_ATTRIBUTE_VALUE_INVALID;
}

bool CObjCertAttr::IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    return MatchAll(pTemplate, pnCount, [&](const CK_ATTRIBUTE& a) {
        switch (a.type) {
        // The flag is tested first, because an empty template value would otherwise match an
        // object that holds no value.
        case CKA_VALUE: return m_bHasValue && PrefixMatch(a, m_vecValue.data(), static_cast<u32>(m_vecValue.size()));
        case CKA_SERIAL_NUMBER: return PrefixMatch(a, m_abSerial, CERT_OBJ_FIELD_LEN);
        case CKA_AC_ISSUER: return PrefixMatch(a, m_abAcIssuer, CERT_OBJ_FIELD_LEN);
        case CKA_OWNER: return PrefixMatch(a, m_abOwner, CERT_OBJ_FIELD_LEN);
        case CKA_ATTR_TYPES: return PrefixMatch(a, m_abAttrTypes, CERT_OBJ_FIELD_LEN);
        default: return MatchCertAttr(a);
        }
    });
}

CK_RV CObjCertAttr::GetObjectSize(u32* pnSize)
{
    if (pnSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The size is that of the DER element at the start of the value; a value that does not begin
    // with one counts as 0.
    u32 n = 0;
    *pnSize = m_bHasValue && ElementSize(m_vecValue.data(), static_cast<u32>(m_vecValue.size()), &n) ? n : 0;
    return CKR_OK;
}

CK_RV CObjCertAttr::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    return AnswerAll(pTemplate, pnCount, [&](CK_ATTRIBUTE& a) -> CK_RV {
        switch (a.type) {
        case CKA_VALUE: {
            // Answers the leading DER element and leaves out bytes behind it. A value that is not
            // DER is answered whole: 5 stored bytes that form no element give all 5, although
            // GetObjectSize reports 0 for them.
            u32 n = 0;
            if (!m_bHasValue || !ElementSize(m_vecValue.data(), static_cast<u32>(m_vecValue.size()), &n))
                n = m_bHasValue ? static_cast<u32>(m_vecValue.size()) : 0;
            return CopyAttrValue(&a, m_bHasValue && n != 0 ? m_vecValue.data() : nullptr, &n);
        }
        case CKA_SERIAL_NUMBER: return AnswerField(a, m_abSerial, CERT_OBJ_FIELD_LEN);
        case CKA_AC_ISSUER: return AnswerField(a, m_abAcIssuer, CERT_OBJ_FIELD_LEN);
        case CKA_OWNER: return AnswerField(a, m_abOwner, CERT_OBJ_FIELD_LEN);
        case CKA_ATTR_TYPES: return AnswerField(a, m_abAttrTypes, CERT_OBJ_FIELD_LEN);
        default: return GetCertAttr(a);
        }
    });
}

// Ownership works as in the X.509 version: p frees the new object if copying the value runs out of
// memory.
CK_RV CObjCertAttr::Clone(IObject** ppOut)
{
    std::unique_ptr<CObjCertAttr> p;
    const CK_RV rv = StartClone(ppOut, &p);
    if (rv != CKR_OK)
        return rv;
    p->CopyCertFrom(*this);
    std::memcpy(p->m_abOwner, m_abOwner, sizeof(m_abOwner));
    std::memcpy(p->m_abAcIssuer, m_abAcIssuer, sizeof(m_abAcIssuer));
    std::memcpy(p->m_abSerial, m_abSerial, sizeof(m_abSerial));
    std::memcpy(p->m_abAttrTypes, m_abAttrTypes, sizeof(m_abAttrTypes));
    try {
        p->m_vecValue = m_vecValue;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    // Must go along with the value: without the flag the copy would answer and match as if it held
    // none.
    p->m_bHasValue = m_bHasValue;
    *ppOut = p.release();
    return CKR_OK;
}
