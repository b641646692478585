// The layers every PKCS#11 key object shares (CObjKey), and the public- and private-key
// bases; the container-record places a key object reads and writes on the token, the
// usage rule, the search for the pair that holds a public key and the private-key file form.
#pragma once

#include "cspp11/TSKeyMgr/TokenLayout.h"
#include "cspp11/TSSafeHelper/Object/Object.h"

// Byte offsets in a container record that key objects use (pair s adds s, or 95 s for the
// key block), and offsets within a key block.
constexpr u32 REC_OFF_NAME = 0;
constexpr u32 REC_OFF_STATUS = 64;
constexpr u32 REC_OFF_TYPE = 65;
constexpr u32 REC_OFF_CARD_ALG = 66;
constexpr u32 REC_OFF_USAGE = 68;
constexpr u32 REC_OFF_KEY_FILES = 70;
constexpr u32 REC_OFF_CERT_FLAG = 72;
constexpr u32 REC_OFF_ROOT_CERT = 74;
constexpr u32 REC_OFF_KEY_BLOCK = 75;
constexpr u32 REC_KEY_BLOCK_LEN = 95;
constexpr u32 BLK_OFF_SUBJECT = 0;
constexpr u32 BLK_SUBJECT_LEN = 64;
constexpr u32 BLK_OFF_ID = 64;
constexpr u32 BLK_ID_LEN = 24;
constexpr u32 BLK_OFF_DERIVE = 88;
constexpr u32 BLK_OFF_WRAP = 89;
constexpr u32 BLK_OFF_UNWRAP = 90;
constexpr u32 BLK_OFF_ENCRYPT = 91;
constexpr u32 BLK_OFF_DECRYPT = 92;
constexpr u32 BLK_OFF_SIGN = 93;
constexpr u32 BLK_OFF_VERIFY = 94;
static_assert(REC_OFF_STATUS == offsetof(ContainerInfoRecord, byStatus), "record offsets");
static_assert(REC_OFF_CARD_ALG == offsetof(ContainerInfoRecord, byExchAlg), "record offsets");
static_assert(REC_OFF_USAGE == offsetof(ContainerInfoRecord, byExchUsage), "record offsets");
static_assert(REC_OFF_KEY_FILES == offsetof(ContainerInfoRecord, byExchKeyFiles), "record offsets");
static_assert(REC_OFF_CERT_FLAG == offsetof(ContainerInfoRecord, byExchCert), "record offsets");
static_assert(REC_OFF_ROOT_CERT == offsetof(ContainerInfoRecord, byRootCert), "record offsets");
static_assert(REC_OFF_KEY_BLOCK == offsetof(ContainerInfoRecord, exchKey), "record offsets");
static_assert(REC_OFF_KEY_BLOCK + REC_KEY_BLOCK_LEN == offsetof(ContainerInfoRecord, signKey), "record offsets");
static_assert(BLK_OFF_ID == offsetof(ContainerKeyBlock, byId), "key block offsets");
static_assert(BLK_OFF_DERIVE == offsetof(ContainerKeyBlock, bDerive), "key block offsets");
static_assert(BLK_OFF_VERIFY == offsetof(ContainerKeyBlock, bVerify), "key block offsets");

// The key-file ranges of the two key classes: container i, pair s at base + 2 i + s.
constexpr u16 OBJ_PRIKEY_FID_FIRST = FID_PRIKEY_EXCH;
constexpr u16 OBJ_PUBKEY_FID_FIRST = FID_PUBKEY_EXCH;
constexpr u16 OBJ_KEY_FID_COUNT = 2 * APP_MAX_CONTAINERS;

#pragma pack(push, 1)
// The RSA toolkit's key records: big-endian numbers right-aligned in their fields.
struct RsaPublicKeyRecord {
    u32 bits;
    u8 modulus[256];
    u8 exponent[256];
};
struct RsaPrivateKeyRecord {
    u32 bits;
    u8 modulus[256];
    u8 publicExponent[256];
    u8 exponent[256];
    u8 prime[2][128];
    u8 primeExponent[2][128];
    u8 coefficient[128];
};
#pragma pack(pop)
static_assert(sizeof(RsaPublicKeyRecord) == 516, "toolkit public-key record");
static_assert(sizeof(RsaPrivateKeyRecord) == 1412, "toolkit private-key record");

// The private-key file form of a 1024- and a 2048-bit key, and the room its writer needs.
constexpr u32 STD_PRIV_BLOB_1024 = 466;
constexpr u32 STD_PRIV_BLOB_2048 = 914;
constexpr u32 STD_PRIV_BLOB_ROOM = 1500;

// Usage rule: the usage byte and the file selector from a pair of flags (exchange first).
void KeyUsageRule(u8 bExch, u8 bSign, u8* pbyUsage, u16* pwSel);
// GetKey's key spec from the same flags: 3 both, 2 only the signature flag, else 1.
u32 KeySpecRule(u8 bExch, u8 bSign);

// Plain-transfer reads and writes of n bytes at an offset of a file of the current
// application; a read that gives fewer bytes is TSR_DATA_ERROR.
TSRV ReadPlain(IDevice* pDev, u16 wFid, u16 wOff, u8* pb, u32 n);
TSRV WritePlain(IDevice* pDev, u16 wFid, u16 wOff, const u8* pb, u32 n);
// Reads the whole container file (plain) into rec (APP_CONTAINERINFO_SIZE bytes).
TSRV ReadContainerFile(IDevice* pDev, u8* pbFile);
TSRV ReadContainerRecord(IDevice* pDev, u32 nIndex, u8 rec[CONTAINER_RECORD_LEN]);
TSRV WriteContainerRecord(IDevice* pDev, u32 nIndex, const u8 rec[CONTAINER_RECORD_LEN]);

// The private-key file form ('p' 'q' 'P' 'Q' 'I' 'n' 'e') of a toolkit record; the caller
// gives at least STD_PRIV_BLOB_ROOM bytes. TSR_INVALID_PARAM for a null record or a bit
// count other than 1024 and 2048.
TSRV _RRSAPPrivateKeyToStdPrivBLOB(const RsaPrivateKeyRecord* pRec, u8* pOut, u32* pnOutLen);

class CObjKey : public CStorage {
public:
    CK_RV ValidateObjKeyAttr(u32 nOp, const CK_ATTRIBUTE& a) const;
    CK_RV GetObjKeyAttr(CK_ATTRIBUTE& a) const;
    bool MatchObjKeyAttr(const CK_ATTRIBUTE& a) const;

    u8 GetCardAlg() const { return m_byCardAlg; }

    // The pair (container, selector) whose public key has this modulus and this object's
    // card algorithm; its private-key file id goes to m_wObjectFID. pbFile: the container
    // file read by the caller, or null to read it here. TSR_CONTAINER_NOT_FOUND when none.
    TSRV _FindContainerByPubKey(const u8* pbFile, const u8* pbModulus, const u32* pnModLen, u32* pnIndex,
                                u16* pwSel = nullptr);

protected:
    // Working copies of the key-base values.
    struct SObjKeyFields {
        u32 nKeyType;
        u8 abId[128];
        u8 abStartDate[8];
        u8 abEndDate[8];
        u8 bDerive;
        u8 byCardAlg;
    };

    explicit CObjKey(IDevice* pDevice);
    void CopyObjKeyFrom(const CObjKey& src);
    SObjKeyFields ObjKeyFields() const;
    void SetObjKeyFields(const SObjKeyFields& f);
    // Takes the key type, the identifier (at most 127 bytes), the dates, CKA_DERIVE and the
    // card algorithm code of a template into f, unless *pRv already holds a failure.
    static void TakeObjKey(const CAttributeMap& map, const CK_ATTRIBUTE* pTemplate, u32 nCount, CK_RV* pRv,
                           SObjKeyFields* f);
    // Both of them straight into the object's fields (the caller keeps a copy to restore).
    void TakeStorageAndKey(const CAttributeMap& map, const CK_ATTRIBUTE* pTemplate, u32 nCount, CK_RV* pRv);

    u32 m_nKeyType;
    u8 m_abId[128];  // length byte, then the value
    u8 m_abStartDate[8];
    u8 m_abEndDate[8];
    u8 m_bDerive;
    u8 m_bLocal;
    u8 m_byCardAlg;
};

class CPublicKey : public CObjKey {
public:
    bool IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV GetKey(IKey** ppKey) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetObjectSize(u32* pnSize) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV Clone(IObject** ppOut) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;

    CK_RV ValidatePublicAttr(u32 nOp, const CK_ATTRIBUTE& a) const;
    CK_RV GetPublicAttr(CK_ATTRIBUTE& a) const;
    bool MatchPublicAttr(const CK_ATTRIBUTE& a) const;

protected:
    explicit CPublicKey(IDevice* pDevice);
    void CopyPublicFrom(const CPublicKey& src);

    char m_szSubject[128];
    u8 m_bEncrypt;
    u8 m_bVerify;
    u8 m_bVerifyRecover;
    u8 m_bWrap;
    u8 m_bTrusted;
};

class CPrivateKey : public CObjKey {
public:
    bool IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV GetKey(IKey** ppKey) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetObjectSize(u32* pnSize) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV Clone(IObject** ppOut) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;

    CK_RV ValidatePrivateAttr(u32 nOp, const CK_ATTRIBUTE& a) const;
    CK_RV GetPrivateAttr(CK_ATTRIBUTE& a) const;
    bool MatchPrivateAttr(const CK_ATTRIBUTE& a) const;

protected:
    explicit CPrivateKey(IDevice* pDevice);
    void CopyPrivateFrom(const CPrivateKey& src);

    char m_szSubject[128];
    u8 m_bSecondaryAuth;
    u8 m_bSensitive;
    u8 m_bDecrypt;
    u8 m_bSign;
    u8 m_bUnwrap;
    u8 m_bExtractable;
    u8 m_bAlwaysSensitive;
    u8 m_bNeverExtractable;
    u8 m_bSignRecover;
    u32 m_nAuthPinFlags;
};
