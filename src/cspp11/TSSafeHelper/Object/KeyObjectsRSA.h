// RSA public- and private-key objects. A token object is one key pair slot of a container:
// its key files are 0xEF21 + 2 i + s (public) and 0xEF11 + 2 i + s (private), its subject,
// identifier and usage flags are in the pair's part of the container record.
//
// GetKey makes a new CKeyRSA on each call; the caller owns it and releases it.
#pragma once

#include "cspp11/TSSafeHelper/Object/KeyObjects.h"

class CPublicKeyRSA final : public CPublicKey {
public:
    explicit CPublicKeyRSA(IDevice* pDevice);
    ~CPublicKeyRSA() override;

    void Release() override;
    bool IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV GetKey(IKey** ppKey) override;
    CK_RV GetObjectSize(u32* pnSize) override;
    CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV Clone(IObject** ppOut) override;
    CK_RV IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV SetAttrValue(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;

    const RsaPublicKeyRecord& KeyRecord() const { return m_rec; }

private:
    void CopyFrom(const CPublicKeyRSA& src);
    CK_RV Dispatch(u32 nOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount);
    CK_RV _SetAttrValueForCreate(const CK_ATTRIBUTE* pTemplate, const u32* pnCount);
    CK_RV _SetAttrValueForGenerate(const CK_ATTRIBUTE* pTemplate, const u32* pnCount);
    CK_RV _SetAttrValueForCopy(const CK_ATTRIBUTE* pTemplate, const u32* pnCount);
    CK_RV _UpdateAttrToSCard(const CK_ATTRIBUTE* pTemplate, const u32* pnCount);
    CK_RV _LoadFromSCard();
    void _RemoveFromSCard();
    // Writes the key into pair s of record i (the file, then the record).
    CK_RV _WritePubKeyToSCard(u8* pbRecord, u32 bNewContainer, const char* szName, u32 nNameLen, u8 byIndex);
    // The key's place when no pair holds it yet: the labelled container or a new one.
    CK_RV PlaceNewKey(u8* pbFile);

    RsaPublicKeyRecord m_rec;
};

class CPrivateKeyRSA final : public CPrivateKey {
public:
    explicit CPrivateKeyRSA(IDevice* pDevice);
    ~CPrivateKeyRSA() override;

    void Release() override;
    bool IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV GetKey(IKey** ppKey) override;
    CK_RV GetObjectSize(u32* pnSize) override;
    CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV Clone(IObject** ppOut) override;
    CK_RV IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV SetAttrValue(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    virtual CK_RV _UpdateAttrToSCard(const CK_ATTRIBUTE* pTemplate, const u32* pnCount);

private:
    void CopyFrom(const CPrivateKeyRSA& src);
    CK_RV Dispatch(u32 nOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount);
    CK_RV _SetAttrValueForCreate(const CK_ATTRIBUTE* pTemplate, const u32* pnCount);
    CK_RV _SetAttrValueForCopy(const CK_ATTRIBUTE* pTemplate, const u32* pnCount);
    CK_RV _LoadFromSCard();
    void _RemoveFromSCard();
    CK_RV _WritePrivateKeyToSCard(u8* pbRecord, u32 bNewContainer, const char* szName, u32 nNameLen, u8 byIndex);
    CK_RV PlaceNewKey(u8* pbFile);
    // 0 when pair s of the record may take this private key (CKR_TEMPLATE_INCONSISTENT when
    // it holds another key, a certificate of another key or is an SM2 container).
    CK_RV CheckPairFree(const u8* pbRecord, u8 byIndex, u16 wSel);

    RsaPrivateKeyRecord m_rec;
};
