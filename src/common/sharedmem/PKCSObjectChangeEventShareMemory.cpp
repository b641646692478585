/*
 * Keeps a small table in shared memory that maps names to 32-bit change stamps, so that processes
 * can notice each other's changes. The base class supplies the mapped view and a cross-process
 * lock that one thread may nest. Each table operation first checks the view and the name, then
 * locks, finds the entry by linear search, works on it and unlocks. Init must have succeeded
 * before that; without a view, writes do nothing and lookups report false.
 */
#include "common/base/ByteOrder.h"
#include "common/sharedmem/PKCSObjectChangeEventShareMemory.h"

#include <atomic>
#include <cstring>

#include "platform/PlatTime.h"

namespace {

// Processes meet in the same table only if they use identical names and the same size, so changing
// either name separates this build from those using the old one.
const char* const OBJECT_CHANGE_MAPPING = "TSRN7E3C86A3-C53A-45bc-826A-81F3BDA5284PKCSObjectChangeEventShareMemory";
const char* const OBJECT_CHANGE_MUTEX = "TSRN7E3C86A3-FA18-479b-A0D3-721964D695C5PKCSObjectChangeEventShareMemoryMutex";
const size_t OBJECT_CHANGE_SIZE = 352;
// Eight packed entries of 44 bytes make 352. A change of the entry layout or count must be carried
// into the size.
static_assert(sizeof(ObjectChangeEntry) * 8 == OBJECT_CHANGE_SIZE, "object-change table layout");

// A name the table can hold: no embedded terminator and short enough for its field.
bool IsStorableName(const std::string& strName)
{
    return strName.size() <= CPKCSObjectChangeEventShareMemory::MAX_NAME_LEN &&
           std::strlen(strName.c_str()) == strName.size();
}

// Exact, case-sensitive comparison that never reads past the field, whatever another
// process wrote into it.
bool NameEquals(const ObjectChangeEntry& entry, const std::string& strName)
{
    // The size test keeps the terminator index inside the field: a 35-character name compares
    // bytes 0 to 34 and then checks szName[35], the last byte.
    return strName.size() < sizeof(entry.szName) && std::memcmp(entry.szName, strName.data(), strName.size()) == 0 &&
           entry.szName[strName.size()] == '\0';
}

std::atomic<CPKCSObjectChangeEventShareMemory::PFN_TickSource> g_pfnTickSource{nullptr};

uint32_t NowTicks()
{
    // Read once into a local, so a reset to null between the test and the call cannot lead to a
    // call through null.
    const CPKCSObjectChangeEventShareMemory::PFN_TickSource pfn = g_pfnTickSource.load();
    return pfn != nullptr ? pfn() : plat::TickCount();
}

}  // namespace

void CPKCSObjectChangeEventShareMemory::SetTickSourceForTests(PFN_TickSource pfnTicks) { g_pfnTickSource = pfnTicks; }

uint32_t CPKCSObjectChangeEventShareMemory::GetShareMemorySize() { return OBJECT_CHANGE_SIZE; }

const char* CPKCSObjectChangeEventShareMemory::GetShareMemoryName() { return OBJECT_CHANGE_MAPPING; }

const char* CPKCSObjectChangeEventShareMemory::GetMutexName() { return OBJECT_CHANGE_MUTEX; }

int CPKCSObjectChangeEventShareMemory::FindEntry(const std::string& strName, int* pnFree)
{
    ObjectChangeEntry* pEntries = Entries();
    if (pnFree != nullptr)
        *pnFree = -1;
    for (int i = 0; i < ENTRY_COUNT; ++i) {
        // Only 1 marks an entry in use; any other value is a free (or damaged) entry that
        // a new name rewrites completely.
        if (GetLE32(pEntries[i].abUsed) != 1) {
            // The search goes on after a free entry because the name may sit further along. With
            // entry 0 free and the name in entry 3, the result is 3 and *pnFree is 0.
            if (pnFree != nullptr && *pnFree < 0)
                *pnFree = i;
            continue;
        }
        if (NameEquals(pEntries[i], strName))
            return i;
    }
    return -1;
}

void CPKCSObjectChangeEventShareMemory::StampChange(const std::string& strName, uint32_t nStamp)
{
    if (m_pView == nullptr || !IsStorableName(strName))
        return;
    // Held across the read, the choice and the write, so no other process that takes the lock can
    // change the stamp in between.
    if (Lock() != TSR_OK)
        return;
    uint32_t nValue = nStamp;
    if (nValue == 0) {
        nValue = NowTicks();
        const int i = FindEntry(strName, nullptr);
        // If the stored stamp and the tick count are both 5000, 5001 is written. At 0xFFFFFFFF the
        // unsigned addition wraps to 0, which still differs from the value it replaces.
        if (i >= 0 && GetLE32(Entries()[i].abValue) == nValue)
            ++nValue;
    }
    SetValue(strName, nValue);  // nests in the lock held here
    Unlock();
}

void CPKCSObjectChangeEventShareMemory::SetValue(const std::string& strName, uint32_t nValue)
{
    if (m_pView == nullptr || !IsStorableName(strName))
        return;
    if (Lock() != TSR_OK)
        return;
    int nFree = -1;
    const int i = FindEntry(strName, &nFree);
    ObjectChangeEntry* pEntries = Entries();
    if (i >= 0) {
        // A known name keeps its entry and only the stamp changes, so a full table still accepts
        // updates for the names it holds.
        PutLE32(pEntries[i].abValue, nValue);
    } else if (nFree >= 0) {
        ObjectChangeEntry& entry = pEntries[nFree];
        // Clears the in-use mark along with any leftover bytes. The mark is set last, after the
        // name and value are in place.
        std::memset(&entry, 0, sizeof(entry));
        std::memcpy(entry.szName, strName.c_str(), strName.size() + 1);
        PutLE32(entry.abValue, nValue);
        PutLE32(entry.abUsed, 1);
    }
    Unlock();
}

bool CPKCSObjectChangeEventShareMemory::GetValue(const std::string& strName, uint32_t* pnValue)
{
    if (m_pView == nullptr || !IsStorableName(strName))
        return false;
    if (Lock() != TSR_OK)
        return false;
    const int i = FindEntry(strName, nullptr);
    // Exists passes null here to learn only whether the name is present.
    if (i >= 0 && pnValue != nullptr)
        *pnValue = GetLE32(Entries()[i].abValue);
    Unlock();
    return i >= 0;
}

bool CPKCSObjectChangeEventShareMemory::Exists(const std::string& strName) { return GetValue(strName, nullptr); }

void CPKCSObjectChangeEventShareMemory::RemoveValue(const std::string& strName)
{
    if (m_pView == nullptr || !IsStorableName(strName))
        return;
    if (Lock() != TSR_OK)
        return;
    const int i = FindEntry(strName, nullptr);
    // Zeroing also clears the in-use mark, so the entry becomes free for another name. Other
    // entries do not move, and searches cope with the gap because they scan all entries.
    if (i >= 0)
        std::memset(&Entries()[i], 0, sizeof(ObjectChangeEntry));
    Unlock();
}
