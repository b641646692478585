// PKCS#11 certificate objects: the part every certificate shares (CObjCert), X.509
// public-key certificates (CCerificateX509) and X.509 attribute certificates
// (CObjCertAttr). A token X.509 certificate lives in a certificate file of the container
// key it certifies (0xEF31 + 2 i + s) or in the container's root-certificate file
// (0xEF41 + i), flagged in the container record, registered in the user's certificate store
// and added to the token's certificate cache. Attribute certificates exist only in memory.
#pragma once

#include <string>
#include <vector>

#include "cspp11/TSKeyMgr/TokenLayout.h"
#include "cspp11/TSSafeHelper/Object/Object.h"

#define CKA_AC_ISSUER 0x0083u
#define CKA_OWNER 0x0084u
#define CKA_ATTR_TYPES 0x0085u

// The room of the subject string and of the fixed DER fields of an attribute certificate.
#define CERT_OBJ_FIELD_LEN 128u
// Labels that place a certificate by name: the container's root certificate, the exchange
// and the signature key's certificate.
#define CERT_LABEL_ROOT "Cert0"
#define CERT_LABEL_EXCH "Cert1"
#define CERT_LABEL_SIGN "Cert2"

class ICertificate;

// What a token certificate file gives: the DER (pointing into the file's bytes), the
// issuer and the serial number as DER elements, and the subject's common name.
struct SCertFileInfo {
    const u8* pbDer = nullptr;
    u32 nDer = 0;
    std::vector<u8> issuer;
    std::vector<u8> serial;
    std::string strCommonName;
};

// Reads a certificate file's bytes (16-bit length, then the DER): the length must lie within
// the bytes and the DER element fill it; the certificate must parse. TSR_CERT_DATA otherwise.
TSRV ParseTokenCertFile(const u8* pbFile, u32 nFile, SCertFileInfo* pOut);
// The common name (2.5.4.3, any string type) of a DER-encoded name as UTF-8, at most nRoom - 1
// bytes and terminated; an empty string when the name has none. TSR_CERT_DATA when the
// bytes are no name.
TSRV NameCommonName(const u8* pbName, u32 nLen, char* szOut, u32 nRoom);

class CObjCert : public CStorage {
public:
    CK_RV ValidateCertAttr(u32 nOp, const CK_ATTRIBUTE& a) const;
    CK_RV GetCertAttr(CK_ATTRIBUTE& a) const;
    bool MatchCertAttr(const CK_ATTRIBUTE& a) const;

    u32 GetCertType() const { return m_nCertType; }
    u8 IsTrusted() const { return m_bTrusted; }

protected:
    explicit CObjCert(IDevice* pDevice);
    void CopyCertFrom(const CObjCert& src);

    u32 m_nCertType;
    u8 m_bTrusted;
};

class CCerificateX509 final : public CObjCert {
public:
    explicit CCerificateX509(IDevice* pDevice);
    ~CCerificateX509() override;

    // A token certificate is removed from the token first (when no other live object holds
    // its file), then the object is destroyed.
    void Release() override;
    bool IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV GetObjectSize(u32* pnSize) override;
    CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV Clone(IObject** ppOut) override;
    CK_RV IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV SetAttrValue(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;

    CK_RV _SetAttrValueForCreate(const CK_ATTRIBUTE* pTemplate, const u32* pnCount);
    CK_RV _WriteCertToSCard();
    CK_RV _WriteCertByLabel();
    CK_RV _ReadAttrValueFormSCard();
    CK_RV _DeleteCertFromSCard();

    // The certificate's DER (null without value).
    const u8* Der() const;
    u32 DerLen() const;
    const char* Subject() const { return m_szSubject; }

private:
    // Pair s of container i (0 exchange, 1 signature) whose key the certificate certifies.
    CK_RV FindCertKey(ICertificate* pCert, const u8* pbFile, u32 i, u32* pnSel);
    // Writes the framed DER into file wFid (created anew, once more after 6A89).
    CK_RV WriteCertFile(u16 wFid);
    // The token's serial number and slot id, read before anything is written so that a
    // failure leaves the token unchanged.
    CK_RV ReadSerialAndSlot(char* szSerial, u32* pnSlot);
    // Registers the certificate for container i's pair s (bRegister) and adds it to the
    // cache of the token's serial number.
    CK_RV RegisterAndCache(ICertificate* pCert, const u8* pbRecord, u32 s, bool bRegister, const char* szSerial,
                           u32 nSlot);
    void SetValue(const u8* pbDer, u32 nDer);

    char m_szSubject[CERT_OBJ_FIELD_LEN];
    u8 m_abId[CERT_OBJ_FIELD_LEN];  // length byte, then the value
    std::vector<u8> m_vecIssuer;
    std::vector<u8> m_vecSerial;
    // The DER's length as 16 bits big-endian, then the DER; empty without value.
    std::vector<u8> m_vecValue;
};

class CObjCertAttr final : public CObjCert {
public:
    explicit CObjCertAttr(IDevice* pDevice);
    ~CObjCertAttr() override;

    bool IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV GetObjectSize(u32* pnSize) override;
    CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV Clone(IObject** ppOut) override;
    CK_RV IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV SetAttrValue(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;

    CK_RV _SetAttrValueForCreate(const CK_ATTRIBUTE* pTemplate, const u32* pnCount);
    CK_RV _WriteCertToSCard();

private:
    u8 m_abOwner[CERT_OBJ_FIELD_LEN];
    u8 m_abAcIssuer[CERT_OBJ_FIELD_LEN];
    u8 m_abSerial[CERT_OBJ_FIELD_LEN];
    u8 m_abAttrTypes[CERT_OBJ_FIELD_LEN];
    std::vector<u8> m_vecValue;
    bool m_bHasValue;
};
