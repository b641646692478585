// The objects behind SKF handles and the process-wide handle table.
//
// Every object is reference-counted; a child holds references on its parents (application
// on device; container on application and device; session key on its container,
// application and device, or on the device alone; hash on device; MAC on session key).
// The table holds one reference on each object in it. A check that resolves a handle
// hands back the object with one added reference, also when it fails for a reason other
// than "not found"; CSKeyRef holds such a reference and drops it at the end of its scope.
//
// Lock order: API mutex, then the table lock, then any cache mutex, then the per-device
// mutex. Objects that leave the table are released after the table lock is dropped,
// because their destructors may talk to the token.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "common/base/BaseTypes.h"
#include "common/sync/NSMutex.h"

#define SK_TYPE_DEVICE 1u
#define SK_TYPE_APPLICATION 2u
#define SK_TYPE_CONTAINER 3u
#define SK_TYPE_SYMMKEY 4u
#define SK_TYPE_MAC 6u
#define SK_TYPE_HASH 7u

#define SK_ENDED_ALL_RECORDS 0xFFu

class CSKeyDevice;
class CSKeyApplication;
class CSKeyContainer;
class CSKeySymmKey;
class CSKeyMAC;
class CSKeyHash;

class CSKeyObject {
public:
    explicit CSKeyObject(u32 ulType);
    virtual ~CSKeyObject();

    u32 GetType() const { return m_ulType; }
    u64 GetHandle() const { return m_hHandle; }
    long AddRef();
    // Deletes the object when the last reference goes; returns the count left.
    long Release();
    long RefCount() const { return m_lRefCount.load(); }

    // The device object whose connection decides whether the object can be used: itself
    // for a device, its owner's for the others; null when the chain is broken (a closed
    // application, a MAC without a key). No reference is added.
    virtual CSKeyDevice* RelatedDevice() const = 0;

    // Ended: the token object behind it (a container record, an application directory) was
    // deleted. The handle's check then fails and the object sends nothing more, so that it
    // never reaches what is later made in the same place.
    bool IsEnded() const { return m_bEnded.load(); }

protected:
    void MarkEnded() { m_bEnded.store(true); }

    u32 m_ulType;
    u64 m_hHandle;

private:
    friend class CKeyObjectManager;
    CSKeyObject(const CSKeyObject&) = delete;
    CSKeyObject& operator=(const CSKeyObject&) = delete;
    std::atomic<long> m_lRefCount;
    std::atomic<bool> m_bEnded;
};

// Holds one reference of an object and drops it when it goes out of scope.
template <class T>
class CSKeyRef {
public:
    CSKeyRef() = default;
    explicit CSKeyRef(T* p) : m_p(p) {}  // takes over a reference
    ~CSKeyRef() { Reset(); }
    CSKeyRef(const CSKeyRef&) = delete;
    CSKeyRef& operator=(const CSKeyRef&) = delete;
    CSKeyRef(CSKeyRef&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    CSKeyRef& operator=(CSKeyRef&& o) noexcept
    {
        if (this != &o) {
            Reset();
            m_p = o.m_p;
            o.m_p = nullptr;
        }
        return *this;
    }

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // For the out pointer of a check: releases what is held first.
    T** Out()
    {
        Reset();
        return &m_p;
    }
    T* Detach()
    {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    void Reset()
    {
        if (m_p != nullptr) {
            T* p = m_p;
            m_p = nullptr;
            p->Release();
        }
    }

private:
    T* m_p = nullptr;
};

class CKeyObjectManager {
public:
    static CKeyObjectManager* GetInstance();
    // Process detach: deletes the table and its lock; the objects it refers to are not
    // released (their destructors could talk to tokens that are gone).
    static void DestroyInstance();

    virtual ~CKeyObjectManager();

    u32 AddSKeyObject(CSKeyObject* pObject);
    u32 DeleteSKObjectByHandle(u64 hHandle);

    bool FindSKeyDevice(u64 hHandle, CSKeyDevice** ppOut);
    bool FindSKeyApplication(u64 hHandle, CSKeyApplication** ppOut);
    bool FindSKeyContainer(u64 hHandle, CSKeyContainer** ppOut);
    bool FindSKeySymmKey(u64 hHandle, CSKeySymmKey** ppOut);
    bool FindSKeyMAC(u64 hHandle, CSKeyMAC** ppOut);
    bool FindSKeyHash(u64 hHandle, CSKeyHash** ppOut);

    // bNeedInit: the token must be initialised for the SKF interface.
    u32 CheckAndInitDeviceObject(u64 hHandle, CSKeyDevice** ppOut, u32 bNeedInit);
    u32 CheckAndInitApplicationObject(u64 hHandle, CSKeyApplication** ppOut);
    u32 CheckAndInitContainerObject(u64 hHandle, CSKeyContainer** ppOut);
    u32 CheckAndInitSymmKeyObject(u64 hHandle, CSKeySymmKey** ppOut);
    u32 CheckAndInitHashObject(u64 hHandle, CSKeyHash** ppOut);
    u32 CheckAndInitMacObjec(u64 hHandle, CSKeyMAC** ppOut);

    // Removes the device's containers, applications and session keys, then the device.
    u32 DeletDeviceObject(u64 hDevice);
    // Removes the application's containers, then the application.
    u32 DeleteSKeyObject(u64 hApplication);

    // After a deletion on the token: ends the open container objects of the token's
    // application directory wAppID at record bIndex (SK_ENDED_ALL_RECORDS: every record),
    // and with bApps also the application objects of that directory, through every device
    // object of the token. Nothing is sent to the token.
    void EndObjectsOf(const CSKeyDevice* pDevice, u16 wAppID, u8 bIndex, bool bApps);

    // 0, SAR_FILEERR or SAR_NOTINITIALIZEERR; the device cache is not touched.
    static u32 CheckDeviceIsInMF(CSKeyDevice* pDevice);

    // Fills the list with the device objects whose serial number equals the bytes, each
    // with one added reference that the caller releases (ReleaseDeviceList).
    void GetDeviceObjectsBySN(const char* pSN, u32 ulSNLen, std::vector<CSKeyDevice*>* pList);
    static void ReleaseDeviceList(std::vector<CSKeyDevice*>* pList);

    size_t Count();

private:
    CKeyObjectManager() = default;
    CKeyObjectManager(const CKeyObjectManager&) = delete;
    CKeyObjectManager& operator=(const CKeyObjectManager&) = delete;

    CSKeyObject* FindTyped(u64 hHandle, u32 ulType);
    // The typed check after the look-up: not found / broken chain / not connected.
    u32 CheckRelated(CSKeyObject* pObj, const char* szFunc, const char* szMissingDev, const char* szNotConnected);
    // Erases every entry the predicate selects and appends the objects to pOut.
    template <class Pred>
    void EraseIf(Pred pred, std::vector<CSKeyObject*>* pOut);

    std::map<u64, CSKeyObject*> m_mapObjects;
    CNSRecMutexInProcess m_lock;
};
