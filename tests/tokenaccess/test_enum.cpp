// Device enumeration and creation over test transports: order, indexes and types, the
// caller's room, the name-to-type map and re-enumeration, the path filter and the list
// splitter.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_device_script.h"

using namespace devtest;

namespace {

// What each test transport lists, its result, and how often it was asked.
struct FakeTransport {
    // FakeEnumerate hands these out in this order.
    std::vector<std::string> vecNames;
    // The code is returned after the names have been added, so a transport can fail and still list
    // devices.
    TSRV rv = TSR_OK;
    int nCalls = 0;
    TSRV openRv = TSR_OK;
    int nCreated = 0;
    // The device sets this flag and the next through pointers, so a test can read them after the
    // device is gone.
    bool bDestroyed = false;
    bool bHadMutex = false;
};
// The hooks are plain functions without a context argument, so their state has to be global.
// Entries of a std::map keep their address when others are added, which the flag pointers held by
// devices rely on; clearing the map requires those devices to be gone.
std::map<u32, FakeTransport> g_mapFake;

TSRV FakeEnumerate(u32 type, std::vector<std::string>* names)
{
    FakeTransport& t = g_mapFake[type];
    ++t.nCalls;
    // Names are appended to whatever the list holds already, and the call is counted whether or
    // not the result is a failure.
    names->insert(names->end(), t.vecNames.begin(), t.vecNames.end());
    return t.rv;
}

CDevice* FakeCreate(u32 type)
{
    FakeTransport& t = g_mapFake[type];
    ++t.nCreated;
    // The caller takes over the new object. Its open result is scripted through m_openRv, so
    // making a device succeeds here even when opening it is meant to fail.
    CScriptDevice* pDev = new CScriptDevice();
    pDev->m_nType = type;
    pDev->m_openRv = t.openRv;
    pDev->m_pbDestroyed = &t.bDestroyed;
    pDev->m_pbHadMutex = &t.bHadMutex;
    return pDev;
}

const u32 kAllTypes[] = {DEV_TYPE_UDK_DISK, DEV_TYPE_UDK_CDROM, DEV_TYPE_HID, DEV_TYPE_CCID, DEV_TYPE_SD};

// All five transports are replaced with fakes, and a test then changes only the entries it cares
// about. An untouched transport lists nothing and answers TSR_OK.
class EnumTest : public DeviceLayerTest {
protected:
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        // This resets the call counters and flags, which the tests compare with exact values.
        g_mapFake.clear();
        for (u32 type : kAllTypes) {
            g_mapFake[type];
            SetDevTransportForTests(type, &FakeEnumerate, &FakeCreate);
        }
    }
    void TearDown() override
    {
        for (u32 type : kAllTypes)
            SetDevTransportForTests(type, nullptr, nullptr);
        // Leave an empty map behind.
        u32 nMask = 0x20, nCount = 0;
        // Type 0x20 matches no transport, and such a mask empties the name map while returning an
        // error, which is ignored here. Without this step, names could carry over into the next
        // test.
        IDevice::EnumDevice(&nMask, nullptr, nullptr, &nCount);
        DeviceLayerTest::TearDown();
    }
    void List(u32 type, std::vector<std::string> names) { g_mapFake[type].vecNames = std::move(names); }
    int Calls(u32 type) { return g_mapFake[type].nCalls; }
};

// The count goes in as the caller's room and comes back as the number written. Indexes run on
// across transports: the two CD-ROM names get 0 and 1, the reader 2 and the drive 3.
TEST_F(EnumTest, RecordsFollowTheTransportOrderWithIndexesAndTypes)
{
    List(DEV_TYPE_UDK_DISK, {"disk0"});
    List(DEV_TYPE_UDK_CDROM, {"cdrom0", "cdrom1"});
    List(DEV_TYPE_HID, {"hid0"});
    List(DEV_TYPE_CCID, {"Tessarin Smartcard Reader 0"});
    List(DEV_TYPE_SD, {"E:"});

    DeviceEnumRecord recs[12];
    u32 nMask = DEV_ENUM_MASK, nCount = 12;
    ASSERT_EQ(IDevice::EnumDevice(&nMask, recs, nullptr, &nCount), TSR_OK);
    ASSERT_EQ(nCount, 4u);
    const struct {
        const char* szName;
        u32 type;
    } expect[] = {{"cdrom0", 2}, {"cdrom1", 2}, {"Tessarin Smartcard Reader 0", 8}, {"E:", 16}};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_STREQ(recs[i].szName, expect[i].szName);
        EXPECT_EQ(+recs[i].ulType, expect[i].type);
        EXPECT_EQ(+recs[i].ulIndex, i);
    }
    // The default mask covers types 2, 8 and 16 only. Transports outside the mask must not even be
    // asked, which the counters show.
    EXPECT_EQ(Calls(DEV_TYPE_UDK_DISK), 0);
    EXPECT_EQ(Calls(DEV_TYPE_HID), 0);

    // Every type: 1, 2, 8, 4, 16.
    nMask = DEV_TYPE_ALL;
    char names[12][TS_DEV_NAME_LEN];
    nCount = 12;
    ASSERT_EQ(IDevice::EnumDevice(&nMask, nullptr, names, &nCount), TSR_OK);
    ASSERT_EQ(nCount, 6u);
    // The readers (8) come before the HID devices (4), so the order is not that of the type
    // numbers.
    const char* order[] = {"disk0", "cdrom0", "cdrom1", "Tessarin Smartcard Reader 0", "hid0", "E:"};
    for (u32 i = 0; i < 6; ++i)
        EXPECT_STREQ(names[i], order[i]);
}

// Six devices are listed while the caller has room for fewer. Each array has more elements than
// the count passed in, and the 0x5A pattern in the first surplus element must survive.
TEST_F(EnumTest, NothingIsWrittenPastTheCallersRoom)
{
    List(DEV_TYPE_UDK_CDROM, {"cdrom0", "cdrom1"});
    List(DEV_TYPE_CCID, {"reader0", "reader1"});
    List(DEV_TYPE_SD, {"E:", "F:"});

    DeviceEnumRecord recs[4];
    std::memset(recs, 0x5A, sizeof(recs));
    u32 nMask = DEV_ENUM_MASK, nCount = 3;
    ASSERT_EQ(IDevice::EnumDevice(&nMask, recs, nullptr, &nCount), TSR_OK);
    EXPECT_EQ(nCount, 3u);
    // The room of three is used up in transport order: two CD-ROM names, then the first reader.
    EXPECT_STREQ(recs[2].szName, "reader0");
    EXPECT_EQ(static_cast<u8>(recs[3].szName[0]), 0x5A);

    char names[9][TS_DEV_NAME_LEN];
    std::memset(names, 0x5A, sizeof(names));
    nCount = 5;
    ASSERT_EQ(IDevice::EnumDevice(&nMask, nullptr, names, &nCount), TSR_OK);
    EXPECT_EQ(nCount, 5u);
    EXPECT_STREQ(names[4], "E:");
    EXPECT_EQ(static_cast<u8>(names[5][0]), 0x5A);
    // The device past the room is still known for creation.
    u32 type = 0;
    // "F:" is the sixth device and the names array had room for five. The map used for creation is
    // filled independently of that room.
    EXPECT_TRUE(LookupDevNameType("F:", &type));
    EXPECT_EQ(type, DEV_TYPE_SD);

    // With an array, a count of 0 means no room, so nothing is reported. The same 0 without arrays
    // sets no limit, as the next call shows.
    nCount = 0;
    ASSERT_EQ(IDevice::EnumDevice(&nMask, recs, nullptr, &nCount), TSR_OK);
    EXPECT_EQ(nCount, 0u);

    // Without arrays every device is counted.
    nCount = 0;
    ASSERT_EQ(IDevice::EnumDevice(&nMask, nullptr, nullptr, &nCount), TSR_OK);
    EXPECT_EQ(nCount, 6u);
}

TEST_F(EnumTest, ATransportListsAtMostTwelveAndOverlongNamesAreSkipped)
{
    std::vector<std::string> many;
    for (int i = 0; i < 14; ++i)
        many.push_back("reader" + std::to_string(i));
    // The overlong name goes to the front so that it is among the first twelve. The list then has
    // 15 names; twelve are taken, this one and reader0 to reader10, and dropping it leaves 11.
    many.insert(many.begin(), std::string(260, 'r'));
    List(DEV_TYPE_CCID, many);
    u32 nMask = DEV_TYPE_CCID, nCount = 0;
    ASSERT_EQ(IDevice::EnumDevice(&nMask, nullptr, nullptr, &nCount), TSR_OK);
    EXPECT_EQ(nCount, 11u) << "twelve taken, the overlong one of them skipped";
}

TEST_F(EnumTest, TheLastEnumeratorsCodeIsReturnedAndOthersNamesStay)
{
    List(DEV_TYPE_UDK_CDROM, {"cdrom0"});
    // The CD-ROM transport fails but still lists its name, and it is asked before the others. The
    // drive transport is asked last and succeeds, so its TSR_OK is the overall result.
    g_mapFake[DEV_TYPE_UDK_CDROM].rv = TSR_DEVICE_ERROR;
    List(DEV_TYPE_CCID, {"reader0"});
    DeviceEnumRecord recs[12];
    u32 nMask = DEV_ENUM_MASK, nCount = 12;
    EXPECT_EQ(IDevice::EnumDevice(&nMask, recs, nullptr, &nCount), TSR_OK) << "an earlier failure is dropped";
    EXPECT_EQ(nCount, 2u);

    // Now the last transport fails, so its code is returned, yet the two names found by the others
    // are kept.
    g_mapFake[DEV_TYPE_SD].rv = TSR_SD_DRIVE_LIST;
    nCount = 12;
    EXPECT_EQ(IDevice::EnumDevice(&nMask, recs, nullptr, &nCount), TSR_SD_DRIVE_LIST);
    EXPECT_EQ(nCount, 2u);

    // The report names every transport that failed, whatever the order.
    u32 nFailed = 0xFFFFFFFFu;
    nCount = 12;
    EXPECT_EQ(EnumDeviceReport(&nMask, recs, nullptr, &nCount, &nFailed), TSR_SD_DRIVE_LIST);
    EXPECT_EQ(nCount, 2u);
    EXPECT_EQ(nFailed, DEV_TYPE_UDK_CDROM | DEV_TYPE_SD);
    g_mapFake[DEV_TYPE_UDK_CDROM].rv = TSR_OK;
    g_mapFake[DEV_TYPE_SD].rv = TSR_OK;
    nCount = 12;
    EXPECT_EQ(EnumDeviceReport(&nMask, recs, nullptr, &nCount, &nFailed), TSR_OK);
    EXPECT_EQ(nFailed, 0u);
}

// A letter and a colon alone mean a drive, while other plain text, even "E:\\", counts as a reader
// name. A device path that matches no known form gives 0, as do an empty and a null name.
TEST(DeviceNames, TheTransportOfANamesForm)
{
    const struct {
        const char* m_pszName;
        u32 m_nType;
    } cases[] = {
        {"E:", DEV_TYPE_SD},
        {"e:", DEV_TYPE_SD},
        {"E:\\", DEV_TYPE_CCID},
        {"Tessarin Smartcard Reader 0", DEV_TYPE_CCID},
        {"\\\\?\\usbstor#cdrom&ven_tessarin&prod_tessarin_key#sg3#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}",
         DEV_TYPE_UDK_CDROM},
        {"\\\\?\\USBSTOR#DISK&VEN_TESSARIN&PROD_USB_KEY#SG4#{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}", DEV_TYPE_UDK_DISK},
        {"\\\\?\\hid#vid_6b3d&pid_0102#hidraw3", DEV_TYPE_HID},
        {"\\\\?\\scsi#other#1", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DevTypeOfName(c.m_pszName), c.m_nType) << c.m_pszName;
    EXPECT_EQ(DevTypeOfName(nullptr), 0u);
}

TEST_F(EnumTest, AMaskWithoutAKnownTypeEmptiesTheMapAndLeavesTheCount)
{
    List(DEV_TYPE_SD, {"E:"});
    u32 nMask = DEV_ENUM_MASK, nCount = 0;
    // An enumeration without arrays fills the name map, which the look-up below confirms before
    // the map is emptied. The look-up also accepts a null type pointer when only presence matters.
    ASSERT_EQ(IDevice::EnumDevice(&nMask, nullptr, nullptr, &nCount), TSR_OK);
    ASSERT_TRUE(LookupDevNameType("E:", nullptr));

    nMask = 0x20;
    nCount = 77;
    EXPECT_EQ(IDevice::EnumDevice(&nMask, nullptr, nullptr, &nCount), TSR_DEVICE_TYPE);
    // The arbitrary 77 shows that the count is left alone on this error and not set to 0.
    EXPECT_EQ(nCount, 77u);
    EXPECT_FALSE(LookupDevNameType("E:", nullptr));
}

// The call counters tell whether a creation was served from the name map or had to enumerate
// first. The steps build on each other, so the expected counts depend on their order.
TEST_F(EnumTest, CreationEnumeratesAgainForAnUnknownNameOnce)
{
    List(DEV_TYPE_SD, {"E:"});
    List(DEV_TYPE_HID, {"hid-never-asked"});
    IDevice* pDev = nullptr;
    // "G:" is not in the map, so the transports are asked once. It is still missing afterwards,
    // and the call fails without making a device.
    EXPECT_EQ(IDevice::CreateIDevice("G:", 0, &pDev), TSR_DEVICE_REMOVED);
    EXPECT_EQ(pDev, nullptr);
    EXPECT_EQ(Calls(DEV_TYPE_SD), 1);
    EXPECT_EQ(Calls(DEV_TYPE_UDK_CDROM), 1);
    EXPECT_EQ(Calls(DEV_TYPE_CCID), 1);
    EXPECT_EQ(Calls(DEV_TYPE_HID), 0) << "re-enumeration asks for 0x1A only";
    EXPECT_EQ(g_mapFake[DEV_TYPE_SD].nCreated, 0);

    // A name known from that enumeration is created without another one; the look-up
    // ignores letter case and the device keeps the name upper-cased.
    ASSERT_EQ(IDevice::CreateIDevice("e:", 3, &pDev), TSR_OK);
    ASSERT_NE(pDev, nullptr);
    // The failed attempt for "G:" had already put "E:" into the map, so the counter stays at 1.
    EXPECT_EQ(Calls(DEV_TYPE_SD), 1);
    char szName[TS_DEV_NAME_LEN];
    ASSERT_EQ(pDev->GetDevName(szName), TSR_OK);
    EXPECT_STREQ(szName, "E:");
    u32 nSlot = 0, nType = 0;
    pDev->GetSlotID(&nSlot);
    pDev->GetDevType(&nType);
    EXPECT_EQ(nSlot, 3u);
    EXPECT_EQ(nType, DEV_TYPE_SD);
    pDev->Release();

    // An enumeration into records leaves the map empty: the next creation enumerates.
    DeviceEnumRecord recs[12];
    u32 nMask = DEV_ENUM_MASK, nCount = 12;
    ASSERT_EQ(IDevice::EnumDevice(&nMask, recs, nullptr, &nCount), TSR_OK);
    // This explicit enumeration is the second call, and the creation that follows causes the
    // third, because the map had been left empty.
    EXPECT_EQ(Calls(DEV_TYPE_SD), 2);
    ASSERT_EQ(IDevice::CreateIDevice("E:", 0, &pDev), TSR_OK);
    EXPECT_EQ(Calls(DEV_TYPE_SD), 3);
    pDev->Release();

    // A device that went away after it was listed: the name stays, the open fails.
    List(DEV_TYPE_SD, {});
    g_mapFake[DEV_TYPE_SD].openRv = TSR_SD_OPEN_FAILED;
    // The flag may still be set by the devices released above, so it is cleared to make the check
    // below speak for this device only.
    g_mapFake[DEV_TYPE_SD].bDestroyed = false;
    EXPECT_EQ(IDevice::CreateIDevice("E:", 0, &pDev), TSR_SD_OPEN_FAILED);
    EXPECT_TRUE(g_mapFake[DEV_TYPE_SD].bDestroyed);
    EXPECT_FALSE(g_mapFake[DEV_TYPE_SD].bHadMutex) << "the mutex is closed after a failed open";

    // Once re-enumerated without it, it is gone.
    nCount = 0;
    // Enumerating without arrays rebuilds the map from the now empty list, so "E:" is unknown
    // again and the creation does not get as far as opening.
    ASSERT_EQ(IDevice::EnumDevice(&nMask, nullptr, nullptr, &nCount), TSR_OK);
    EXPECT_EQ(IDevice::CreateIDevice("E:", 0, &pDev), TSR_DEVICE_REMOVED);
}

TEST_F(EnumTest, CreationChecksItsArgumentsAndTheTransport)
{
    List(DEV_TYPE_SD, {"E:"});
    IDevice* pDev = nullptr;
    EXPECT_EQ(IDevice::CreateIDevice("", 0, &pDev), TSR_INVALID_PARAM);
    EXPECT_EQ(IDevice::CreateIDevice(std::string(260, 'x').c_str(), 0, &pDev), TSR_INVALID_PARAM);
    EXPECT_EQ(IDevice::CreateIDevice(nullptr, 0, &pDev), TSR_INVALID_PARAM);

    // Slot 13 is refused only after the object was made, which is why its destruction is checked.
    // The caller's pointer must stay null.
    EXPECT_EQ(IDevice::CreateIDevice("E:", 13, &pDev), TSR_INVALID_PARAM);
    EXPECT_EQ(pDev, nullptr);
    EXPECT_TRUE(g_mapFake[DEV_TYPE_SD].bDestroyed);
    EXPECT_FALSE(g_mapFake[DEV_TYPE_SD].bHadMutex) << "no mutex for a refused slot id";

    // A type whose transport cannot make devices.
    SetDevTransportForTests(DEV_TYPE_SD, &FakeEnumerate, nullptr);
    // The name itself is found, so the missing create function is what leads to TSR_DEVICE_TYPE.
    EXPECT_EQ(IDevice::CreateIDevice("E:", 0, &pDev), TSR_DEVICE_TYPE);
    EXPECT_EQ(pDev, nullptr);
}

// The type selects the rule, so one path can pass for one transport and fail for another: the
// CD-ROM path is refused as HID, and prod_usb_key passes for disks but not for CD-ROMs. Reader
// names match in any letter case, drives accept any text, and an unknown type accepts nothing.
TEST(DevicePathFilter, AcceptsTheMakersDevicesPerTransport)
{
    const struct {
        const char* szPath;
        u32 type;
        bool bAccept;
    } cases[] = {
        {"\\\\?\\usbstor#cdrom&ven_tess&prod_tessarin_key&rev_1.00#7&1#{53f5630d}", DEV_TYPE_UDK_CDROM, true},
        {"\\\\?\\usbstor#cdrom&ven_tess&prod_tessarin_key&rev_1.00#7&1#{53f5630d}", DEV_TYPE_HID, false},
        {"\\\\?\\usbstor#cdrom&ven_tess&prod_usb_key#7", DEV_TYPE_UDK_CDROM, false},
        {"\\\\?\\usbstor#disk&ven_tess&prod_usb_key#7", DEV_TYPE_UDK_DISK, true},
        {"\\\\?\\usbstor#disk&ven_tess&prod_tessarin_key#7", DEV_TYPE_UDK_DISK, true},
        {"\\\\?\\usbstor\\disk&ven_x&prod_other#7", DEV_TYPE_UDK_DISK, false},
        {"\\\\?\\hid#vid_6b3d&pid_0001#6&1#{4d1e55b2}", DEV_TYPE_HID, true},
        {"\\\\?\\hid#vid_046d&pid_c52b#6&1", DEV_TYPE_HID, false},
        {"Tessarin Smartcard Reader 0", DEV_TYPE_CCID, true},
        {"TESSARIN smartcard READER 1", DEV_TYPE_CCID, true},
        {"Virtual PCD 00 00", DEV_TYPE_CCID, false},
        {"anything at all", DEV_TYPE_SD, true},
        {"E:", DEV_TYPE_SD, true},
        {"Tessarin Smartcard Reader 0", 0x20, false},
        {"Tessarin Smartcard Reader 0", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsOwnDevicePath(c.szPath, c.type), c.bAccept) << c.szPath << " type " << c.type;
    // Null is refused for every type, including drives, which otherwise accept any text.
    for (u32 type : kAllTypes)
        EXPECT_FALSE(IsOwnDevicePath(nullptr, type));
}

// Each separator closes a piece, even an empty one, while the text after the last separator counts
// only if it is not empty. So "A||B|" gives three pieces, "|" gives one empty piece and "" gives
// none.
TEST(DevicePathFilter, SplitStringKeepsEmptyPiecesButNotAnEmptyTail)
{
    const struct {
        const char* szText;
        std::vector<std::string> pieces;
    } cases[] = {
        {"A||B|", {"A", "", "B"}},
        {"A", {"A"}},
        {"", {}},
        {"|", {""}},
        {"PROD_TESSARIN_KEY|PROD_USB_KEY", {"PROD_TESSARIN_KEY", "PROD_USB_KEY"}},
    };
    for (const auto& c : cases) {
        // The old entry shows that the function replaces the list's contents and does not append
        // to them, also when there are no pieces.
        std::vector<std::string> out = {"stale"};
        SplitString(out, c.szText);
        EXPECT_EQ(out, c.pieces) << c.szText;
    }
}

}  // namespace
