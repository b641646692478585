/*
 * Builds token objects from attribute templates and holds the behaviour that their base classes
 * share. CreateIObject reads the class and type attributes and makes an empty object. Create,
 * Generate, Derive and SetAttributeValue then pass a template through RunTemplateOp, which checks
 * it before the virtual SetAttrValue stores anything. An object registers with CTokenMgr on
 * construction and leaves it on destruction, so its handle lives as long as the object does.
 * CStorage adds the token, private, modifiable, label and file id fields, and hands attributes it
 * does not know down to CObject.
 */
#include "cspp11/TSSafeHelper/Object/Object.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "common/log/Logger.h"
#include "cspp11/TSSafeHelper/Object/AttributeMap.h"
#include "cspp11/TSSafeHelper/Object/CertObj.h"
#include "cspp11/TSSafeHelper/Object/DataObj.h"
#include "cspp11/TSSafeHelper/Object/KeyObjectsRSA.h"
#include "cspp11/TSSafeHelper/Object/SecretKeyObj.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"

namespace {

// Copies with memcpy because a caller's pValue need not be aligned for a u32. A longer value is
// accepted and only its first four bytes are read.
bool ReadU32(const CK_ATTRIBUTE& a, u32* pOut)
{
    if (a.pValue == nullptr || a.ulValueLen < sizeof(u32))
        return false;
    std::memcpy(pOut, a.pValue, sizeof(u32));
    return true;
}

// The first byte of a one-byte value; false without one.
bool ReadByte(const CK_ATTRIBUTE& a, u8* pOut)
{
    if (a.pValue == nullptr || a.ulValueLen < 1)
        return false;
    *pOut = *static_cast<const u8*>(a.pValue);
    return true;
}

// The map is thrown away on return; only the result of Insert matters, as an early check of the
// template. Callers must have checked pnCount for null already.
CK_RV FillMap(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    CAttributeMap map;
    return map.Insert(pTemplate, *pnCount);
}

}  // namespace

// ---- helpers -----------------------------------------------------------------------------

CK_RV CopyAttrValue(CK_ATTRIBUTE* pAttr, const u8* pValue, const u32* pnLen)
{
    if (pAttr == nullptr || pnLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    // A null pValue is a size query: the needed length goes into ulValueLen and nothing is copied.
    // With a null source and length 0, ulValueLen keeps what the caller put there.
    if (pAttr->pValue == nullptr) {
        if (!(pValue == nullptr && *pnLen == 0))
            pAttr->ulValueLen = *pnLen;
        return CKR_OK;
    }
    // A short buffer is left untouched and its length is marked unavailable. With a 4-byte value
    // and a 2-byte buffer the caller gets CKR_BUFFER_TOO_SMALL and no partial data.
    if (pAttr->ulValueLen < *pnLen) {
        pAttr->ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (*pnLen != 0 && pValue != nullptr)
        std::memcpy(pAttr->pValue, pValue, *pnLen);
    pAttr->ulValueLen = *pnLen;
    return CKR_OK;
}

// Computes header plus body length of the DER element at pDer without looking at its tag. For 30
// 82 01 0A, the byte 0x82 announces two length bytes, the body is 0x010A = 266, and the size is 4
// + 266 = 270. If nAvail is below 270 the call fails.
TSRV DerElementSize(const u8* pDer, u32 nAvail, u32* pnSize)
{
    if (pDer == nullptr || pnSize == nullptr || nAvail < 2)
        return TSR_INVALID_PARAM;
    const u8 byLen = pDer[1];
    u32 nHeader = 2, nBody = 0;
    if (byLen < 0x80) {
        nBody = byLen;
    } else {
        const u32 n = byLen & 0x7Fu;
        // n = 0 would be the indefinite form, which DER does not allow. At most three length bytes
        // keeps nBody below 2^24, so neither the shift nor the later sum can overflow a u32. The
        // nAvail test must come before the loop reads those bytes.
        if (n < 1 || n > 3 || nAvail < 2 + n)
            return TSR_INVALID_PARAM;
        for (u32 i = 0; i < n; ++i)
            nBody = nBody << 8 | pDer[2 + i];
        nHeader += n;
    }
    const u32 nSize = nHeader + nBody;
    if (nSize > nAvail || nSize > 0xFFFFu)
        return TSR_INVALID_PARAM;
    *pnSize = nSize;
    return TSR_OK;
}

// Copies exactly one element and ignores bytes after it in the input. A null pDer is caught by
// DerElementSize. On failure neither pOut nor *pnCopied is written.
TSRV CopyDerElement(u8* pOut, u32 nRoom, const u8* pDer, u32 nAvail, u32* pnCopied)
{
    if (pOut == nullptr || pnCopied == nullptr)
        return TSR_INVALID_PARAM;
    u32 nSize = 0;
    TSRV rv = DerElementSize(pDer, nAvail, &nSize);
    if (rv != TSR_OK)
        return rv;
    if (nSize > nRoom)
        return TSR_INVALID_PARAM;
    std::memcpy(pOut, pDer, nSize);
    *pnCopied = nSize;
    return TSR_OK;
}

// ---- factory -----------------------------------------------------------------------------

CK_RV IObject::CreateIObject(IDevice* pDevice, CK_ATTRIBUTE* pTemplate, const u32* pnCount, IObject** ppOut)
{
    if (ppOut == nullptr)
        return CKR_ARGUMENTS_BAD;
    *ppOut = nullptr;
    if (pDevice == nullptr || pnCount == nullptr || *pnCount == 0 || pTemplate == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Runs before the scan, so a template with missing values is refused as a whole instead of
    // having those entries skipped.
    if (CAttributeMap::HasMissingValue(pTemplate, *pnCount))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    bool bClass = false, bCertType = false, bKeyType = false;
    u32 nClass = 0, nCertType = 0, nKeyType = 0;
    CK_ATTRIBUTE* pKeyTypeAttr = nullptr;
    // ReadU32 is part of each condition, so an attribute too short for a u32 counts as absent. If
    // a type occurs twice, the last readable value wins.
    for (u32 i = 0; i < *pnCount; ++i) {
        const CK_ATTRIBUTE& a = pTemplate[i];
        if (a.type == CKA_CLASS && ReadU32(a, &nClass))
            bClass = true;
        else if (a.type == CKA_CERTIFICATE_TYPE && ReadU32(a, &nCertType))
            bCertType = true;
        else if (a.type == CKA_KEY_TYPE && ReadU32(a, &nKeyType)) {
            bKeyType = true;
            pKeyTypeAttr = &pTemplate[i];
        }
    }
    if (!bClass)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    IObject* p = nullptr;
    switch (nClass) {
    case CKO_DATA: p = new (std::nothrow) CData(pDevice); break;
    case CKO_CERTIFICATE:
        if (!bCertType || (nCertType != CKC_X_509 && nCertType != CKC_X_509_ATTR_CERT))
            return CKR_ATTRIBUTE_TYPE_INVALID;
        if (nCertType == CKC_X_509)
            p = new (std::nothrow) CCerificateX509(pDevice);
        else
            p = new (std::nothrow) CObjCertAttr(pDevice);
        break;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
        if (!bKeyType)
            return CKR_TEMPLATE_INCOMPLETE;
        if (nKeyType != CKK_RSA)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (nClass == CKO_PUBLIC_KEY)
            p = new (std::nothrow) CPublicKeyRSA(pDevice);
        else
            p = new (std::nothrow) CPrivateKeyRSA(pDevice);
        break;
    case CKO_SECRET_KEY: {
        if (!bKeyType)
            return CKR_TEMPLATE_INCOMPLETE;
        // Both key types are replaced by 0x80000001 in the caller's own buffer, not just in the
        // local variable. A later call with the same template, such as Create, therefore sees the
        // replaced value, and pTemplate must point to writable values.
        if (nKeyType == 0x201u || nKeyType == 0x202u) {
            nKeyType = 0x80000001u;
            std::memcpy(pKeyTypeAttr->pValue, &nKeyType, sizeof(u32));
        }
        static const u32 kSecret[] = {CKK_GENERIC_SECRET, CKK_RC2,       CKK_RC4, CKK_DES,
                                      CKK_DES3,           CKK_RC5,       CKK_AES, CKK_VENDOR_SSF33,
                                      CKK_VENDOR_SM1,     CKK_VENDOR_SM4};
        if (std::find(std::begin(kSecret), std::end(kSecret), nKeyType) == std::end(kSecret))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        p = new (std::nothrow) CSecretKeyObj(pDevice);
        break;
    }
    default: TS_LOG(TS_LOG_ERR, "obj class is invalid. *pobjClass = 0x%08x", nClass); return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (p == nullptr)
        return CKR_HOST_MEMORY;
    // Handle 0 means the constructor could not register the object with CTokenMgr. The destructor
    // skips RemoveObject for handle 0, so deleting here is enough.
    if (p->GetHandle() == 0) {
        delete p;
        return CKR_HOST_MEMORY;
    }
    *ppOut = p;
    return CKR_OK;
}

// ---- CObject -----------------------------------------------------------------------------

CObject::CObject(IDevice* pDevice) : m_pIDev(pDevice), m_nClass(CK_UNSET), m_hObject(0)
{
    // Registration happens while only the base part exists. A virtual call made on the object
    // during AddObject would not reach the derived class's overrides.
    CTokenMgr* pMgr = CTokenMgr::GetInstance();
    if (pMgr != nullptr)
        m_hObject = pMgr->AddObject(this);
}

CObject::~CObject()
{
    if (m_hObject != 0) {
        CTokenMgr* pMgr = CTokenMgr::GetInstance();
        if (pMgr != nullptr)
            pMgr->RemoveObject(m_hObject);
    }
}

// The object must have been allocated with new, and the pointer is dead after this call. The
// destructor takes the handle out of CTokenMgr.
void CObject::Release() { delete this; }

// The class can be given while an object is being made but not changed by a set or a copy. Any
// other type is unknown at this level, which makes this the end of the chain for derived
// validators.
CK_RV CObject::ValidateClassAttr(u32 nOp, const CK_ATTRIBUTE& a)
{
    switch (nOp) {
    case SAFE_OBJ_ATTR_SET:
    case SAFE_OBJ_ATTR_COPY: return a.type == CKA_CLASS ? CKR_ATTRIBUTE_READ_ONLY : CKR_ATTRIBUTE_TYPE_INVALID;
    case SAFE_OBJ_ATTR_CREATE:
    case SAFE_OBJ_ATTR_GENERATE:
    case SAFE_OBJ_ATTR_DERIVE: return a.type == CKA_CLASS ? CKR_OK : CKR_ATTRIBUTE_TYPE_INVALID;
    default: return CKR_ARGUMENTS_BAD;
    }
}

CK_RV CObject::GetClassAttr(CK_ATTRIBUTE& a) const
{
    if (a.type != CKA_CLASS) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    const u32 n = sizeof(u32);
    return CopyAttrValue(&a, reinterpret_cast<const u8*>(&m_nClass), &n);
}

bool CObject::MatchClassAttr(const CK_ATTRIBUTE& a) const
{
    u32 v = 0;
    return a.type == CKA_CLASS && ReadU32(a, &v) && v == m_nClass;
}

bool CObject::IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    return MatchAll(pTemplate, pnCount, [&](const CK_ATTRIBUTE& a) { return MatchClassAttr(a); });
}

CK_RV CObject::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    // An error does not stop the loop: later entries are still filled in and the first error is
    // returned. If the second of three attributes is unknown, its length is marked unavailable and
    // the third is still answered.
    CK_RV rvFirst = CKR_OK;
    for (u32 i = 0; i < *pnCount; ++i) {
        CK_RV rv = GetClassAttr(pTemplate[i]);
        if (rv != CKR_OK && rvFirst == CKR_OK)
            rvFirst = rv;
    }
    return rvFirst;
}

CK_RV CObject::IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pnOp == nullptr)
        return CKR_ARGUMENTS_BAD;
    const u32 nOp = *pnOp;
    return ForEach(pTemplate, pnCount, false, [&](const CK_ATTRIBUTE& a, u32) { return ValidateClassAttr(nOp, a); });
}

CK_RV CObject::SetAttrValue(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    CAttributeMap map;
    CK_RV rv = map.Insert(pTemplate, *pnCount);
    if (rv != CKR_OK)
        return rv;
    const CK_ATTRIBUTE_TYPE t = CKA_CLASS;
    // Works on a local copy, so m_nClass stays as it was when the lookup fails or the class is
    // still CK_UNSET.
    u32 nClass = m_nClass;
    rv = map.GetValue(&t, &nClass, sizeof(nClass));
    if (rv != CKR_OK)
        return rv;
    if (nClass == CK_UNSET)
        return CKR_TEMPLATE_INCOMPLETE;
    m_nClass = nClass;
    return CKR_OK;
}

// Order matters: the template is checked for insertion, then validated for the operation, and only
// then applied, so a refused attribute is found before SetAttrValue runs. Both later steps are
// virtual and reach the derived class's versions. Only the create operation logs its failures.
CK_RV CObject::RunTemplateOp(u32 nOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    const bool bLog = nOp == SAFE_OBJ_ATTR_CREATE;
    CK_RV rv = FillMap(pTemplate, pnCount);
    if (rv != CKR_OK) {
        if (bLog)
            TS_LOG(TS_LOG_ERR, "CObject::Create.attrMap.Insert failed. rv = 0x%08x", rv);
        return rv;
    }
    rv = IsValidateAttribute(&nOp, pTemplate, pnCount);
    if (rv != CKR_OK) {
        if (bLog)
            TS_LOG(TS_LOG_ERR, "CObject::Create.IsValidateAttribute failed. rv = 0x%08x", rv);
        return rv;
    }
    rv = SetAttrValue(&nOp, pTemplate, pnCount);
    if (rv != CKR_OK && bLog)
        TS_LOG(TS_LOG_ERR, "CObject::Create. SetAttrValue-SAFE_OBJ_ATTR_CREATE failed. rv = 0x%08x", rv);
    return rv;
}

CK_RV CObject::Create(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    return RunTemplateOp(SAFE_OBJ_ATTR_CREATE, pTemplate, pnCount);
}

CK_RV CObject::Generate(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    return RunTemplateOp(SAFE_OBJ_ATTR_GENERATE, pTemplate, pnCount);
}

CK_RV CObject::Derive(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    return RunTemplateOp(SAFE_OBJ_ATTR_DERIVE, pTemplate, pnCount);
}

CK_RV CObject::SetAttributeValue(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    return RunTemplateOp(SAFE_OBJ_ATTR_SET, pTemplate, pnCount);
}

// Clones first, then applies the template to the clone, so this object is not altered by the
// template. An empty or null template is an error even when the clone succeeded, and the clone is
// then deleted. If Clone leaves pNew null on failure, the delete does nothing.
CK_RV CObject::Copy(const CK_ATTRIBUTE* pTemplate, const u32* pnCount, IObject** ppOut)
{
    if (ppOut == nullptr)
        return CKR_ARGUMENTS_BAD;
    *ppOut = nullptr;
    IObject* pNew = nullptr;
    CK_RV rv = Clone(&pNew);
    if (rv == CKR_OK && (pTemplate == nullptr || pnCount == nullptr || *pnCount == 0))
        rv = CKR_ARGUMENTS_BAD;
    if (rv == CKR_OK)
        rv = FillMap(pTemplate, pnCount);
    const u32 nOp = SAFE_OBJ_ATTR_COPY;
    CObject* pObj = static_cast<CObject*>(pNew);
    if (rv == CKR_OK)
        rv = pObj->IsValidateAttribute(&nOp, pTemplate, pnCount);
    if (rv == CKR_OK)
        rv = pObj->SetAttrValue(&nOp, pTemplate, pnCount);
    if (rv != CKR_OK) {
        delete pNew;  // not Release: nothing of the copy is on the token
        return rv;
    }
    *ppOut = pNew;
    return CKR_OK;
}

// ---- CStorage ----------------------------------------------------------------------------

bool CStorage::FileHeldElsewhere() const
{
    CTokenMgr* pMgr = CTokenMgr::ExistingInstance();
    if (pMgr == nullptr || m_wObjectFID == 0)
        return false;
    // Looks for another token object of the same class on the same device with the same file id.
    // An object that cannot report both attributes without error is not counted. After a match,
    // the remaining callbacks return at once.
    bool bHeld = false;
    pMgr->ForEachObject([&](IObject* p) {
        const CObject* o = static_cast<CObject*>(p);
        if (o == this || bHeld || o->GetClass() != m_nClass || o->GetDevice() != m_pIDev)
            return;
        u8 bToken = 0;
        u16 wFid = 0;
        CK_ATTRIBUTE a[2] = {{CKA_TOKEN, &bToken, 1}, {CKA_VENDOR_OBJECT_FID, &wFid, 2}};
        const u32 n = 2;
        if (p->GetAttributeValue(a, &n) == CKR_OK && bToken && wFid == m_wObjectFID)
            bHeld = true;
    });
    return bHeld;
}

CStorage::CStorage(IDevice* pDevice) : CObject(pDevice), m_bToken(0), m_bPrivate(0), m_bModifiable(1), m_wObjectFID(0)
{
    std::memset(m_szLabel, 0, sizeof(m_szLabel));
}

// Leaves out the handle and the device: each object keeps the handle it got at its own
// registration and the device given to its constructor.
void CStorage::CopyStorageFrom(const CStorage& src)
{
    m_nClass = src.m_nClass;
    m_bToken = src.m_bToken;
    m_bPrivate = src.m_bPrivate;
    m_bModifiable = src.m_bModifiable;
    std::memcpy(m_szLabel, src.m_szLabel, sizeof(m_szLabel));
    m_wObjectFID = src.m_wObjectFID;
}

// Takes a detached copy of the fields. TakeStorage writes into such a copy, so the members do not
// change until SetStorageFields puts it back.
CStorage::SStorageFields CStorage::StorageFields() const
{
    SStorageFields f;
    f.nClass = m_nClass;
    f.bToken = m_bToken;
    f.bPrivate = m_bPrivate;
    f.bModifiable = m_bModifiable;
    std::memcpy(f.szLabel, m_szLabel, sizeof(f.szLabel));
    f.wFid = m_wObjectFID;
    return f;
}

void CStorage::SetStorageFields(const SStorageFields& f)
{
    m_nClass = f.nClass;
    m_bToken = f.bToken;
    m_bPrivate = f.bPrivate;
    m_bModifiable = f.bModifiable;
    std::memcpy(m_szLabel, f.szLabel, sizeof(m_szLabel));
    m_wObjectFID = f.wFid;
}

void CStorage::TakeStorage(const CAttributeMap& map, CK_RV* pRv, SStorageFields* f, bool bLabel, bool bFid)
{
    // Once *pRv holds an error, the remaining lookups are skipped, so the first failure is the one
    // the caller sees. The caller must set *pRv to CKR_OK beforehand, and should drop f on error
    // because earlier fields may already be filled.
    auto take = [&](CK_ATTRIBUTE_TYPE t, void* p, CK_ULONG n) {
        if (*pRv == CKR_OK)
            *pRv = map.GetValue(&t, p, n);
    };
    take(CKA_CLASS, &f->nClass, 4);
    take(CKA_TOKEN, &f->bToken, 1);
    take(CKA_PRIVATE, &f->bPrivate, 1);
    take(CKA_MODIFIABLE, &f->bModifiable, 1);
    if (bLabel)
        take(CKA_LABEL, f->szLabel, OBJ_LABEL_LEN);
    if (bFid) {
        // The lookup asks for four bytes while the field has two, hence the wider local. It starts
        // from f->wFid, so a lookup skipped after an earlier error writes the same value back.
        u32 nFid = f->wFid;
        take(CKA_VENDOR_OBJECT_FID, &nFid, 4);
        f->wFid = static_cast<u16>(nFid);
    }
}

CK_RV CStorage::ValidateStorageAttr(u32 nOp, const CK_ATTRIBUTE& a) const
{
    if (nOp < SAFE_OBJ_ATTR_SET || nOp > SAFE_OBJ_ATTR_DERIVE)
        return CKR_ARGUMENTS_BAD;
    if (nOp == SAFE_OBJ_ATTR_DERIVE && !m_bModifiable)
        return CKR_ATTRIBUTE_READ_ONLY;
    switch (a.type) {
    case CKA_CLASS: return nOp == SAFE_OBJ_ATTR_SET || nOp == SAFE_OBJ_ATTR_COPY ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
        // These flags may be chosen at creation, generation or copying, so a copy can differ from
        // its source in them, but a set on an existing object is refused.
        if (nOp == SAFE_OBJ_ATTR_SET)
            return CKR_ATTRIBUTE_READ_ONLY;
        return nOp == SAFE_OBJ_ATTR_DERIVE ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
    case CKA_LABEL:
    case CKA_VENDOR_OBJECT_FID: return CKR_OK;
    default: return CKR_ATTRIBUTE_TYPE_INVALID;
    }
}

CK_RV CStorage::GetStorageAttr(CK_ATTRIBUTE& a) const
{
    u32 n = 1;
    switch (a.type) {
    case CKA_TOKEN: return CopyAttrValue(&a, &m_bToken, &n);
    case CKA_PRIVATE: return CopyAttrValue(&a, &m_bPrivate, &n);
    case CKA_MODIFIABLE: return CopyAttrValue(&a, &m_bModifiable, &n);
    case CKA_LABEL:
        // Reports the label without its zero padding. strnlen also stops at the end of the array,
        // so a label that fills it needs no terminator.
        n = static_cast<u32>(strnlen(m_szLabel, sizeof(m_szLabel)));
        return CopyAttrValue(&a, reinterpret_cast<const u8*>(m_szLabel), &n);
    case CKA_VENDOR_OBJECT_FID: n = 2; return CopyAttrValue(&a, reinterpret_cast<const u8*>(&m_wObjectFID), &n);
    default: return GetClassAttr(a);
    }
}

bool CStorage::MatchStorageAttr(const CK_ATTRIBUTE& a) const
{
    u8 b = 0;
    switch (a.type) {
    case CKA_TOKEN: return ReadByte(a, &b) && b == m_bToken;
    case CKA_PRIVATE: return ReadByte(a, &b) && b == m_bPrivate;
    case CKA_MODIFIABLE: return ReadByte(a, &b) && b == m_bModifiable;
    case CKA_LABEL:
        // The length test comes first so that memcmp cannot read past m_szLabel. The empty literal
        // replaces a null pointer because memcmp needs valid pointers even for zero bytes.
        return a.ulValueLen <= sizeof(m_szLabel) && (a.ulValueLen == 0 || a.pValue != nullptr) &&
               std::memcmp(a.pValue == nullptr ? "" : a.pValue, m_szLabel, a.ulValueLen) == 0;
    case CKA_VENDOR_OBJECT_FID: {
        u16 w = 0;
        if (a.pValue == nullptr || a.ulValueLen < 2)
            return false;
        // Reads the first two bytes of the value, so the two-byte form that GetStorageAttr returns
        // matches. In a four-byte value these are the low half only on a little-endian host.
        std::memcpy(&w, a.pValue, 2);
        return w == m_wObjectFID;
    }
    default: return MatchClassAttr(a);
    }
}
