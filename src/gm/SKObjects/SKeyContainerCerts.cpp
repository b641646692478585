// The container record written back from a fresh copy, the container type and the
// signature and exchange certificates.
#include <cstring>
#include <vector>

#include "common/base/TSResult.h"
#include "common/log/Logger.h"
#include "gm/SKObjects/SKeyApplication.h"
#include "gm/SKObjects/SKeyContainer.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "platform/PlatMessage.h"

namespace {

// The longest certificate: its length must fit the 16-bit header and the file's size
// (certificate + 18) the 16-bit size of CREATE.
const u32 kMaxCertLen = 0xFFFFu - CERT_FILE_HEADER_LEN - CERT_FILE_SLACK_LEN;  // 65517

// Reads one record by index. The caller bounds the index, and may rely on *pRec only when TSR_OK
// comes back; a short read is turned into TSR_DATA_LEN.
u32 ReadRecord(IDevice* pIDev, u8 bIndex, ContainerInfoRecord* pRec)
{
    u16 wFid = SK_FID_CONTAINERINFO;
    u16 wOff = static_cast<u16>(bIndex * SK_CONTAINER_RECORD_LEN);
    u32 nLen = SK_CONTAINER_RECORD_LEN, nMode = FILE_TRANSFER_PLAIN;
    TSRV rv = pIDev->ReadFile(&wFid, &wOff, reinterpret_cast<u8*>(pRec), &nLen, &nMode);
    if (rv == TSR_OK && nLen != SK_CONTAINER_RECORD_LEN)
        rv = TSR_DATA_LEN;
    return rv;
}

}  // namespace

// Call this before changing m_containerInfo for a write: _UpdateContainerInfo stores the full
// record, so fields from an old copy would overwrite newer ones on the token. On failure the live
// copy stays unchanged.
u32 CSKeyContainer::ReloadForWrite()
{
    IDevice* pIDev = LiveIDevice();
    if (pIDev == nullptr)
        return TSR_INVALID_HANDLE;
    if (m_bContainerIndex >= SK_MAX_CONTAINERS)
        return TSR_CONTAINER_INDEX;
    ContainerInfoRecord rec;
    const u32 rv = ReadRecord(pIDev, m_bContainerIndex, &rec);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "ReadFile FID_CONTAINERINFO failed! usrv = 0x%08x", rv);
        return rv;
    }
    // The whole name field is compared, padding included. If this object was opened as "abc" at
    // index 2 and that slot now holds "xyz", the names differ and the caller gets
    // TSR_CONTAINER_NOT_FOUND instead of writing into the other container's record.
    if (rec.byStatus == CONTAINER_STATUS_FREE ||
        std::memcmp(rec.byName, m_containerInfo.byName, sizeof(rec.byName)) != 0) {
        TS_LOG(TS_LOG_ERR, "The container record was deleted or reused. Index : %d",
               static_cast<int>(m_bContainerIndex));
        return TSR_CONTAINER_NOT_FOUND;
    }
    m_containerInfo = rec;
    return TSR_OK;
}

// Answers from the live copy without reading the token; LiveIDevice is called only to refuse an
// ended container or application.
u32 CSKeyContainer::GetContainerType(u32* pulType)
{
    if (pulType == nullptr)
        return TSR_INVALID_PARAM;
    if (m_containerInfo.byStatus == CONTAINER_STATUS_FREE || LiveIDevice() == nullptr) {
        TS_LOG(TS_LOG_ERR, "Container status invalid!");
        return TSR_INVALID_HANDLE;
    }
    *pulType = m_containerInfo.bType;
    return TSR_OK;
}

// Replaces the signature certificate (bSignFlag nonzero) or the exchange certificate. The old file
// is deleted, a new one created and filled, and only then is the record updated, so that the flag
// is set for a file already written.
u32 CSKeyContainer::ImportCert(u32 bSignFlag, const u8* pbCert, const u32* pulLen)
{
    static const char* const kFunc = "CSKeyContainer::ImportCert";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    IDevice* pIDev = LiveIDevice();
    if (pIDev == nullptr || m_bContainerIndex >= SK_MAX_CONTAINERS) {
        TS_LOG(TS_LOG_ERR, "Handle invalid!");
        return TSR_INVALID_HANDLE;
    }
    // Lengths the file framing cannot hold are refused before anything is deleted.
    if (pbCert == nullptr || pulLen == nullptr || *pulLen == 0 || *pulLen > kMaxCertLen) {
        TS_LOG(TS_LOG_ERR, "Param invalid! Certificate length : %u", pulLen != nullptr ? *pulLen : 0u);
        TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, TSR_INVALID_PARAM);
        return TSR_INVALID_PARAM;
    }
    const u32 L = *pulLen;
    // Each kind has its own base ID and successive containers are 2 apart, so index 3 uses base +
    // 6. ExportCert must compute the same ID.
    const u16 wFid = static_cast<u16>((bSignFlag != 0 ? SK_FID_CERT_SIGN : SK_FID_CERT_EXCH) + 2 * m_bContainerIndex);
    // The flag tested below has to be the token's current one, as it decides whether an old file
    // must be deleted first. ReloadForWrite assigns into m_containerInfo, which pFlag points into.
    TSRV rv = ReloadForWrite();
    u8* pFlag = bSignFlag != 0 ? &m_containerInfo.bySignCert : &m_containerInfo.byExchCert;
    bool bTouched = false;  // the certificate file of this kind was deleted or created
    do {
        if (rv != TSR_OK)
            break;
        if (*pFlag == 1) {
            // Set before the call because after a failed delete the state of the old file is
            // unknown, and the cleanup has to run then too.
            bTouched = true;
            rv = pIDev->DeleteFileByFID(wFid);
            if (rv != TSR_OK) {
                TS_LOG(TS_LOG_ERR, "DeleteUserCert(0x%04x) failed! usrv = 0x%08x", wFid, rv);
                break;
            }
        }
        // The file is made larger than the framed data written to it: a certificate of 1000 bytes
        // gets a file of 1018. If this fails and there was no earlier certificate, bTouched is
        // still false and the token is left as it was.
        rv = pIDev->CreateCert(wFid, CertFileSize(L));
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "CreateCert(0x%04x) failed! usrv = 0x%08x", wFid, rv);
            break;
        }
        bTouched = true;
        std::vector<u8> vecFramed(L + CERT_FILE_HEADER_LEN);
        u32 nFramed = static_cast<u32>(vecFramed.size());
        rv = FrameCertificate(pbCert, L, vecFramed.data(), &nFramed);
        if (rv != TSR_OK)
            break;
        u16 wFile = wFid, wOff = 0;
        u32 nMode = FILE_TRANSFER_PLAIN;
        rv = pIDev->WriteFile(&wFile, &wOff, vecFramed.data(), &nFramed, &nMode);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "WriteFile failed! usrv = 0x%08x, FileID : 0x%4x", rv, wFid);
            break;
        }
        *pFlag = 1;
        // Flag and status change in the live copy first and reach the token in one record write.
        // If that write fails, the branch below takes the live copy from the token again.
        m_containerInfo.byStatus = CONTAINER_STATUS_CERT_IMPORTED;
        rv = _UpdateContainerInfo(&m_containerInfo);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "UpdateContainerInfo failed! usrv = 0x%08x", rv);
    } while (false);
    if (rv == TSR_OK) {
        // Others are told only once both the file and the record are stored, so that whoever
        // reacts by reading finds the new certificate.
        NotifyTokenChange(m_pSKeyApplication);
        plat::PostRegisteredMessageToAll(SK_CERT_CHANGE_MESSAGE, 1, 0);
    } else if (bTouched) {
        // No certificate of this kind is left: the record says so, and the live copy is
        // what the token holds.
        (void)pIDev->DeleteFileByFID(wFid);
        // The record is read and its name checked once more, so that the correction never lands in
        // a slot that was freed or given to another container.
        ContainerInfoRecord rec;
        if (ReadRecord(pIDev, m_bContainerIndex, &rec) == TSR_OK && rec.byStatus != CONTAINER_STATUS_FREE &&
            std::memcmp(rec.byName, m_containerInfo.byName, sizeof(rec.byName)) == 0) {
            u8* pTokenFlag = bSignFlag != 0 ? &rec.bySignCert : &rec.byExchCert;
            // A failed first import finds the stored flag at 0 and needs no write. A failed
            // replacement finds 1, which would point to a file that has been deleted, so it is
            // cleared.
            if (*pTokenFlag != 0) {
                *pTokenFlag = 0;
                if (_UpdateContainerInfo(&rec) != TSR_OK)
                    (void)ReadRecord(pIDev, m_bContainerIndex, &rec);
            }
            m_containerInfo = rec;
        }
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
    return rv;
}

// With pbOut null only the length is returned; otherwise *pulLen gives the buffer size on entry
// and the certificate length on success. Whether a certificate exists is decided by the live
// copy's flag, not by a fresh record read.
u32 CSKeyContainer::ExportCert(u32 bSignFlag, u8* pbOut, u32* pulLen)
{
    static const char* const kFunc = "CSKeyContainer::ExportCert";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    TS_LOG(TS_LOG_INF, "ExportCert-bSignFlag:%d", static_cast<int>(bSignFlag));
    IDevice* pIDev = LiveIDevice();
    // A null pulLen is reported as a bad parameter even when the handle is invalid as well.
    if (pIDev == nullptr || pulLen == nullptr || m_bContainerIndex >= SK_MAX_CONTAINERS)
        return pulLen == nullptr ? TSR_INVALID_PARAM : TSR_INVALID_HANDLE;
    const u16 wFid = static_cast<u16>((bSignFlag != 0 ? SK_FID_CERT_SIGN : SK_FID_CERT_EXCH) + 2 * m_bContainerIndex);
    const u8 byFlag = bSignFlag != 0 ? m_containerInfo.bySignCert : m_containerInfo.byExchCert;
    if (byFlag != 1) {
        *pulLen = 0;
        TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, TSR_CERT_NOT_FOUND);
        return TSR_CERT_NOT_FOUND;
    }
    // The length has to come from the header, because the file itself is longer than the
    // certificate it holds.
    u8 byHeader[CERT_FILE_HEADER_LEN];
    u16 wFile = wFid, wOff = 0;
    u32 nLen = CERT_FILE_HEADER_LEN, nMode = FILE_TRANSFER_PLAIN;
    TSRV rv = pIDev->ReadFile(&wFile, &wOff, byHeader, &nLen, &nMode);
    if (rv == TSR_OK && nLen != CERT_FILE_HEADER_LEN)
        rv = TSR_DATA_LEN;
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "ReadFile failed! usrv = 0x%08x, FileID : 0x%4x", rv, wFid);
        return rv;
    }
    const u32 N = CertLengthFromHeader(byHeader);
    if (pbOut == nullptr) {
        *pulLen = N;
    } else {
        if (*pulLen < N)
            return TSR_BUFFER_TOO_SMALL;
        // The first read was given these variables by pointer, so they are set again; the offset
        // now skips the header.
        wFile = wFid;
        wOff = CERT_FILE_HEADER_LEN;
        nLen = N;
        // An empty certificate needs no read, and nLen already equals N, so the length check below
        // passes.
        rv = N == 0 ? TSR_OK : pIDev->ReadFile(&wFile, &wOff, pbOut, &nLen, &nMode);
        if (rv == TSR_OK && nLen != N)
            rv = TSR_DATA_LEN;
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "ReadFile failed! usrv = 0x%08x, FileID : 0x%4x", rv, wFid);
            return rv;
        }
        *pulLen = N;
    }
    TS_LOG(TS_LOG_INF, "ExportCert-dwCertLen:%d", static_cast<int>(*pulLen));
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}
