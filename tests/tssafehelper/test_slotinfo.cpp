// The token slot table: its layout, and the bounded reading of records that another
// process may have written anything into.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/base/ByteOrder.h"
#include "cspp11/TSSafeHelper/SlotInfoShareMemory.h"
#include "support/RawMapping.h"

namespace {

// Drives the slot table from two sides: through the CSlotInfoShareMemory singleton, and through a
// second mapping of the same shared memory that the tests write into directly. SetUp needs Init
// first, because the raw view is opened by the name the table reports; it then zeroes the view so
// that a test starts with an unfilled table. Tests plant records in the raw view and check what
// the singleton reads from them. TearDown drops the raw view before the singleton.
class SlotInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pTable = CSlotInfoShareMemory::GetInstance();
        ASSERT_TRUE(m_pTable->Init());
        m_pRaw.reset(new testsupport::CRawMapping(m_pTable->GetShareMemoryName(), sizeof(SlotInfoTable)));
        ASSERT_TRUE(m_pRaw->Ok());
        std::memset(m_pRaw->Data(), 0, sizeof(SlotInfoTable));
    }
    void TearDown() override
    {
        m_pRaw.reset();
        CSlotInfoShareMemory::DestroyInstance();
    }
    SlotInfoTable* Raw() { return reinterpret_cast<SlotInfoTable*>(m_pRaw->Data()); }
    // Writes a used record as another process would.
    void PutRecord(size_t i, const char* name, const char* label, const char* serial)
    {
        // i counts from 0 but slot ids count from 1: record 2 is found as id 3.
        SlotInfoRecord& r = Raw()->records[i];
        std::memset(&r, 0, sizeof(r));
        // Copying at most size - 1 bytes over the zeroed record keeps a terminator even for an
        // overlong name.
        std::strncpy(r.szDevName, name, sizeof(r.szDevName) - 1);
        std::strncpy(r.szLabel, label, sizeof(r.szLabel) - 1);
        std::strncpy(r.szSerial, serial, sizeof(r.szSerial) - 1);
        PutLE32(r.abUsed, 1);
        PutLE32(r.abPresent, 1);
    }

    CSlotInfoShareMemory* m_pTable = nullptr;
    std::unique_ptr<testsupport::CRawMapping> m_pRaw;
};

TEST_F(SlotInfoTest, NothingIsFoundBeforeTheTableIsFilled)
{
    // The record is marked used, so the refusals below come from the missing fill mark alone.
    PutRecord(0, "\\\\?\\reader0", "LABEL", "SN0");
    uint32_t id = 0;
    EXPECT_FALSE(m_pTable->FindSlotByDevName("\\\\?\\reader0", &id));
    EXPECT_EQ(m_pTable->IsSlotUsed(1), 0u);
    std::vector<std::string> names;
    EXPECT_FALSE(m_pTable->GetDevNames(&names));
    EXPECT_TRUE(m_pTable->InitSlots({}));
    EXPECT_FALSE(m_pTable->InitSlots({})) << "a filled table is not filled again";
    EXPECT_EQ(GetLE32(Raw()->abFilled), 1u);
}

TEST_F(SlotInfoTest, SearchesRemovalAndSlotIds)
{
    ASSERT_TRUE(m_pTable->InitSlots({}));
    PutRecord(0, "\\\\?\\Reader-A", "TOKEN", "SN1");
    PutRecord(2, "\\\\?\\Reader-C", "TOKEN", "SN3");
    PutRecord(11, "\\\\?\\Reader-L", "OTHER", "SN12");
    uint32_t id = 0;
    // Device names match without regard to case.
    ASSERT_TRUE(m_pTable->FindSlotByDevName("\\\\?\\READER-c", &id));
    EXPECT_EQ(id, 3u);
    // Records 0 and 2 share this label; the lowest slot wins. The text is matched as a prefix of
    // "label(serial)", so adding the serial below picks slot 3.
    ASSERT_TRUE(m_pTable->FindSlotByDescription("TOKEN", &id));
    EXPECT_EQ(id, 1u);
    ASSERT_TRUE(m_pTable->FindSlotByDescription("TOKEN(SN3)", &id));
    EXPECT_EQ(id, 3u);
    ASSERT_TRUE(m_pTable->FindSlotByDescription("", &id));
    EXPECT_EQ(id, 1u);
    EXPECT_FALSE(m_pTable->FindSlotByDescription(nullptr, &id));
    EXPECT_EQ(m_pTable->IsSlotUsed(12), 1u);
    EXPECT_EQ(m_pTable->IsSlotUsed(0), 0u);
    EXPECT_EQ(m_pTable->IsSlotUsed(13), 0u);
    // The stale 99 shows that the list is replaced, not appended to.
    std::vector<uint32_t> ids = {99};
    ASSERT_TRUE(m_pTable->GetUsedSlotIds(&ids));
    EXPECT_EQ(ids, std::vector<uint32_t>({1, 3, 12}));
    std::vector<std::string> descs;
    ASSERT_TRUE(m_pTable->GetSlotDescriptions(&descs));
    EXPECT_EQ(descs, std::vector<std::string>({"TOKEN(SN1)", "TOKEN(SN3)", "OTHER(SN12)"}));
    EXPECT_TRUE(m_pTable->RemoveSlot(12));
    EXPECT_FALSE(m_pTable->RemoveSlot(12));
    EXPECT_FALSE(m_pTable->RemoveSlot(2));
    // The records start after the 4-byte fill mark, so id 12 is record 11. Removal wipes the whole
    // record, not just its used mark.
    EXPECT_TRUE(m_pRaw->AllZero(4 + 11 * sizeof(SlotInfoRecord), sizeof(SlotInfoRecord)));
}

TEST_F(SlotInfoTest, HostileRecordsAreReadWithinTheirFields)
{
    ASSERT_TRUE(m_pTable->InitSlots({}));
    SlotInfoRecord& r = Raw()->records[0];
    std::memset(&r, 'X', sizeof(r));  // no terminator anywhere
    PutLE32(r.abUsed, 0xFFFFFFFFu);
    std::vector<std::string> names, descs;
    ASSERT_TRUE(m_pTable->GetDevNames(&names));
    ASSERT_EQ(names.size(), 1u);
    // The name ends at its field's 260 bytes instead of running on into the next field.
    EXPECT_EQ(names[0], std::string(260, 'X'));
    ASSERT_TRUE(m_pTable->GetSlotDescriptions(&descs));
    ASSERT_EQ(descs.size(), 1u);
    EXPECT_EQ(descs[0], std::string(33, 'X') + "(" + std::string(33, 'X') + ")");
    EXPECT_EQ(m_pTable->IsSlotUsed(1), 1u);
    uint32_t id = 0;
    EXPECT_TRUE(m_pTable->FindSlotByDescription((std::string(33, 'X') + "(X").c_str(), &id));
    // The first 260 characters agree with the stored name, but a longer name must not match.
    EXPECT_FALSE(m_pTable->FindSlotByDevName(std::string(300, 'X').c_str(), &id));
    // A filled mark of any nonzero value counts as filled.
    PutLE32(Raw()->abFilled, 0x12345678u);
    EXPECT_TRUE(m_pTable->RemoveSlot(1));
}

}  // namespace
