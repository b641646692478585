// Shared tables: the byte layouts as another process sees them, the short-name numbering,
// the object-change entries, refusal of names that do not fit, damaged view contents,
// the creator rule and lock nesting.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_shm_util.h"

namespace {

using namespace std::chrono_literals;
using shmtest::CRawView;

// Tests two tables in shared memory, one mapping device paths to short names and one holding a
// number per token name. Operations go through the table object, while a CRawView opens the same
// mapping by name and reads or damages its bytes, so both the layout and the handling of foreign
// contents are checked. Each fixture resets the table and calls Init before a test and resets it
// again afterwards, because the instance and its mapping outlive a single test. The unmapped tests
// leave Init out on purpose, and the last test checks that nested locks are counted for each table
// separately.
const size_t kShortNameSize = 1193;
// Eight entries of 44 bytes with no header in front.
const size_t kObjectChangeSize = 352;

// One initialised byte and eight used flags come before the entries, hence 9. An entry is a
// 20-byte name and a 128-byte path, 148 in all, and 9 + 8 * 148 gives the 1193 bytes of the table.
size_t NameOffset(int i) { return 9 + 148 * static_cast<size_t>(i); }
// The path follows the 20-byte name: PathOffset(1) is 177, and its 128 bytes end at 305, where
// NameOffset(2) begins.
size_t PathOffset(int i) { return 29 + 148 * static_cast<size_t>(i); }
// Within an entry the used field is at 0, the name at 4 and the value at 40, the numbers being 32
// bits wide and the name 36 bytes.
size_t ChangeEntry(int i) { return 44 * static_cast<size_t>(i); }

// Yields a path that is given a UKEY name. With a one-digit number it is 81 characters long, well
// inside the path field.
std::string UsbPath(int n)
{
    return "\\\\?\\usbstor#cdrom&ven_tessarin&prod_ukey#" + std::to_string(n) +
           "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
}
// Yields a path that is given an HKEY name.
std::string HidPath(int n) { return "\\\\?\\hid#vid_6b3d&pid_0001#" + std::to_string(n); }

class ShortDevNameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        shmtest::ResetTable<CShortDevNameManager>();
        m_pTable = CShortDevNameManager::GetInstance();
        // A fatal failure in SetUp makes the framework skip the test body, so the tests can rely
        // on a mapped table.
        ASSERT_TRUE(m_pTable->Init());
    }
    void TearDown() override { shmtest::ResetTable<CShortDevNameManager>(); }

    std::string Register(const std::string& strPath)
    {
        std::string strName;
        return m_pTable->GetShortDevName(strPath, &strName) ? strName : std::string("<none>");
    }
    // Opens a second view of the same mapping. What is written through it is seen by the table,
    // and the reverse.
    CRawView Raw() { return CRawView(m_pTable->GetShareMemoryName(), kShortNameSize); }

    CShortDevNameManager* m_pTable = nullptr;
};

TEST_F(ShortDevNameTest, EntryLayoutInTheRawView)
{
    CRawView raw = Raw();
    ASSERT_TRUE(raw.Ok());
    EXPECT_TRUE(raw.AllZero(0, kShortNameSize)) << "a new table is not empty";

    EXPECT_EQ(Register(UsbPath(1)), "TESSARIN_UKEY0");
    EXPECT_EQ(Register(HidPath(2)), "TESSARIN_HKEY1");

    const uint8_t* p = raw.Data();
    // Byte 0 says the table has been initialised; the flag of entry i is byte 1 + i, so bytes 1
    // and 2 belong to the two devices just registered.
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], 1);
    EXPECT_EQ(p[2], 1);
    EXPECT_TRUE(raw.AllZero(3, 6));
    EXPECT_EQ(raw.CString(NameOffset(0)), "TESSARIN_UKEY0");
    // The name has 14 characters and a terminator, which leaves 5 of the 20 bytes.
    EXPECT_TRUE(raw.AllZero(NameOffset(0) + 15, 5)) << "short name not zero-padded";
    EXPECT_EQ(raw.CString(PathOffset(0)), UsbPath(1));
    EXPECT_TRUE(raw.AllZero(PathOffset(0) + UsbPath(1).size(), 128 - UsbPath(1).size()));
    EXPECT_EQ(raw.CString(NameOffset(1)), "TESSARIN_HKEY1");
    EXPECT_EQ(raw.CString(PathOffset(1)), HidPath(2));
    EXPECT_TRUE(raw.AllZero(NameOffset(2), kShortNameSize - NameOffset(2)));
}

// The number in a short name is the index of its entry, not a count for each kind. Once entry 0 is
// freed, a HID path takes number 0 while TESSARIN_UKEY1 keeps its own.
TEST_F(ShortDevNameTest, NumbersAreSharedByAllKinds)
{
    EXPECT_EQ(Register(UsbPath(1)), "TESSARIN_UKEY0");
    EXPECT_EQ(Register(UsbPath(2)), "TESSARIN_UKEY1");
    EXPECT_EQ(Register(UsbPath(1)), "TESSARIN_UKEY0") << "a known path must keep its entry";

    EXPECT_TRUE(m_pTable->RemoveShortDevName(UsbPath(1)));
    EXPECT_FALSE(m_pTable->IsDevPathExist(UsbPath(1)));
    {
        CRawView raw = Raw();
        ASSERT_TRUE(raw.Ok());
        // Later look-ups depend on this byte, so removing a device must clear the entry and its
        // flag but not this.
        EXPECT_EQ(raw.Data()[0], 1) << "the initialised byte is never cleared";
        EXPECT_EQ(raw.Data()[1], 0);
        EXPECT_TRUE(raw.AllZero(NameOffset(0), 148)) << "a freed entry is all zeros";
    }
    EXPECT_EQ(Register(HidPath(1)), "TESSARIN_HKEY0");

    std::string strName;
    EXPECT_TRUE(m_pTable->QueryShortDevName(UsbPath(2), &strName));
    EXPECT_EQ(strName, "TESSARIN_UKEY1");
    EXPECT_TRUE(m_pTable->GetShortDevName(HidPath(1), nullptr));  // out is optional
}

TEST_F(ShortDevNameTest, EightEntriesThenFull)
{
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(Register(UsbPath(i)), "TESSARIN_UKEY" + std::to_string(i));
    EXPECT_EQ(m_pTable->FindFreeSlot(), -1);
    EXPECT_EQ(Register(HidPath(9)), "<none>");
    EXPECT_FALSE(m_pTable->IsDevPathExist(HidPath(9)));

    EXPECT_FALSE(m_pTable->RemoveShortDevName(HidPath(9))) << "removing an unknown path";
    EXPECT_TRUE(m_pTable->RemoveShortDevName(UsbPath(5)));
    EXPECT_EQ(m_pTable->FindFreeSlot(), 5);
    // The freed index is used again under the new device's kind, so UKEY5 gives way to HKEY5.
    EXPECT_EQ(Register(HidPath(9)), "TESSARIN_HKEY5");
}

TEST_F(ShortDevNameTest, KindOfAPath)
{
    struct Case {
        const char* szPath;
        const char* szName;
    };
    const Case cases[] = {
        {"\\\\?\\usbstor#disk&ven_x#1", "TESSARIN_UKEY0"},
        {"\\\\?\\usbstor#cdrom&ven_x#1", "TESSARIN_UKEY0"},
        {"\\\\?\\hid#vid_6b3d#1", "TESSARIN_HKEY0"},
        {"\\\\?\\hid#disk#1", "TESSARIN_UKEY0"},  // both: mass storage wins
        {"E:", "TESSARIN_SDKEY0"},
        {"E:\\", "<none>"},
        {"E", "<none>"},
        {"\\\\?\\HID#DISK#1", "<none>"},  // the tests are case-sensitive
        {"Tessarin Smartcard Reader 0", "<none>"},
        {"", "<none>"},
    };
    for (const Case& c : cases) {
        // Starting from an empty table makes each accepted path take number 0. The instance has to
        // be fetched and mapped again after the reset.
        shmtest::ResetTable<CShortDevNameManager>();
        m_pTable = CShortDevNameManager::GetInstance();
        ASSERT_TRUE(m_pTable->Init());
        EXPECT_EQ(Register(c.szPath), c.szName) << "path \"" << c.szPath << "\"";
        // A path of no known kind must leave no entry behind, as well as get no name.
        EXPECT_EQ(m_pTable->IsDevPathExist(c.szPath), std::string(c.szName) != "<none>") << c.szPath;
    }
}

TEST_F(ShortDevNameTest, PathsLongerThanTheFieldAreRefused)
{
    std::string strMax = UsbPath(0);
    // Adds 46 characters to the 81, which gives 127: the longest path that still leaves room for
    // the terminator in 128 bytes.
    strMax.append(127 - strMax.size(), 'x');
    ASSERT_EQ(strMax.size(), 127u);
    EXPECT_EQ(Register(strMax), "TESSARIN_UKEY0");
    EXPECT_TRUE(m_pTable->IsDevPathExist(strMax));

    // If the table cut this path to fit, it would equal strMax, and the look-ups and the removal
    // below would act on another device's entry.
    const std::string strLonger = strMax + "y";  // 128: its first 127 characters are stored
    EXPECT_EQ(Register(strLonger), "<none>");
    std::string strName = "untouched";
    EXPECT_FALSE(m_pTable->QueryShortDevName(strLonger, &strName));
    EXPECT_EQ(strName, "untouched");
    EXPECT_FALSE(m_pTable->IsDevPathExist(strLonger));
    EXPECT_FALSE(m_pTable->RemoveShortDevName(strLonger));
    EXPECT_TRUE(m_pTable->IsDevPathExist(strMax));
    EXPECT_EQ(m_pTable->FindFreeSlot(), 1) << "a refused path took an entry";

    // Read as a C string, this ends after "disk" and would be accepted. The full length has to be
    // checked, so that two different strings never share one entry.
    const std::string strEmbedded = std::string("\\\\?\\usbstor#disk", 16) + std::string(1, '\0') + "tail";
    EXPECT_EQ(Register(strEmbedded), "<none>");
}

TEST_F(ShortDevNameTest, DamagedViewContentsAreBounded)
{
    {
        CRawView raw = Raw();
        ASSERT_TRUE(raw.Ok());
        uint8_t* p = raw.Data();
        // Look-ups find nothing while this byte is 0, so the damage below would not be reached
        // without it.
        p[0] = 1;
        // Entry 0: path and name without terminators.
        p[1] = 1;
        memset(p + NameOffset(0), 'N', 20);
        memset(p + PathOffset(0), 'd', 128);
        // Entry 1: a used flag that is neither 0 nor 1, with leftovers.
        p[2] = 0x7F;
        memset(p + NameOffset(1), 'Z', 148);
        // Entry 2: a valid path with an unterminated short name.
        p[3] = 1;
        // All 20 bytes are filled, so the name runs straight into the path. An unbounded read
        // would return the 20 letters followed by "E:".
        memset(p + NameOffset(2), 'S', 20);
        strcpy(reinterpret_cast<char*>(p + PathOffset(2)), "E:");
    }
    // The stored path has 128 letters and no end, so it must not match its own first 127.
    EXPECT_FALSE(m_pTable->IsDevPathExist(std::string(127, 'd')));

    std::string strName;
    EXPECT_TRUE(m_pTable->QueryShortDevName("E:", &strName));
    // The result is limited to the field less its terminator, 20 - 1 = 19 characters.
    EXPECT_EQ(strName, std::string(19, 'S')) << "the name was read past its field";

    // The damaged entry 1 is reclaimed and rewritten completely.
    EXPECT_EQ(Register(UsbPath(7)), "TESSARIN_UKEY1");
    CRawView raw = Raw();
    ASSERT_TRUE(raw.Ok());
    EXPECT_EQ(raw.Data()[2], 1);
    EXPECT_EQ(raw.CString(NameOffset(1)), "TESSARIN_UKEY1");
    EXPECT_TRUE(raw.AllZero(NameOffset(1) + 14, 6));
    EXPECT_EQ(raw.CString(PathOffset(1)), UsbPath(7));
    EXPECT_TRUE(raw.AllZero(PathOffset(1) + UsbPath(7).size(), 128 - UsbPath(7).size()));
}

TEST_F(ShortDevNameTest, ReverseLookUpOfTheDevicePathIsExactAndBounded)
{
    EXPECT_EQ(Register(UsbPath(1)), "TESSARIN_UKEY0");
    EXPECT_EQ(Register(HidPath(2)), "TESSARIN_HKEY1");
    std::string strPath;
    EXPECT_TRUE(m_pTable->QueryDevPath("TESSARIN_HKEY1", &strPath));
    EXPECT_EQ(strPath, HidPath(2));
    EXPECT_TRUE(m_pTable->QueryDevPath("TESSARIN_UKEY0", &strPath));
    EXPECT_EQ(strPath, UsbPath(1));
    // Wrong case, a name cut short, a digit too many, an empty name and a number not in use: none
    // of them may match.
    for (const char* szOther : {"tessarin_ukey0", "TESSARIN_UKEY", "TESSARIN_UKEY00", "", "TESSARIN_UKEY1"})
        EXPECT_FALSE(m_pTable->QueryDevPath(szOther, &strPath)) << szOther;
    {
        // A path without a terminator is read within its field.
        CRawView raw = Raw();
        ASSERT_TRUE(raw.Ok());
        memset(raw.Data() + PathOffset(0), 'p', 128);
    }
    EXPECT_TRUE(m_pTable->QueryDevPath("TESSARIN_UKEY0", &strPath));
    // Looking up by name hands back what the field can hold, 127 characters, whereas looking up by
    // path does not match an unterminated entry.
    EXPECT_EQ(strPath, std::string(127, 'p'));
    EXPECT_TRUE(m_pTable->RemoveShortDevName(HidPath(2)));
    EXPECT_FALSE(m_pTable->QueryDevPath("TESSARIN_HKEY1", &strPath));
}

// Entry 0 is filled in and flagged as used, but byte 0 stays 0. The table must then count as empty
// whatever its entries say.
TEST_F(ShortDevNameTest, LookupsFindNothingBeforeTheFirstAssignment)
{
    {
        CRawView raw = Raw();
        ASSERT_TRUE(raw.Ok());
        raw.Data()[1] = 1;
        strcpy(reinterpret_cast<char*>(raw.Data() + NameOffset(0)), "TESSARIN_SDKEY0");
        strcpy(reinterpret_cast<char*>(raw.Data() + PathOffset(0)), "F:");
    }
    EXPECT_FALSE(m_pTable->IsDevPathExist("F:"));
    EXPECT_FALSE(m_pTable->RemoveShortDevName("F:"));
}

TEST_F(ShortDevNameTest, AnExistingMappingIsNeverWipedAndANewOneStartsEmpty)
{
    // Lets go of the mapping first, so that the raw view below is the one that creates it.
    shmtest::ResetTable<CShortDevNameManager>();
    const std::string strMapping = CShortDevNameManager::GetInstance()->GetShareMemoryName();
    {
        // Another process made the table and registered a device before we open it.
        CRawView other(strMapping, kShortNameSize, true);
        ASSERT_TRUE(other.Ok());
        ASSERT_TRUE(other.Created());
        other.Data()[0] = 1;
        // Byte 4 is the flag of entry 3, since the flags begin at byte 1.
        other.Data()[4] = 1;
        strcpy(reinterpret_cast<char*>(other.Data() + NameOffset(3)), "TESSARIN_HKEY3");
        strcpy(reinterpret_cast<char*>(other.Data() + PathOffset(3)), "\\\\?\\hid#1");

        m_pTable = CShortDevNameManager::GetInstance();
        ASSERT_TRUE(m_pTable->Init());
        std::string strName;
        EXPECT_TRUE(m_pTable->QueryShortDevName("\\\\?\\hid#1", &strName)) << "opening the table wiped it";
        EXPECT_EQ(strName, "TESSARIN_HKEY3");
        // Assignment takes the lowest free entry, so the device in entry 3 does not push the new
        // one to 4.
        EXPECT_EQ(Register(UsbPath(1)), "TESSARIN_UKEY0");
    }
    // Once no one holds it, the next creator starts from zeros.
    CShortDevNameManager::DestroyInstance();
    m_pTable = CShortDevNameManager::GetInstance();
    ASSERT_TRUE(m_pTable->Init());
    EXPECT_FALSE(m_pTable->IsDevPathExist("\\\\?\\hid#1"));
    CRawView raw = Raw();
    ASSERT_TRUE(raw.Ok());
    // Byte 0 is included: Init alone does not set it, the first assignment does.
    EXPECT_TRUE(raw.AllZero(0, kShortNameSize));
}

// Init is never called, so there is neither a view nor a mutex. Each call must still return,
// report failure and leave the out value as it was.
TEST(ShortDevNameUnmapped, EveryOperationAnswersAsEmpty)
{
    shmtest::ResetTable<CShortDevNameManager>();
    CShortDevNameManager* pTable = CShortDevNameManager::GetInstance();
    EXPECT_FALSE(pTable->IsMapped());
    std::string strName = "untouched";
    EXPECT_FALSE(pTable->GetShortDevName(UsbPath(0), &strName));
    EXPECT_FALSE(pTable->QueryShortDevName(UsbPath(0), &strName));
    EXPECT_EQ(strName, "untouched");
    EXPECT_FALSE(pTable->IsDevPathExist(UsbPath(0)));
    EXPECT_FALSE(pTable->RemoveShortDevName(UsbPath(0)));
    EXPECT_EQ(pTable->FindFreeSlot(), -1);
    EXPECT_NE(pTable->Lock(), 0u) << "a table without a mutex cannot be locked";
    // An unlock after a failed lock must do no harm, since there is no mutex to release.
    pTable->Unlock();
    shmtest::ResetTable<CShortDevNameManager>();
}

// ---- object-change table ----

class ObjectChangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        shmtest::ResetTable<CPKCSObjectChangeEventShareMemory>();
        m_pTable = CShareMemoryBase<CPKCSObjectChangeEventShareMemory>::GetInstance();
        ASSERT_TRUE(m_pTable->Init());
    }
    void TearDown() override { shmtest::ResetTable<CPKCSObjectChangeEventShareMemory>(); }
    CRawView Raw() { return CRawView(m_pTable->GetShareMemoryName(), kObjectChangeSize); }

    CPKCSObjectChangeEventShareMemory* m_pTable = nullptr;
};

TEST_F(ObjectChangeTest, EntryLayoutInTheRawView)
{
    CRawView raw = Raw();
    ASSERT_TRUE(raw.Ok());
    EXPECT_TRUE(raw.AllZero(0, kObjectChangeSize));

    // Four different bytes make the order visible: the value is stored low byte first, as 44 33 22
    // 11 at offset 40.
    m_pTable->SetValue("0123456789ABCDEF", 0x11223344u);
    m_pTable->SetValue("FEDCBA", 7);
    const uint8_t* p = raw.Data();
    EXPECT_EQ(p[0], 1);
    // The used field is 32 bits wide here, unlike the single-byte flags of the name table.
    EXPECT_TRUE(raw.AllZero(1, 3));
    EXPECT_EQ(raw.CString(4), "0123456789ABCDEF");
    EXPECT_TRUE(raw.AllZero(4 + 16, 36 - 16));
    EXPECT_EQ(p[40], 0x44);
    EXPECT_EQ(p[41], 0x33);
    EXPECT_EQ(p[42], 0x22);
    EXPECT_EQ(p[43], 0x11);
    EXPECT_EQ(raw.LE32(ChangeEntry(1)), 1u);
    EXPECT_EQ(raw.CString(ChangeEntry(1) + 4), "FEDCBA");
    EXPECT_EQ(raw.LE32(ChangeEntry(1) + 40), 7u);
    EXPECT_TRUE(raw.AllZero(ChangeEntry(2), kObjectChangeSize - ChangeEntry(2)));

    // Updating keeps the entry.
    m_pTable->SetValue("FEDCBA", 8);
    // The view opened at the start shows the change without being opened again, as another process
    // would see it.
    EXPECT_EQ(raw.LE32(ChangeEntry(1) + 40), 8u);
    EXPECT_TRUE(raw.AllZero(ChangeEntry(2), 44));
}

TEST_F(ObjectChangeTest, EightTokensFillTheTableAndRemovalFreesAnEntry)
{
    // The ninth token finds no free entry. The loop does not look at any result of SetValue, so
    // the refusal shows in the Exists check further down.
    for (int i = 0; i < 9; ++i)
        m_pTable->SetValue("SN" + std::to_string(i), 100u + static_cast<uint32_t>(i));
    CRawView raw = Raw();
    ASSERT_TRUE(raw.Ok());
    for (int i = 0; i < 8; ++i) {
        uint32_t nValue = 0;
        EXPECT_TRUE(m_pTable->GetValue("SN" + std::to_string(i), &nValue));
        EXPECT_EQ(nValue, 100u + static_cast<uint32_t>(i));
        EXPECT_EQ(raw.CString(ChangeEntry(i) + 4), "SN" + std::to_string(i));
    }
    EXPECT_FALSE(m_pTable->Exists("SN8")) << "a ninth token was stored";

    m_pTable->RemoveValue("SN3");
    EXPECT_TRUE(raw.AllZero(ChangeEntry(3), 44));
    // A value no entry holds, so that a write by a failed look-up would be noticed.
    uint32_t nValue = 0xDEADBEEFu;
    EXPECT_FALSE(m_pTable->GetValue("SN3", &nValue));
    EXPECT_EQ(nValue, 0xDEADBEEFu) << "a failed look-up changed the out value";
    EXPECT_FALSE(m_pTable->Exists("SN3"));
    m_pTable->RemoveValue("SN3");  // removing twice changes nothing

    m_pTable->SetValue("SN9", 9);
    // SN9 goes into the gap at index 3, as the other seven entries are in use.
    EXPECT_EQ(raw.CString(ChangeEntry(3) + 4), "SN9");
    EXPECT_TRUE(m_pTable->GetValue("SN9", &nValue));
    EXPECT_EQ(nValue, 9u);
}

TEST_F(ObjectChangeTest, NamesAreCaseSensitiveAndBoundedByTheField)
{
    m_pTable->SetValue("abcdef", 1);
    m_pTable->SetValue("ABCDEF", 2);
    uint32_t nValue = 0;
    EXPECT_TRUE(m_pTable->GetValue("abcdef", &nValue));
    EXPECT_EQ(nValue, 1u);
    EXPECT_TRUE(m_pTable->GetValue("ABCDEF", &nValue));
    EXPECT_EQ(nValue, 2u);

    // The longest name that fits: 35 characters and a terminator in 36 bytes.
    const std::string strMax(35, 'F');
    m_pTable->SetValue(strMax, 35);
    EXPECT_TRUE(m_pTable->GetValue(strMax, &nValue));
    EXPECT_EQ(nValue, 35u);

    const std::string strLonger = strMax + "F";  // 36: its first 35 characters are stored
    m_pTable->SetValue(strLonger, 36);
    EXPECT_FALSE(m_pTable->Exists(strLonger));
    EXPECT_FALSE(m_pTable->GetValue(strLonger, &nValue));
    // If the name were cut to 35 characters, this would delete the entry of strMax; the look-up
    // that follows proves it is still there.
    m_pTable->RemoveValue(strLonger);
    EXPECT_TRUE(m_pTable->GetValue(strMax, &nValue));
    EXPECT_EQ(nValue, 35u) << "a refused name touched the entry of its prefix";
    CRawView raw = Raw();
    ASSERT_TRUE(raw.Ok());
    // The three accepted names fill entries 0 to 2, so everything from byte 132 on must be
    // untouched.
    EXPECT_TRUE(raw.AllZero(ChangeEntry(3), kObjectChangeSize - ChangeEntry(3)));
}

TEST_F(ObjectChangeTest, DamagedViewContentsAreBounded)
{
    {
        CRawView raw = Raw();
        ASSERT_TRUE(raw.Ok());
        // Entry 0: in use, name without a terminator.
        raw.PutLE32(ChangeEntry(0), 1);
        // The name fills its field, and the value's bytes follow at once. A comparison without a
        // bound would run on into them.
        memset(raw.Data() + ChangeEntry(0) + 4, 'A', 36);
        raw.PutLE32(ChangeEntry(0) + 40, 5);
        // Entry 1: a used field that is neither 0 nor 1, with leftovers.
        raw.PutLE32(ChangeEntry(1), 0x100);
        // Covers the 36 name bytes and the 4 value bytes, so leftovers would show if the entry
        // were not rewritten in full.
        memset(raw.Data() + ChangeEntry(1) + 4, 'B', 40);
    }
    EXPECT_FALSE(m_pTable->Exists(std::string(35, 'A')));
    EXPECT_FALSE(m_pTable->Exists(std::string(35, 'B')));

    m_pTable->SetValue("NEW", 42);
    CRawView raw = Raw();
    ASSERT_TRUE(raw.Ok());
    EXPECT_EQ(raw.LE32(ChangeEntry(1)), 1u) << "the damaged entry was not reclaimed";
    EXPECT_EQ(raw.CString(ChangeEntry(1) + 4), "NEW");
    // "NEW" and its terminator take the first 4 bytes of the name; the other 32 must no longer
    // hold the letter B.
    EXPECT_TRUE(raw.AllZero(ChangeEntry(1) + 8, 32));
    EXPECT_EQ(raw.LE32(ChangeEntry(1) + 40), 42u);
    uint32_t nValue = 0;
    EXPECT_TRUE(m_pTable->GetValue("NEW", &nValue));
    EXPECT_EQ(nValue, 42u);
}

// Without Init, setting and removing do nothing, and a look-up fails without changing its out
// value.
TEST(ObjectChangeUnmapped, EveryOperationAnswersAsMissing)
{
    shmtest::ResetTable<CPKCSObjectChangeEventShareMemory>();
    CPKCSObjectChangeEventShareMemory* pTable = CShareMemoryBase<CPKCSObjectChangeEventShareMemory>::GetInstance();
    pTable->SetValue("SN", 1);
    uint32_t nValue = 3;
    EXPECT_FALSE(pTable->GetValue("SN", &nValue));
    EXPECT_EQ(nValue, 3u);
    EXPECT_FALSE(pTable->Exists("SN"));
    pTable->RemoveValue("SN");
    shmtest::ResetTable<CPKCSObjectChangeEventShareMemory>();
}

// ---- lock nesting ----

TEST(ShareMemoryLock, NestedLocksReleaseAtTheOutermostUnlockPerTable)
{
    shmtest::ResetTable<CShortDevNameManager>();
    shmtest::ResetTable<CPKCSObjectChangeEventShareMemory>();
    CShortDevNameManager* pNames = CShortDevNameManager::GetInstance();
    CPKCSObjectChangeEventShareMemory* pChanges = CShareMemoryBase<CPKCSObjectChangeEventShareMemory>::GetInstance();
    ASSERT_TRUE(pNames->Init());
    ASSERT_TRUE(pChanges->Init());

    // Another thread runs one operation on the table; the future is ready once it is done.
    auto contend = [](CShortDevNameManager* pTable) {
        // The async policy forces a thread of its own. A deferred call would run in the thread
        // that already holds the lock, and nothing would be contended.
        return std::async(std::launch::async, [pTable] { return pTable->IsDevPathExist("E:"); });
    };

    ASSERT_EQ(pNames->Lock(), 0u);
    // The second hold uses the other locking call, which shows that both add to one count: the
    // name table now needs two unlocks.
    ASSERT_EQ(pNames->SharedMemoryRecursiveLock(), 0u);
    ASSERT_EQ(pChanges->Lock(), 0u);
    // Also stores "E:", so the waiting look-up gives true once it gets in.
    EXPECT_TRUE(pNames->GetShortDevName("E:", nullptr)) << "an operation under the caller's hold";
    pNames->Unlock();
    auto other = contend(pNames);
    // The short wait shows that the other thread is blocked: the first unlock took the count from
    // 2 to 1. The 20 seconds further down are just an upper limit for a slow machine.
    EXPECT_NE(other.wait_for(150ms), std::future_status::ready) << "released before the outermost unlock";
    pNames->Unlock();
    ASSERT_EQ(other.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(other.get());

    // The object-change table keeps its own count: still held here.
    auto changeProbe = std::async(std::launch::async, [pChanges] { return pChanges->Exists("SN"); });
    // The name table is free by now, so a count or mutex shared by both tables would have let this
    // thread through.
    EXPECT_NE(changeProbe.wait_for(150ms), std::future_status::ready);
    pChanges->Unlock();
    ASSERT_EQ(changeProbe.wait_for(20s), std::future_status::ready);

    // An unlock without a lock releases nothing and leaves the next lock working.
    pNames->Unlock();
    ASSERT_EQ(pNames->Lock(), 0u);
    auto again = contend(pNames);
    EXPECT_NE(again.wait_for(150ms), std::future_status::ready);
    pNames->Unlock();
    ASSERT_EQ(again.wait_for(20s), std::future_status::ready);

    // Both tables are torn down after every future is ready, so no thread is still using an
    // instance.
    shmtest::ResetTable<CShortDevNameManager>();
    shmtest::ResetTable<CPKCSObjectChangeEventShareMemory>();
}

}  // namespace
