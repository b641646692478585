/*
 * Keeps PKCS#11 data objects in memory and stores token ones as tagged records, one file per slot,
 * with a slot map that tells which files are in use. IsValidateAttribute checks a template without
 * changing the object. SetAttrValue then gathers the new values, commits them and, when creating a
 * token object that has no file yet, goes on to the token. There the label decides the path: the
 * reserved container label makes the value the name of a container to create, while another label
 * leads to a record file. Release takes the same fork to undo it.
 */
#include "cspp11/TSSafeHelper/Object/DataObj.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/log/Logger.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "cspp11/TSSafeHelper/Container.h"
#include "cspp11/TSSafeHelper/Object/AttrUtil.h"
#include "cspp11/TSSafeHelper/Object/KeyObjects.h"

using namespace objattr;

namespace {

constexpr u16 kDataFidLast = static_cast<u16>(FID_DATAOBJ_BASE + DATA_OBJ_SLOTS - 1);

// Takes the id as 32 bits so that a wider number from a template is compared whole, not cut down
// to 16 bits that might fall in range.
bool IsDataFid(u32 w) { return w >= FID_DATAOBJ_BASE && w <= kDataFidLast; }

// The length test comes first, so the comparison never reads past n bytes and p may be null when n
// is 0.
bool IsContainerLabel(const u8* p, u32 n)
{
    const u32 nName = sizeof(DATA_OBJ_CONTAINER_LABEL) - 1;
    // The loader's label counts its terminator.
    return (n == nName || (n == nName + 1 && p[nName] == 0)) && std::memcmp(p, DATA_OBJ_CONTAINER_LABEL, nName) == 0;
}

// Writes tag, 16-bit big-endian length and bytes: 300 bytes get the length 01 2C. A longer vector
// would have its length cut, so callers check the size first.
void PutField(std::vector<u8>* pOut, u8 byTag, const std::vector<u8>& v)
{
    pOut->push_back(byTag);
    pOut->push_back(static_cast<u8>(v.size() >> 8));
    pOut->push_back(static_cast<u8>(v.size()));
    pOut->insert(pOut->end(), v.begin(), v.end());
}

}  // namespace

// Reads the fields that follow the record's magic byte and length. Fields may come in any order, a
// repeated tag replaces the earlier value, and unknown tags are skipped. On an error pOut may
// already hold the fields read so far.
TSRV ParseDataRecordBody(const u8* pb, u32 n, SDataRecordFields* pOut)
{
    if (pOut == nullptr || (pb == nullptr && n != 0))
        return TSR_INVALID_PARAM;
    *pOut = SDataRecordFields();
    u32 off = 0;
    while (off < n) {
        if (n - off < 3)
            return TSR_DATA_ERROR;
        const u8 byTag = pb[off];
        const u32 nLen = static_cast<u32>(pb[off + 1]) << 8 | pb[off + 2];
        // Comparing with the bytes left after the 3-byte header avoids a sum that could wrap. With
        // n = 10 and off = 4, a field may hold at most 3 bytes.
        if (nLen > n - off - 3)
            return TSR_DATA_ERROR;
        const u8* v = pb + off + 3;
        switch (byTag) {
        case DATA_TAG_LABEL:
            // The label field of an object holds at most OBJ_LABEL_LEN bytes.
            pOut->label.assign(v, v + (nLen < OBJ_LABEL_LEN ? nLen : OBJ_LABEL_LEN));
            // An empty field still counts as present, because the flag follows the tag and not the
            // length.
            pOut->bHasLabel = true;
            break;
        case DATA_TAG_APPLICATION:
            pOut->application.assign(v, v + nLen);
            pOut->bHasApplication = true;
            break;
        case DATA_TAG_OBJECT_ID:
            pOut->objectId.assign(v, v + nLen);
            pOut->bHasObjectId = true;
            break;
        case DATA_TAG_VALUE:
            pOut->value.assign(v, v + nLen);
            pOut->bHasValue = true;
            break;
        case DATA_TAG_PRIVATE:
            if (nLen < 1)
                return TSR_DATA_ERROR;
            pOut->bPrivate = v[0] ? 1 : 0;
            break;
        default: break;
        }
        off += 3 + nLen;
    }
    return TSR_OK;
}

TSRV BuildDataRecord(const SDataRecordFields& f, std::vector<u8>* pOut)
{
    if (pOut == nullptr)
        return TSR_INVALID_PARAM;
    // Four fields have 3-byte headers, and the private flag takes 3 + 1 bytes. A 5-byte label and
    // a 10-byte value with the rest empty give 12 + 4 + 15 = 31, stored as 00 1F. The magic and
    // the length itself aren't counted.
    const size_t nBody = 4 * 3 + 4 + f.label.size() + f.application.size() + f.objectId.size() + f.value.size();
    // The body length has 16 bits as well, so the four fields together can hold at most 65535 - 16
    // = 65519 bytes.
    if (f.label.size() > 0xFFFF || f.application.size() > 0xFFFF || f.objectId.size() > 0xFFFF ||
        f.value.size() > 0xFFFF || nBody > 0xFFFF)
        return TSR_DATA_LEN_RANGE;
    pOut->clear();
    pOut->push_back(DATA_RECORD_MAGIC);
    pOut->push_back(static_cast<u8>(nBody >> 8));
    pOut->push_back(static_cast<u8>(nBody));
    PutField(pOut, DATA_TAG_LABEL, f.label);
    PutField(pOut, DATA_TAG_APPLICATION, f.application);
    PutField(pOut, DATA_TAG_PRIVATE, std::vector<u8>{f.bPrivate});
    PutField(pOut, DATA_TAG_OBJECT_ID, f.objectId);
    PutField(pOut, DATA_TAG_VALUE, f.value);
    return TSR_OK;
}

CData::CData(IDevice* pDevice)
    : CStorage(pDevice), m_bHasApplication(false), m_bHasObjectId(false), m_bHasValue(false), m_wLabelLen(0)
{
}

CData::~CData() {}

bool CData::IsContainerRequest() const
{
    // Measures up to the first zero byte, bounded by the buffer, so a label stored with its
    // terminator is recognised too.
    return IsContainerLabel(reinterpret_cast<const u8*>(m_szLabel),
                            static_cast<u32>(strnlen(m_szLabel, sizeof(m_szLabel))));
}

// Takes the value up to its first zero byte or nRoom - 1 bytes. The buffer is zeroed beforehand,
// which terminates the name; an empty value gives an empty name.
void CData::ContainerName(char* szOut, u32 nRoom) const
{
    std::memset(szOut, 0, nRoom);
    u32 n = 0;
    while (n + 1 < nRoom && n < m_vecValue.size() && m_vecValue[n] != 0)
        ++n;
    if (n != 0)
        std::memcpy(szOut, m_vecValue.data(), n);
}

void CData::Release()
{
    if (m_bToken && m_pIDev != nullptr) {
        if (IsContainerRequest()) {
            if (m_bHasValue) {
                char szName[CONTAINER_NAME_LEN + 1];
                ContainerName(szName, sizeof(szName));
                if (szName[0] != '\0')
                    IContainer::DeleteIContainer(m_pIDev, szName);
            }
        } else if (IsDataFid(m_wObjectFID)) {
            // The record file goes, with or without a value, and its slot with it.
            u16 wFid = m_wObjectFID;
            // The slot is marked free only once the file is gone. Otherwise a new object could be
            // given a slot whose file still exists.
            if (m_pIDev->DeleteFile(&wFid) == TSR_OK) {
                u8 byFree = 0;
                WritePlain(m_pIDev, FID_DATA_INFO, static_cast<u16>(m_wObjectFID - FID_DATAOBJ_BASE), &byFree, 1);
            }
        }
    }
    // The object must come from new, and the caller must not touch it after this call.
    delete this;
}

CK_RV CData::IsValidateAttribute(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pnOp == nullptr || pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    const u32 nOp = *pnOp;
    if (nOp != SAFE_OBJ_ATTR_SET && nOp != SAFE_OBJ_ATTR_CREATE && nOp != SAFE_OBJ_ATTR_COPY)
        return CKR_ARGUMENTS_BAD;
    if (nOp == SAFE_OBJ_ATTR_SET && !m_bModifiable)
        return CKR_ATTRIBUTE_READ_ONLY;
    // The label is looked up before the walk because the file id check depends on it, wherever the
    // two stand in the template.
    const CK_ATTRIBUTE* pLabel = Find(pTemplate, *pnCount, CKA_LABEL);
    const bool bContainer = pLabel != nullptr && pLabel->pValue != nullptr &&
                            IsContainerLabel(static_cast<const u8*>(pLabel->pValue), pLabel->ulValueLen);
    return ForEach(pTemplate, pnCount, false, [&](const CK_ATTRIBUTE& a, u32) -> CK_RV {
        switch (a.type) {
        case CKA_APPLICATION:
        case CKA_VALUE:
        case CKA_OBJECT_ID:
            // A record's lengths are 16 bits.
            return a.ulValueLen > 0xFFFF ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK;
        case CKA_VENDOR_OBJECT_FID: {
            // A data object's file is a data record; a container's name object carries the
            // container's number (1 to 6) instead.
            u32 w = 0;
            if (a.pValue == nullptr || a.ulValueLen < 2 || a.ulValueLen > 4)
                return CKR_ATTRIBUTE_VALUE_INVALID;
            std::memcpy(&w, a.pValue, a.ulValueLen);
            if (w == 0 || IsDataFid(w) || (bContainer && w >= 1 && w <= APP_MAX_CONTAINERS))
                return ValidateStorageAttr(nOp, a);
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        default: return ValidateStorageAttr(nOp, a);
        }
    });
}

// Works in two phases: storage fields and byte values are prepared in local copies, and the
// members change only after the checks and allocations below have passed. An error from the token
// comes after that commit and leaves the new values in the object.
CK_RV CData::SetAttrValue(const u32* pnOp, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    if (pnOp == nullptr || pTemplate == nullptr || pnCount == nullptr || *pnCount == 0)
        return CKR_ARGUMENTS_BAD;
    CAttributeMap map;
    CK_RV rv = map.Insert(pTemplate, *pnCount);
    if (rv != CKR_OK)
        return rv;
    // The label goes with its length (below), not through the map.
    SStorageFields sf = StorageFields();
    TakeStorage(map, &rv, &sf, false);
    if (rv != CKR_OK)
        return rv;
    const CK_ATTRIBUTE* pLabel = Find(pTemplate, *pnCount, CKA_LABEL);
    if (pLabel != nullptr && pLabel->ulValueLen > OBJ_LABEL_LEN)
        return CKR_BUFFER_TOO_SMALL;
    if (pLabel != nullptr && pLabel->ulValueLen != 0 && pLabel->pValue == nullptr)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    std::vector<u8> vecApp = m_vecApplication, vecOid = m_vecObjectId, vecValue = m_vecValue;
    bool bApp = m_bHasApplication, bOid = m_bHasObjectId, bValue = m_bHasValue;
    try {
        for (u32 i = 0; i < *pnCount; ++i) {
            const CK_ATTRIBUTE& a = pTemplate[i];
            if (a.type == CKA_APPLICATION) {
                vecApp = Bytes(a);
                bApp = true;
            } else if (a.type == CKA_OBJECT_ID) {
                vecOid = Bytes(a);
                bOid = true;
            } else if (a.type == CKA_VALUE) {
                vecValue = Bytes(a);
                bValue = true;
            }
        }
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    SetStorageFields(sf);
    if (pLabel != nullptr) {
        // Clears the old text first, so a shorter label leaves no tail of a longer one behind.
        std::memset(m_szLabel, 0, sizeof(m_szLabel));
        if (pLabel->ulValueLen != 0)
            std::memcpy(m_szLabel, pLabel->pValue, pLabel->ulValueLen);
        m_wLabelLen = static_cast<u16>(pLabel->ulValueLen);
    }
    m_vecApplication.swap(vecApp);
    m_vecObjectId.swap(vecOid);
    m_vecValue.swap(vecValue);
    m_bHasApplication = bApp;
    m_bHasObjectId = bOid;
    m_bHasValue = bValue;
    // Setting or copying attributes ends here, in memory alone. A nonzero file id means the object
    // already has its place on the token.
    if (*pnOp != SAFE_OBJ_ATTR_CREATE || !m_bToken || m_wObjectFID != 0)
        return CKR_OK;
    if (IsContainerRequest()) {
        // The object asks for the container its value names; it gets no file itself.
        char szName[CONTAINER_NAME_LEN + 1];
        ContainerName(szName, sizeof(szName));
        u32 nIndex = 0;
        return IContainer::CreateIContainer(m_pIDev, szName, &nIndex);
    }
    return _WriteDataObjToSCard();
}

// Picks the first free slot, one map byte each with 0 for free. For a map starting 1, 1, 0 that is
// slot 2: the file is FID_DATAOBJ_BASE + 2 and the byte at offset 2 becomes 1.
CK_RV CData::_WriteDataObjToSCard()
{
    if (m_pIDev == nullptr)
        return CKR_DEVICE_ERROR;
    u8 abMap[DATA_OBJ_SLOTS];
    TSRV rv = ReadPlain(m_pIDev, FID_DATA_INFO, 0, abMap, sizeof(abMap));
    if (rv != TSR_OK)
        return rv;
    u32 k = 0;
    while (k < DATA_OBJ_SLOTS && abMap[k] != 0)
        ++k;
    if (k == DATA_OBJ_SLOTS)
        return CKR_DEVICE_MEMORY;
    SDataRecordFields f;
    std::vector<u8> vecRecord;
    try {
        // Uses the stored length instead of looking for a terminator, so zero bytes inside a label
        // are kept.
        f.label.assign(m_szLabel, m_szLabel + m_wLabelLen);
        f.application = m_vecApplication;
        f.objectId = m_vecObjectId;
        f.value = m_vecValue;
        f.bPrivate = m_bPrivate ? 1 : 0;
        if (BuildDataRecord(f, &vecRecord) != TSR_OK)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    const u16 wFid = static_cast<u16>(FID_DATAOBJ_BASE + k);
    if (m_pIDev->CreateDataFile(wFid, static_cast<u32>(vecRecord.size()) + DATA_RECORD_FILE_SLACK) != TSR_OK)
        return CKR_DEVICE_ERROR;
    u8 byUsed = 1;
    // The record is written before its slot is marked, and a failure of either write deletes the
    // file, so the map doesn't come to list a half-written record.
    rv = WritePlain(m_pIDev, wFid, 0, vecRecord.data(), static_cast<u32>(vecRecord.size()));
    if (rv == TSR_OK)
        rv = WritePlain(m_pIDev, FID_DATA_INFO, static_cast<u16>(k), &byUsed, 1);
    if (rv != TSR_OK) {
        u16 w = wFid;
        m_pIDev->DeleteFile(&w);
        return CKR_DATA_INVALID;
    }
    // Set last, so a failed write leaves the object without a file id and Release has no record to
    // delete.
    m_wObjectFID = wFid;
    return CKR_OK;
}

bool CData::IsMatch(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    // An attribute the object lacks fails the match outright, whatever the template holds for it.
    auto held = [](const CK_ATTRIBUTE& a, bool bHas, const std::vector<u8>& v) {
        return bHas && PrefixMatch(a, v.data(), static_cast<u32>(v.size()));
    };
    return MatchAll(pTemplate, pnCount, [&](const CK_ATTRIBUTE& a) {
        switch (a.type) {
        case CKA_APPLICATION: return held(a, m_bHasApplication, m_vecApplication);
        case CKA_OBJECT_ID: return held(a, m_bHasObjectId, m_vecObjectId);
        case CKA_VALUE: return held(a, m_bHasValue, m_vecValue);
        default: return MatchStorageAttr(a);
        }
    });
}

// The size is that of the value alone; label, application and object id aren't counted.
CK_RV CData::GetObjectSize(u32* pnSize)
{
    if (pnSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pnSize = static_cast<u32>(m_vecValue.size());
    return CKR_OK;
}

CK_RV CData::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    auto value = [](CK_ATTRIBUTE& a, bool bHas, const std::vector<u8>& v) {
        const u32 n = static_cast<u32>(v.size());
        // A null source stands for both an absent and an empty attribute.
        return CopyAttrValue(&a, bHas && n != 0 ? v.data() : nullptr, &n);
    };
    return AnswerAll(pTemplate, pnCount, [&](CK_ATTRIBUTE& a) -> CK_RV {
        switch (a.type) {
        case CKA_APPLICATION: return value(a, m_bHasApplication, m_vecApplication);
        case CKA_OBJECT_ID: return value(a, m_bHasObjectId, m_vecObjectId);
        case CKA_VALUE: return value(a, m_bHasValue, m_vecValue);
        default: return GetStorageAttr(a);
        }
    });
}

CK_RV CData::Clone(IObject** ppOut)
{
    std::unique_ptr<CData> p;
    const CK_RV rv = StartClone(ppOut, &p);
    if (rv != CKR_OK)
        return rv;
    // The file id is cleared after this copy, not before. If the source's id stayed, releasing the
    // clone would delete the source's record.
    p->CopyStorageFrom(*this);
    // The copy has no file of its own on the token.
    p->m_wObjectFID = 0;
    p->m_wLabelLen = m_wLabelLen;
    try {
        p->m_vecApplication = m_vecApplication;
        p->m_vecObjectId = m_vecObjectId;
        p->m_vecValue = m_vecValue;
    } catch (const std::bad_alloc&) {
        // The unfinished copy is freed through its destructor and not through Release, so nothing
        // on the token is touched.
        return CKR_HOST_MEMORY;
    }
    p->m_bHasApplication = m_bHasApplication;
    p->m_bHasObjectId = m_bHasObjectId;
    p->m_bHasValue = m_bHasValue;
    *ppOut = p.release();
    return CKR_OK;
}
