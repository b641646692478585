// The USB transports from two processes: the parent serves a virtual token behind its SCSI
// or HID double through the framing server, two children reach it through the platform's
// interface over loopback TCP and run the token command suite at once. The device mutex
// keeps each send and receive pair together; the doubles would refuse a pair that another
// client interleaved. The server's refusal itself is shown by two clients that skip the
// device mutex.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"
#include "vtoken/pcsc/VtPcscDouble.h"
#include "vtoken/usb/VtFrameServer.h"
#include "vtoken/usb/VtHidDouble.h"
#include "vtoken/usb/VtScsiDouble.h"

#include "it_suite_util.h"
#include "support/TestSupport.h"

#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "platform/PlatPcsc.h"

namespace {

const char* const kScsiPath =
    "\\\\?\\usbstor#cdrom&ven_tessarin&prod_tessarin_key#sg1#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
const char* const kHidPath = "\\\\?\\hid#vid_6b3d&pid_0001#hidraw1";

class UsbFramingTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vtoken::VtFormatToken(m_token, vtoken::SVtFormatParams()), TSR_OK);
        vtoken::SVtOptions opt = m_token.GetOptions();
        opt.m_nMaxAnswerData = vtoken::VT_SCSI_MAX_ANSWER_DATA;
        m_token.SetOptions(opt);
        m_scsi.AddDevice(kScsiPath, plat::SCSI_CLASS_CDROM, &m_token);
        plat::HidCaps caps;
        caps.inputReportLen = caps.outputReportLen = caps.featureReportLen = 513;
        m_hid.AddDevice(kHidPath, caps, &m_token);
        ASSERT_TRUE(m_server.Start());
    }
    void TearDown() override { m_server.Stop(); }

    vtoken::CVirtualToken m_token;
    vtoken::CVtScsiDouble m_scsi;
    vtoken::CVtHidDouble m_hid;
    vtoken::CVtFrameServer m_server{&m_scsi, &m_hid};
};

TEST_P(UsbFramingTest, TwoProcessesRunTheSuiteAndPairsNeverInterleave)
{
    const std::string strKind = GetParam();
    const std::string strPort = std::to_string(m_server.Port());
    testsupport::Child a, b;
    ASSERT_TRUE(a.Start("usb_suite", {strKind, strPort, "4F02"}));
    ASSERT_TRUE(b.Start("usb_suite", {strKind, strPort, "4F03"}));
    ASSERT_TRUE(a.Expect("ready"));
    ASSERT_TRUE(b.Expect("ready"));
    ASSERT_TRUE(a.Send("go"));
    ASSERT_TRUE(b.Send("go"));
    std::vector<suitetest::SSuiteRecord> recs(2);
    std::string line;
    for (int i = 0; i < 2; ++i) {
        testsupport::Child& c = i == 0 ? a : b;
        ASSERT_TRUE(c.ReadLine(&line, 120000));
        ASSERT_TRUE(suitetest::ParseRecordLine(line, &recs[i])) << line;
        EXPECT_EQ(c.Wait(60000), 0);
    }
    for (const suitetest::SSuiteRecord& rec : recs)
        EXPECT_EQ(suitetest::CheckTokenSuite(m_token, rec), "") << std::hex << rec.m_wApp;
    EXPECT_EQ(m_scsi.Violations(), std::vector<std::string>());
    EXPECT_EQ(m_hid.Violations(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Usb, UsbFramingTest, ::testing::Values("scsi", "hid"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// Two clients without the device mutex: the second send before the first receive is
// refused, and so is a receive of the other client's answer.
TEST(UsbFramingServer, RefusesInterleavedPairsFromTwoClients)
{
    vtoken::CVirtualToken token;
    vtoken::CVtScsiDouble scsi;
    scsi.AddDevice(kScsiPath, plat::SCSI_CLASS_CDROM, &token);
    vtoken::CVtFrameServer server(&scsi, nullptr);
    ASSERT_TRUE(server.Start());
    vtoken::CVtScsiRemote one(server.Port()), two(server.Port());
    ASSERT_TRUE(one.Connected());
    ASSERT_TRUE(two.Connected());
    plat::SCSI_HANDLE h1 = 0, h2 = 0;
    ASSERT_EQ(one.Open(kScsiPath, &h1), 0u);
    ASSERT_EQ(two.Open(kScsiPath, &h2), 0u);
    auto send = [](vtoken::CVtScsiRemote& r, plat::SCSI_HANDLE h) {
        uint8_t frame[8] = {0x43, 0x00, 0x05, 0x00, 0x84, 0x00, 0x00, 0x08};
        plat::ScsiCommand c;
        c.targetId = 1;
        c.cdbLen = 12;
        c.cdb[0] = 0xFA;
        c.cdb[1] = 0x3A;
        c.direction = plat::SCSI_DATA_OUT;
        c.data = frame;
        c.dataLen = sizeof(frame);
        c.timeoutSec = 300;
        return r.Execute(h, &c);
    };
    auto receive = [](vtoken::CVtScsiRemote& r, plat::SCSI_HANDLE h, std::vector<uint8_t>* reply) {
        reply->assign(512, 0);
        plat::ScsiCommand c;
        c.targetId = 1;
        c.cdbLen = 12;
        c.cdb[0] = 0xFA;
        c.cdb[1] = 0x08;
        c.direction = plat::SCSI_DATA_IN;
        c.data = reply->data();
        c.dataLen = 512;
        c.timeoutSec = 300;
        return r.Execute(h, &c);
    };
    std::vector<uint8_t> reply;
    ASSERT_EQ(send(one, h1), 0u);
    EXPECT_NE(send(two, h2), 0u) << "a send between the other client's send and receive";
    EXPECT_NE(receive(two, h2, &reply), 0u) << "the other client's answer";
    ASSERT_EQ(receive(one, h1, &reply), 0u);
    EXPECT_EQ(reply[0], 0x52);
    EXPECT_EQ(reply[2], 10u) << "8 bytes of challenge and the status word";
    EXPECT_EQ(scsi.Violations().size(), 2u);
    // The pair is whole again: the other client may go on.
    EXPECT_EQ(send(two, h2), 0u);
    EXPECT_EQ(receive(two, h2, &reply), 0u);
    one.Close(h1);
    two.Close(h2);
    server.Stop();
    EXPECT_EQ(scsi.OpenHandles(), 0u);
    // A stopped server ends its connections: a call fails instead of waiting for an answer.
    EXPECT_NE(one.Open(kScsiPath, &h1), 0u);
    EXPECT_FALSE(one.Connected());
}

}  // namespace

// A child that reaches the parent's double over the framing server and runs the suite
// with its own application: args kind ("scsi" or "hid"), port, application id.
SKF_CHILD_SCENARIO(usb_suite)
{
    if (args.size() != 3)
        return 2;
    const bool bScsi = args[0] == "scsi";
    const uint16_t wPort = static_cast<uint16_t>(std::strtoul(args[1].c_str(), nullptr, 10));
    vtoken::CVtScsiRemote scsi(wPort);
    vtoken::CVtHidRemote hid(wPort);
    if (!scsi.Connected() || !hid.Connected()) {
        testsupport::ChildSend("failed: no connection to port " + args[1]);
        return 4;
    }
    vtoken::CVtPcscDouble pcsc;
    plat::SetPcscForTests(&pcsc);
    plat::SetScsiForTests(&scsi);
    plat::SetHidForTests(&hid);
    TSKeyMgrInit();
    suitetest::SSuiteRecord rec;
    rec.m_wApp = static_cast<u16>(std::strtoul(args[2].c_str(), nullptr, 16));
    testsupport::ChildSend("ready");
    if (!testsupport::ChildExpect("go"))
        return 3;
    std::string strFailure;
    u32 nMask = bScsi ? DEV_TYPE_UDK_CDROM : DEV_TYPE_HID, nCount = 12;
    const char* pszPath = bScsi ? kScsiPath : kHidPath;
    IDevice* pDev = nullptr;
    if (IDevice::EnumDevice(&nMask, nullptr, nullptr, &nCount) != TSR_OK || nCount != 1)
        strFailure = "the device is not listed";
    else if (IDevice::CreateIDevice(pszPath, 0, &pDev) != TSR_OK)
        strFailure = "the device does not open";
    else
        strFailure = suitetest::RunTokenSuite(pDev, &rec);
    if (pDev != nullptr)
        pDev->Release();
    TSKeyMgrFinal();
    plat::SetScsiForTests(nullptr);
    plat::SetHidForTests(nullptr);
    plat::SetPcscForTests(nullptr);
    if (!strFailure.empty()) {
        testsupport::ChildSend("failed: " + strFailure);
        return 1;
    }
    testsupport::ChildSend(suitetest::RecordLine(rec));
    return 0;
}
