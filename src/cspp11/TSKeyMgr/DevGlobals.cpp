/*
 * Holds the device layer's shared state and the functions that create, use and release it.
 * TSKeyMgrInit creates the lock; the transport table and the path filters are filled on first use
 * while a CDevCSLock is held; TSKeyMgrFinal releases what was built and deletes the lock last. A
 * device type reaches its entry points through an index into the table, which tests can overwrite,
 * while device paths are matched against token lists cut from fixed texts. The mutex hash factory
 * stands apart: it is atomic and needs no lock.
 */
#include "cspp11/TSKeyMgr/DevGlobals.h"

#include <atomic>
#include <cstring>

#include "cspp11/TSCache/ICache.h"
#include "crypto/SoftHash.h"
#include "cspp11/TSKeyMgr/CDevice.h"

plat::CriticalSection* g_DevCS = nullptr;
ICache* g_pPinCache = nullptr;

namespace {

// The maker's device-path filters per transport, built on first use and deleted at detach
// (TSKeyMgrFinal); used under g_DevCS.
struct DevPathFilters {
    std::vector<std::string> vecUdkDisk, vecUdkCdrom, vecHid, vecCcid;
    DevPathFilters()
    {
        SplitString(vecUdkDisk, "PROD_TESSARIN_KEY|PROD_USB_KEY");
        SplitString(vecUdkCdrom, "PROD_TESSARIN_KEY");
        SplitString(vecHid, "6B3D");
        SplitString(vecCcid, "TESSARIN SMARTCARD READER");
    }
};
DevPathFilters* g_pDevPathFilters = nullptr;

}  // namespace

void TSKeyMgrInit()
{
    if (g_DevCS == nullptr)
        g_DevCS = new plat::CriticalSection();
}

void TSKeyMgrFinal()
{
    {
        // The inner braces end this lock's scope before g_DevCS is deleted below; otherwise its
        // destructor would call Leave on a freed object.
        CDevCSLock lock;
        if (g_pPinCache != nullptr) {
            g_pPinCache->Release();
            g_pPinCache = nullptr;
        }
    }
    DevTransportsFinal();
    DevNameTypeMapFinal();
    {
        CDevCSLock lock;
        delete g_pDevPathFilters;
        g_pDevPathFilters = nullptr;
    }
    delete g_DevCS;
    g_DevCS = nullptr;
}

ICache* OpenPinCache()
{
    CDevCSLock lock;
    return OpenCacheOnce(&g_pPinCache, CACHE_KIND_PIN);
}

// The pointer is copied once, so Enter and Leave stay paired: a lock built before TSKeyMgrInit
// does nothing in its destructor either, even if g_DevCS is set meanwhile.
CDevCSLock::CDevCSLock() : m_pCS(g_DevCS)
{
    if (m_pCS != nullptr)
        m_pCS->Enter();
}

CDevCSLock::~CDevCSLock()
{
    if (m_pCS != nullptr)
        m_pCS->Leave();
}

namespace {

// Index of a device type in the transport table; -1 for another value.
int TransportIndex(u32 type)
{
    switch (type) {
    case DEV_TYPE_UDK_DISK: return 0;
    case DEV_TYPE_UDK_CDROM: return 1;
    case DEV_TYPE_HID: return 2;
    case DEV_TYPE_CCID: return 3;
    case DEV_TYPE_SD: return 4;
    default: return -1;
    }
}

DevTransport g_aTransports[5] = {};
bool g_bTransportsSet = false;

void SetBuiltInTransports()
{
    if (g_bTransportsSet)
        return;
    // Each type listed here must have a case in TransportIndex: the result is used unchecked, and
    // -1 would write before the table.
    for (u32 type : {DEV_TYPE_UDK_DISK, DEV_TYPE_UDK_CDROM, DEV_TYPE_HID, DEV_TYPE_CCID, DEV_TYPE_SD})
        g_aTransports[TransportIndex(type)] = BuiltInDevTransport(type);
    g_bTransportsSet = true;
}

}  // namespace

const DevTransport* GetDevTransport(u32 type)
{
    const int i = TransportIndex(type);
    if (i < 0)
        return nullptr;
    CDevCSLock lock;
    SetBuiltInTransports();
    return &g_aTransports[i];
}

void SetDevTransportForTests(u32 type, PFN_DevEnumerate pfnEnumerate, PFN_DevCreate pfnCreate)
{
    const int i = TransportIndex(type);
    if (i < 0)
        return;
    CDevCSLock lock;
    // The built-in entries go in first; otherwise the first GetDevTransport afterwards would fill
    // the table and overwrite the test's entries.
    SetBuiltInTransports();
    if (pfnEnumerate == nullptr && pfnCreate == nullptr) {
        g_aTransports[i] = BuiltInDevTransport(type);
    } else {
        g_aTransports[i].pfnEnumerate = pfnEnumerate;
        g_aTransports[i].pfnCreate = pfnCreate;
    }
}

namespace {

std::atomic<PFN_CreateHash> g_pfnMutexHash{&CreateSoftHash};

}  // namespace

PFN_CreateHash DeviceMutexHash() { return g_pfnMutexHash.load(); }

void SetDeviceMutexHashForTests(PFN_CreateHash pfnCreate)
{
    g_pfnMutexHash.store(pfnCreate != nullptr ? pfnCreate : &CreateSoftHash);
}

void SplitString(std::vector<std::string>& out, const char* text)
{
    out.clear();
    if (text == nullptr)
        return;
    const char* pStart = text;
    // "A||B" gives "A", "" and "B", while "A|" gives only "A", because pStart then already stands
    // on the terminator.
    for (const char* p = text;; ++p) {
        if (*p == '|') {
            out.emplace_back(pStart, static_cast<size_t>(p - pStart));
            pStart = p + 1;
        } else if (*p == '\0') {
            if (p != pStart)
                out.emplace_back(pStart, static_cast<size_t>(p - pStart));
            break;
        }
    }
}

bool IsOwnDevicePath(const char* path, u32 type)
{
    if (path == nullptr)
        return false;
    if (type == DEV_TYPE_SD)
        return true;
    CDevCSLock lock;
    if (g_pDevPathFilters == nullptr)
        g_pDevPathFilters = new DevPathFilters();
    const DevPathFilters& filters = *g_pDevPathFilters;
    const std::vector<std::string>* pList = nullptr;
    switch (type) {
    case DEV_TYPE_UDK_DISK: pList = &filters.vecUdkDisk; break;
    case DEV_TYPE_UDK_CDROM: pList = &filters.vecUdkCdrom; break;
    case DEV_TYPE_HID: pList = &filters.vecHid; break;
    case DEV_TYPE_CCID: pList = &filters.vecCcid; break;
    default: return false;
    }

    std::string strPath(path);
    // The path is compared in capitals and with '#' for each backslash, so a new filter token must
    // be written that way: "\prod_usb_key" is searched as "#PROD_USB_KEY".
    for (char& c : strPath) {
        if (c == '\\')
            c = '#';
        else if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    // One token found anywhere in the path is enough. An empty token would match every path, so
    // the filter texts must not contain "||".
    for (const std::string& strToken : *pList) {
        if (strPath.find(strToken) != std::string::npos)
            return true;
    }
    return false;
}
