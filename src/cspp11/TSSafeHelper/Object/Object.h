// PKCS#11 objects of the token object model: the interface the session layer works with,
// the base with the class rules, the storage attributes every object has, the value-copy
// helpers and the factory that picks an object's class from a template.
//
// Attribute rules run one attribute at a time: each class answers the attributes it knows
// and hands every other one, alone, to the rules of its base (key classes, then storage,
// then the object base), so the first attribute of a template that a level refuses decides
// the result.
//
// Ownership: the session or token that holds an object ends it with Release, which may
// first remove the object's token files; deleting it (the destructor) leaves the token as
// it is. GetKey hands out a new key each call: the caller releases it.
#pragma once

#include <memory>
#include <new>

#include "common/base/TSResult.h"
#include "cspp11/TSSafeHelper/TSPkcs11.h"

class IDevice;
class IKey;
class CAttributeMap;

// Attribute operations.
#define SAFE_OBJ_ATTR_SET 1u
#define SAFE_OBJ_ATTR_CREATE 2u
#define SAFE_OBJ_ATTR_GENERATE 3u
#define SAFE_OBJ_ATTR_COPY 4u
#define SAFE_OBJ_ATTR_DERIVE 5u

// Object classes and key types.
#define CKO_DATA 0u
#define CKO_CERTIFICATE 1u
#define CKO_PUBLIC_KEY 2u
#define CKO_PRIVATE_KEY 3u
#define CKO_SECRET_KEY 4u
#define CKK_RSA 0u
#define CKC_X_509 0u
#define CKC_X_509_ATTR_CERT 1u
#define CK_UNSET 0xFFFFFFFFu

// Attribute types of the key objects (the others are in TSPkcs11.h).
#define CKA_TRUSTED 0x0086u
#define CKA_SENSITIVE 0x0103u
#define CKA_ENCRYPT 0x0104u
#define CKA_DECRYPT 0x0105u
#define CKA_WRAP 0x0106u
#define CKA_UNWRAP 0x0107u
#define CKA_SIGN 0x0108u
#define CKA_SIGN_RECOVER 0x0109u
#define CKA_VERIFY 0x010Au
#define CKA_VERIFY_RECOVER 0x010Bu
#define CKA_DERIVE 0x010Cu
#define CKA_START_DATE 0x0110u
#define CKA_END_DATE 0x0111u
#define CKA_PRIVATE_EXPONENT 0x0123u
#define CKA_PRIME_1 0x0124u
#define CKA_PRIME_2 0x0125u
#define CKA_EXPONENT_1 0x0126u
#define CKA_EXPONENT_2 0x0127u
#define CKA_COEFFICIENT 0x0128u
#define CKA_EXTRACTABLE 0x0162u
#define CKA_LOCAL 0x0163u
#define CKA_NEVER_EXTRACTABLE 0x0164u
#define CKA_ALWAYS_SENSITIVE 0x0165u
#define CKA_MODIFIABLE 0x0170u
#define CKA_SECONDARY_AUTH 0x0200u
#define CKA_AUTH_PIN_FLAGS 0x0201u

// The length an attribute gets when its value cannot be given.
#define CK_UNAVAILABLE_INFORMATION 0xFFFFFFFFu

#define OBJ_LABEL_LEN 260u

class IObject {
public:
    virtual ~IObject() {}
    virtual void Release() = 0;
    virtual bool IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) = 0;
    virtual CK_RV GetKey(IKey** ppKey) = 0;
    virtual CK_RV Create(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) = 0;
    virtual CK_RV Generate(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) = 0;
    virtual CK_RV Derive(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) = 0;
    virtual CK_RV Copy(const CK_ATTRIBUTE* pTemplate, const u32* pnCount, IObject** ppOut) = 0;
    virtual CK_RV GetObjectSize(u32* pnSize) = 0;
    virtual CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount) = 0;
    virtual CK_RV SetAttributeValue(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) = 0;
    virtual u32 GetHandle() = 0;

    // An empty object of the class the template names (its secret-key type 0x201/0x202 is
    // rewritten to 0x80000001 in the caller's template): CData, CCerificateX509,
    // CObjCertAttr, CPublicKeyRSA, CPrivateKeyRSA or CSecretKeyObj.
    static CK_RV CreateIObject(IDevice* pDevice, CK_ATTRIBUTE* pTemplate, const u32* pnCount, IObject** ppOut);
};

class CObject : public IObject {
public:
    void Release() override;
    bool IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV GetKey(IKey** ppKey) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV Create(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV Generate(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV Derive(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV Copy(const CK_ATTRIBUTE* pTemplate, const u32* pnCount, IObject** ppOut) override;
    CK_RV GetObjectSize(u32* pnSize) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV SetAttributeValue(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    u32 GetHandle() override { return m_hObject; }

    virtual CK_RV Clone(IObject** ppOut) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount);
    virtual CK_RV SetAttrValue(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount);

    IDevice* GetDevice() const { return m_pIDev; }
    u32 GetClass() const { return m_nClass; }

    // Per-attribute class rules, the last level of every fall-through.
    static CK_RV ValidateClassAttr(u32 nOp, const CK_ATTRIBUTE& a);
    CK_RV GetClassAttr(CK_ATTRIBUTE& a) const;
    bool MatchClassAttr(const CK_ATTRIBUTE& a) const;

protected:
    explicit CObject(IDevice* pDevice);
    ~CObject() override;
    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;

    // Validation and taking-over for one of the template operations.
    CK_RV RunTemplateOp(u32 nOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount);
    // Walks a template with a per-attribute rule; the first nonzero result is returned
    // (bAll: every attribute answered, the first error kept). An entry with a length but
    // no value is refused with CKR_ATTRIBUTE_VALUE_INVALID.
    template <typename F>
    static CK_RV ForEach(const CK_ATTRIBUTE* pTemplate, const u32* pnCount, bool bAll, F f);
    // Answers every attribute of a template with a per-attribute rule; the first nonzero
    // result is returned.
    template <typename F>
    static CK_RV AnswerAll(CK_ATTRIBUTE* pTemplate, const u32* pnCount, F f);
    // Whether every attribute of a template matches by a per-attribute rule (an empty
    // template matches). An entry with a length but no value matches nothing.
    template <typename F>
    static bool MatchAll(const CK_ATTRIBUTE* pTemplate, const u32* pnCount, F f);
    // The start of a Clone: *ppOut null, a new object of the class on the same device.
    template <typename T>
    CK_RV StartClone(IObject** ppOut, std::unique_ptr<T>* pNew) const;

    IDevice* m_pIDev;
    u32 m_nClass;
    u32 m_hObject;
};

// Storage attributes of every concrete object.
class CStorage : public CObject {
public:
    CK_RV ValidateStorageAttr(u32 nOp, const CK_ATTRIBUTE& a) const;
    CK_RV GetStorageAttr(CK_ATTRIBUTE& a) const;
    bool MatchStorageAttr(const CK_ATTRIBUTE& a) const;

    u8 IsTokenObject() const { return m_bToken; }
    u16 GetObjectFID() const { return m_wObjectFID; }
    const char* GetLabel() const { return m_szLabel; }

protected:
    // Working copies of the storage values, for a change that applies only as a whole.
    struct SStorageFields {
        u32 nClass;
        u8 bToken;
        u8 bPrivate;
        u8 bModifiable;
        char szLabel[OBJ_LABEL_LEN];
        u16 wFid;
    };

    explicit CStorage(IDevice* pDevice);
    // Ends the object; a token object first removes its token storage (fnRemove), unless
    // another live object of its class on the same device uses the same file (a token copy
    // shares its source's file id): the storage goes with the last object that uses it.
    template <typename F>
    void ReleaseTokenStorage(F fnRemove);
    // Whether another live token object of this class and device has this object's file id.
    bool FileHeldElsewhere() const;
    // The storage values of another object (for Clone).
    void CopyStorageFrom(const CStorage& src);
    SStorageFields StorageFields() const;
    void SetStorageFields(const SStorageFields& f);
    // Takes the class, the flags, the label (bLabel) and the file id (bFid; up to 4 bytes, of
    // which the low 16 bits count) that the map holds into f, unless *pRv already holds a
    // failure; the first failure goes to *pRv.
    static void TakeStorage(const CAttributeMap& map, CK_RV* pRv, SStorageFields* f, bool bLabel = true,
                            bool bFid = true);

    u8 m_bToken;
    u8 m_bPrivate;
    u8 m_bModifiable;
    char m_szLabel[OBJ_LABEL_LEN];
    u16 m_wObjectFID;
};

template <typename F>
void CStorage::ReleaseTokenStorage(F fnRemove)
{
    if (m_bToken && m_wObjectFID != 0 && !FileHeldElsewhere())
        fnRemove();
    delete this;
}

template <typename F>
CK_RV CObject::ForEach(const CK_ATTRIBUTE* pTemplate, const u32* pnCount, bool bAll, F f)
{
    if (pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    CK_RV rvFirst = CKR_OK;
    for (u32 i = 0; i < *pnCount; ++i) {
        const bool bMissing = pTemplate[i].pValue == nullptr && pTemplate[i].ulValueLen != 0;
        CK_RV rv = bMissing ? CKR_ATTRIBUTE_VALUE_INVALID : f(pTemplate[i], i);
        if (rv != CKR_OK) {
            if (!bAll)
                return rv;
            if (rvFirst == CKR_OK)
                rvFirst = rv;
        }
    }
    return rvFirst;
}

template <typename F>
CK_RV CObject::AnswerAll(CK_ATTRIBUTE* pTemplate, const u32* pnCount, F f)
{
    if (pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    CK_RV rvFirst = CKR_OK;
    for (u32 i = 0; i < *pnCount; ++i) {
        const CK_RV rv = f(pTemplate[i]);
        if (rv != CKR_OK && rvFirst == CKR_OK)
            rvFirst = rv;
    }
    return rvFirst;
}

template <typename F>
bool CObject::MatchAll(const CK_ATTRIBUTE* pTemplate, const u32* pnCount, F f)
{
    if (pnCount == nullptr || *pnCount == 0)
        return true;
    if (pTemplate == nullptr)
        return false;
    for (u32 i = 0; i < *pnCount; ++i)
        if ((pTemplate[i].pValue == nullptr && pTemplate[i].ulValueLen != 0) || !f(pTemplate[i]))
            return false;
    return true;
}

template <typename T>
CK_RV CObject::StartClone(IObject** ppOut, std::unique_ptr<T>* pNew) const
{
    if (ppOut == nullptr)
        return CKR_ARGUMENTS_BAD;
    *ppOut = nullptr;
    pNew->reset(new (std::nothrow) T(m_pIDev));
    return *pNew && (*pNew)->GetHandle() != 0 ? CKR_OK : CKR_HOST_MEMORY;
}

// Answers one attribute from a stored value: without a buffer the length (a missing value
// of length 0 leaves the caller's length as it is); a short buffer gets
// CK_UNAVAILABLE_INFORMATION and CKR_BUFFER_TOO_SMALL; else the value and its length.
CK_RV CopyAttrValue(CK_ATTRIBUTE* pAttr, const u8* pValue, const u32* pnLen);

// The size of the DER element at pDer (tag, 1 to 3 length octets after 0x81..0x83 or a
// short length below 0x80, contents) when it lies within nAvail bytes and fits a 16-bit
// length; TSR_INVALID_PARAM otherwise (also for the indefinite form 0x80).
TSRV DerElementSize(const u8* pDer, u32 nAvail, u32* pnSize);
// Copies that element to pOut (room nRoom); *pnCopied its size. TSR_INVALID_PARAM for a
// bad element or a short room, with nothing copied.
TSRV CopyDerElement(u8* pOut, u32 nRoom, const u8* pDer, u32 nAvail, u32* pnCopied);
