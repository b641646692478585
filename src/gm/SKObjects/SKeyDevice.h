// The object behind an SKF device handle: one connected token. It owns the token's
// IDevice (released only when the object's last reference goes, so that children that
// outlive a disconnection never use a released device), keeps the serial number that keys
// the token's cache records, a copy of the token's format information and the state the
// handle checks test. The application list is in SKeyDeviceApps.cpp.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "cspp11/TSKeyMgr/IDevice.h"
#include "gm/SKObjects/SKLayout.h"
#include "gm/SKObjects/SKeyObject.h"
#include "skf.h"

#define SK_SN_BUF_LEN 33u
#define SK_SN_MAX_LEN 32u
#define SK_DEV_OPTION_LEN 40u
#define SK_DEV_OPTION_ROOTCERT 36u

class CSKeyApplication;

class CSKeyDevice : public CSKeyObject {
public:
    CSKeyDevice();
    ~CSKeyDevice() override;

    CSKeyDevice* RelatedDevice() const override { return const_cast<CSKeyDevice*>(this); }

    // Connection, with the caller holding the API mutex.
    u32 ConnectDev(const char* szName);
    // State -1 and no name; the IDevice stays until the object goes. 0, or SAR_OBJERR
    // when the object was not connected.
    u32 Disconnect();
    u32 CheckInitState();

    u32 UpdateAllShareMem(u32 bForce);
    u32 UpdateFormatInfoShareMem(u32 bForce);
    u32 UpdateDeviceShareMem(u32 bForce);
    u32 UpdateSessionKeyShareMem(u32 bForce);
    // Records the DF id as the token's current directory (item 9 of the device cache).
    u32 SetAppIDInShareMemory(u16 wDFID);
    // The offset of the token's device-cache record, looked up again when the recorded one
    // no longer names the token's record; CACHE_INVALID_OFFSET when there is none.
    u32 DevCacheOffset();
    // Reads one item of the token's device-cache record by its offset. An offset that no
    // longer names the token's record is looked up again, and a missing or incomplete
    // record is rebuilt before the read is tried once more. TSR_INVALID_HANDLE when this
    // process has no device cache.
    u32 ReadDevCacheItem(u32 nItem, void* pOut);

    // The serial (NUL-terminated, room SK_SN_BUF_LEN) and its length; TSR_DEVICE_REMOVED
    // for a length of 0, TSR_BUFFER_TOO_SMALL for one that does not fit.
    TSRV GetDeviceSerialNumberAndLen(char* szOut, u32* pulLen) const;
    const char* GetSN() const { return m_szSN; }
    u32 GetSNLen() const { return m_ulSNLen; }

    // Applications (SKeyDeviceApps.cpp).
    u32 CreateApplication(const char* szName, const char* szAdminPin, u32* pulAdminRetry, const char* szUserPin,
                          u32* pulUserRetry, u32* pulCreateFileRights, CSKeyApplication** ppApp);
    u32 OpenApplication(const char* szName, CSKeyApplication** ppApp);
    u32 EnumApplication(char* pBuf, u32* pulSize);
    u32 DeleteApplication(const char* szName);
    u32 _DeleteApplication(u32 bWipe, u16 wDFID);

    bool IsNotifyApplication(const char* szName, u16 wIndex) const;

    // Operations with keys the caller passes in a blob (SKeyDeviceKeys.cpp).
    u32 GenExtRSAKey(u32 ulBits, RSAPRIVATEKEYBLOB* pBlob);
    u32 RSAVerify(const RSAPUBLICKEYBLOB* pPubKey, const u8* pbData, u32 ulDataLen, const u8* pbSig, u32 ulSigLen);
    u32 ExtRSAPubKeyOperation(const RSAPUBLICKEYBLOB* pPubKey, const u8* pbIn, u32 ulInLen, u8* pbOut, u32* pulOutLen);
    u32 ExtRSAPriKeyOperation(const RSAPRIVATEKEYBLOB* pPriKey, const u8* pbIn, u32 ulInLen, u8* pbOut, u32* pulOutLen);
    u32 ECCVerify(const ECCPUBLICKEYBLOB* pPubKey, const u8* pbData, u32 ulDataLen, const ECCSIGNATUREBLOB* pSig);
    u32 ExtECCEncrypt(const ECCPUBLICKEYBLOB* pPubKey, const u8* pbPlain, u32 ulPlainLen, ECCCIPHERBLOB* pCipher);
    u32 ExtECCDecrypt(const ECCPRIVATEKEYBLOB* pPriKey, const ECCCIPHERBLOB* pCipher, u8* pbOut, u32* pulOutLen);
    u32 ExtECCSign(const ECCPRIVATEKEYBLOB* pPriKey, const u8* pbData, u32 ulDataLen, ECCSIGNATUREBLOB* pSig);

    IDevice* GetIDevice() const { return m_pIDevice; }
    bool IsConnected() const { return m_nState.load() >= 0 && m_pIDevice != nullptr; }
    i32 GetState() const { return m_nState.load(); }
    // The device monitor's mark of a removed token.
    void SetState(i32 nState) { m_nState.store(nState); }
    u32 GetDevInit() const { return m_bDevInit.load(); }
    void SetDevInit(u32 b) { m_bDevInit.store(b); }
    std::string GetDevName() const;
    const u8* GetDevOption() const { return m_abDevOption; }
    // The head of the token's format information (the rest is not kept).
    const FormatInfoHead& GetFormatInfoHead() const { return m_FormatHead; }

private:
    // The application list read into a 704-byte buffer: the token's AppInfo when bFromToken
    // or when the name is not among the cached records, else the cached records 0 to 3.
    u32 ReadCachedAppList(u8* pList);
    // The cached records 0 to 3 in a 704-byte buffer, true when the cache knows them to be
    // the whole list (records 4 to 15 empty when it was last read whole, and records 0 to 3
    // unchanged since).
    bool ReadWholeCachedAppList(u8* pList);
    u32 ReadTokenAppList(u8* pList);
    // Caches the whole 704-byte list: records 0 to 3, and the list's state.
    u32 WriteCachedAppList(const u8* pList);
    // Finds the name among the non-empty records; -1 when absent.
    static int FindAppRecord(const u8* pList, u32 nRecords, const char* szName);
    u32 LocateApp(const char* szName, u8* pList, int* pnIndex);

    IDevice* m_pIDevice;
    std::string m_strDevName;
    mutable std::mutex m_mtxName;
    std::atomic<u32> m_bDevInit;
    u32 m_ulSNLen;
    char m_szSN[SK_SN_BUF_LEN];
    u8 m_abDevOption[SK_DEV_OPTION_LEN];
    std::atomic<i32> m_nState;
    FormatInfoHead m_FormatHead;
    u32 m_ulDevCacheOffset;
};

// The same as CSKeyDevice::SetAppIDInShareMemory, by the name other modules use.
inline u32 SetCurrentDFInCache(CSKeyDevice* pDevice, u16 wDFID)
{
    return pDevice != nullptr ? pDevice->SetAppIDInShareMemory(wDFID) : TSR_INVALID_HANDLE;
}
