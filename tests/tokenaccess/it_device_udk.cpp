// The USB mass-storage transport over the SCSI pass-through double: the byte-exact framing
// of both command blocks and what the double checks of them, the failures the transport
// passes up (sense data after either command, failed requests, hostile reply lengths), the
// enumeration of at most twelve devices per class, the device type from the path, and the
// token command suite through the transport.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "test_device_ccid_util.h"
#include "vtoken/usb/VtScsiDouble.h"

#include "it_suite_util.h"

#include "cspp11/TSKeyMgr/CDevUdk.h"

using namespace devtest;
using vtoken::CVtScsiDouble;

namespace {

// Device paths in the Windows form. The part after usbstor# separates the two classes, and
// EnumerationTypesAndOpen expects a cdrom path to give DEV_TYPE_UDK_CDROM and a disk path
// DEV_TYPE_UDK_DISK.
const std::string kCdrom0 =
    "\\\\?\\usbstor#cdrom&ven_tessarin&prod_tessarin_key#sg3#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
const std::string kDisk0 = "\\\\?\\usbstor#disk&ven_tessarin&prod_usb_key#sg4#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// Gives each index its own path: i = 0 ends up as sg10 and i = 13 as sg23, so no generated path
// equals kCdrom0 (sg3).
std::string CdromPath(int i)
{
    return "\\\\?\\usbstor#cdrom&ven_tessarin&prod_tessarin_key#sg" + std::to_string(10 + i) +
           "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
}

// Fixture that puts m_scsi and m_pcsc behind the platform layer. Tests register cards or tokens on
// m_scsi, open devices with Create and talk to them through Raw or the token suite. Devices opened
// with Create belong to m_vecOpen and must not be released by the test.
class UdkTest : public DeviceLayerTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first, then each transport type gets null pointers, and only then
        // are the doubles installed, so they are in place before a test opens its first device.
        DeviceLayerTest::SetUp();
        for (u32 type : {DEV_TYPE_UDK_DISK, DEV_TYPE_UDK_CDROM, DEV_TYPE_HID, DEV_TYPE_CCID, DEV_TYPE_SD})
            SetDevTransportForTests(type, nullptr, nullptr);
        plat::SetScsiForTests(&m_scsi);
        plat::SetPcscForTests(&m_pcsc);  // no readers
    }
    void TearDown() override
    {
        // Devices are released before the handle count is read, since an open device still holds
        // its handle. A count other than zero afterwards means that some path opened a handle and
        // did not close it.
        for (IDevice* pDev : m_vecOpen)
            pDev->Release();
        m_vecOpen.clear();
        EXPECT_EQ(m_scsi.OpenHandles(), 0u);
        DeviceLayerTest::TearDown();
        plat::SetScsiForTests(nullptr);
        plat::SetPcscForTests(nullptr);
    }
    // Formats a token and registers it under strPath. The token is held through a unique_ptr, so
    // the returned reference and the pointer given to m_scsi stay valid when m_vecTokens grows.
    vtoken::CVirtualToken& AddToken(const std::string& strPath, u32 nClass = plat::SCSI_CLASS_CDROM)
    {
        m_vecTokens.emplace_back(new vtoken::CVirtualToken());
        vtoken::CVirtualToken& t = *m_vecTokens.back();
        EXPECT_EQ(vtoken::VtFormatToken(t, vtoken::SVtFormatParams()), TSR_OK);
        // The options are read, changed in one field and written back, which keeps the other
        // settings. The answer size is limited to what this transport carries, and the log is
        // cleared so that it starts after formatting.
        vtoken::SVtOptions opt = t.GetOptions();
        opt.m_nMaxAnswerData = vtoken::VT_SCSI_MAX_ANSWER_DATA;
        t.SetOptions(opt);
        t.ClearApduLog();
        m_scsi.AddDevice(strPath, nClass, &t);
        return t;
    }
    // Checks the result against expectRv but does not stop the test, so a caller that needs the
    // device must test the pointer for null itself.
    IDevice* Create(const std::string& strName, TSRV expectRv = TSR_OK)
    {
        IDevice* pDev = nullptr;
        EXPECT_EQ(IDevice::CreateIDevice(strName.c_str(), 0, &pDev), expectRv) << strName;
        if (pDev != nullptr)
            m_vecOpen.push_back(pDev);
        return pDev;
    }
    // One raw exchange through the device layer (no chaining: the fixed card answers).
    TSRV Raw(IDevice* pDev, const Bytes& cmd, Bytes* pResp, u32 nRoom = 256)
    {
        // The buffer is prefilled with 0xEE so that an unwanted copy shows up. After success or a
        // card status word it shrinks to the reported length; after any other failure it keeps its
        // full nRoom bytes for the caller to inspect.
        pResp->assign(nRoom, 0xEE);
        u32 nCmd = static_cast<u32>(cmd.size()), nResp = nRoom;
        TSRV rv = static_cast<CDevice*>(pDev)->__SendAPDU(cmd.data(), &nCmd, pResp->data(), &nResp);
        pResp->resize(rv == TSR_OK || IS_CARD_SW(rv) ? nResp : nRoom);
        return rv;
    }

    CVtScsiDouble m_scsi;
    vtoken::CVtPcscDouble m_pcsc;
    std::vector<std::unique_ptr<vtoken::CVirtualToken>> m_vecTokens;
    std::vector<IDevice*> m_vecOpen;
};

TEST_F(UdkTest, TheFramingOfBothCommandBlocks)
{
    CFixedCard card;
    card.m_answer.m_vecData = Hex("01 02 03 04 05 06 07 08");
    m_scsi.AddDevice(kCdrom0, plat::SCSI_CLASS_CDROM, &card);
    IDevice* pDev = Create(kCdrom0);
    ASSERT_NE(pDev, nullptr);
    // Drops the calls made while the device was opened, so the indexes below count from the first
    // exchange.
    m_scsi.ClearCalls();

    Bytes resp;
    ASSERT_EQ(Raw(pDev, Hex("00 84 00 00 08"), &resp), TSR_OK);
    EXPECT_EQ(ToHex(resp), "01 02 03 04 05 06 07 08");
    ASSERT_EQ(card.m_vecSeen.size(), 1u);
    EXPECT_EQ(ToHex(card.m_vecSeen[0]), "00 84 00 00 08");

    const std::vector<vtoken::SVtScsiCall> calls = m_scsi.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].m_bSend);
    EXPECT_EQ(ToHex(Bytes(calls[0].m_byCdb, calls[0].m_byCdb + calls[0].m_byCdbLen)),
              "FA 3A 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(calls[0].m_byDirection, plat::SCSI_DATA_OUT);
    EXPECT_EQ(calls[0].m_nDataLen, 8u);
    // The frame is the byte 43, the command length in two bytes with the high byte first, then the
    // command. Five command bytes give 00 05 and a total of 3 + 5 = 8, the data length checked
    // above.
    EXPECT_EQ(ToHex(calls[0].m_vecData), "43 00 05 00 84 00 00 08");
    EXPECT_EQ(ToHex(Bytes(calls[1].m_byCdb, calls[1].m_byCdb + calls[1].m_byCdbLen)),
              "FA 08 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(calls[1].m_byDirection, plat::SCSI_DATA_IN);
    EXPECT_EQ(calls[1].m_nDataLen, 512u);
    EXPECT_TRUE(calls[1].m_bZeroed) << "the receive buffer is zeroed first";
    for (const vtoken::SVtScsiCall& c : calls) {
        // The unary plus turns the byte fields into int, so a failed check prints a number and not
        // a character.
        EXPECT_EQ(c.m_nTimeout, 300u);
        EXPECT_EQ(+c.m_byPath, 0);
        EXPECT_EQ(+c.m_byTarget, 1);
        EXPECT_EQ(+c.m_byLun, 0);
    }
    EXPECT_TRUE(m_scsi.Violations().empty());

    // The status word, the reset request and the room.
    card.m_answer = vtoken::SVtResponse();
    card.m_answer.m_wSW = 0x6A82;
    // A status word other than 9000 comes back as 0xC0000000 with the word in the low half, and
    // the reported length is zero.
    EXPECT_EQ(Raw(pDev, Hex("00 A4 00 00 02 3F 01"), &resp), 0xC0006A82u);
    EXPECT_TRUE(resp.empty());
    ASSERT_EQ(Raw(pDev, Hex("00 00 00 00 00"), &resp), TSR_OK);
    EXPECT_EQ(ToHex(resp), "3B 02 14") << "the whole reply of the reset request is data";
    card.m_answer.m_vecData = Fill(10, 1);
    card.m_answer.m_wSW = 0x9000;
    // Ten answer bytes do not fit a room of 8, so the call fails and does not deliver a shortened
    // answer.
    EXPECT_EQ(Raw(pDev, Hex("00 B0 00 00 0A"), &resp, 8), TSR_BUFFER_TOO_SMALL);
    // The longest command fits the frame, a longer one is refused before anything is sent.
    m_scsi.ClearCalls();
    Bytes cmd = Hex("00 D6 00 00 00");
    // 509 command bytes and the 3 bytes before them fill 512 exactly. One byte more is refused,
    // and so is a command of 4 bytes, which is shorter than a command header with its length byte.
    cmd.resize(509, 0x5A);
    EXPECT_EQ(Raw(pDev, cmd, &resp), TSR_OK);
    cmd.push_back(0x5A);
    EXPECT_EQ(Raw(pDev, cmd, &resp), TSR_INVALID_PARAM);
    EXPECT_EQ(Raw(pDev, Hex("00 84 00 00"), &resp), TSR_INVALID_PARAM);
    // Only the 509-byte command reached the double, as one send and one receive; the two refused
    // commands added no call.
    EXPECT_EQ(m_scsi.Calls().size(), 2u);
    EXPECT_TRUE(m_scsi.Violations().empty());
}

// One injected fault, the value that goes with it and the result expected from the transport. The
// value matters only for the reply length fault.
struct SFailCase {
    const char* m_pszName;
    vtoken::EVtScsiFault m_eFault;
    u32 m_nValue;
    TSRV m_rv;
};

// The reply length counts data and status word together. 0 and 1 leave no space for a status word,
// and 510 is the first value above the limit. 509 is still accepted, so it yields a card status
// word and not a transport error.
const SFailCase kFailCases[] = {
    {"SenseAfterSend", vtoken::VT_SCSI_SENSE_SEND, 0, TSR_SCSI_SEND_SENSE},
    {"SenseAfterReceive", vtoken::VT_SCSI_SENSE_RECV, 0, TSR_SCSI_RECV_SENSE},
    {"FailedSend", vtoken::VT_SCSI_FAIL_SEND, 0, TSR_DEVICE_ERROR},
    {"FailedReceive", vtoken::VT_SCSI_FAIL_RECV, 0, TSR_DEVICE_ERROR},
    {"ReplyLength0", vtoken::VT_SCSI_REPLY_LENGTH, 0, TSR_RECV_FAILED},
    {"ReplyLength1", vtoken::VT_SCSI_REPLY_LENGTH, 1, TSR_RECV_FAILED},
    {"ReplyLength510", vtoken::VT_SCSI_REPLY_LENGTH, 510, TSR_RECV_FAILED},
    {"ReplyLengthFFFF", vtoken::VT_SCSI_REPLY_LENGTH, 0xFFFF, TSR_RECV_FAILED},
    {"ReplyLength509", vtoken::VT_SCSI_REPLY_LENGTH, 509, 0xC000A5A5u},
};

class UdkFailTest : public UdkTest, public ::testing::WithParamInterface<SFailCase> {};

TEST_P(UdkFailTest, FailuresArePassedUpAndNothingIsCopied)
{
    const SFailCase& c = GetParam();
    CFixedCard card;
    card.m_answer.m_vecData = Hex("11 22");
    m_scsi.AddDevice(kCdrom0, plat::SCSI_CLASS_CDROM, &card);
    IDevice* pDev = Create(kCdrom0);
    ASSERT_NE(pDev, nullptr);
    // The fault is injected after the device is open and is used up by one exchange, which lets
    // the second exchange below succeed.
    m_scsi.InjectFault(c.m_eFault, c.m_nValue);
    Bytes resp;
    // The room of 512 exceeds the 507 data bytes of the longest accepted reply, so
    // TSR_BUFFER_TOO_SMALL cannot hide the result under test.
    EXPECT_EQ(Raw(pDev, Hex("00 84 00 00 02"), &resp, 512), c.m_rv);
    if (IS_CARD_SW(c.m_rv)) {
        // The whole frame: 507 data bytes (the two answered and what the device left after
        // them) and the frame's last two bytes as the status word.
        EXPECT_EQ(resp.size(), 507u);
    } else {
        EXPECT_EQ(resp, Bytes(512, 0xEE)) << "nothing copied";
    }
    // The next exchange is whole again.
    EXPECT_EQ(Raw(pDev, Hex("00 84 00 00 02"), &resp), TSR_OK);
    EXPECT_EQ(ToHex(resp), "11 22");
    EXPECT_TRUE(m_scsi.Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Udk, UdkFailTest, ::testing::ValuesIn(kFailCases),
                         [](const ::testing::TestParamInfo<SFailCase>& i) { return std::string(i.param.m_pszName); });

// A pass-through service that notes the data buffers of the requests, so that a test can
// look at both frames once the exchange is over.
class CFrameWatchScsi : public CVtScsiDouble {
public:
    // Notes the buffer before the double runs, so a request that is made to fail is noted too. A
    // null command is passed on without being read.
    uint32_t Execute(plat::SCSI_HANDLE h, plat::ScsiCommand* cmd) override
    {
        if (cmd != nullptr)
            m_watch.Note(cmd->data, cmd->dataLen);
        return CVtScsiDouble::Execute(h, cmd);
    }
    CBufferWatch m_watch;
};

TEST_F(UdkTest, BothFramesAreWipedOnEveryReturn)
{
    const uint8_t kSecret = 0xB6;  // never in a log line's text
    // This watching double replaces m_scsi for the length of the test, and the fixture's own
    // double is put back at the end, before TearDown.
    CFrameWatchScsi scsi;
    plat::SetScsiForTests(&scsi);
    CFixedCard card;
    scsi.AddDevice(kCdrom0, plat::SCSI_CLASS_CDROM, &card);
    // The transport is used directly and not through Create, so it is not in m_vecOpen and has to
    // be closed by the test.
    CDevUdk dev;
    ASSERT_EQ(dev.__OpenDevice(kCdrom0.c_str()), TSR_OK);
    // A case with m_nTimes of 0 injects nothing; its fault value is only a filler. The room is the
    // length passed to the transport, while the real buffer stays at 64 bytes.
    struct {
        const char* m_pszName;
        vtoken::EVtScsiFault m_eFault;
        uint32_t m_nValue, m_nTimes, m_nRoom;
        uint16_t m_wSW;
        TSRV m_rv;
    } cases[] = {
        {"answer copied", vtoken::VT_SCSI_FAIL_LIST, 0, 0, 64, 0x9000, TSR_OK},
        {"status word", vtoken::VT_SCSI_FAIL_LIST, 0, 0, 64, 0x6A82, 0xC0006A82u},
        {"room too small", vtoken::VT_SCSI_FAIL_LIST, 0, 0, 8, 0x9000, TSR_BUFFER_TOO_SMALL},
        {"reply length refused", vtoken::VT_SCSI_REPLY_LENGTH, 510, 1, 64, 0x9000, TSR_RECV_FAILED},
        {"sense after the send", vtoken::VT_SCSI_SENSE_SEND, 0, 1, 64, 0x9000, TSR_SCSI_SEND_SENSE},
        {"failed send", vtoken::VT_SCSI_FAIL_SEND, 0, 1, 64, 0x9000, TSR_DEVICE_ERROR},
        {"sense after the receive", vtoken::VT_SCSI_SENSE_RECV, 0, 1, 64, 0x9000, TSR_SCSI_RECV_SENSE},
        {"failed receive", vtoken::VT_SCSI_FAIL_RECV, 0, 1, 64, 0x9000, TSR_DEVICE_ERROR},
    };
    // One open device serves all the cases, so each failure must also leave it usable for the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_pszName);
        // Secret bytes travel both ways: 40 in the answer, and 32 in the command, which is a
        // 5-byte header filled up to 37.
        card.m_answer.m_vecData = Bytes(40, kSecret);
        card.m_answer.m_wSW = c.m_wSW;
        if (c.m_nTimes != 0)
            scsi.InjectFault(c.m_eFault, c.m_nValue, c.m_nTimes);
        scsi.m_watch.Clear();
        Bytes cmd = Hex("00 D6 00 00 20");
        cmd.resize(37, kSecret);
        Bytes resp(64);
        u32 nCmd = static_cast<u32>(cmd.size()), nResp = c.m_nRoom;
        const TSRV rv = dev.__SendAPDU(cmd.data(), &nCmd, resp.data(), &nResp);
        // Counted straight after the return, before the checks below run other code.
        const size_t nLeft = scsi.m_watch.BytesLeft(kSecret);
        EXPECT_EQ(rv, c.m_rv);
        // Without a noted buffer the zero count would prove nothing.
        EXPECT_FALSE(scsi.m_watch.Empty());
        EXPECT_EQ(nLeft, 0u);
    }
    EXPECT_TRUE(scsi.Violations().empty());
    dev.__CloseDevice();
    plat::SetScsiForTests(&m_scsi);
}

TEST_F(UdkTest, EnumerationTypesAndOpen)
{
    CFixedCard card;
    // Fourteen matching paths, sg10 to sg23, exceed the limit of twelve, so the list must end at
    // sg21.
    for (int i = 0; i < 14; ++i)
        m_scsi.AddDevice(CdromPath(i), plat::SCSI_CLASS_CDROM, &card);
    m_scsi.AddDevice("\\\\?\\usbstor#cdrom&ven_other&prod_dvd#sg1#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}",
                     plat::SCSI_CLASS_CDROM, &card);
    m_scsi.AddDevice(kDisk0, plat::SCSI_CLASS_DISK, &card);

    DeviceEnumRecord recs[32];
    // nCount goes in as the room of the array, here 32, and comes back as the number of records.
    // The limit of twelve is therefore not caused by the array.
    u32 nMask = DEV_TYPE_UDK_CDROM, nCount = 32;
    ASSERT_EQ(IDevice::EnumDevice(&nMask, recs, nullptr, &nCount), TSR_OK);
    ASSERT_EQ(nCount, 12u) << "twelve devices at most";
    for (u32 i = 0; i < nCount; ++i) {
        EXPECT_EQ(recs[i].szName, CdromPath(static_cast<int>(i)));
        EXPECT_EQ(+recs[i].ulType, DEV_TYPE_UDK_CDROM);
    }
    nMask = DEV_TYPE_UDK_DISK | DEV_TYPE_UDK_CDROM;
    nCount = 32;
    ASSERT_EQ(IDevice::EnumDevice(&nMask, recs, nullptr, &nCount), TSR_OK);
    // The limit holds per class: one disk and twelve CD-ROM devices make 13.
    ASSERT_EQ(nCount, 13u);
    EXPECT_EQ(recs[0].szName, kDisk0) << "disk class first";
    EXPECT_EQ(+recs[0].ulType, DEV_TYPE_UDK_DISK);

    // The usual mask lists CD-ROM-class devices only; the type comes from the path.
    IDevice* pCd = Create(CdromPath(0));
    ASSERT_NE(pCd, nullptr);
    u32 nType = 0;
    ASSERT_EQ(pCd->GetDevType(&nType), TSR_OK);
    EXPECT_EQ(nType, DEV_TYPE_UDK_CDROM);
    // The disk is registered, yet it is refused here. After the enumeration below with the disk
    // mask alone, the same call succeeds.
    Create(kDisk0, TSR_DEVICE_REMOVED);
    nMask = DEV_TYPE_UDK_DISK;
    nCount = 0;
    ASSERT_EQ(IDevice::EnumDevice(&nMask, nullptr, nullptr, &nCount), TSR_OK);
    IDevice* pDisk = Create(kDisk0);
    ASSERT_NE(pDisk, nullptr);
    ASSERT_EQ(pDisk->GetDevType(&nType), TSR_OK);
    EXPECT_EQ(nType, DEV_TYPE_UDK_DISK);

    // A list that cannot be obtained, and a path that cannot be opened.
    m_scsi.InjectFault(vtoken::VT_SCSI_FAIL_LIST);
    nMask = DEV_TYPE_UDK_CDROM;
    nCount = 32;
    EXPECT_EQ(IDevice::EnumDevice(&nMask, recs, nullptr, &nCount), TSR_NOT_SUPPORTED);
    // The result is not checked. The call comes before the open fault so that Create can find the
    // path and get as far as opening it; a path that is not listed would give TSR_DEVICE_REMOVED.
    nMask = DEV_ENUM_MASK;
    nCount = 0;
    IDevice::EnumDevice(&nMask, nullptr, nullptr, &nCount);
    m_scsi.InjectFault(vtoken::VT_SCSI_FAIL_OPEN);
    Create(CdromPath(1), TSR_DEVICE_ERROR);
}

TEST_F(UdkTest, TheTokenCommandSuite)
{
    vtoken::CVirtualToken& token = AddToken(kCdrom0);
    IDevice* pDev = Create(kCdrom0);
    ASSERT_NE(pDev, nullptr);
    suitetest::SSuiteRecord rec;
    // An empty string means success. The run fills rec, and the check then compares that record
    // with the state of the token itself.
    EXPECT_EQ(suitetest::RunTokenSuite(pDev, &rec), "");
    EXPECT_EQ(suitetest::CheckTokenSuite(token, rec), "");
    EXPECT_TRUE(m_scsi.Violations().empty());
}

// Two device objects on one token from two threads: the device mutex keeps each send and
// receive pair together (the double refuses interleaved pairs).
TEST_F(UdkTest, TwoDeviceObjectsNeverInterleaveTheirPairs)
{
    vtoken::CVirtualToken& token = AddToken(kCdrom0);
    IDevice* pA = Create(kCdrom0);
    IDevice* pB = Create(kCdrom0);
    ASSERT_NE(pA, nullptr);
    ASSERT_NE(pB, nullptr);
    suitetest::SSuiteRecord recA, recB;
    // Both runs work on the same token, so the second gets its own value here to keep their
    // results apart.
    recB.m_wApp = 0x4F03;
    std::string strB;
    // strB and recB belong to the thread until join returns, so they are read only after it. The
    // token is also checked only when both runs have ended.
    std::thread t([&] { strB = suitetest::RunTokenSuite(pB, &recB); });
    const std::string strA = suitetest::RunTokenSuite(pA, &recA);
    t.join();
    EXPECT_EQ(strA, "");
    EXPECT_EQ(strB, "");
    EXPECT_EQ(suitetest::CheckTokenSuite(token, recA), "");
    EXPECT_EQ(suitetest::CheckTokenSuite(token, recB), "");
    EXPECT_TRUE(m_scsi.Violations().empty());
}

}  // namespace
