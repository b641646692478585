// CSP key containers of a token: one record of the application's container file with its
// exchange and signature key pairs, the session keys and hashes made in its context, its
// certificates and the provider parameters. CContainerBase carries the token-level
// operations that list, create, open and delete containers; IContainer's statics work on a
// device and serve the PKCS#11 key objects that find or make the container of their keys.
#pragma once

#include <vector>

#include "common/base/TSResult.h"
#include "cspp11/TSKeyMgr/TokenLayout.h"

class IDevice;
class IToken;
class IKey;
class IHash;

// CryptoAPI flags and parameters the containers use (the system's own where its headers
// are in, with the same values).
#ifndef CRYPT_VERIFYCONTEXT
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#endif
#ifndef CRYPT_NEWKEYSET
#define CRYPT_NEWKEYSET 0x00000008u
#endif
#ifndef CRYPT_DELETEKEYSET
#define CRYPT_DELETEKEYSET 0x00000010u
#endif
#ifndef CRYPT_FLAGS_MASK
#define CRYPT_FLAGS_MASK 0xF0000018u
#endif
#ifndef CRYPT_FIRST
#define CRYPT_FIRST 1u
#endif
#ifndef KP_CERTIFICATE
#define KP_CERTIFICATE 26u
#endif
#ifndef CONTAINER_NO_INDEX
#define CONTAINER_NO_INDEX 0xFFu
#endif

// Provider parameters.
#ifndef PP_ENUMALGS
#define PP_ENUMALGS 1u
#endif
#ifndef PP_ENUMCONTAINERS
#define PP_ENUMCONTAINERS 2u
#endif
#ifndef PP_IMPTYPE
#define PP_IMPTYPE 3u
#endif
#ifndef PP_NAME
#define PP_NAME 4u
#endif
#ifndef PP_VERSION
#define PP_VERSION 5u
#endif
#ifndef PP_CONTAINER
#define PP_CONTAINER 6u
#endif
#ifndef PP_PROVTYPE
#define PP_PROVTYPE 16u
#endif
#ifndef PP_KEYSTORAGE
#define PP_KEYSTORAGE 17u
#endif
#ifndef PP_ENUMALGS_EX
#define PP_ENUMALGS_EX 22u
#endif
#ifndef PP_KEYEXCHANGE_PIN
#define PP_KEYEXCHANGE_PIN 32u
#endif
#ifndef PP_SIGNATURE_PIN
#define PP_SIGNATURE_PIN 33u
#endif
#ifndef PP_SIG_KEYSIZE_INC
#define PP_SIG_KEYSIZE_INC 34u
#endif
#ifndef PP_KEYX_KEYSIZE_INC
#define PP_KEYX_KEYSIZE_INC 35u
#endif
#ifndef PP_UNIQUE_CONTAINER
#define PP_UNIQUE_CONTAINER 36u
#endif
#ifndef PP_USE_HARDWARE_RNG
#define PP_USE_HARDWARE_RNG 38u
#endif
#ifndef PP_KEYSPEC
#define PP_KEYSPEC 39u
#endif
#ifndef WIN_ERROR_INVALID_PARAMETER
#define WIN_ERROR_INVALID_PARAMETER 87u
#endif
#ifndef WIN_ERROR_MORE_DATA
#define WIN_ERROR_MORE_DATA 234u
#endif
#ifndef WIN_ERROR_NO_MORE_ITEMS
#define WIN_ERROR_NO_MORE_ITEMS 259u
#endif
#ifndef NTE_BAD_TYPE
#define NTE_BAD_TYPE 0x8009000Au
#endif

#pragma pack(push, 1)
// The rows of PP_ENUMALGS and PP_ENUMALGS_EX, laid out as the system's PROV_ENUMALGS and
// PROV_ENUMALGS_EX.
struct SProvEnumAlgs {
    u32 aiAlgid;
    u32 dwBitLen;
    u32 dwNameLen;
    char szName[20];
};
struct SProvEnumAlgsEx {
    u32 aiAlgid;
    u32 dwDefaultLen;
    u32 dwMinLen;
    u32 dwMaxLen;
    u32 dwProtocols;
    u32 dwNameLen;
    char szName[20];
    u32 dwLongNameLen;
    char szLongName[40];
};
#pragma pack(pop)
static_assert(sizeof(SProvEnumAlgs) == 32, "an algorithm row is 32 bytes");
static_assert(sizeof(SProvEnumAlgsEx) == 88, "an extended algorithm row is 88 bytes");

// The two algorithm tables the provider enumerates.
extern const SProvEnumAlgs g_aProvEnumAlgs[11];
extern const SProvEnumAlgsEx g_aProvEnumAlgsEx[9];

// The certificate-change message other modules of the installation listen to.
#define CERT_CHANGE_MESSAGE "GKZB2M2B24R4_YFOZONYDQ_GJSNWN"

class IContainer {
public:
    virtual ~IContainer() {}
    virtual void Release() = 0;
    virtual IToken* GetIToken() = 0;
    virtual u32 IsTokenRemoved() = 0;
    virtual TSRV GetContainerInfo(ContainerInfoRecord* pOut) = 0;
    virtual TSRV GetFlags(u32* pnFlags) = 0;
    virtual TSRV WriteRootCertFile(const u8* pbData, const u32* pnLen) = 0;
    virtual TSRV ExportCert(const u32* pnKind, const u32* pnKeySpec, u8* pbOut, u32* pnLen) = 0;
    virtual TSRV GenKeyPair(const u32* pnAlgId, const u32* pnKeySpec, IKey** ppKey) = 0;
    virtual TSRV GetUserKey(const u32* pnKeySpec, IKey** ppKey) = 0;
    virtual TSRV GenSessionKey(const u32* pnAlgId, const u32* pnFlags, IKey** ppKey) = 0;
    virtual TSRV ImportSessionKey(const u32* pnAlgId, const u32* pnFlags, const u8* pbBlob, const u32* pnLen,
                                  IKey** ppKey) = 0;
    virtual TSRV ImportTmpPubKey(const u32* pnAlgId, const u32* pnKeySpec, const u8* pbBlob, const u32* pnLen,
                                 IKey** ppKey) = 0;
    virtual TSRV ImportKeyPair(const u32* pnAlgId, const u32* pnKeySpec, const u8* pbPri, const u32* pnPriLen,
                               const u8* pbPub, const u32* pnPubLen, IKey** ppKey) = 0;
    virtual TSRV SetKeyParam(IKey* pKey, const u32* pnParam, const u8* pbData) = 0;
    virtual TSRV GetKeyParam(IKey* pKey, const u32* pnParam, u8* pbData, u32* pnLen) = 0;
    virtual TSRV DuplicateKey(IKey* pKey, IKey** ppOut) = 0;
    virtual TSRV DestroyKey(IKey* pKey) = 0;
    virtual TSRV CreateHash(const u32* pnHashId, const u32* pnFlags, IHash** ppHash) = 0;
    virtual TSRV DuplicateHash(IHash* pHash, IHash** ppOut) = 0;
    virtual TSRV DestroyHash(IHash* pHash) = 0;
    virtual TSRV IsValidHandle(void** ppObject, const u32* pnKind) = 0;
    virtual TSRV ReLogin(u32 bForce) = 0;
    virtual TSRV GetProvParam(u32 nParam, u8* pbData, u32* pnLen, u32 nFlags) = 0;
    virtual TSRV SetProvParam(u32 nParam, const u8* pbData) = 0;

    // Record-level operations on a device (the PKCS#11 key objects use them).
    static TSRV FindIContainer(IDevice* pDev, const char* szName, u32* pnIndex);
    static TSRV FindFreeIContainer(IDevice* pDev, u32* pnIndex);
    static TSRV CreateIContainer(IDevice* pDev, const char* szName, u32* pnIndex);
    static TSRV DeleteIContainer(IDevice* pDev, const char* szName);
};

// Record rules shared by every container operation.
// 1 when the used record holds exactly the name (cut to 64 characters).
bool ContainerNameMatches(const u8* pbRecord, const char* szName);
// The index of the first used record whose name matches, TSR_CONTAINER_NOT_FOUND when none.
TSRV FindNameInFile(const u8* pbFile, const char* szName, u32* pnIndex);
// Deletes the key and certificate files of record i, then frees the record (all zero);
// bStrict: a key-file deletion failure other than "not found" is returned and the record
// kept. Posts the certificate-change message when the record held a certificate.
TSRV DeleteContainerRecord(IDevice* pDev, u32 nIndex, const u8* pbOldRecord);
// Posts the certificate-change message.
void PostCertChange();

class CContainerBase : public IContainer {
public:
    ~CContainerBase() override;
    TSRV GetProvParam(u32 nParam, u8* pbData, u32* pnLen, u32 nFlags) override;
    TSRV SetProvParam(u32 nParam, const u8* pbData) override;

    static TSRV EnumContainer(IToken* pToken, u8* pbNames, u32* pnCount);
    static TSRV CreateContainer(IToken* pToken, const char* szName, const u32* pnFlags, IContainer** ppOut);
    static TSRV OpenContainer(IToken* pToken, const char* szName, const u32* pnFlags, IContainer** ppOut);
    static TSRV DeleteContainer(IToken* pToken, const char* szName);
    static TSRV DeleteAllContainers(IToken* pToken);
    static TSRV FindContainer(IToken* pToken, const char* szName, u8* pbyIndex);
    static TSRV FindFreeContainer(IToken* pToken, u8* pbyIndex);

    u8 GetIndex() const { return m_byIndex; }

protected:
    explicit CContainerBase(IToken* pToken);
    CContainerBase(const CContainerBase&) = delete;
    CContainerBase& operator=(const CContainerBase&) = delete;

    u32 m_nFlags;
    IToken* m_pIToken;
    ContainerInfoRecord m_record;
    u8 m_byIndex;
    u8 m_abEnumNames[APP_MAX_CONTAINERS][CONTAINER_NAME_LEN];
    u32 m_nEnumNameCount;
    u32 m_nEnumNamePos;
    u32 m_nEnumAlgPos;
    u32 m_nEnumAlgExPos;
};

class CContainer final : public CContainerBase {
public:
    explicit CContainer(IToken* pToken);
    ~CContainer() override;

    TSRV Open(const u32* pnFlags, const char* szName, const u8* pbyIndex);

    void Release() override { delete this; }
    IToken* GetIToken() override { return m_pIToken; }
    u32 IsTokenRemoved() override;
    TSRV GetContainerInfo(ContainerInfoRecord* pOut) override;
    TSRV GetFlags(u32* pnFlags) override;
    TSRV WriteRootCertFile(const u8* pbData, const u32* pnLen) override;
    TSRV ExportCert(const u32* pnKind, const u32* pnKeySpec, u8* pbOut, u32* pnLen) override;
    TSRV GenKeyPair(const u32* pnAlgId, const u32* pnKeySpec, IKey** ppKey) override;
    TSRV GetUserKey(const u32* pnKeySpec, IKey** ppKey) override;
    TSRV GenSessionKey(const u32* pnAlgId, const u32* pnFlags, IKey** ppKey) override;
    TSRV ImportSessionKey(const u32* pnAlgId, const u32* pnFlags, const u8* pbBlob, const u32* pnLen,
                          IKey** ppKey) override;
    TSRV ImportTmpPubKey(const u32* pnAlgId, const u32* pnKeySpec, const u8* pbBlob, const u32* pnLen,
                         IKey** ppKey) override;
    TSRV ImportKeyPair(const u32* pnAlgId, const u32* pnKeySpec, const u8* pbPri, const u32* pnPriLen, const u8* pbPub,
                       const u32* pnPubLen, IKey** ppKey) override;
    TSRV SetKeyParam(IKey* pKey, const u32* pnParam, const u8* pbData) override;
    TSRV GetKeyParam(IKey* pKey, const u32* pnParam, u8* pbData, u32* pnLen) override;
    TSRV DuplicateKey(IKey* pKey, IKey** ppOut) override;
    TSRV DestroyKey(IKey* pKey) override;
    TSRV CreateHash(const u32* pnHashId, const u32* pnFlags, IHash** ppHash) override;
    TSRV DuplicateHash(IHash* pHash, IHash** ppOut) override;
    TSRV DestroyHash(IHash* pHash) override;
    TSRV IsValidHandle(void** ppObject, const u32* pnKind) override;
    TSRV ReLogin(u32 bForce) override;

    TSRV WriteCert(IKey* pKey, const u8* pbDer, u32 nDerRoom);
    TSRV ReadCert(IKey* pKey, u8* pbOut, u32* pnLen);

private:
    TSRV _UpdateContainerInfo(const ContainerInfoRecord* pRecord);
    IDevice* Device();
    // Removes the certificate of pair s (file, flag, store entry) before a new key replaces it.
    TSRV DropPairCertificate(ContainerInfoRecord* pRecord, u32 s);
    TSRV MakeSessionKey(const u32* pnAlgId, u32 nSoftSpec, IKey** ppKey);
    void StampChange();

    std::vector<IKey*> m_vecKeys;
    std::vector<IHash*> m_vecHashes;
};

class CContainerNoDevice final : public CContainerBase {
public:
    explicit CContainerNoDevice(const u32* pnFlags);

    void Release() override { delete this; }
    IToken* GetIToken() override { return nullptr; }
    u32 IsTokenRemoved() override { return 1; }
    TSRV GetContainerInfo(ContainerInfoRecord*) override { return TSR_DEVICE_REMOVED; }
    TSRV GetFlags(u32*) override { return TSR_DEVICE_REMOVED; }
    TSRV WriteRootCertFile(const u8*, const u32*) override { return TSR_DEVICE_REMOVED; }
    TSRV ExportCert(const u32*, const u32*, u8*, u32*) override { return TSR_DEVICE_REMOVED; }
    TSRV GenKeyPair(const u32*, const u32*, IKey**) override { return TSR_DEVICE_REMOVED; }
    TSRV GetUserKey(const u32*, IKey**) override { return TSR_DEVICE_REMOVED; }
    TSRV GenSessionKey(const u32*, const u32*, IKey**) override { return TSR_DEVICE_REMOVED; }
    TSRV ImportSessionKey(const u32*, const u32*, const u8*, const u32*, IKey**) override { return TSR_DEVICE_REMOVED; }
    TSRV ImportTmpPubKey(const u32*, const u32*, const u8*, const u32*, IKey**) override { return TSR_DEVICE_REMOVED; }
    TSRV ImportKeyPair(const u32*, const u32*, const u8*, const u32*, const u8*, const u32*, IKey**) override
    {
        return TSR_DEVICE_REMOVED;
    }
    TSRV SetKeyParam(IKey*, const u32*, const u8*) override { return TSR_DEVICE_REMOVED; }
    TSRV GetKeyParam(IKey*, const u32*, u8*, u32*) override { return TSR_DEVICE_REMOVED; }
    TSRV DuplicateKey(IKey*, IKey**) override { return TSR_DEVICE_REMOVED; }
    TSRV DestroyKey(IKey*) override { return TSR_DEVICE_REMOVED; }
    TSRV CreateHash(const u32*, const u32*, IHash**) override { return TSR_DEVICE_REMOVED; }
    TSRV DuplicateHash(IHash*, IHash**) override { return TSR_DEVICE_REMOVED; }
    TSRV DestroyHash(IHash*) override { return TSR_DEVICE_REMOVED; }
    TSRV IsValidHandle(void**, const u32*) override { return TSR_DEVICE_REMOVED; }
    TSRV ReLogin(u32) override { return TSR_OK; }
};
