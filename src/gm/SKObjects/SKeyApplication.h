// The object behind an SKF application handle: one opened application directory of a
// connected token, with the login state of this object, the user PIN kept enciphered so
// that it can log the user in again on tokens in PC/SC readers, the container directory
// (SKeyAppContainers.cpp) and the user files (SKeyAppFiles.cpp).
#pragma once

#include <string>

#include "gm/SKObjects/SKLayout.h"
#include "gm/SKObjects/SKeyObject.h"

// The Windows headers name two of the methods below as macros for their own functions; in
// code that sees this class the names are the application's (as for IDevice).
#ifdef CreateFile
#undef CreateFile
#endif
#ifdef DeleteFile
#undef DeleteFile
#endif

#define SK_PIN_ADMIN 0u
#define SK_PIN_USER 1u
#define SK_LOGIN_NONE (-1)
#define SK_APP_CLOSED 0xFFFFu
#define SK_PIN_MIN_LEN 6u
#define SK_PIN_MAX_LEN 16u

// The message that tells other modules that a container's certificates changed.
#define SK_CERT_CHANGE_MESSAGE "GKZB2M2B24R4_YFOZONYDQ_GJSNWN"

class CSKeyContainer;

class CSKeyApplication : public CSKeyObject {
public:
    CSKeyApplication(CSKeyDevice* pDevice, const char* szName, u16 wAppID, u32 dwCreateFileRights, u32 bNotify);
    ~CSKeyApplication() override;

    CSKeyDevice* RelatedDevice() const override { return m_pSKeyDevice; }
    CSKeyDevice* GetDevice() const { return m_pSKeyDevice; }

    virtual u32 Close();
    // The directory was deleted: the object is ended (see CSKeyObject::IsEnded) and its
    // login and cached PIN are dropped, so that they never serve a directory made later
    // under the same id.
    void End();
    u32 SwitchToCurrent(u32 bForce);
    u32 CheckOperationRights(u32 dwRights);

    u32 VerifyPIN(u32* pulPinType, const char* szPin, u32* pulRetry);
    u32 ChangePIN(u32* pulPinType, const char* szOldPin, const char* szNewPin, u32* pulRetry);
    u32 UnblockPIN(const char* szAdminPin, const char* szNewUserPin, u32* pulRetry);
    u32 GetPINInfo(u32* pulPinType, u32* pulMaxRetry, u32* pulRemainRetry, u32* pbDefaultPin);
    u32 ClearSecureState();
    u32 _SetPIN(const char* pPin, u32 ulLen);
    u32 _GetPIN(char* pOut, u32* pulLen);

    // Containers.
    u32 FindContainer(const char* szName, u8* pbIndex);
    u32 GetUnusedContainer(u8* pbIndex);
    u32 CreateContainer(const char* szName, CSKeyContainer** ppContainer);
    u32 OpenContainer(const char* szName, CSKeyContainer** ppContainer);
    u32 EnumContainer(char* pBuf, u32* pulSize);
    u32 DeleteContainer(const char* szName);

    // User files.
    u32 FindFile(const char* szName, u16* pwIndex, FILEATTRIBUTE_REC* pAttr);
    u32 FindEmptyFileFromConfigFile(u16* pwIndex);
    u32 CreateFile(const char* szName, u32 ulFileSize, u32 ulReadRights, u32 ulWriteRights);
    u32 DeleteFile(const char* szName);
    u32 EnumFiles(char* pBuf, u32* pulSize);
    u32 GetFileInfo(const char* szName, FILEATTRIBUTE_REC* pAttr);
    u32 ReadFile(const char* szName, u32 ulOffset, u32 ulSize, u8* pOut, u32* pulRead);
    u32 WriteFile(const char* szName, u32 ulOffset, const u8* pData, u32 ulSize);

    const std::string& GetName() const { return m_strAppName; }
    u16 GetAppID() const { return m_wAppID; }
    u32 GetCreateFileRights() const { return m_dwCreateFileRights; }
    i32 GetLoginType() const { return m_nLoginType; }
    u32 IsPinCached() const { return m_bPinCached; }
    u32 IsNotify() const { return m_bNotify; }

private:
    // Reads a whole directory file of the application (plain transfer).
    u32 ReadAppFile(u16 wFid, u8* pOut, u32 ulLen);
    u32 WriteAppFile(u16 wFid, u32 ulOffset, const u8* pData, u32 ulLen);
    // True when the name denotes a container's root-certificate file.
    bool IsRootCertName(const char* szName) const;
    // The container a root-certificate name refers to.
    u32 FindRootCertContainer(const char* szName, u8* pbIndex);
    TSRV UserFileFid(const char* szName, u16 wIndex, u16* pwFid, bool* pbRootCert);
    void DropCachedPin();

    CSKeyDevice* m_pSKeyDevice;
    std::string m_strAppName;
    u16 m_wAppID;
    u32 m_dwCreateFileRights;
    i32 m_nLoginType;
    u32 m_bNotify;
    u32 m_bPinCached;
    u8 m_abEncPin[SK_PIN_MAX_LEN];
    u32 m_ulEncPinLen;
    u32 m_ulPinLen;
};

// Stamps the token's object-change record when the application is the notified one.
void NotifyTokenChange(CSKeyApplication* pApp);
