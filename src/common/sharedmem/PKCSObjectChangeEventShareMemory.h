// Machine-wide table of eight named 32-bit change stamps, one per token (named by its
// serial number): a process that remembers the last value it saw reloads the token's
// objects when the stored value differs.
#pragma once

#include <cstdint>
#include <string>

#include "common/sharedmem/ShareMemoryBase.h"

#pragma pack(push, 1)
struct ObjectChangeEntry {
    uint8_t abUsed[4];   // little-endian 32-bit: 0 free, 1 in use
    char szName[36];     // NUL-terminated, at most 35 characters
    uint8_t abValue[4];  // little-endian 32-bit: tick count of the last change
};
#pragma pack(pop)
static_assert(sizeof(ObjectChangeEntry) == 44, "object-change entry layout");

class CPKCSObjectChangeEventShareMemory final : public CShareMemoryBase<CPKCSObjectChangeEventShareMemory> {
public:
    static const int ENTRY_COUNT = 8;
    static const size_t MAX_NAME_LEN = sizeof(ObjectChangeEntry::szName) - 1;

    uint32_t GetShareMemorySize() override;
    const char* GetShareMemoryName() override;
    const char* GetMutexName() override;

    // Stores the value under the name, taking the first free entry for a new name; when
    // all entries are used by other names (or the name does not fit), nothing is stored.
    void SetValue(const std::string& strName, uint32_t nValue);
    // True and the value when an entry has the name; *pnValue untouched otherwise.
    bool GetValue(const std::string& strName, uint32_t* pnValue);
    bool Exists(const std::string& strName);
    // Clears the whole entry of the name.
    void RemoveValue(const std::string& strName);

    // Records a change of the name's objects. A stamp of 0 means "now": the tick count, or,
    // when the stored value already equals it (a second change within one tick), the stored
    // value plus one, so that a reader comparing for inequality sees every change. The
    // read, the choice and the write happen under the table's lock.
    void StampChange(const std::string& strName, uint32_t nStamp);

    // Source of "now" for StampChange; null restores the system tick count. For tests.
    typedef uint32_t (*PFN_TickSource)();
    static void SetTickSourceForTests(PFN_TickSource pfnTicks);

private:
    friend class CShareMemoryBase<CPKCSObjectChangeEventShareMemory>;
    CPKCSObjectChangeEventShareMemory() = default;
    ~CPKCSObjectChangeEventShareMemory() = default;

    ObjectChangeEntry* Entries() { return reinterpret_cast<ObjectChangeEntry*>(m_pView); }
    // Index of the used entry with the name, or -1; *pnFree gets the first free entry (or
    // -1) when given. Call with the table locked.
    int FindEntry(const std::string& strName, int* pnFree);
};
