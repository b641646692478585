// Machine-wide table of token slots: twelve records, one per slot id 1 to 12, each naming
// a token's device path with its label and serial number as read when the slot was filled,
// so that a slot id means the same token in every process while the token stays present.
//
// Every operation answers 0, false or "not found" when the view is missing, when the lock
// cannot be taken, or (except InitSlots) before the table was filled. Each takes the
// table's lock, which a caller may already hold for a whole sequence. The slot table's
// lock is taken before a token's per-device lock (filling reads the token).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/sharedmem/ShareMemoryBase.h"

#define SLOT_INFO_SLOT_COUNT 12u
#define SLOT_INFO_NAME_LEN 260u
#define SLOT_INFO_TEXT_LEN 33u

#pragma pack(push, 1)
struct SlotInfoRecord {
    char szDevName[SLOT_INFO_NAME_LEN];  // NUL-terminated device path
    char szLabel[SLOT_INFO_TEXT_LEN];    // NUL-terminated, upper-cased
    char szSerial[SLOT_INFO_TEXT_LEN];   // NUL-terminated, upper-cased; empty when the label failed
    uint8_t abReserved[2];
    uint8_t abUsed[4];     // little-endian 32-bit: 1 when the record holds a token
    uint8_t abPresent[4];  // set and cleared with abUsed; not read here
};

struct SlotInfoTable {
    uint8_t abFilled[4];  // little-endian 32-bit: 1 once InitSlots ran
    SlotInfoRecord records[SLOT_INFO_SLOT_COUNT];
};
#pragma pack(pop)

static_assert(sizeof(SlotInfoRecord) == 336, "slot record layout");
static_assert(offsetof(SlotInfoRecord, szLabel) == 260, "slot record layout");
static_assert(offsetof(SlotInfoRecord, szSerial) == 293, "slot record layout");
static_assert(offsetof(SlotInfoRecord, abUsed) == 328, "slot record layout");
static_assert(offsetof(SlotInfoRecord, abPresent) == 332, "slot record layout");
static_assert(sizeof(SlotInfoTable) == 4036, "slot table layout");

class CSlotInfoShareMemory final : public CShareMemoryBase<CSlotInfoShareMemory> {
public:
    uint32_t GetShareMemorySize() override;
    const char* GetShareMemoryName() override;
    const char* GetMutexName() override;

    // Fills record j from name j (at most twelve are used) and marks the table filled;
    // false, changing nothing, when it was filled already.
    bool InitSlots(const std::vector<std::string>& vecDevNames);
    // Fills the lowest free record; nothing when all twelve are used.
    uint32_t AddSlot(const char* szDevName);
    // Lowest used record whose name equals the given one, letter case ignored.
    bool FindSlotByDevName(const char* szDevName, uint32_t* pnSlotId);
    // Lowest used record whose description "label(serial)" begins with the text.
    bool FindSlotByDescription(const char* szText, uint32_t* pnSlotId);
    // 1 when slot id 1..12 holds a token, else 0.
    uint32_t IsSlotUsed(uint32_t nSlotId);
    // A copy of a used slot's record; false when the slot is not used.
    bool GetSlotRecord(uint32_t nSlotId, SlotInfoRecord* pOut);
    // Clears a used slot; false when it was not used.
    bool RemoveSlot(uint32_t nSlotId);
    // Append (the first two) or list (the ids, emptied first) the used records in order.
    bool GetDevNames(std::vector<std::string>* pvecNames);
    bool GetSlotDescriptions(std::vector<std::string>* pvecDescriptions);
    bool GetUsedSlotIds(std::vector<uint32_t>* pvecSlotIds);

private:
    friend class CShareMemoryBase<CSlotInfoShareMemory>;
    CSlotInfoShareMemory() = default;
    ~CSlotInfoShareMemory() = default;

    SlotInfoTable* Table() { return reinterpret_cast<SlotInfoTable*>(m_pView); }
    // Locks a mapped table; with bNeedFilled also requires the filled mark. Unlock after
    // a true result.
    bool Enter(bool bNeedFilled);
    bool Filled();
    // Reads the token into the record (under the table's lock).
    void FillSlot(const char* szDevName, SlotInfoRecord* pRecord);
};

// The bounded views of a record's fields, whatever another process wrote into them.
std::string SlotRecordName(const SlotInfoRecord& record);
std::string SlotRecordDescription(const SlotInfoRecord& record);
std::string SlotRecordSerial(const SlotInfoRecord& record);
