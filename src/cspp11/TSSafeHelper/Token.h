// The token of one slot: owns the token's device, its sessions and the login state of all
// of them, and keeps the user PIN enciphered after a user login so that the application can
// be selected and the PIN verified again after a card reset.
#pragma once

#include <atomic>
#include <list>
#include <vector>

#include "cspp11/TSSafeHelper/IToken.h"
#include "platform/PlatSync.h"

class CSession;

#define TOKEN_SERIAL_BUF_LEN 36u

class CToken final : public IToken {
public:
    CToken(IDevice* pDevice, const char* szSerial, u32 nSerialLen, u8 byAppFlag, u32 bAppSwitch, u16 wAppDirId,
           u32 bTokenInit);

    i32 AddRef() override;
    i32 Release() override;
    void SetRemoved() override;
    u32 IsRemoved() override;
    TSRV InitToken(const char* szSoPin, const u32* pnPinLen, const char* szLabel) override;
    IDevice* GetDevice() override { return m_pIDevice; }
    TSRV EnumContainer(u8* pbNames, u32* pnCount) override;
    TSRV CreateContainer(const char* szName, const u32* pnFlags, IContainer** ppContainer) override;
    TSRV OpenContainer(const char* szName, const u32* pnFlags, IContainer** ppContainer) override;
    TSRV CloseContainer(IContainer* pContainer) override;
    TSRV DeleteContainer(const char* szName) override;
    TSRV DeleteAllContainers() override;
    TSRV IsContainerExist(const char* szName) override;
    CK_RV OpenSession(u32 nFlags, void* pApplication, void* pNotify, ISession** ppSession) override;
    TSRV CloseSession(ISession* pSession) override;
    TSRV CloseAllSessions() override;
    TSRV HasSession(u8* pbOut) override;
    CK_RV Login(ISession* pSession, u32 nUserType, const u8* pbPin, u32 nPinLen) override;
    CK_RV Logout(ISession* pSession) override;
    TSRV GetTokenInfo(CK_TOKEN_INFO* pInfo) override;
    void DestroyObject(IObject* pObject) override;
    CK_RV AddObject(IObject* pObject) override;
    std::vector<u32> GetObjectList(u32 bCheck) override;
    void ClearObjects() override;
    void SetObjectChanged() override;
    u32 IsTokenInitialized() override { return m_bTokenInit; }
    TSRV ReLogin(u32 bForce) override;
    u8 GetAppFlag() override { return m_byAppFlag; }
    CK_RV SetPIN(const char* szOldPin, const char* szNewPin, u32* pnPinType) override;

    bool HasReadOnlySession();
    TSRV SetLoginStateToSessions(u32 nState);
    u32 GetLoginState();
    const char* GetSerial() const { return m_szSerial; }
    u32 GetSerialLen() const { return m_nSerialLen; }
    u16 GetAppDirId() const { return m_wAppDirId; }
    u32 IsUserPinCached() const { return m_bUserPinCached; }

    // The cached user PIN, enciphered under the installation's transfer key.
    TSRV _SetPIN(const char* szPin, u32 nLen);
    TSRV _GetPIN(char* pOut, u32* pnLen);
    // Wipes the cached user PIN and clears its flag.
    void DropCachedPin();

    // Rebuilds the object list from the token's data map, data records and container
    // records. Only a failing read of the data map or of the container file fails it, and
    // then the old list stays as it was; a record or an object that cannot be made is left
    // out. Objects of the old list that the token does not store (secret keys) stay; the
    // others are destroyed.
    TSRV LoadObjects();
    // The token's object-change stamp as this process last saw it.
    u32 GetObjectStamp() const { return m_nObjectStamp; }

    // The session counts (items 10 and 11) of the token's device-information record.
    TSRV ReadSessionCounts(u32* pnSessions, u32* pnRwSessions);

private:
    ~CToken() override;
    CToken(const CToken&) = delete;
    CToken& operator=(const CToken&) = delete;

    // Adds the deltas to the session counts in one step under the cache lock; the counts
    // never go below 0. A stale record offset is looked up again.
    TSRV AdjustSessionCounts(int nDelta, int nRwDelta);
    TSRV ReadDevItem(u32 nItem, void* pOut);
    TSRV WriteDevItem(u32 nItem, const void* pIn);
    TSRV WriteCurDF(u16 wFid);
    // Adds a container made or opened through the token to the list; without memory the
    // container is released, *ppContainer set to null and TSR_NO_MEMORY returned.
    TSRV KeepContainer(IContainer** ppContainer);
    // Unlinks and deletes every session; their counts are subtracted when bCount is set.
    TSRV DeleteAllSessionsLocked(bool bCount);
    // The login goes: state 0 in every session and the token's verified state cleared.
    void LogoutAfterFailedSave();
    // Destroys the objects of a list (deleting them: the token is not touched).
    static void DeleteObjects(const std::vector<u32>& vecHandles);
    // Loads the data objects and the container objects into vecOut; the read results of
    // the data map and the container file.
    TSRV LoadDataObjects(std::vector<u32>* pvecOut);
    TSRV LoadContainerObjects(std::vector<u32>* pvecOut);

    char m_szSerial[TOKEN_SERIAL_BUF_LEN];
    u32 m_nSerialLen;
    IDevice* m_pIDevice;
    // The containers made or opened through the token (each holds a token reference).
    std::list<IContainer*> m_lstContainers;
    std::list<CSession*> m_lstSessions;
    plat::CriticalSection m_cs;
    u32 m_nLoginState;
    // The token objects by handle, and the lock of the list (taken after m_cs, before the
    // object-change table's lock and any token command).
    std::vector<u32> m_vecObjects;
    plat::CriticalSection m_csObjects;
    u32 m_nObjectStamp;
    u32 m_bObjectsLoaded;
    std::atomic<i32> m_nRefCount;
    std::atomic<u32> m_bRemoved;
    u32 m_bTokenInit;
    u32 m_bAppSwitch;
    u16 m_wAppDirId;
    u8 m_byAppFlag;
    u32 m_nDevCacheOffset;
    u32 m_bUserPinCached;
    u8 m_abEncPin[TOKEN_PIN_MAX_LEN];
    u32 m_nEncPinLen;
    u32 m_nPinLen;
};
