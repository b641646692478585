/*
 * Binds a container object to one fixed-length record of the application's container file. Create
 * and Open are given the record's index by the caller, read that record from the token and, on
 * success, leave the index and a copy of the record in the object for the other methods to work
 * from. Token access here starts with LiveIDevice, which yields null once the container or its
 * application has ended. The object holds a reference on both the application and the device from
 * construction to destruction.
 */
#include "gm/SKObjects/SKeyContainer.h"

#include <cstring>

#include "common/log/Logger.h"
#include "gm/SKObjects/SKeyApplication.h"
#include "gm/SKObjects/SKeyDevice.h"

CSKeyContainer::CSKeyContainer(CSKeyApplication* pApp)
    : CSKeyObject(SK_TYPE_CONTAINER),
      m_bContainerIndex(SK_CONTAINER_NO_INDEX),
      m_pSKeyApplication(pApp),
      m_pSKeyDevice(pApp != nullptr ? pApp->GetDevice() : nullptr)
{
    std::memset(&m_containerInfo, 0, sizeof(m_containerInfo));
    if (m_pSKeyApplication != nullptr)
        m_pSKeyApplication->AddRef();
    if (m_pSKeyDevice != nullptr)
        m_pSKeyDevice->AddRef();
}

// The application is released first, so this object's own device reference still stands while that
// release runs.
CSKeyContainer::~CSKeyContainer()
{
    if (m_pSKeyApplication != nullptr) {
        m_pSKeyApplication->Release();
        m_pSKeyApplication = nullptr;
    }
    if (m_pSKeyDevice != nullptr) {
        m_pSKeyDevice->Release();
        m_pSKeyDevice = nullptr;
    }
}

// The answer comes from the application, not from the device pointer copied at construction; that
// copy only has to be present.
CSKeyDevice* CSKeyContainer::RelatedDevice() const
{
    if (m_pSKeyDevice == nullptr || m_pSKeyApplication == nullptr)
        return nullptr;
    return m_pSKeyApplication->GetDevice();
}

IDevice* CSKeyContainer::LiveIDevice() const
{
    if (m_pSKeyDevice == nullptr || IsEnded() || (m_pSKeyApplication != nullptr && m_pSKeyApplication->IsEnded()))
        return nullptr;
    return m_pSKeyDevice->GetIDevice();
}

// Writes the whole record at the object's index and leaves m_containerInfo alone, so a caller that
// passes another record must bring the live copy into line itself. The index must already be set,
// and it is bounded before the offset is computed from it.
u32 CSKeyContainer::_UpdateContainerInfo(const ContainerInfoRecord* pRec)
{
    IDevice* pIDev = LiveIDevice();
    if (pIDev == nullptr || pRec == nullptr || m_bContainerIndex >= SK_MAX_CONTAINERS)
        return TSR_INVALID_HANDLE;
    u16 wFid = SK_FID_CONTAINERINFO;
    u16 wOff = static_cast<u16>(m_bContainerIndex * SK_CONTAINER_RECORD_LEN);
    u32 nLen = SK_CONTAINER_RECORD_LEN, nMode = FILE_TRANSFER_PLAIN;
    return pIDev->WriteFile(&wFid, &wOff, reinterpret_cast<const u8*>(pRec), &nLen, &nMode);
}

// The caller picks the free slot: *pbIndex is only read, never written back. The order is record
// check, token files, then record, and a failure at any step leaves the object unbound.
u32 CSKeyContainer::Create(const char* szName, u8* pbIndex)
{
    static const char* const kFunc = "CSKeyContainer::Create";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    const u8 bIndex = pbIndex != nullptr ? *pbIndex : SK_CONTAINER_NO_INDEX;
    // Set this early because _UpdateContainerInfo takes its offset from the member; each failure
    // path puts SK_CONTAINER_NO_INDEX back.
    m_bContainerIndex = bIndex;
    IDevice* pIDev = LiveIDevice();
    if (pIDev == nullptr) {
        TS_LOG(TS_LOG_ERR, "Handle invalid!");
        m_bContainerIndex = SK_CONTAINER_NO_INDEX;
        return TSR_INVALID_HANDLE;
    }
    TSRV rv = TSR_OK;
    bool bMade = false;
    do {
        if (szName == nullptr || szName[0] == '\0' || bIndex >= SK_MAX_CONTAINERS) {
            TS_LOG(TS_LOG_ERR, "Param invalid! Container : %s, container name length : %d", szName ? szName : "",
                   szName ? static_cast<int>(std::strlen(szName)) : 0);
            rv = TSR_INVALID_PARAM;
            break;
        }
        // The record is examined before any token file is made, so that the key files of a
        // record in use are never created over or removed.
        u16 wFid = SK_FID_CONTAINERINFO;
        u16 wOff = static_cast<u16>(bIndex * SK_CONTAINER_RECORD_LEN);
        u32 nLen = SK_CONTAINER_RECORD_LEN, nMode = FILE_TRANSFER_PLAIN;
        rv = pIDev->ReadFile(&wFid, &wOff, reinterpret_cast<u8*>(&m_containerInfo), &nLen, &nMode);
        // A short read counts as a failure, since the status below would otherwise be judged on
        // bytes the token did not deliver.
        if (rv == TSR_OK && nLen != SK_CONTAINER_RECORD_LEN)
            rv = TSR_DATA_LEN;
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "ReadFile FID_CONTAINERINFO failed! usrv = 0x%08x, Container : %s", rv, szName);
            break;
        }
        if (m_containerInfo.byStatus != 0) {
            TS_LOG(TS_LOG_ERR, "Container status is wrong! Container %s", szName);
            rv = TSR_INVALID_PARAM;
            break;
        }
        rv = pIDev->CreateContainer(bIndex, 1);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "CreateContainer failed! usrv = 0x%08x, Container : %s", rv, szName);
            break;
        }
        // From here a failed record write must also remove the token files. Before this point the
        // cleanup leaves the token alone.
        bMade = true;
        // Clearing the whole record gives the new container no certificate flags, and the zeros
        // end a name shorter than its field. A longer name is cut at SK_CONTAINER_NAME_FIELD bytes
        // and gets no terminator of its own.
        std::memset(&m_containerInfo, 0, sizeof(m_containerInfo));
        m_containerInfo.byStatus = 1;
        size_t n = std::strlen(szName);
        if (n > SK_CONTAINER_NAME_FIELD)
            n = SK_CONTAINER_NAME_FIELD;
        std::memcpy(m_containerInfo.byName, szName, n);
        rv = _UpdateContainerInfo(&m_containerInfo);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "UpdateContainerInfo failed! usrv = 0x%08x, Container : %s", rv, szName);
    } while (false);
    if (rv != TSR_OK) {
        // Only the files this call made are removed again.
        if (bMade)
            (void)pIDev->DeleteContainer(bIndex);
        // The result of the removal is dropped so that rv still reports the first error.
        m_bContainerIndex = SK_CONTAINER_NO_INDEX;
        std::memset(&m_containerInfo, 0, sizeof(m_containerInfo));
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
    return rv;
}

// Reads into a local record and changes the object only after every check has passed, so a failed
// Open keeps whatever binding the object had before.
u32 CSKeyContainer::Open(const char* szName, u8* pbIndex)
{
    static const char* const kFunc = "CSKeyContainer::Open";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    IDevice* pIDev = LiveIDevice();
    if (pIDev == nullptr) {
        TS_LOG(TS_LOG_ERR, "Handle invalid!");
        return TSR_INVALID_HANDLE;
    }
    const u8 bIndex = pbIndex != nullptr ? *pbIndex : SK_CONTAINER_NO_INDEX;
    if (szName == nullptr || szName[0] == '\0' || bIndex >= SK_MAX_CONTAINERS) {
        TS_LOG(TS_LOG_ERR, "Param invalid! Container : %s, container name length : %d", szName ? szName : "",
               szName ? static_cast<int>(std::strlen(szName)) : 0);
        return TSR_INVALID_PARAM;
    }
    ContainerInfoRecord rec;
    u16 wFid = SK_FID_CONTAINERINFO;
    u16 wOff = static_cast<u16>(bIndex * SK_CONTAINER_RECORD_LEN);
    u32 nLen = SK_CONTAINER_RECORD_LEN, nMode = FILE_TRANSFER_PLAIN;
    TSRV rv = pIDev->ReadFile(&wFid, &wOff, reinterpret_cast<u8*>(&rec), &nLen, &nMode);
    if (rv == TSR_OK && nLen != SK_CONTAINER_RECORD_LEN)
        rv = TSR_DATA_LEN;
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "ReadFile FID_CONTAINERINFO failed! usrv = 0x%08x, Container : %s", rv, szName);
        return rv;
    }
    // The index comes from the caller and may be out of date, so the name is compared with the
    // record just read; a mismatch gives TSR_INVALID_PARAM.
    if (!SKContainerNameMatches(rec, szName)) {
        TS_LOG(TS_LOG_ERR, "Param invalid! Container : %s", szName);
        return TSR_INVALID_PARAM;
    }
    m_containerInfo = rec;
    m_bContainerIndex = bIndex;
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}
