// PKCS#11 secret-key objects. The key lives in memory only, in a key object the secret-key
// object owns: a session key over the software or the token's cipher (DES, triple DES,
// SSF33, SM1, SM4), or, for a generic secret (HMAC, MAC and derivation secrets), a key
// that holds only its value.
//
// GetKey lends the object's key: the caller never releases it. A context that keeps the
// key across calls registers as a borrower (BorrowKey) and is told when the object, and
// with it the key, goes; it returns the key with ReturnKey when it ends first.
#pragma once

#include "cspp11/TSSafeHelper/Key.h"
#include "cspp11/TSSafeHelper/Object/KeyObjects.h"

// Secret-key types.
#define CKK_GENERIC_SECRET 0x10u
#define CKK_RC2 0x11u
#define CKK_RC4 0x12u
#define CKK_DES 0x13u
#define CKK_DES3 0x15u
#define CKK_RC5 0x19u
#define CKK_AES 0x1Fu
#define CKK_VENDOR_SSF33 0x80000001u
#define CKK_VENDOR_SM1 0x80000006u
#define CKK_VENDOR_SM4 0x80000011u

// The room of a secret key's value; a generic secret holds 1 to this many bytes.
#define SECRET_KEY_VALUE_MAX 256u

// Told when a borrowed key goes with its object; the borrower must not use it afterwards.
class IKeyBorrower {
public:
    virtual void OnBorrowedKeyGone(IKey* pKey) = 0;

protected:
    ~IKeyBorrower() = default;
};

// A key that holds a secret value and nothing else: Export gives the value (any blob type),
// every cipher operation answers TSR_NOT_SUPPORTED. The value is wiped when the key goes.
class CKeyGenericSecret final : public CKey {
public:
    CKeyGenericSecret(IDevice* pDevice, const u8* pbValue, u32 nLen);
    ~CKeyGenericSecret() override;

    // A new key with the same value.
    TSRV Duplicate(IKey** ppOut) override;
    TSRV Export(const u32* pnBlobType, u8* pbOut, u32* pnLen) override;

    u32 ValueLen() const { return m_nLen; }

private:
    CKeyGenericSecret(const CKeyGenericSecret&) = delete;
    CKeyGenericSecret& operator=(const CKeyGenericSecret&) = delete;

    u8 m_abValue[SECRET_KEY_VALUE_MAX];
    u32 m_nLen;
};

class CSecretKeyObj final : public CObjKey {
public:
    explicit CSecretKeyObj(IDevice* pDevice);
    // Tells the key's borrowers, releases the key and wipes the value.
    ~CSecretKeyObj() override;

    bool IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV GetKey(IKey** ppKey) override;
    CK_RV GetObjectSize(u32* pnSize) override;
    CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    // A copy with a key of its own holding the same value; on any failure no copy is made.
    CK_RV Clone(IObject** ppOut) override;
    CK_RV IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV SetAttrValue(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;

    u32 GetKeyType() const { return m_nKeyType; }
    u32 GetValueLen() const { return m_nValueLen; }

    // The borrowers of keys: a context that keeps a key from GetKey registers here and is
    // told (once, and then forgotten) when the key's object is destroyed.
    static void BorrowKey(IKey* pKey, IKeyBorrower* pBorrower);
    static void ReturnKey(IKey* pKey, IKeyBorrower* pBorrower);
    // For tests: the number of borrowers registered for a key.
    static u32 BorrowerCount(IKey* pKey);

private:
    CK_RV _ImportKeyValue(const CK_ATTRIBUTE* pTemplate, const u32* pnCount);
    CK_RV _GenerateKeyValue(const CK_ATTRIBUTE* pTemplate, const u32* pnCount);
    CK_RV ValidateSecretAttr(u32 nOp, const CK_ATTRIBUTE& a, const CK_ATTRIBUTE* pTemplate, u32 nCount) const;
    // Gives up the key (its borrowers told first).
    void DropKey();
    // A key of its own for a copy of this object, holding this object's key value.
    CK_RV CopyKey(IKey** ppOut) const;

    u8 m_bSensitive;
    u8 m_bEncrypt;
    u8 m_bDecrypt;
    u8 m_bSign;
    u8 m_bVerify;
    u8 m_bWrap;
    u8 m_bUnwrap;
    u8 m_bExtractable;
    u8 m_bAlwaysSensitive;
    u8 m_bNeverExtractable;
    u8 m_abValue[SECRET_KEY_VALUE_MAX];
    u32 m_nValueLen;
    IKey* m_pIKey;
    // Whether m_pIKey is a session key whose Export works (a generated key).
    u32 m_bKeyExportable;
};
