/*
 * Implements reference counting for the SKF objects and the process-wide table that maps handles
 * to them. An object starts with one reference for its creator, and the table adds its own when
 * the object is registered. Lookups add a further reference under the table lock, which the caller
 * gives back, so an object removed meanwhile stays alive until its last user is done. The check
 * methods build on the lookups and also test that the object was not ended and that its device is
 * connected. Removal takes entries out under the lock and releases them after it.
 */
#include "gm/SKObjects/SKeyObject.h"

#include <cstring>
#include <mutex>

#include "common/log/Logger.h"
#include "gm/SKObjects/SKeyApplication.h"
#include "gm/SKObjects/SKeyContainer.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "gm/SKObjects/SKeyHash.h"
#include "gm/SKObjects/SKeyMAC.h"
#include "gm/SKObjects/SKeySymmKey.h"

// ---- CSKeyObject ----------------------------------------------------------------------

CSKeyObject::CSKeyObject(u32 ulType)
    : m_ulType(ulType),
      m_hHandle(static_cast<u64>(reinterpret_cast<uintptr_t>(this)) >> 2),
      m_lRefCount(1),
      m_bEnded(false)
{
}

CSKeyObject::~CSKeyObject() {}

// Returns the new count, as Release does.
long CSKeyObject::AddRef() { return ++m_lRefCount; }

// The count is kept in a local because the object, and m_lRefCount with it, is gone after the
// delete. A result of 0 means the pointer must not be used again.
long CSKeyObject::Release()
{
    const long n = --m_lRefCount;
    if (n == 0)
        delete this;
    return n;
}

// ---- CKeyObjectManager ----------------------------------------------------------------

namespace {

// Guards the instance pointer only, not the table. Callers go on using the pointer after this lock
// is gone, so DestroyInstance must not run while another thread is still inside the manager.
std::mutex g_mtxInstance;
CKeyObjectManager* g_pInstance = nullptr;

// Drops the references in vector order. The delete methods call it after their lock block has
// ended, because a last Release runs a destructor, which may in turn release parents.
void ReleaseAll(std::vector<CSKeyObject*>& vec)
{
    for (CSKeyObject* p : vec)
        p->Release();
    vec.clear();
}

}  // namespace

// Creates the manager on first use; a call after DestroyInstance therefore makes a new one with an
// empty table.
CKeyObjectManager* CKeyObjectManager::GetInstance()
{
    std::lock_guard<std::mutex> guard(g_mtxInstance);
    if (g_pInstance == nullptr)
        g_pInstance = new CKeyObjectManager();
    return g_pInstance;
}

void CKeyObjectManager::DestroyInstance()
{
    std::lock_guard<std::mutex> guard(g_mtxInstance);
    delete g_pInstance;
    g_pInstance = nullptr;
}

CKeyObjectManager::~CKeyObjectManager() { m_mapObjects.clear(); }

size_t CKeyObjectManager::Count()
{
    CNSAutoLock lock(&m_lock);
    return m_mapObjects.size();
}

// The table takes a reference of its own, and the one the creator holds stays the creator's to
// release.
u32 CKeyObjectManager::AddSKeyObject(CSKeyObject* pObject)
{
    if (pObject == nullptr)
        return TSR_SAR_UNKNOWNERR;
    CNSAutoLock lock(&m_lock);
    // A handle is the object's address shifted right by 2, so an object at 0x1000 has handle
    // 0x400. Finding it here means the object is already registered; refusing keeps the table at
    // one reference per entry.
    if (m_mapObjects.count(pObject->GetHandle()) != 0)
        return TSR_SAR_UNKNOWNERR;
    pObject->AddRef();
    m_mapObjects[pObject->GetHandle()] = pObject;
    return 0;
}

// Removes one entry of whatever type. Objects that refer to it keep their own references and their
// own entries.
u32 CKeyObjectManager::DeleteSKObjectByHandle(u64 hHandle)
{
    CSKeyObject* pObj = nullptr;
    {
        CNSAutoLock lock(&m_lock);
        auto it = m_mapObjects.find(hHandle);
        if (it == m_mapObjects.end())
            return TSR_SAR_INVALIDHANDLEERR;
        pObj = it->second;
        m_mapObjects.erase(it);
    }
    // Outside the lock, since this may be the last reference and run the destructor. A thread that
    // got the object from FindTyped still holds its own reference.
    pObj->Release();
    return 0;
}

// A handle of another type is treated like an unknown one, which is what makes the casts in the
// typed finders valid.
CSKeyObject* CKeyObjectManager::FindTyped(u64 hHandle, u32 ulType)
{
    CNSAutoLock lock(&m_lock);
    auto it = m_mapObjects.find(hHandle);
    if (it == m_mapObjects.end() || it->second->GetType() != ulType)
        return nullptr;
    // Taken before the lock is dropped: otherwise another thread could delete the entry and free
    // the object between the lookup and its first use.
    it->second->AddRef();
    return it->second;
}

// Each generated finder sets *ppOut to null when nothing matches; when it returns true the caller
// owns one reference and has to release it.
#define SK_DEFINE_FIND(Name, Class, Type)                       \
    bool CKeyObjectManager::Name(u64 hHandle, Class** ppOut)    \
    {                                                           \
        if (ppOut == nullptr)                                   \
            return false;                                       \
        *ppOut = static_cast<Class*>(FindTyped(hHandle, Type)); \
        return *ppOut != nullptr;                               \
    }

// The cast is not checked at run time, so class and type constant must belong together in each
// line.
SK_DEFINE_FIND(FindSKeyDevice, CSKeyDevice, SK_TYPE_DEVICE)
SK_DEFINE_FIND(FindSKeyApplication, CSKeyApplication, SK_TYPE_APPLICATION)
SK_DEFINE_FIND(FindSKeyContainer, CSKeyContainer, SK_TYPE_CONTAINER)
SK_DEFINE_FIND(FindSKeySymmKey, CSKeySymmKey, SK_TYPE_SYMMKEY)
SK_DEFINE_FIND(FindSKeyMAC, CSKeyMAC, SK_TYPE_MAC)
SK_DEFINE_FIND(FindSKeyHash, CSKeyHash, SK_TYPE_HASH)

u32 CKeyObjectManager::CheckRelated(CSKeyObject* pObj, const char* szFunc, const char* szMissingDev,
                                    const char* szNotConnected)
{
    CSKeyDevice* pDev = pObj->RelatedDevice();
    const unsigned long long hLog = static_cast<unsigned long long>(pObj->GetHandle());
    // Tested before the device, so an object deleted on the token gives an invalid handle even
    // when the token has also been disconnected.
    if (pObj->IsEnded()) {
        TS_LOG(TS_LOG_ERR, "The object was deleted on the token. handle = 0x%016llx", hLog);
        return TSR_SAR_INVALIDHANDLEERR;
    }
    if (pDev == nullptr) {
        // The device check passes null here and so logs nothing in this case.
        if (szMissingDev != nullptr)
            TS_LOG(TS_LOG_ERR, szMissingDev, hLog);
        return TSR_SAR_INVALIDHANDLEERR;
    }
    if (!pDev->IsConnected()) {
        TS_LOG(TS_LOG_ERR, szNotConnected, hLog);
        return TSR_SAR_DEVICE_REMOVED;
    }
    (void)szFunc;
    return 0;
}

// Unlike the checks of the other kinds, this one releases the device itself on failure and hands
// back null, so the caller has a reference to release only when the result is 0.
u32 CKeyObjectManager::CheckAndInitDeviceObject(u64 hHandle, CSKeyDevice** ppOut, u32 bNeedInit)
{
    static const char* const kFunc = "CKeyObjectManager::CheckAndInitDeviceObject";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (ppOut == nullptr)
        return TSR_SAR_INVALIDHANDLEERR;
    *ppOut = nullptr;
    // FindSKeyDevice takes m_lock again through FindTyped, so the lock has to allow a second entry
    // by the thread that holds it. The same holds for the checks generated below.
    CNSAutoLock lock(&m_lock);
    u32 ulResult = 0;
    CSKeyDevice* pDev = nullptr;
    if (!FindSKeyDevice(hHandle, &pDev)) {
        TS_LOG(TS_LOG_ERR, "pSKeyDevice is invalid.");
        ulResult = TSR_SAR_INVALIDHANDLEERR;
    } else {
        ulResult = CheckRelated(pDev, kFunc, nullptr, "pSKeyDevice is not connected. hDev = 0x%016llx");
        // Only looked at when the device is connected and the caller asked for it with bNeedInit.
        if (ulResult == 0 && bNeedInit != 0 && pDev->GetDevInit() == 0) {
            TS_LOG(TS_LOG_ERR, "pSKeyDevice is not Initialized. hDev = 0x%016llx",
                   static_cast<unsigned long long>(hHandle));
            ulResult = TSR_SAR_NOTINITIALIZEERR;
        }
        if (ulResult != 0) {
            // The table lock is dropped first because this Release may be the last one and destroy
            // the device.
            lock.Release();
            pDev->Release();
            pDev = nullptr;
        } else {
            TS_LOG(TS_LOG_INF, "    DevName:%s", pDev->GetDevName().c_str());
        }
    }
    *ppOut = pDev;
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, ulResult);
    return ulResult;
}

// The five checks of the other kinds: the object stays in the out pointer also when the
// check fails for a reason other than "not found"; the caller releases it.
#define SK_DEFINE_CHECK(Name, Class, Finder, Invalid, Missing, NotConnected) \
    u32 CKeyObjectManager::Name(u64 hHandle, Class** ppOut)                  \
    {                                                                        \
        static const char* const kFunc = "CKeyObjectManager::" #Name;        \
        TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);                             \
        if (ppOut == nullptr)                                                \
            return TSR_SAR_INVALIDHANDLEERR;                                 \
        CNSAutoLock lock(&m_lock);                                           \
        u32 ulResult = 0;                                                    \
        if (!Finder(hHandle, ppOut)) {                                       \
            TS_LOG(TS_LOG_ERR, Invalid);                                     \
            ulResult = TSR_SAR_INVALIDHANDLEERR;                             \
        } else {                                                             \
            ulResult = CheckRelated(*ppOut, kFunc, Missing, NotConnected);   \
        }                                                                    \
        TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, ulResult); \
        return ulResult;                                                     \
    }

// The last two strings are formats that CheckRelated logs with the handle as their only argument,
// so each must keep exactly one %016llx.
SK_DEFINE_CHECK(CheckAndInitApplicationObject, CSKeyApplication, FindSKeyApplication, "pSKeyDevice is invalid.",
                "m_pSKDevice is invalid. hApplication = 0x%016llx",
                "Related Dev is not connected. hApplication=0x%016llx")
SK_DEFINE_CHECK(CheckAndInitContainerObject, CSKeyContainer, FindSKeyContainer, "pSKeyContainer is invalid.",
                "m_pSKDevice is invalid. hContainer = 0x%016llx", "Related Dev is not connected. hContainer=0x%016llx")
SK_DEFINE_CHECK(CheckAndInitSymmKeyObject, CSKeySymmKey, FindSKeySymmKey, "pSKeyDevice is invalid.",
                "m_pSKDevice is invalid. hSymmKey = 0x%016llx", "Related Dev is not connected. hSymmKey=0x%016llx")
SK_DEFINE_CHECK(CheckAndInitHashObject, CSKeyHash, FindSKeyHash, "pSKeyDevice is invalid.",
                "m_pSKDevice is invalid. hHash = 0x%016llx", "Related Dev is not connected. hHash=0x%016llx")
SK_DEFINE_CHECK(CheckAndInitMacObjec, CSKeyMAC, FindSKeyMAC, "pSKeyDevice is invalid.",
                "m_pSKDevice is invalid. hMAC = 0x%016llx", "Related Dev is not connected. hMAC = 0x%016llx")

template <class Pred>
void CKeyObjectManager::EraseIf(Pred pred, std::vector<CSKeyObject*>* pOut)
{
    // Moves the table's reference into pOut instead of releasing it, so the object stays alive for
    // the caller. Must run under m_lock; erase returns the next entry, hence the increment only in
    // the other branch.
    for (auto it = m_mapObjects.begin(); it != m_mapObjects.end();) {
        if (pred(it->second)) {
            pOut->push_back(it->second);
            it = m_mapObjects.erase(it);
        } else {
            ++it;
        }
    }
}

// Takes a device out of the table together with its containers, applications and session keys.
// Hash and MAC objects are not matched here: they keep their entries and, through their own
// references, the device object.
u32 CKeyObjectManager::DeletDeviceObject(u64 hDevice)
{
    std::vector<CSKeyObject*> vecRemoved;
    {
        CNSAutoLock lock(&m_lock);
        auto it = m_mapObjects.find(hDevice);
        if (it == m_mapObjects.end() || it->second->GetType() != SK_TYPE_DEVICE)
            return TSR_SAR_INVALIDHANDLEERR;
        // Stays valid for the comparisons below: even after its entry is erased, the table's
        // reference sits in vecRemoved until ReleaseAll.
        CSKeyDevice* pDev = static_cast<CSKeyDevice*>(it->second);
        // Containers, then applications, then session keys, then the device itself: the
        // order in which the table's references are dropped afterwards.
        EraseIf(
            [pDev](CSKeyObject* p) {
                return p->GetType() == SK_TYPE_CONTAINER && static_cast<CSKeyContainer*>(p)->GetDevice() == pDev;
            },
            &vecRemoved);
        EraseIf(
            [pDev](CSKeyObject* p) {
                return p->GetType() == SK_TYPE_APPLICATION && static_cast<CSKeyApplication*>(p)->GetDevice() == pDev;
            },
            &vecRemoved);
        EraseIf(
            [pDev](CSKeyObject* p) {
                return p->GetType() == SK_TYPE_SYMMKEY && static_cast<CSKeySymmKey*>(p)->GetDevice() == pDev;
            },
            &vecRemoved);
        EraseIf([pDev](CSKeyObject* p) { return p == pDev; }, &vecRemoved);
    }
    // The lock block has ended, so destructors started here do not run under m_lock.
    ReleaseAll(vecRemoved);
    return 0;
}

// Removes an application and its containers, containers first. Session keys are left in the table,
// and their references keep the application object alive for as long as they need it.
u32 CKeyObjectManager::DeleteSKeyObject(u64 hApplication)
{
    std::vector<CSKeyObject*> vecRemoved;
    {
        CNSAutoLock lock(&m_lock);
        auto it = m_mapObjects.find(hApplication);
        if (it == m_mapObjects.end() || it->second->GetType() != SK_TYPE_APPLICATION)
            return TSR_SAR_INVALIDHANDLEERR;
        CSKeyApplication* pApp = static_cast<CSKeyApplication*>(it->second);
        EraseIf(
            [pApp](CSKeyObject* p) {
                return p->GetType() == SK_TYPE_CONTAINER && static_cast<CSKeyContainer*>(p)->GetApplication() == pApp;
            },
            &vecRemoved);
        EraseIf([pApp](CSKeyObject* p) { return p == pApp; }, &vecRemoved);
    }
    ReleaseAll(vecRemoved);
    return 0;
}

// Marks objects whose counterpart on the token is gone, without removing them: their handles still
// resolve, but CheckRelated then answers with an invalid handle. bIndex selects one container, or
// all of the application's with SK_ENDED_ALL_RECORDS; bApps also ends the application objects.
void CKeyObjectManager::EndObjectsOf(const CSKeyDevice* pDevice, u16 wAppID, u8 bIndex, bool bApps)
{
    // Two empty serials would compare as equal, so without this test a device with no serial would
    // end objects of other devices that have none either.
    if (pDevice == nullptr || pDevice->GetSNLen() == 0)
        return;
    const u32 ulSNLen = pDevice->GetSNLen();
    const char* pSN = pDevice->GetSN();
    // Compares serials, not pointers, because several device objects can stand for the same token
    // and the objects under each of them have to be ended.
    const auto sameToken = [&](const CSKeyDevice* p) {
        return p != nullptr && p->GetSNLen() == ulSNLen && std::memcmp(p->GetSN(), pSN, ulSNLen) == 0;
    };
    CNSAutoLock lock(&m_lock);
    for (auto& kv : m_mapObjects) {
        CSKeyObject* p = kv.second;
        if (p->IsEnded())
            continue;
        if (p->GetType() == SK_TYPE_CONTAINER) {
            CSKeyContainer* pCon = static_cast<CSKeyContainer*>(p);
            const CSKeyApplication* pApp = pCon->GetApplication();
            // The application id and the token must both match, since the id alone could also
            // occur on another token.
            if (pApp != nullptr && pApp->GetAppID() == wAppID && sameToken(pCon->GetDevice()) &&
                (bIndex == SK_ENDED_ALL_RECORDS || pCon->GetIndex() == bIndex))
                p->MarkEnded();
        } else if (bApps && p->GetType() == SK_TYPE_APPLICATION) {
            CSKeyApplication* pApp = static_cast<CSKeyApplication*>(p);
            if (pApp->GetAppID() == wAppID && sameToken(pApp->GetDevice()))
                pApp->End();
        }
    }
}

// Makes the MF the current directory, selecting it only when the device reports another one. A
// missing device or a failed query gives TSR_SAR_FILEERR, a failed selection
// TSR_SAR_NOTINITIALIZEERR.
u32 CKeyObjectManager::CheckDeviceIsInMF(CSKeyDevice* pDevice)
{
    IDevice* pIDev = pDevice != nullptr ? pDevice->GetIDevice() : nullptr;
    if (pIDev == nullptr)
        return TSR_SAR_FILEERR;
    u16 wCur = 0;
    TSRV rv = pIDev->GetCurrentDFFid(&wCur);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "GetCurrentDFFid MF Failed! usrv = 0x%08x", rv);
        return TSR_SAR_FILEERR;
    }
    if (wCur == SK_FID_MF)
        return 0;
    u16 wMF = SK_FID_MF;
    rv = pIDev->SelectFile(&wMF);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "SelectFile MF Failed! usrv = 0x%08x", rv);
        TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", "CKeyObjectManager::CheckDeviceIsInMF",
               TSR_SAR_NOTINITIALIZEERR);
        return TSR_SAR_NOTINITIALIZEERR;
    }
    return 0;
}

// Collects every registered device object with the given serial. Each one in the list carries a
// reference, to be given back with ReleaseDeviceList; the list is cleared first without releasing,
// so it must not still hold references.
void CKeyObjectManager::GetDeviceObjectsBySN(const char* pSN, u32 ulSNLen, std::vector<CSKeyDevice*>* pList)
{
    if (pList == nullptr)
        return;
    pList->clear();
    if (pSN == nullptr)
        return;
    CNSAutoLock lock(&m_lock);
    for (auto& kv : m_mapObjects) {
        if (kv.second->GetType() != SK_TYPE_DEVICE)
            continue;
        CSKeyDevice* pDev = static_cast<CSKeyDevice*>(kv.second);
        char szSN[SK_SN_BUF_LEN];
        u32 ulLen = 0;
        const TSRV rv = pDev->GetDeviceSerialNumberAndLen(szSN, &ulLen);
        if (rv != TSR_OK) {
            // A device without a usable serial cannot be the removed token: skip it.
            TS_LOG(TS_LOG_ERR, "GetDeviceSerialNumberAndLen failed. usrv=0x%08x", rv);
            continue;
        }
        // The lengths are compared first, so that a serial of 2 characters does not match one of 3
        // that begins with it, and memcmp reads no further than either serial.
        if (ulLen == ulSNLen && std::memcmp(szSN, pSN, ulLen) == 0) {
            pDev->AddRef();
            pList->push_back(pDev);
        }
    }
}

// Counterpart of GetDeviceObjectsBySN. Clearing the list makes a second call harmless, and the
// pointers must not be used afterwards, as a device may have been destroyed here.
void CKeyObjectManager::ReleaseDeviceList(std::vector<CSKeyDevice*>* pList)
{
    if (pList == nullptr)
        return;
    for (CSKeyDevice* p : *pList)
        p->Release();
    pList->clear();
}
