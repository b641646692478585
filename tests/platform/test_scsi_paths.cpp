// The pure parts of the POSIX SCSI pass-through backend: Windows-shaped paths from a fake
// sysfs tree (hostile vendor and model strings included), the way back to the device node,
// the SG_IO header and result mapping, and the real backend against a missing node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/PlatDevPaths.h"
#include "platform/PlatFile.h"
#include "platform/PlatScsi.h"
#include "support/TestSupport.h"

#ifndef _WIN32
#include <errno.h>
#include <unistd.h>

#include "platform/posix/PosixScsi.h"
#endif

using namespace plat;

namespace {

// Checks the way from a SCSI generic node to a Windows-style path and back, and the translation of
// a command to and from the SG_IO header. Strings reported by the device are cleaned before they
// enter a path, because '#' separates its parts and the node name is later cut out of it. The
// listing test builds a sysfs tree with AddSg and lets CPosixScsi read it; the last test opens
// paths in a directory that stands in for the device directory.
TEST(ScsiPaths, SanitisedIdStringsAndNodes)
{
    // `max` limits the length, trailing blanks and line ends go, letters become lower case, and
    // other characters except digits turn into '_'. For "Tessarin Key" with its padding, that
    // leaves "tessarin_key" without underscores at the end.
    struct {
        const char* raw;
        size_t max;
        const char* want;
    } cases[] = {
        {"Tessarin", 8, "tessarin"},
        {"Tessarin Key    \n", 16, "tessarin_key"},
        {"../../etc#x\\y&z", 16, "______etc_x_y_z"},
        {"A very long model name indeed", 16, "a_very_long_mode"},
        {"", 8, ""},
        {"\xff\x01ok", 8, "__ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(devpaths::SanitizeIdString(c.raw, c.max), c.want) << c.raw;

    EXPECT_EQ(devpaths::UsbstorPath(SCSI_CLASS_CDROM, "Tessarin", "Tessarin Key", "sg3"),
              "\\\\?\\usbstor#cdrom&ven_tessarin&prod_tessarin_key#sg3#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}");
    // The class shows twice in the result: as the word after usbstor, and in the GUID, whose first
    // group ends in 7 for disks and 8 for CD-ROMs.
    EXPECT_EQ(devpaths::UsbstorPath(SCSI_CLASS_DISK, "X", "USB Key", "sg0"),
              "\\\\?\\usbstor#disk&ven_x&prod_usb_key#sg0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");

    EXPECT_EQ(devpaths::NodeFromPath("\\\\?\\usbstor#cdrom&ven_a&prod_b#sg12#{guid}", "sg"), "sg12");
    EXPECT_EQ(devpaths::NodeFromPath("\\\\?\\USBSTOR#CDROM&VEN_A&PROD_B#SG12#{GUID}", "sg"), "sg12")
        << "a name passed back upper-cased";
    // The node may also be the last part, with no '#' after it.
    EXPECT_EQ(devpaths::NodeFromPath("\\\\?\\hid#vid_6b3d&pid_0001#hidraw2", "hidraw"), "hidraw2");
    // In turn: no number, a letter after the number, a path step, too many digits, no path around
    // the node, and a different kind of node. An empty result means refused.
    for (const char* bad : {"\\\\?\\usbstor#cdrom#sg#x", "\\\\?\\usbstor#cdrom#sg1x#", "\\\\?\\usbstor#cdrom#../sg1#",
                            "\\\\?\\usbstor#cdrom#sg123456#", "sg1", "\\\\?\\a#b#nvme0#"})
        EXPECT_EQ(devpaths::NodeFromPath(bad, "sg"), "") << bad;
}

#ifndef _WIN32

// ASSERT macros need a void function, and a failure leaves this helper only; the calling test goes
// on with the failure recorded.
void Put(const std::string& path, const std::string& text) { ASSERT_EQ(WriteWholeFile(path, text), Err::Ok) << path; }
void Dir(const std::string& path) { ASSERT_EQ(CreateDir(path), Err::Ok) << path; }

// sys/devices/<bus>/.../sgN with device/{type,vendor,model}, linked from class/scsi_generic.
void AddSg(const std::string& root, const std::string& node, bool bUsb, int nType, const std::string& vendor,
           const std::string& model)
{
    // bUsb changes nothing but this directory name, "usb1_sg10" or "ata1_sg3". The backend can
    // therefore learn the bus only from where the class link leads.
    const std::string strDev = root + "/devices/" + (bUsb ? "usb1" : "ata1") + "_" + node;
    Dir(strDev);
    Dir(strDev + "/device");
    Put(strDev + "/device/type", std::to_string(nType) + "\n");
    Put(strDev + "/device/vendor", vendor);
    Put(strDev + "/device/model", model);
    // The class directory must already exist, so the test creates it before the first AddSg call.
    ASSERT_EQ(symlink(strDev.c_str(), (root + "/class/scsi_generic/" + node).c_str()), 0);
}

TEST(ScsiPaths, EnumerationFromAFakeSysfsTree)
{
    testsupport::TempDir dir;
    const std::string sys = dir.File("sys");
    Dir(sys);
    Dir(sys + "/devices");
    Dir(sys + "/class");
    Dir(sys + "/class/scsi_generic");
    AddSg(sys, "sg10", true, 5, "Tessarin", "Tessarin Key    ");
    // The '#' in both strings tries to open a new path part. Cleaned, the vendor is six
    // underscores and the model "tessarin_key_sg9", so the node found later is sg2 and not sg9.
    AddSg(sys, "sg2", true, 5, "../..#", "Tessarin\\Key#sg9");
    AddSg(sys, "sg3", false, 5, "Tessarin", "Tessarin Key");  // not on USB
    AddSg(sys, "sg4", true, 0, "Tessarin", "USB Key");        // disk class

    CPosixScsi scsi(sys, dir.File("dev"));
    std::vector<std::string> paths;
    ASSERT_EQ(scsi.ListInterfaces(SCSI_CLASS_CDROM, &paths), 0u);
    // sg10 was added first and would also sort first as text; the expected order goes by the
    // number. sg3 drops out for its bus and sg4 for its class.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0],
              "\\\\?\\usbstor#cdrom&ven_______&prod_tessarin_key_sg9#sg2#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}")
        << "natural order, hostile strings kept inside their part";
    EXPECT_EQ(paths[1],
              "\\\\?\\usbstor#cdrom&ven_tessarin&prod_tessarin_key#sg10#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}");
    EXPECT_EQ(devpaths::NodeFromPath(paths[0], "sg"), "sg2");
    // The vector still holds the two CD-ROM paths, so a size of 1 shows that the list is replaced
    // and not extended.
    ASSERT_EQ(scsi.ListInterfaces(SCSI_CLASS_DISK, &paths), 0u);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], "\\\\?\\usbstor#disk&ven_tessarin&prod_usb_key#sg4#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");

    CPosixScsi none(dir.File("nosys"), dir.File("dev"));
    EXPECT_NE(none.ListInterfaces(SCSI_CLASS_CDROM, &paths), 0u) << "no scsi_generic class: no list";
}

TEST(ScsiPaths, SgHeaderAndResultMapping)
{
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ScsiCommand cmd;
    cmd.cdbLen = 12;
    cmd.cdb[0] = 0xFA;
    cmd.cdb[1] = 0x3A;
    cmd.direction = SCSI_DATA_OUT;
    cmd.data = data;
    cmd.dataLen = 8;
    cmd.timeoutSec = 300;
    sg_io_hdr_t hdr;
    FillSgHeader(&cmd, &hdr);
    EXPECT_EQ(hdr.interface_id, 'S');
    EXPECT_EQ(hdr.dxfer_direction, SG_DXFER_TO_DEV);
    EXPECT_EQ(hdr.cmd_len, 12);
    // The header points into the command itself, here and for the sense area, so `cmd` has to
    // outlive the request.
    EXPECT_EQ(hdr.cmdp, cmd.cdb);
    EXPECT_EQ(hdr.mx_sb_len, 96);
    EXPECT_EQ(hdr.sbp, cmd.sense);
    EXPECT_EQ(hdr.dxfer_len, 8u);
    EXPECT_EQ(hdr.dxferp, data);
    // The command counts in seconds and the header in milliseconds: 300 becomes 300000.
    EXPECT_EQ(hdr.timeout, 300000u);
    cmd.direction = SCSI_DATA_IN;
    FillSgHeader(&cmd, &hdr);
    EXPECT_EQ(hdr.dxfer_direction, SG_DXFER_FROM_DEV);
    cmd.direction = SCSI_DATA_NONE;
    FillSgHeader(&cmd, &hdr);
    EXPECT_EQ(hdr.dxfer_direction, SG_DXFER_NONE);
    // cmd.dataLen is still 8 at this point; without a data phase the header must carry no length
    // all the same.
    EXPECT_EQ(hdr.dxfer_len, 0u);
    cmd.cdbLen = 200;
    FillSgHeader(&cmd, &hdr);
    EXPECT_EQ(hdr.cmd_len, 16) << "never past the command block";

    // Sense data with a check condition is a carried-out request; transport or driver
    // trouble is a failure.
    hdr = sg_io_hdr_t();
    hdr.status = 0x02;
    hdr.sb_len_wr = 18;
    // Sense data comes with a non-zero driver_status, yet this is a success, while 0x06 below is
    // EIO. SgResult therefore cannot treat every non-zero value as a failure.
    hdr.driver_status = 0x08;
    EXPECT_EQ(SgResult(hdr, &cmd), 0u);
    EXPECT_EQ(cmd.senseLen, 18);
    EXPECT_EQ(cmd.scsiStatus, 0x02);
    hdr = sg_io_hdr_t();
    hdr.sb_len_wr = 200;
    EXPECT_EQ(SgResult(hdr, &cmd), 0u);
    EXPECT_EQ(cmd.senseLen, 96) << "clamped to the sense area";
    hdr = sg_io_hdr_t();
    // Each case starts from a cleared header, so only the field set here can cause the error.
    hdr.host_status = 0x01;
    EXPECT_EQ(SgResult(hdr, &cmd), static_cast<uint32_t>(EIO));
    hdr = sg_io_hdr_t();
    hdr.driver_status = 0x06;
    EXPECT_EQ(SgResult(hdr, &cmd), static_cast<uint32_t>(EIO));
}

TEST(ScsiPaths, TheRealBackendAgainstAMissingNode)
{
    testsupport::TempDir dir;
    CPosixScsi scsi(dir.File("sys"), dir.Path());
    // A non-zero start shows that a failed Open sets the handle to 0.
    SCSI_HANDLE h = 77;
    EXPECT_EQ(scsi.Open("\\\\?\\usbstor#cdrom&ven_a&prod_b#sg7#{x}", &h), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(h, 0u);
    // Refused with the same code as a missing node, since the part with the path step yields no
    // node name.
    EXPECT_EQ(scsi.Open("\\\\?\\usbstor#cdrom&ven_a&prod_b#../etc/passwd#{x}", &h), static_cast<uint32_t>(ENOENT));
    // A node that is no SCSI device: SG_IO is refused by the system.
    Put(dir.File("sg8"), "not a device");
    ASSERT_EQ(scsi.Open("\\\\?\\usbstor#cdrom&ven_a&prod_b#sg8#{x}", &h), 0u);
    ScsiCommand cmd;
    cmd.cdbLen = 12;
    EXPECT_NE(scsi.Execute(h, &cmd), 0u);
    scsi.Close(h);
    // 0 is what a failed Open leaves behind, so it must be turned down as a handle.
    EXPECT_EQ(scsi.Execute(0, &cmd), static_cast<uint32_t>(EBADF));
}

#endif

}  // namespace
