// The object behind an SKF container handle: one record of the application's container
// file, bound by Create or Open.
#pragma once

#include "gm/SKObjects/SKLayout.h"
#include "gm/SKObjects/SKeyObject.h"
#include "skf.h"

class IDevice;

class CSKeyContainer : public CSKeyObject {
public:
    explicit CSKeyContainer(CSKeyApplication* pApp);
    ~CSKeyContainer() override;

    // The device of the container's application; null when the container or its
    // application has none.
    CSKeyDevice* RelatedDevice() const override;
    CSKeyDevice* GetDevice() const { return m_pSKeyDevice; }
    CSKeyApplication* GetApplication() const { return m_pSKeyApplication; }

    u32 Create(const char* szName, u8* pbIndex);
    u32 Open(const char* szName, u8* pbIndex);
    u32 _UpdateContainerInfo(const ContainerInfoRecord* pRec);

    // Record and certificates (SKeyContainerCerts.cpp).
    u32 GetContainerType(u32* pulType);
    u32 ImportCert(u32 bSignFlag, const u8* pbCert, const u32* pulLen);
    u32 ExportCert(u32 bSignFlag, u8* pbOut, u32* pulLen);

    // Keys (SKeyContainerKeys.cpp).
    u16 GetPriKeyFileID(u32 bSignFlag) const;
    u16 GetPubKeyFileID(u32 bSignFlag) const;
    u32 GenAsymKeyPair(const u32* pulAlgID, void* pBlob);
    u32 ExportPublicKey(u32 bSignFlag, void* pBlob, u32* pulLen);
    u32 RSASignData(const u8* pbData, const u32* pulLen, u8* pbSig, u32* pulSigLen);
    u32 EccSignData(const u8* pbDigest, const u32* pulLen, ECCSIGNATUREBLOB* pSig);
    u32 ECCDecrypt(const ECCCIPHERBLOB* pCipher, u8* pbOut, u32* pulOutLen, u32 bSignFlag);

    // Imports (SKeyContainerImport.cpp).
    u32 ImportSessionKey(u32 ulAlgID, u32 bSignFlag, const u8* pbWrapped, u32 ulWrappedLen, CSKeySymmKey** ppKey);
    u32 ImportRSAKeyPair(u32 ulSymAlgID, const u8* pbWrapped, u32 ulWrappedLen, const u8* pbEncKey, u32 ulEncLen);
    u32 ImportECCPrivateKey(const ENVELOPEDKEYBLOB* pEnvelope);
    u32 _ImportEccPriKey(const u8* pbKey, u32 ulLen);
    u32 _ImportEccPublicKey(const ECCPUBLICKEYBLOB* pPubKey);

    // Reads the record at the object's index again before a change is written: it must
    // still be in use and carry the object's name (else TSR_CONTAINER_NOT_FOUND), and it
    // becomes the live copy, so that a change made through another handle or process is
    // kept.
    u32 ReloadForWrite();

    // The algorithm of a public key as the token's key file gives it back (n bytes, the
    // length the device returned): RSA 'n' with a 128- or 256-byte modulus, or SM2 'x' 32
    // bytes 'y' 32 bytes. Not a key: TSR_KEY_UNUSABLE; another modulus length:
    // TSR_ALG_NOT_SUPPORTED.
    static TSRV PubKeyFormAlg(const u8* p, u32 n, u32* pulAlg);

    u8 GetIndex() const { return m_bContainerIndex; }
    const ContainerInfoRecord& GetInfo() const { return m_containerInfo; }

private:
    // The device's IDevice, null once the container or its application was ended (the
    // record or the directory was deleted), so that no method reaches the token then.
    IDevice* LiveIDevice() const;

    ContainerInfoRecord m_containerInfo;
    u8 m_bContainerIndex;
    CSKeyApplication* m_pSKeyApplication;
    CSKeyDevice* m_pSKeyDevice;
};
