// Machine-wide table of eight short device names ("TESSARIN_UKEY0" ...), so that every
// process shows a token under the same name while it stays present. The number is the
// entry's index, shared by all kinds.
#pragma once

#include <cstdint>
#include <string>

#include "common/sharedmem/ShareMemoryBase.h"

#pragma pack(push, 1)
struct ShortDevNameEntry {
    char szShortName[20];  // NUL-terminated
    char szDevPath[128];   // NUL-terminated, at most 127 characters
};
struct ShortDevNameTable {
    uint8_t bInitialised;  // 1 once anything was assigned; look-ups find nothing before
    uint8_t bUsed[8];      // 1 when the entry holds a device
    ShortDevNameEntry entries[8];
};
#pragma pack(pop)
static_assert(sizeof(ShortDevNameEntry) == 148, "short-name entry layout");
static_assert(sizeof(ShortDevNameTable) == 1193, "short-name table layout");

class CShortDevNameManager final : public CShareMemoryBase<CShortDevNameManager> {
public:
    static const int ENTRY_COUNT = 8;
    static const size_t MAX_PATH_LEN = sizeof(ShortDevNameEntry::szDevPath) - 1;

    uint32_t GetShareMemorySize() override;
    const char* GetShareMemoryName() override;
    const char* GetMutexName() override;

    // True when the path has a short name, registered now or before (the name in
    // *pstrShortName when given); false for a path of no kind, a path longer than 127
    // characters, or when all eight entries are used.
    bool GetShortDevName(const std::string& strDevPath, std::string* pstrShortName);
    // True and the short name when an entry holds the path.
    bool QueryShortDevName(const std::string& strDevPath, std::string* pstrShortName);
    bool IsDevPathExist(const std::string& strDevPath);
    // True and the device path when a used entry has exactly that short name (case-sensitive);
    // both fields are read only within their bounds.
    bool QueryDevPath(const std::string& strShortName, std::string* pstrDevPath);
    // Frees the entry that holds the path (and, when strShortName is not empty, has that
    // short name); true when one was freed.
    bool RemoveShortDevName(const std::string& strDevPath, const std::string& strShortName = std::string());
    // Lowest entry not in use, or -1 when all are used. Call with the table locked.
    int FindFreeSlot();

private:
    friend class CShareMemoryBase<CShortDevNameManager>;
    CShortDevNameManager() = default;
    ~CShortDevNameManager() = default;

    ShortDevNameTable* Table() { return reinterpret_cast<ShortDevNameTable*>(m_pView); }
    // Index of the used entry holding the path, or -1. Call with the table locked.
    int FindEntry(const std::string& strDevPath);
    static std::string ReadShortName(const ShortDevNameEntry& entry);
    static std::string ReadDevPath(const ShortDevNameEntry& entry);
};
