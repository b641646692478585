// Container records of a token, the token-level container operations and the provider
// parameters.
#include <cstring>
#include <new>

#include "common/log/Logger.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "cspp11/TSSafeHelper/Container.h"
#include "cspp11/TSSafeHelper/IToken.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"
#include "cspp11/TSUtility/Certificate/Certificate.h"
#include "platform/PlatMessage.h"

// RSA appears twice per use because a row holds a single bit length, so 2048 and 1024 each need
// their own row. The third number is the name's length with its terminator: "RSA_SIGN" has 8
// characters, hence 9. GetProvParam repeats the row count, 11, so a row added here must be counted
// there as well.
const SProvEnumAlgs g_aProvEnumAlgs[11] = {
    {0x2400, 2048, 9, "RSA_SIGN"}, {0xA400, 2048, 9, "RSA_KEYX"},    {0x2400, 1024, 9, "RSA_SIGN"},
    {0xA400, 1024, 9, "RSA_KEYX"}, {0x6601, 56, 4, "DES"},           {0x6609, 112, 9, "3DES-112"},
    {0x6603, 168, 5, "3DES"},      {0x8003, 128, 4, "MD5"},          {0x8004, 160, 6, "SHA-1"},
    {0x800C, 256, 8, "SHA_256"},   {0x8008, 288, 12, "SSL3 SHAMD5"},
};

// These rows carry default, minimum and maximum lengths, so one row covers RSA from 1024 to 2048
// bits. Both name lengths include the terminator: "RSA Key Exchange" has 16 characters, hence 17.
// A long name must fit in 40 bytes with its terminator, and the row count, 9, is repeated in
// GetProvParam.
const SProvEnumAlgsEx g_aProvEnumAlgsEx[9] = {
    {0xA400, 1024, 1024, 2048, 0, 9, "RSA_KEYX", 17, "RSA Key Exchange"},
    {0x2400, 1024, 1024, 2048, 0, 9, "RSA_SIGN", 14, "RSA Signature"},
    {0x6601, 56, 56, 56, 0, 4, "DES", 31, "abData Security Standard (DES)"},
    {0x6609, 112, 112, 112, 0, 9, "3DES-112", 36, "abData Security Standard (3DES-112)"},
    {0x6603, 168, 168, 168, 0, 5, "3DES", 32, "abData Security Standard (3DES)"},
    {0x8003, 128, 128, 128, 0, 4, "MD5", 28, "Secure Hash Algorithm (MD5)"},
    {0x8004, 160, 160, 160, 0, 6, "SHA-1", 30, "Secure Hash Algorithm (SHA-1)"},
    {0x800C, 256, 256, 256, 0, 8, "SHA-256", 32, "Secure Hash Algorithm (SHA-256)"},
    {0x8008, 288, 288, 288, 0, 12, "SSL3 SHAMD5", 12, "SSL3 SHAMD5"},
};

namespace {

// Reads the whole container file in one call. pbFile must have room for APP_CONTAINERINFO_SIZE
// bytes. A read that succeeds but returns another length becomes TSR_DATA_ERROR, so callers can
// index every record after TSR_OK.
TSRV ReadFile(IDevice* pDev, u8* pbFile)
{
    if (pDev == nullptr)
        return TSR_INVALID_HANDLE;
    std::memset(pbFile, 0, APP_CONTAINERINFO_SIZE);
    u16 fid = FID_CONTAINERINFO, off = 0;
    u32 n = APP_CONTAINERINFO_SIZE, mode = 1;
    TSRV rv = pDev->ReadFile(&fid, &off, pbFile, &n, &mode);
    if (rv == TSR_OK && n != APP_CONTAINERINFO_SIZE)
        rv = TSR_DATA_ERROR;
    return rv;
}

// Overwrites one whole record in place. rec must hold CONTAINER_RECORD_LEN bytes, and i must be
// below APP_MAX_CONTAINERS, as nothing here checks it.
TSRV WriteRecord(IDevice* pDev, u32 i, const u8* rec)
{
    u16 fid = FID_CONTAINERINFO, off = static_cast<u16>(ContainerRecordOffset(i));
    u32 n = CONTAINER_RECORD_LEN, mode = 1;
    return pDev->WriteFile(&fid, &off, rec, &n, &mode);
}

// A null token gives a null device, which ReadFile above turns into TSR_INVALID_HANDLE.
IDevice* DevOf(IToken* p) { return p != nullptr ? p->GetDevice() : nullptr; }

// Bytes 72 to 74 of a record are its certificate flags; just the value 1 counts as set.
bool HadCertificate(const u8* rec) { return rec[72] == 1 || rec[73] == 1 || rec[74] == 1; }

// Signals a change of the token's objects under the device's serial number. This is best effort:
// without a device, a token manager or a readable serial number nothing is signalled, and the
// caller's result stays as it was.
void StampToken(IDevice* pDev)
{
    char sz[DEV_SN_TEXT_LEN] = {};
    CTokenMgr* pMgr = CTokenMgr::GetInstance();
    if (pDev != nullptr && pMgr != nullptr && pDev->GetSN(sz) == TSR_OK)
        pMgr->SetObjectChangeEvent(sz, 0);
}

// The length protocol shared by the provider parameters. A null buffer asks for the size; a short
// one gets the needed size with WIN_ERROR_MORE_DATA and no partial copy. For a 32-byte row and
// *pnLen = 20, *pnLen becomes 32 and pbData is untouched. pnLen itself must not be null.
TSRV PutValue(const void* p, u32 n, u8* pbData, u32* pnLen)
{
    if (pbData == nullptr) {
        *pnLen = n;
        return TSR_OK;
    }
    if (*pnLen < n) {
        *pnLen = n;
        return WIN_ERROR_MORE_DATA;
    }
    std::memcpy(pbData, p, n);
    *pnLen = n;
    return TSR_OK;
}

TSRV PutU32(u32 v, u8* pbData, u32* pnLen) { return PutValue(&v, 4, pbData, pnLen); }

// A name field's text with its terminator (a 64-character name has none in the field).
TSRV PutName(const u8* pbField, u8* pbData, u32* pnLen)
{
    // The extra zero byte ends a name that fills the whole field.
    char sz[CONTAINER_NAME_LEN + 1] = {};
    std::memcpy(sz, pbField, CONTAINER_NAME_LEN);
    // Just the text and its terminator are reported, not the padded field: "abc" gives 4, a
    // 64-character name gives 65.
    return PutValue(sz, static_cast<u32>(strnlen(sz, CONTAINER_NAME_LEN)) + 1, pbData, pnLen);
}

}  // namespace

void PostCertChange() { plat::PostRegisteredMessageToAll(CERT_CHANGE_MESSAGE, 1, 0); }

bool ContainerNameMatches(const u8* rec, const char* szName)
{
    // Byte 64, right after the name field, is the status; 0 marks a free record, whose name bytes
    // must not be matched.
    if (rec[64] == 0 || szName == nullptr)
        return false;
    // strnlen caps the name at the field's width, so a longer name is compared by its first 64
    // characters. An empty name would match a used record with a blank name field, which is why
    // the callers refuse it beforehand.
    const size_t n = strnlen(szName, CONTAINER_NAME_LEN);
    if (std::memcmp(rec, szName, n) != 0)
        return false;
    // The rest of the field must be zero, otherwise a prefix would match: "abc" agrees with the
    // first three bytes of "abcd", but the "d" at k = 3 rejects it.
    for (size_t k = n; k < CONTAINER_NAME_LEN; ++k)
        if (rec[k] != 0)
            return false;
    return true;
}

// Works on a copy of the file already read, so a caller can search and then use the record without
// a second read. *pnIndex is left alone when nothing matches.
TSRV FindNameInFile(const u8* pbFile, const char* szName, u32* pnIndex)
{
    for (u32 i = 0; i < APP_MAX_CONTAINERS; ++i)
        if (ContainerNameMatches(pbFile + ContainerRecordOffset(i), szName)) {
            *pnIndex = i;
            return TSR_OK;
        }
    return TSR_CONTAINER_NOT_FOUND;
}

TSRV DeleteContainerRecord(IDevice* pDev, u32 i, const u8* pbOld)
{
    // Exchange and signature certificates take every second file ID, root certificates take
    // consecutive ones: for i = 3 the offsets are 6, 6 and 3. The results are ignored, since a
    // container need not have these files.
    pDev->DeleteFileByFID(static_cast<u16>(FID_CERT_EXCH + 2 * i));
    pDev->DeleteFileByFID(static_cast<u16>(FID_CERT_SIGN + 2 * i));
    pDev->DeleteFileByFID(static_cast<u16>(FID_ROOTCERT_BASE + i));
    // The keys go before the record is cleared. If the record were freed first and this failed,
    // the keys would remain with no name left to find and delete them by.
    TSRV rv = pDev->DeleteContainer(static_cast<u8>(i));
    // Key files already gone count as deleted; any other failure keeps the record.
    if (rv != TSR_OK && rv != CARD_SW(0x6A82))
        return rv;
    // An all-zero record has status 0, which makes the slot free for the next container.
    u8 zero[CONTAINER_RECORD_LEN] = {};
    rv = WriteRecord(pDev, i, zero);
    // The flags come from the caller's copy taken before the wipe; the record on the device no
    // longer has them.
    if (rv == TSR_OK && HadCertificate(pbOld))
        PostCertChange();
    return rv;
}

// ---- record level ------------------------------------------------------------------------

TSRV IContainer::FindIContainer(IDevice* pDev, const char* szName, u32* pnIndex)
{
    if (szName == nullptr || szName[0] == 0 || pnIndex == nullptr)
        return TSR_INVALID_PARAM;
    u8 file[APP_CONTAINERINFO_SIZE];
    TSRV rv = ReadFile(pDev, file);
    if (rv != TSR_OK)
        return rv;
    return FindNameInFile(file, szName, pnIndex);
}

TSRV IContainer::FindFreeIContainer(IDevice* pDev, u32* pnIndex)
{
    if (pnIndex == nullptr)
        return TSR_INVALID_PARAM;
    u8 file[APP_CONTAINERINFO_SIZE];
    TSRV rv = ReadFile(pDev, file);
    if (rv != TSR_OK)
        return rv;
    // The lowest free slot wins, so the index of a deleted container is reused.
    for (u32 i = 0; i < APP_MAX_CONTAINERS; ++i)
        if (file[ContainerRecordOffset(i) + 64] == 0) {
            *pnIndex = i;
            return TSR_OK;
        }
    return TSR_CONTAINER_FULL;
}

TSRV IContainer::CreateIContainer(IDevice* pDev, const char* szName, u32* pnIndex)
{
    if (pDev == nullptr) {
        TS_LOG(TS_LOG_ERR, "Handle invalid!");
        return TSR_INVALID_HANDLE;
    }
    if (szName == nullptr || szName[0] == 0 || pnIndex == nullptr)
        return TSR_INVALID_PARAM;
    u8 file[APP_CONTAINERINFO_SIZE];
    u32 i = 0;
    // A failed read is not reported here; FindFreeIContainer below reads the file again and
    // returns the error.
    if (ReadFile(pDev, file) == TSR_OK && FindNameInFile(file, szName, &i) == TSR_OK) {
        TS_LOG(TS_LOG_ERR, "Container %s is already exist!", szName);
        return TSR_CONTAINER_EXISTS;
    }
    TSRV rv = FindFreeIContainer(pDev, &i);
    if (rv != TSR_OK)
        return rv;
    // The card-side container is made before the record is written, so a record in use is not left
    // without it. Status 6A89, file already exists, is accepted so that files left in a free slot
    // do not block its reuse.
    rv = pDev->CreateContainer(static_cast<u8>(i), 1);
    if (rv != TSR_OK && rv != CARD_SW(0x6A89)) {
        TS_LOG(TS_LOG_ERR, "CreateContainer failed. rv = 0x%08x", rv);
        return rv;
    }
    u8 rec[CONTAINER_RECORD_LEN];
    u16 fid = FID_CONTAINERINFO, off = static_cast<u16>(ContainerRecordOffset(i));
    u32 n = CONTAINER_RECORD_LEN, mode = 1;
    // Reads just this record again, to confirm that the slot is still free before it is
    // overwritten.
    rv = pDev->ReadFile(&fid, &off, rec, &n, &mode);
    if (rv == TSR_OK && rec[64] != 0) {
        TS_LOG(TS_LOG_ERR, "Container status is wrong! Container %s", szName);
        rv = TSR_INVALID_PARAM;
    }
    if (rv == TSR_OK) {
        // Clearing first gives the name its zero padding, which ContainerNameMatches relies on,
        // and leaves the certificate flags unset. A 64-character name fills its field with no
        // terminator.
        std::memset(rec, 0, sizeof(rec));
        std::memcpy(rec, szName, strnlen(szName, CONTAINER_NAME_LEN));
        rec[64] = CONTAINER_STATUS_IN_USE;
        rv = WriteRecord(pDev, i, rec);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "UpdateContainerInfo failed! usrv = 0x%08x, Container : %s", rv, szName);
    }
    // When the record could not be written, the card-side container is removed again. *pnIndex is
    // set only on full success.
    if (rv != TSR_OK) {
        pDev->DeleteContainer(static_cast<u8>(i));
        return rv;
    }
    *pnIndex = i;
    return TSR_OK;
}

// The device-level delete: unlike CContainerBase::DeleteContainer it does not signal an object
// change for the token.
TSRV IContainer::DeleteIContainer(IDevice* pDev, const char* szName)
{
    if (pDev == nullptr)
        return TSR_INVALID_HANDLE;
    if (szName == nullptr || szName[0] == 0)
        return TSR_INVALID_PARAM;
    u8 file[APP_CONTAINERINFO_SIZE];
    TSRV rv = ReadFile(pDev, file);
    if (rv != TSR_OK)
        return rv;
    u32 i = 0;
    rv = FindNameInFile(file, szName, &i);
    if (rv != TSR_OK)
        return rv;
    return DeleteContainerRecord(pDev, i, file + ContainerRecordOffset(i));
}

// ---- token level -------------------------------------------------------------------------

CContainerBase::CContainerBase(IToken* pToken)
    : m_nFlags(0),
      m_pIToken(pToken),
      m_record(),
      m_byIndex(CONTAINER_NO_INDEX),
      m_abEnumNames(),
      m_nEnumNameCount(0),
      m_nEnumNamePos(0),
      m_nEnumAlgPos(0),
      m_nEnumAlgExPos(0)
{
    // Each container holds its own reference on the token, given back in the destructor, so the
    // token outlives the containers opened on it. The pointer may be null.
    if (m_pIToken != nullptr)
        m_pIToken->AddRef();
}

CContainerBase::~CContainerBase()
{
    if (m_pIToken != nullptr)
        m_pIToken->Release();
}

// *pnCount counts names, not bytes: on entry the room in pbNames, on return the number of used
// records. A null pbNames just asks for the count. Too little room returns TSR_BUFFER_TOO_SMALL
// with the needed count and copies nothing.
TSRV CContainerBase::EnumContainer(IToken* pToken, u8* pbNames, u32* pnCount)
{
    if (pnCount == nullptr)
        return TSR_INVALID_PARAM;
    if (pToken == nullptr) {
        *pnCount = 0;
        return TSR_INVALID_PARAM;
    }
    u8 file[APP_CONTAINERINFO_SIZE];
    TSRV rv = ReadFile(DevOf(pToken), file);
    if (rv != TSR_OK) {
        *pnCount = 0;
        return rv;
    }
    u32 n = 0;
    for (u32 i = 0; i < APP_MAX_CONTAINERS; ++i)
        if (file[ContainerRecordOffset(i) + 64] != 0)
            ++n;
    if (pbNames == nullptr) {
        *pnCount = n;
        return TSR_OK;
    }
    if (*pnCount < n) {
        *pnCount = n;
        return TSR_BUFFER_TOO_SMALL;
    }
    // Names are packed without gaps: with records 0 and 2 in use, they land at offsets 0 and 64.
    // The raw fields are copied, so a full-length name has no terminator.
    u32 k = 0;
    for (u32 i = 0; i < APP_MAX_CONTAINERS; ++i)
        if (file[ContainerRecordOffset(i) + 64] != 0)
            std::memcpy(pbNames + CONTAINER_NAME_LEN * k++, file + ContainerRecordOffset(i), CONTAINER_NAME_LEN);
    *pnCount = n;
    return TSR_OK;
}

// Narrows the index to the u8 that containers store; *pbyIndex is written only on success.
TSRV CContainerBase::FindContainer(IToken* pToken, const char* szName, u8* pbyIndex)
{
    if (szName == nullptr || szName[0] == 0 || pbyIndex == nullptr)
        return TSR_INVALID_PARAM;
    u32 i = 0;
    TSRV rv = IContainer::FindIContainer(DevOf(pToken), szName, &i);
    if (rv == TSR_OK)
        *pbyIndex = static_cast<u8>(i);
    return rv;
}

TSRV CContainerBase::FindFreeContainer(IToken* pToken, u8* pbyIndex)
{
    if (pbyIndex == nullptr)
        return TSR_INVALID_PARAM;
    u32 i = 0;
    TSRV rv = IContainer::FindFreeIContainer(DevOf(pToken), &i);
    if (rv == TSR_OK)
        *pbyIndex = static_cast<u8>(i);
    return rv;
}

TSRV CContainerBase::CreateContainer(IToken* pToken, const char* szName, const u32* pnFlags, IContainer** ppOut)
{
    // The mask keeps just the bits that choose the kind of call, so other flags may accompany
    // CRYPT_NEWKEYSET: 0x48 & 0xF0000018 is 8 and passes, while 0x18 is refused.
    if (pToken == nullptr || szName == nullptr || szName[0] == 0 || pnFlags == nullptr || ppOut == nullptr ||
        (*pnFlags & CRYPT_FLAGS_MASK) != CRYPT_NEWKEYSET)
        return TSR_INVALID_PARAM;
    u8 byIndex = 0;
    // Any failure other than a found name falls through; a read error then comes back from
    // FindFreeContainer, which reads the file again.
    if (FindContainer(pToken, szName, &byIndex) == TSR_OK)
        return TSR_CONTAINER_EXISTS;
    TSRV rv = FindFreeContainer(pToken, &byIndex);
    if (rv != TSR_OK)
        return rv;
    CContainer* p = new (std::nothrow) CContainer(pToken);
    if (p == nullptr)
        return TSR_NO_MEMORY;
    rv = p->Open(pnFlags, szName, &byIndex);
    if (rv != TSR_OK) {
        // Release deletes the object, and its destructor returns the token reference.
        p->Release();
        return rv;
    }
    StampToken(DevOf(pToken));
    *ppOut = p;
    return TSR_OK;
}

TSRV CContainerBase::OpenContainer(IToken* pToken, const char* szName, const u32* pnFlags, IContainer** ppOut)
{
    if (pnFlags == nullptr || ppOut == nullptr)
        return TSR_INVALID_PARAM;
    // Remains CONTAINER_NO_INDEX for a verify context, which is tied to no record.
    u8 byIndex = CONTAINER_NO_INDEX;
    const u32 nKind = *pnFlags & CRYPT_FLAGS_MASK;
    if (nKind == 0) {
        if (szName == nullptr || szName[0] == 0)
            return TSR_INVALID_PARAM;
        if (pToken != nullptr) {
            TSRV rv = FindContainer(pToken, szName, &byIndex);
            if (rv != TSR_OK)
                return rv;
        }
    } else if (nKind == CRYPT_VERIFYCONTEXT) {
        // A verify context takes no name at all; even an empty string is refused.
        if (szName != nullptr)
            return TSR_INVALID_PARAM;
    } else {
        return TSR_INVALID_PARAM;
    }
    // Without a token a verify context still succeeds, so callers can query the fixed provider
    // parameters and algorithm tables. Operations that need a token then answer
    // TSR_DEVICE_REMOVED.
    if (pToken == nullptr) {
        if (nKind != CRYPT_VERIFYCONTEXT)
            return TSR_INVALID_PARAM;
        CContainerNoDevice* p = new (std::nothrow) CContainerNoDevice(pnFlags);
        if (p == nullptr)
            return TSR_NO_MEMORY;
        *ppOut = p;
        return TSR_OK;
    }
    CContainer* p = new (std::nothrow) CContainer(pToken);
    if (p == nullptr)
        return TSR_NO_MEMORY;
    TSRV rv = p->Open(pnFlags, szName, &byIndex);
    if (rv != TSR_OK) {
        p->Release();
        return rv;
    }
    *ppOut = p;
    return TSR_OK;
}

TSRV CContainerBase::DeleteContainer(IToken* pToken, const char* szName)
{
    if (pToken == nullptr || szName == nullptr || szName[0] == 0)
        return TSR_INVALID_PARAM;
    IDevice* pDev = DevOf(pToken);
    u8 file[APP_CONTAINERINFO_SIZE];
    TSRV rv = ReadFile(pDev, file);
    if (rv != TSR_OK)
        return rv;
    u32 i = 0;
    rv = FindNameInFile(file, szName, &i);
    if (rv != TSR_OK)
        return rv;
    rv = DeleteContainerRecord(pDev, i, file + ContainerRecordOffset(i));
    // The change is signalled only once the record is really gone.
    if (rv == TSR_OK)
        StampToken(pDev);
    return rv;
}

TSRV CContainerBase::DeleteAllContainers(IToken* pToken)
{
    if (pToken == nullptr)
        return TSR_INVALID_PARAM;
    u8 file[APP_CONTAINERINFO_SIZE];
    TSRV rv = ReadFile(DevOf(pToken), file);
    if (rv != TSR_OK)
        return rv;
    // Walks one snapshot of the file, while DeleteContainer reads the file afresh for each name.
    // The first failure ends the loop, leaving the later containers in place and the earlier ones
    // deleted.
    for (u32 i = 0; i < APP_MAX_CONTAINERS; ++i) {
        const u8* rec = file + ContainerRecordOffset(i);
        if (rec[64] != CONTAINER_STATUS_IN_USE)
            continue;
        // DeleteContainer expects a terminated string, which a full 64-byte name field does not
        // supply.
        char sz[CONTAINER_NAME_LEN + 1] = {};
        std::memcpy(sz, rec, CONTAINER_NAME_LEN);
        rv = DeleteContainer(pToken, sz);
        if (rv != TSR_OK)
            return rv;
    }
    return TSR_OK;
}

// ---- provider parameters -----------------------------------------------------------------

TSRV CContainerBase::GetProvParam(u32 nParam, u8* pbData, u32* pnLen, u32 nFlags)
{
    if (pnLen == nullptr)
        return WIN_ERROR_INVALID_PARAMETER;
    switch (nParam) {
    case PP_ENUMALGS:
    case PP_ENUMALGS_EX: {
        const bool bEx = nParam == PP_ENUMALGS_EX;
        // Each container object keeps a separate position per table, so the two enumerations can
        // be interleaved.
        u32& pos = bEx ? m_nEnumAlgExPos : m_nEnumAlgPos;
        if (nFlags == CRYPT_FIRST)
            pos = 0;
        const u32 nRows = bEx ? 9u : 11u;
        if (pos >= nRows) {
            *pnLen = 0;
            return WIN_ERROR_NO_MORE_ITEMS;
        }
        const void* pRow = bEx ? static_cast<const void*>(&g_aProvEnumAlgsEx[pos]) : &g_aProvEnumAlgs[pos];
        TSRV rv = PutValue(pRow, bEx ? 88u : 32u, pbData, pnLen);
        // The position moves only when a row was really copied. A size query or a short buffer
        // leaves it, so the next call gets the same row.
        if (rv == TSR_OK && pbData != nullptr)
            ++pos;
        return rv;
    }
    case PP_ENUMCONTAINERS: {
        // CRYPT_FIRST takes a snapshot of the names, and later calls walk it without reading the
        // token; containers created meanwhile show up after the next CRYPT_FIRST. Without an
        // earlier CRYPT_FIRST the count is 0 and the enumeration ends at once.
        if (nFlags == CRYPT_FIRST) {
            ReLogin(0);
            IToken* pTok = GetIToken();
            std::memset(m_abEnumNames, 0, sizeof(m_abEnumNames));
            m_nEnumNamePos = 0;
            m_nEnumNameCount = 0;
            if (pTok == nullptr) {
                *pnLen = 0;
                return WIN_ERROR_NO_MORE_ITEMS;
            }
            // The room is given in names; m_abEnumNames has a row for every record, so the list
            // always fits.
            u32 n = APP_MAX_CONTAINERS;
            TSRV rv = EnumContainer(pTok, &m_abEnumNames[0][0], &n);
            if (rv != TSR_OK) {
                *pnLen = 0;
                return rv;
            }
            m_nEnumNameCount = n;
        }
        if (m_nEnumNamePos >= m_nEnumNameCount) {
            *pnLen = 0;
            return WIN_ERROR_NO_MORE_ITEMS;
        }
        // Reports the longest possible entry, 65 bytes, rather than the current name's size, so
        // one buffer serves the whole enumeration.
        if (pbData == nullptr) {
            *pnLen = CONTAINER_NAME_LEN + 1;
            return TSR_OK;
        }
        TSRV rv = PutName(m_abEnumNames[m_nEnumNamePos], pbData, pnLen);
        // A short buffer does not advance, so the caller can retry the same name with more room.
        if (rv == TSR_OK)
            ++m_nEnumNamePos;
        return rv;
    }
    case PP_IMPTYPE: return PutU32(9, pbData, pnLen);
    case PP_NAME: return PutValue(CERT_PROVIDER_NAME, sizeof(CERT_PROVIDER_NAME), pbData, pnLen);
    case PP_VERSION: return PutU32(0x200, pbData, pnLen);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER: {
        if (IsTokenRemoved())
            return TSR_DEVICE_REMOVED;
        ReLogin(0);
        ContainerInfoRecord rec;
        TSRV rv = GetContainerInfo(&rec);
        if (rv != TSR_OK) {
            *pnLen = 0;
            return rv;
        }
        return PutName(rec.byName, pbData, pnLen);
    }
    case PP_PROVTYPE: return PutU32(1, pbData, pnLen);
    case PP_KEYSTORAGE: return PutU32(0, pbData, pnLen);
    case PP_SIG_KEYSIZE_INC:
    case PP_KEYX_KEYSIZE_INC: return PutU32(1024, pbData, pnLen);
    // Answers only as a yes-or-no query, with a null buffer and no flags; *pnLen is left unchanged
    // on success.
    case PP_USE_HARDWARE_RNG:
        if (pbData == nullptr && nFlags == 0)
            return TSR_OK;
        *pnLen = 0;
        return WIN_ERROR_INVALID_PARAMETER;
    case PP_KEYSPEC: return PutU32(3, pbData, pnLen);
    default: *pnLen = 0; return NTE_BAD_TYPE;
    }
}

TSRV CContainerBase::SetProvParam(u32 nParam, const u8* pbData)
{
    if (pbData == nullptr)
        return WIN_ERROR_INVALID_PARAMETER;
    if (IsTokenRemoved())
        return TSR_DEVICE_REMOVED;
    ReLogin(0);
    switch (nParam) {
    // Both PIN parameters verify the same PIN; pbData must be a zero-terminated string.
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN: {
        IDevice* pDev = DevOf(GetIToken());
        if (pDev == nullptr)
            return TSR_DEVICE_REMOVED;
        u32 nType = 1;
        TSRV rv = pDev->VerifyPIN(reinterpret_cast<const char*>(pbData), &nType);
        if (rv == CARD_SW(0x6983))
            return TSR_PIN_LOCKED;
        // Status 63Cx carries the remaining tries in its last digit: 63C2 means a wrong PIN with
        // two tries left, 63C0 means none are left and is reported as locked, like 6983 above.
        if ((rv & 0xFFFFFFF0u) == CARD_SW(0x63C0))
            return (rv & 0xF) != 0 ? TSR_PIN_INCORRECT : TSR_PIN_LOCKED;
        return rv;
    }
    case PP_USE_HARDWARE_RNG: return WIN_ERROR_INVALID_PARAMETER;
    default: return NTE_BAD_TYPE;
    }
}
