/*
 * Keeps a table of token slots in named shared memory and serves lookups, additions and removals
 * on it. The table operations follow one path: arguments are checked, Enter takes the lock and
 * tests the filled mark, the records are read or changed through Table(), and Unlock ends the
 * access. InitSlots has to mark the table filled before the other operations give results.
 * FillSlot reads a token into a record, and the SlotRecord functions turn a record's fixed fields
 * back into strings. A slot id is the record's index plus one.
 */
#include "cspp11/TSSafeHelper/SlotInfoShareMemory.h"

#include <algorithm>
#include <cstring>

#include "common/base/ByteOrder.h"
#include "cspp11/TSKeyMgr/IDevice.h"

namespace {

// Processes share one table only while they use identical names, so a change to either string
// splits new processes from those still running with the old one.
const char* const SLOT_INFO_MAPPING = "TSRN7E3C86A3-3645-4631-9CDB-E9FD45F2416ESlotInfoShareMemory";
const char* const SLOT_INFO_MUTEX = "TSRN7E3C86A3-3645-4631-9CDB-E9FD45F2416ESlotInfoShareMemoryMutex";

// A field's text up to its terminator or the end of the field.
std::string BoundedText(const char* pField, size_t nField)
{
    // The search is limited to nField bytes because shared memory may hold a field without a
    // terminator. "ABC" followed by NUL gives 3 characters; 33 bytes with no NUL give all 33.
    const void* pEnd = std::memchr(pField, '\0', nField);
    const size_t n = pEnd != nullptr ? static_cast<size_t>(static_cast<const char*>(pEnd) - pField) : nField;
    return std::string(pField, n);
}

void UpperAscii(char* p, size_t n)
{
    // Changes ASCII a to z only, so the bytes of multi-byte characters pass through unaltered.
    for (size_t i = 0; i < n && p[i] != '\0'; ++i) {
        if (p[i] >= 'a' && p[i] <= 'z')
            p[i] = static_cast<char>(p[i] - 'a' + 'A');
    }
}

bool EqualNoCase(const std::string& a, const char* b)
{
    const size_t n = std::strlen(b);
    // Unequal lengths settle the answer early and also keep a[i] and b[i] in range in the loop
    // below.
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

bool IsUsed(const SlotInfoRecord& r) { return GetLE32(r.abUsed) != 0; }

}  // namespace

std::string SlotRecordName(const SlotInfoRecord& record) { return BoundedText(record.szDevName, SLOT_INFO_NAME_LEN); }

std::string SlotRecordDescription(const SlotInfoRecord& record)
{
    return BoundedText(record.szLabel, SLOT_INFO_TEXT_LEN) + "(" + BoundedText(record.szSerial, SLOT_INFO_TEXT_LEN) +
           ")";
}

uint32_t CSlotInfoShareMemory::GetShareMemorySize() { return sizeof(SlotInfoTable); }

const char* CSlotInfoShareMemory::GetShareMemoryName() { return SLOT_INFO_MAPPING; }

const char* CSlotInfoShareMemory::GetMutexName() { return SLOT_INFO_MUTEX; }

bool CSlotInfoShareMemory::Filled() { return GetLE32(Table()->abFilled) != 0; }

bool CSlotInfoShareMemory::Enter(bool bNeedFilled)
{
    if (m_pView == nullptr || Lock() != TSR_OK)
        return false;
    // The filled mark is read under the lock, since InitSlots in another process may be setting
    // it. A false result leaves the lock released, so callers return at once without calling
    // Unlock.
    if (bNeedFilled && !Filled()) {
        Unlock();
        return false;
    }
    return true;
}

void CSlotInfoShareMemory::FillSlot(const char* szDevName, SlotInfoRecord* pRecord)
{
    // Clears what an earlier token left in the record and supplies the terminator after a
    // shortened name: a 300-character path keeps 259 characters and byte 259 stays zero.
    std::memset(pRecord, 0, sizeof(*pRecord));
    // Names longer than the field are cut to keep the terminator inside it.
    const size_t n = std::min<size_t>(std::strlen(szDevName), SLOT_INFO_NAME_LEN - 1);
    std::memcpy(pRecord->szDevName, szDevName, n);
    // The record counts as used even if the device cannot be opened below. It then has an empty
    // label and serial, and its description is "()".
    PutLE32(pRecord->abUsed, 1);
    PutLE32(pRecord->abPresent, 1);

    IDevice* pDev = nullptr;
    if (IDevice::CreateIDevice(szDevName, 0, &pDev) == TSR_OK && pDev != nullptr) {
        char szLabel[DEV_LABEL_TEXT_LEN] = {};
        char szSerial[DEV_SN_TEXT_LEN] = {};
        if (pDev->GetLabel(szLabel) == TSR_OK) {
            std::memcpy(pRecord->szLabel, szLabel, SLOT_INFO_TEXT_LEN - 1);
            if (pDev->GetSN(szSerial) == TSR_OK)
                std::memcpy(pRecord->szSerial, szSerial, SLOT_INFO_TEXT_LEN - 1);
        }
        pDev->Release();
    }
    // The copies fill at most the first 32 bytes of each 33-byte field, and the last byte is set
    // here so that UpperAscii and later readers find an end.
    pRecord->szLabel[SLOT_INFO_TEXT_LEN - 1] = '\0';
    pRecord->szSerial[SLOT_INFO_TEXT_LEN - 1] = '\0';
    UpperAscii(pRecord->szLabel, SLOT_INFO_TEXT_LEN);
    UpperAscii(pRecord->szSerial, SLOT_INFO_TEXT_LEN);
}

bool CSlotInfoShareMemory::InitSlots(const std::vector<std::string>& vecDevNames)
{
    // Enter(true) would refuse here, because the table is not filled yet; the filled mark is
    // tested separately below.
    if (!Enter(false))
        return false;
    if (Filled()) {
        Unlock();
        return false;
    }
    for (size_t j = 0; j < vecDevNames.size() && j < SLOT_INFO_SLOT_COUNT; ++j)
        FillSlot(vecDevNames[j].c_str(), &Table()->records[j]);
    // Set after the records, still under the lock, so a process that sees the mark also sees the
    // finished records.
    PutLE32(Table()->abFilled, 1);
    Unlock();
    return true;
}

uint32_t CSlotInfoShareMemory::AddSlot(const char* szDevName)
{
    if (szDevName == nullptr || !Enter(true))
        return 0;
    for (SlotInfoRecord& r : Table()->records) {
        if (!IsUsed(r)) {
            FillSlot(szDevName, &r);
            break;
        }
    }
    Unlock();
    return 0;
}

bool CSlotInfoShareMemory::FindSlotByDevName(const char* szDevName, uint32_t* pnSlotId)
{
    if (szDevName == nullptr || pnSlotId == nullptr || !Enter(true))
        return false;
    bool bFound = false;
    // Scans upwards and stops at the first match, so duplicates resolve to the lowest id. Index 4
    // is reported as slot 5, and *pnSlotId is left alone when nothing matches.
    for (uint32_t i = 0; i < SLOT_INFO_SLOT_COUNT && !bFound; ++i) {
        const SlotInfoRecord& r = Table()->records[i];
        if (IsUsed(r) && EqualNoCase(SlotRecordName(r), szDevName)) {
            *pnSlotId = i + 1;
            bFound = true;
        }
    }
    Unlock();
    return bFound;
}

bool CSlotInfoShareMemory::FindSlotByDescription(const char* szText, uint32_t* pnSlotId)
{
    if (szText == nullptr || pnSlotId == nullptr || !Enter(true))
        return false;
    const size_t n = std::strlen(szText);
    bool bFound = false;
    for (uint32_t i = 0; i < SLOT_INFO_SLOT_COUNT && !bFound; ++i) {
        const SlotInfoRecord& r = Table()->records[i];
        if (!IsUsed(r))
            continue;
        const std::string strDesc = SlotRecordDescription(r);
        // A prefix comparison with letter case respected. Labels and serials are stored
        // upper-cased, so "TOK" finds "TOKEN(12AB)" while "tok" does not; an empty text matches
        // the first used record.
        if (strDesc.size() >= n && std::memcmp(strDesc.data(), szText, n) == 0) {
            *pnSlotId = i + 1;
            bFound = true;
        }
    }
    Unlock();
    return bFound;
}

uint32_t CSlotInfoShareMemory::IsSlotUsed(uint32_t nSlotId)
{
    // The range test comes before Enter, so a bad id needs no lock, and it keeps nSlotId - 1 from
    // wrapping when the id is 0.
    if (nSlotId < 1 || nSlotId > SLOT_INFO_SLOT_COUNT || !Enter(true))
        return 0;
    const uint32_t nUsed = IsUsed(Table()->records[nSlotId - 1]) ? 1u : 0u;
    Unlock();
    return nUsed;
}

bool CSlotInfoShareMemory::GetSlotRecord(uint32_t nSlotId, SlotInfoRecord* pOut)
{
    if (pOut == nullptr || nSlotId < 1 || nSlotId > SLOT_INFO_SLOT_COUNT || !Enter(true))
        return false;
    const SlotInfoRecord& r = Table()->records[nSlotId - 1];
    const bool bUsed = IsUsed(r);
    // The copy is made under the lock, so the caller can use it after another process changes the
    // slot. An unused slot leaves *pOut untouched.
    if (bUsed)
        std::memcpy(pOut, &r, sizeof(r));
    Unlock();
    return bUsed;
}

std::string SlotRecordSerial(const SlotInfoRecord& record) { return BoundedText(record.szSerial, SLOT_INFO_TEXT_LEN); }

bool CSlotInfoShareMemory::RemoveSlot(uint32_t nSlotId)
{
    if (nSlotId < 1 || nSlotId > SLOT_INFO_SLOT_COUNT || !Enter(true))
        return false;
    SlotInfoRecord& r = Table()->records[nSlotId - 1];
    const bool bUsed = IsUsed(r);
    // Zeroing the record also clears its used mark. The other records stay where they are, so
    // their ids remain valid, and AddSlot may later fill the gap.
    if (bUsed)
        std::memset(&r, 0, sizeof(r));
    Unlock();
    return bUsed;
}

bool CSlotInfoShareMemory::GetDevNames(std::vector<std::string>* pvecNames)
{
    if (pvecNames == nullptr || !Enter(true))
        return false;
    for (const SlotInfoRecord& r : Table()->records) {
        if (IsUsed(r))
            pvecNames->push_back(SlotRecordName(r));
    }
    Unlock();
    return true;
}

bool CSlotInfoShareMemory::GetSlotDescriptions(std::vector<std::string>* pvecDescriptions)
{
    if (pvecDescriptions == nullptr || !Enter(true))
        return false;
    for (const SlotInfoRecord& r : Table()->records) {
        if (IsUsed(r))
            pvecDescriptions->push_back(SlotRecordDescription(r));
    }
    Unlock();
    return true;
}

bool CSlotInfoShareMemory::GetUsedSlotIds(std::vector<uint32_t>* pvecSlotIds)
{
    if (pvecSlotIds == nullptr || !Enter(true))
        return false;
    // This list is emptied only after Enter succeeds, so a failed call keeps the caller's old
    // contents.
    pvecSlotIds->clear();
    for (uint32_t i = 0; i < SLOT_INFO_SLOT_COUNT; ++i) {
        if (IsUsed(Table()->records[i]))
            pvecSlotIds->push_back(i + 1);
    }
    Unlock();
    return true;
}
