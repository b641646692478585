// The pure parts of the POSIX HID backend: report lengths from report descriptors (the
// Windows numbering with the id byte), the id byte put back on read, the error mapping,
// the hidraw listing from a fake sysfs tree, and the real backend against a missing node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/PlatDevPaths.h"
#include "platform/PlatFile.h"
#include "platform/PlatHidDescriptor.h"
#include "support/TestBytes.h"
#include "support/TestSupport.h"

#ifndef _WIN32
#include <errno.h>
#include <unistd.h>

#include "platform/posix/PosixHid.h"
#endif

using namespace plat;

namespace {

// Checks how HID devices are described, listed and opened, without any hardware. Descriptor bytes
// go in as hex text and come out as report lengths; uevent text becomes vendor and product ids,
// and these with a node name form the Windows-style path. On POSIX the listing test then joins the
// pieces: it builds a small sysfs tree on disk, lets CPosixHid turn it into paths, and hands such
// paths back to Open, which has to find the node from the path.
TEST(HidBackend, ReportLengthsFromDescriptors)
{
    // Expected lengths are the payload bytes plus one for the id, or 0 when that kind of report is
    // absent. In "bits", 3 and 5 bits come first, the pop brings size 1 back and one more bit
    // makes 9, so two bytes, plus one is 3. In "too long", 65535 fields of 16 bits are 131070
    // bytes, more than a uint16_t length can hold.
    struct {
        const char* m_pszName;
        const char* m_pszDesc;
        bool m_bOk;
        uint16_t m_nIn, m_nOut, m_nFeature;
        bool m_bIds;
    } cases[] = {
        // Vendor page, 64-byte input and output reports, no report ids.
        {"in/out 64", "06 00 FF 09 01 A1 01 15 00 26 FF 00 75 08 95 40 09 01 81 02 95 40 09 01 91 02 C0", true, 65, 65,
         0, false},
        // Feature reports only, 512 bytes (two-byte count).
        {"feature 512", "06 00 FF 09 01 A1 01 75 08 96 00 02 09 01 B1 02 C0", true, 0, 0, 513, false},
        // Two report ids: the longest per kind counts.
        {"ids", "06 00 FF 09 01 A1 01 75 08 85 01 95 10 81 02 85 02 95 20 81 02 95 08 B1 02 C0", true, 33, 0, 9, true},
        // Bits that do not fill a byte, push and pop.
        {"bits", "A1 01 75 01 95 03 81 02 A4 75 05 95 01 81 01 B4 95 01 81 02 C0", true, 3, 0, 0, false},
        {"long item", "FE 02 10 AA BB 75 08 95 04 81 02", true, 5, 0, 0, false},
        {"empty", "", true, 0, 0, 0, false},
        {"truncated item", "75 08 96 00", false, 0, 0, 0, false},
        {"truncated long item", "FE 05 10 AA", false, 0, 0, 0, false},
        {"report id 0", "85 00", false, 0, 0, 0, false},
        {"pop without push", "B4", false, 0, 0, 0, false},
        {"too long", "75 10 97 FF FF 00 00 81 02 81 02", false, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_pszName);
        const std::vector<uint8_t> desc = testsupport::HexBytes(c.m_pszDesc);
        HidCaps caps;
        // A marker value: a rejected descriptor has to leave it in place, so the parser may store
        // its results only once the whole input has been accepted.
        caps.inputReportLen = 0xEEEE;
        bool bIds = false;
        EXPECT_EQ(ParseHidReportDescriptor(desc.data(), desc.size(), &caps, &bIds), c.m_bOk);
        if (!c.m_bOk) {
            EXPECT_EQ(caps.inputReportLen, 0xEEEE) << "untouched";
            continue;
        }
        EXPECT_EQ(caps.inputReportLen, c.m_nIn);
        EXPECT_EQ(caps.outputReportLen, c.m_nOut);
        EXPECT_EQ(caps.featureReportLen, c.m_nFeature);
        EXPECT_EQ(bIds, c.m_bIds);
    }
    std::vector<uint8_t> huge(5000, 0);
    HidCaps caps;
    EXPECT_FALSE(ParseHidReportDescriptor(huge.data(), huge.size(), &caps, nullptr));
}

TEST(HidBackend, HidPathsAndUevents)
{
    EXPECT_EQ(devpaths::HidPath(0x6B3D, 0x0102, "hidraw3"), "\\\\?\\hid#vid_6b3d&pid_0102#hidraw3");
    uint16_t vid = 0, pid = 0;
    EXPECT_TRUE(
        devpaths::ParseHidUevent("DRIVER=hid-generic\nHID_ID=0003:00006B3D:00000102\nHID_NAME=x\n", &vid, &pid));
    EXPECT_EQ(vid, 0x6B3D);
    EXPECT_EQ(pid, 0x0102);
    // In turn: no HID_ID line, a vendor of 0x1FFFF that does not fit 16 bits, a value without hex
    // fields, and a stray letter after the product.
    for (const char* bad : {"HID_NAME=x\n", "HID_ID=0003:1FFFF:0001\n", "HID_ID=zz\n", "HID_ID=0003:6B3D:0001x\n"})
        EXPECT_FALSE(devpaths::ParseHidUevent(bad, &vid, &pid)) << bad;
}

#ifndef _WIN32

TEST(HidBackend, IdByteAndErrors)
{
    uint8_t report[8] = {0x52, 0x00, 0x02, 0x90, 0x00, 0, 0, 0};
    uint32_t len = 5;
    // The five bytes move up by one and a zero goes in front, so the length becomes 6; the buffer
    // has room for 8.
    HidAddIdByte(report, sizeof(report), &len, false);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(testsupport::ToHex(std::vector<uint8_t>(report, report + 6)), "00 52 00 02 90 00");
    uint8_t full[4] = {1, 2, 3, 4};
    len = 4;
    // With 4 bytes in a buffer of 4 the zero still goes in front, but the length may not grow, so
    // the last byte has to give way.
    HidAddIdByte(full, sizeof(full), &len, false);
    EXPECT_EQ(len, 4u) << "never past the room";
    EXPECT_EQ(full[0], 0);
    len = 3;
    HidAddIdByte(full, sizeof(full), &len, true);
    EXPECT_EQ(len, 3u) << "a device with ids sends its id itself";

    EXPECT_EQ(HidErrorFromErrno(ETIMEDOUT), HID_ERROR_TIMEOUT);
    for (int e : {ENODEV, ENXIO, ENOENT, EPIPE, ESHUTDOWN})
        EXPECT_EQ(HidErrorFromErrno(e), HID_ERROR_NOT_CONNECTED) << e;
    EXPECT_EQ(HidErrorFromErrno(EIO), HID_ERROR_GEN_FAILURE);
}

TEST(HidBackend, ListingFromAFakeTreeAndAMissingNode)
{
    testsupport::TempDir dir;
    const std::string sys = dir.File("sys");
    // Parents stand before their children, so each CreateDir has one level to make. hidraw1 is
    // made before hidraw0, yet the list below is expected in name order; hidraw2 gets no device
    // directory and so no uevent.
    for (const std::string& d : {sys, sys + "/class", sys + "/class/hidraw", sys + "/class/hidraw/hidraw1",
                                 sys + "/class/hidraw/hidraw1/device", sys + "/class/hidraw/hidraw0",
                                 sys + "/class/hidraw/hidraw0/device", sys + "/class/hidraw/hidraw2"})
        ASSERT_EQ(CreateDir(d), Err::Ok) << d;
    ASSERT_EQ(WriteWholeFile(sys + "/class/hidraw/hidraw1/device/uevent", "HID_ID=0003:00006B3D:00000001\n"), Err::Ok);
    ASSERT_EQ(WriteWholeFile(sys + "/class/hidraw/hidraw0/device/uevent", "HID_ID=0003:0000046D:0000C077\n"), Err::Ok);
    CPosixHid hid(sys, dir.Path());
    std::vector<std::string> paths;
    ASSERT_EQ(hid.ListInterfaces(&paths), 0u);
    EXPECT_EQ(paths, (std::vector<std::string>{"\\\\?\\hid#vid_046d&pid_c077#hidraw0",
                                               "\\\\?\\hid#vid_6b3d&pid_0001#hidraw1"}))
        << "a node without its uevent is left out";

    // A non-zero start shows that a failed Open sets the handle to 0.
    HID_HANDLE h = 5;
    EXPECT_EQ(hid.Open("\\\\?\\hid#vid_6b3d&pid_0001#hidraw1", &h), HID_ERROR_NOT_CONNECTED) << "no node";
    EXPECT_EQ(h, 0u);
    // The node part holds a path step, so it must not be used to reach a file outside the device
    // directory.
    EXPECT_EQ(hid.Open("\\\\?\\hid#vid_6b3d&pid_0001#../hidraw1", &h), HID_ERROR_NOT_CONNECTED);
    // A node that is no HID device: the descriptor ioctl is refused.
    ASSERT_EQ(WriteWholeFile(dir.File("hidraw4"), "x"), Err::Ok);
    // Open goes by the node name in the path: hidraw4 is not in the sysfs tree at all. An ordinary
    // file opens, and the failure shows only at the first HID request.
    ASSERT_EQ(hid.Open("\\\\?\\hid#vid_6b3d&pid_0001#hidraw4", &h), 0u);
    HidCaps caps;
    EXPECT_NE(hid.GetCaps(h, &caps), 0u);
    uint8_t buf[8] = {0};
    EXPECT_NE(hid.GetFeature(h, buf, sizeof(buf)), 0u);
    hid.Close(h);
    uint32_t got = 0;
    // 0 is what a failed Open leaves in the handle, so Read has to refuse it.
    EXPECT_EQ(hid.Read(0, buf, sizeof(buf), 10, &got), HID_ERROR_GEN_FAILURE);
}

#endif

}  // namespace
