// The HID transport over the HID double: the report layout and its padding, the answer
// marker and lengths, the receive time-outs of 20 and 50 seconds, the feature-report mode
// with its send retries and its poll schedule in virtual time, the report lengths accepted
// at open, the error patterns 121 and 1167, the enumeration, and the token command suite
// in both report modes.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "test_device_ccid_util.h"
#include "vtoken/usb/VtHidDouble.h"

#include "it_suite_util.h"
#include "support/VirtualClock.h"

#include "cspp11/TSKeyMgr/CDevHID.h"

using namespace devtest;
using vtoken::CVtHidDouble;

namespace {

// The index goes into both the product id and the hidraw suffix, so two indexes never give the
// same path: 0 gives pid_0100 with hidraw0, and 20 gives pid_0120 with hidraw20.
std::string HidPath(int i, const char* vid = "6b3d")
{
    return std::string("\\\\?\\hid#vid_") + vid + "&pid_0" + std::to_string(100 + i) + "#hidraw" + std::to_string(i);
}

// One length serves input and output reports alike. A zero stands for a report kind the device
// does not have, which is how the tests choose between the two modes.
plat::HidCaps Caps(uint16_t input, uint16_t feature)
{
    plat::HidCaps c;
    c.inputReportLen = input;
    c.outputReportLen = input;
    c.featureReportLen = feature;
    return c;
}

class HidTest : public DeviceLayerTest {
protected:
    // The doubles go in after the base set-up and before a test creates a device, because opens
    // and exchanges run through whichever service is installed at that moment.
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        for (u32 type : {DEV_TYPE_UDK_DISK, DEV_TYPE_UDK_CDROM, DEV_TYPE_HID, DEV_TYPE_CCID, DEV_TYPE_SD})
            SetDevTransportForTests(type, nullptr, nullptr);
        plat::SetHidForTests(&m_hid);
        plat::SetPcscForTests(&m_pcsc);
    }
    // The order matters: devices are released while the HID double is still installed, so that
    // their closes reach it and the handle count can be checked. The service pointers are reset
    // before the fixture's members are destroyed, otherwise they would point at dead doubles.
    void TearDown() override
    {
        for (IDevice* pDev : m_vecOpen)
            pDev->Release();
        m_vecOpen.clear();
        EXPECT_EQ(m_hid.OpenHandles(), 0u);
        DeviceLayerTest::TearDown();
        plat::SetHidForTests(nullptr);
        plat::SetPcscForTests(nullptr);
    }
    // Enumerates the HID devices before creating one and ignores that result, so an injected
    // listing fault does not stop the creation. The fixture owns the returned device through
    // m_vecOpen and releases it in TearDown; a test must not release it itself. A failed creation
    // gives null and stores nothing.
    IDevice* Create(const std::string& strName, TSRV expectRv = TSR_OK)
    {
        u32 nMask = DEV_TYPE_HID, nCount = 0;
        IDevice::EnumDevice(&nMask, nullptr, nullptr, &nCount);
        IDevice* pDev = nullptr;
        EXPECT_EQ(IDevice::CreateIDevice(strName.c_str(), 0, &pDev), expectRv) << strName;
        if (pDev != nullptr)
            m_vecOpen.push_back(pDev);
        return pDev;
    }
    // Puts one device at path 0 and opens it. The call log is cleared afterwards, so counts in the
    // tests begin with the first exchange and leave out the calls made by the open. A null from
    // Create passes through the cast, so callers check it.
    CDevHID* CreateWith(vtoken::IVtCard* pCard, uint16_t input, uint16_t feature)
    {
        m_hid.AddDevice(HidPath(0), Caps(input, feature), pCard);
        CDevHID* p = static_cast<CDevHID*>(Create(HidPath(0)));
        m_hid.ClearCalls();
        return p;
    }
    // Sends one APDU below the public interface. The buffer is filled with 0xEE and cut to the
    // answer length only on success or a card status word. On other results the whole room is
    // kept, so a test can compare it with the fill and see whether anything was copied.
    TSRV Raw(IDevice* pDev, const Bytes& cmd, Bytes* pResp, u32 nRoom = 256)
    {
        pResp->assign(nRoom, 0xEE);
        u32 nCmd = static_cast<u32>(cmd.size()), nResp = nRoom;
        TSRV rv = static_cast<CDevice*>(pDev)->__SendAPDU(cmd.data(), &nCmd, pResp->data(), &nResp);
        pResp->resize(rv == TSR_OK || IS_CARD_SW(rv) ? nResp : nRoom);
        return rv;
    }
    std::vector<vtoken::SVtHidCall> Calls(vtoken::EVtHidOp eOp)
    {
        std::vector<vtoken::SVtHidCall> out;
        for (const vtoken::SVtHidCall& c : m_hid.Calls())
            if (c.m_eOp == eOp)
                out.push_back(c);
        return out;
    }

    // The virtual clock replaces real waiting for the length of each test: sleeps are recorded and
    // can be compared exactly, so a 50-second time-out costs no real time.
    testsupport::CVirtualClockScope m_clock;
    CVtHidDouble m_hid;
    vtoken::CVtPcscDouble m_pcsc;
    std::vector<IDevice*> m_vecOpen;
};

TEST_F(HidTest, ReportLayoutPaddingMarkerAndTimeouts)
{
    CFixedCard card;
    card.m_answer.m_vecData = Fill(8, 0x30);
    CDevHID* pDev = CreateWith(&card, 65, 0);
    ASSERT_NE(pDev, nullptr);
    EXPECT_TRUE(pDev->UsesInputReports());
    EXPECT_EQ(pDev->ReportLength(), 65);

    Bytes resp;
    ASSERT_EQ(Raw(pDev, Hex("00 84 00 00 08"), &resp), TSR_OK);
    EXPECT_EQ(resp, Fill(8, 0x30));
    std::vector<vtoken::SVtHidCall> writes = Calls(vtoken::VT_HID_WRITE);
    ASSERT_EQ(writes.size(), 1u);
    // Report id 00, command marker 43, the APDU length 00 05 with its high byte first, then the
    // five APDU bytes. That makes 9 bytes, and padding fills the report to 65.
    Bytes want = Hex("00 43 00 05 00 84 00 00 08");
    want.resize(65, 0x00);
    EXPECT_EQ(ToHex(writes[0].m_vecData), ToHex(want)) << "id 0, the frame, 56 zero bytes";
    EXPECT_EQ(writes[0].m_nTimeout, 2000u);

    // The receive time-out: 50 s for RSA key generation only.
    struct {
        // The rows vary the bytes that select the long wait. 80 CE with P1 01 and a first data
        // byte of 01 or 00 gets 50 s; a first data byte of 80, a P1 of 00 without data, or class
        // 00 falls back to 20 s.
        const char* cmd;
        uint32_t ms;
    } timeouts[] = {
        {"80 CE 01 00 05 01 02 03 04 05", 50000}, {"80 CE 01 00 05 00 02 03 04 05", 50000},
        {"80 CE 01 00 05 80 02 03 04 05", 20000}, {"80 CE 00 00 00", 20000},
        {"00 CE 01 00 05 01 02 03 04 05", 20000},
    };
    for (const auto& t : timeouts) {
        m_hid.ClearCalls();
        Raw(pDev, Hex(t.cmd), &resp);
        std::vector<vtoken::SVtHidCall> reads = Calls(vtoken::VT_HID_READ);
        ASSERT_EQ(reads.size(), 1u) << t.cmd;
        EXPECT_EQ(reads[0].m_nTimeout, t.ms) << t.cmd;
        EXPECT_EQ(reads[0].m_nLen, 65u);
    }

    // A wrong marker, the status word and the reset request's last two bytes.
    m_hid.InjectFault(vtoken::VT_HID_ANSWER_MARKER, 0x51);
    // The marker fault is used up by this exchange; the next one is expected to reach the card's
    // status word again.
    EXPECT_EQ(Raw(pDev, Hex("00 84 00 00 08"), &resp), TSR_RECV_FAILED);
    card.m_answer.m_wSW = 0x6A82;
    card.m_answer.m_vecData = Fill(4, 1);
    // A card status word comes back as 0xC0000000 combined with the word, here 6A82, and the four
    // data bytes are still delivered with it.
    EXPECT_EQ(Raw(pDev, Hex("00 B0 00 00 04"), &resp), 0xC0006A82u);
    EXPECT_EQ(resp, Fill(4, 1));
    // Four answer bytes do not fit a room of three. The size error takes precedence over the
    // card's 6A82, which is still set.
    EXPECT_EQ(Raw(pDev, Hex("00 B0 00 00 04"), &resp, 3), TSR_BUFFER_TOO_SMALL);
    // The card is still set to 6A82, yet the all-zero header must give success and a three-byte
    // answer.
    EXPECT_EQ(Raw(pDev, Hex("00 00 00 00 00"), &resp), TSR_OK);
    EXPECT_EQ(ToHex(resp), "3B 02 14");

    // A command that does not fit one report is refused, never cut.
    m_hid.ClearCalls();
    card.m_answer.m_wSW = 0x9000;
    // A 65-byte report spends four bytes on id, marker and length, which leaves 61 for the
    // command. 61 bytes must pass, and one more must be refused.
    Bytes cmd = Hex("00 D6 00 00 3B");
    cmd.resize(61, 0x11);
    EXPECT_EQ(Raw(pDev, cmd, &resp), TSR_OK);
    cmd.push_back(0x11);
    EXPECT_EQ(Raw(pDev, cmd, &resp), TSR_INVALID_PARAM);
    // So is a length whose frame length would wrap in 32 bits, before anything is copied.
    for (u32 nHuge = 0xFFFFFFFDu; nHuge != 0; ++nHuge) {
        // Three lengths are tried, FFFFFFFD to FFFFFFFF, and the loop ends when the counter wraps
        // to zero. Adding the three bytes of marker and length to FFFFFFFD already gives 0 in 32
        // bits, so a check made on the sum would let it through.
        u32 nCmd = nHuge, nResp = 256;
        EXPECT_EQ(static_cast<CDevice*>(pDev)->__SendAPDU(cmd.data(), &nCmd, resp.data(), &nResp), TSR_INVALID_PARAM)
            << nHuge;
    }
    // The log was cleared before the 61-byte command, so the single write is that one; the four
    // refused lengths did not reach the device.
    EXPECT_EQ(Calls(vtoken::VT_HID_WRITE).size(), 1u);
    EXPECT_TRUE(m_hid.Violations().empty());
    EXPECT_TRUE(m_clock.Clock().Sleeps().empty()) << "the input-report road never sleeps";
}

// The meaning of m_nValue depends on the fault: it is the claimed answer length for
// VT_HID_ANSWER_LENGTH and an error code for the read, write, get and set faults.
struct SLenCase {
    const char* m_pszName;
    bool m_bFeature;
    vtoken::EVtHidFault m_eFault;
    uint32_t m_nValue;
    TSRV m_rv;
};

// The length field of an answer counts the two status bytes, so 0 and 1 are too short. A 65-byte
// report has room for 61 after its four header bytes, so 62 overruns. A claim of 61 is accepted
// although the real answer is shorter, and the status word is then taken from the report's last
// two bytes, A5 A5.
const SLenCase kLenCases[] = {
    {"Input0", false, vtoken::VT_HID_ANSWER_LENGTH, 0, TSR_RECV_FAILED},
    {"Input1", false, vtoken::VT_HID_ANSWER_LENGTH, 1, TSR_RECV_FAILED},
    {"Input62", false, vtoken::VT_HID_ANSWER_LENGTH, 62, TSR_RECV_FAILED},
    {"InputFFFF", false, vtoken::VT_HID_ANSWER_LENGTH, 0xFFFF, TSR_RECV_FAILED},
    {"Input61", false, vtoken::VT_HID_ANSWER_LENGTH, 61, 0xC000A5A5u},
    {"Feature1", true, vtoken::VT_HID_ANSWER_LENGTH, 1, TSR_RECV_FAILED},
    {"Feature62", true, vtoken::VT_HID_ANSWER_LENGTH, 62, TSR_RECV_FAILED},
    {"Feature61", true, vtoken::VT_HID_ANSWER_LENGTH, 61, 0xC000A5A5u},
    {"InputTimeout", false, vtoken::VT_HID_READ_FAIL, plat::HID_ERROR_TIMEOUT, TSR_RECV_FAILED},
    {"InputGone", false, vtoken::VT_HID_READ_FAIL, plat::HID_ERROR_NOT_CONNECTED, TSR_RECV_FAILED},
    {"WriteFails", false, vtoken::VT_HID_WRITE_FAIL, 0, TSR_SEND_FAILED},
    {"WriteTimesOut", false, vtoken::VT_HID_WRITE_FAIL, plat::HID_ERROR_TIMEOUT, TSR_SEND_FAILED},
    {"FeatureGone", true, vtoken::VT_HID_GET_ERROR, plat::HID_ERROR_NOT_CONNECTED, TSR_RECV_FAILED},
    {"FeatureSetGone", true, vtoken::VT_HID_SET_ERROR, plat::HID_ERROR_NOT_CONNECTED, TSR_SEND_FAILED},
};

class HidLenTest : public HidTest, public ::testing::WithParamInterface<SLenCase> {};

TEST_P(HidLenTest, HostileAnswersAndFailuresCopyNothing)
{
    const SLenCase& c = GetParam();
    CFixedCard card;
    card.m_answer.m_vecData = Hex("11 22");
    // An input length of zero forces feature mode. With both lengths present the transport takes
    // input reports, so 65 and 65 gives input mode.
    CDevHID* pDev = CreateWith(&card, c.m_bFeature ? 0 : 65, 65);
    ASSERT_NE(pDev, nullptr);
    m_hid.InjectFault(c.m_eFault, c.m_nValue);
    Bytes resp;
    EXPECT_EQ(Raw(pDev, Hex("00 84 00 00 02"), &resp, 512), c.m_rv);
    if (IS_CARD_SW(c.m_rv)) {
        // Of the 61 claimed bytes the last two are the status word, which leaves 59 bytes of data.
        EXPECT_EQ(resp.size(), 59u);
    } else {
        EXPECT_EQ(resp, Bytes(512, 0xEE));
    }
    // The same open device must work again straight after the failure, which shows that a bad
    // answer or a lost report leaves no state behind that spoils the next exchange.
    EXPECT_EQ(Raw(pDev, Hex("00 84 00 00 02"), &resp), TSR_OK);
    EXPECT_EQ(ToHex(resp), "11 22");
    EXPECT_TRUE(m_hid.Violations().empty());
    // A device gone ends the feature poll at once.
    if (c.m_eFault == vtoken::VT_HID_GET_ERROR) {
        EXPECT_TRUE(m_clock.Clock().Sleeps().empty());
    }
}

// GoogleTest builds the test names from m_pszName, so a new row needs a unique name made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Hid, HidLenTest, ::testing::ValuesIn(kLenCases),
                         [](const ::testing::TestParamInfo<SLenCase>& i) { return std::string(i.param.m_pszName); });

// The waits of a feature poll that never sees an answer, up to the time-out: polls 1 to
// 9 wait by the schedule, later ones 800 ms, and the wait that reaches the time-out is
// not slept.
std::vector<uint32_t> NeverAnsweredSleeps(uint32_t nTimeoutMs)
{
    // The nine fixed waits add up to 2450 ms. For 20000 ms the loop adds 21 waits of 800, reaching
    // 19250, and stops because the next would give 20050: 30 sleeps in all. For 50000 ms it adds
    // 59 and reaches 49650, 68 sleeps in all.
    std::vector<uint32_t> v = {10, 10, 10, 20, 100, 500, 500, 500, 800};
    uint32_t nTotal = std::accumulate(v.begin(), v.end(), 0u);
    while (nTotal + 800 < nTimeoutMs) {
        v.push_back(800);
        nTotal += 800;
    }
    return v;
}

TEST_F(HidTest, FeaturePollSchedulesInVirtualTime)
{
    CFixedCard card;
    card.m_answer.m_vecData = Hex("AA BB");
    CDevHID* pDev = CreateWith(&card, 0, 65);
    ASSERT_NE(pDev, nullptr);
    EXPECT_FALSE(pDev->UsesInputReports());
    Bytes resp;

    // A row with m_nTimes 0 injects no fault. The first unsuccessful poll is followed by no sleep,
    // so four busy polls give three sleeps and six reads: the look before the set, four busy polls
    // and the answer. A poll that never succeeds also skips its last wait, hence the number of
    // sleeps plus three reads.
    struct {
        const char* m_pszName;
        vtoken::EVtHidFault m_eFault;
        uint32_t m_nValue, m_nTimes;
        const char* m_pszCmd;
        TSRV m_rv;
        std::vector<uint32_t> m_vecSleeps;
        // VT_HID_CONFIG calls are expected only for error 121. Its row has the look before the set
        // and 20 failing polls, 21 reads in all, with one such call per failing poll and a 1000 ms
        // sleep between polls, 19 in all.
        size_t m_nGets, m_nConfigs;
    } cases[] = {
        // The counts of feature reads include the look at what is presented before the set.
        {"ready at once", vtoken::VT_HID_GET_BUSY, 0, 0, "00 84 00 00 02", TSR_OK, {}, 2, 0},
        {"busy for four polls", vtoken::VT_HID_GET_BUSY, 0, 4, "00 84 00 00 02", TSR_OK, {10, 10, 10}, 6, 0},
        {"never answers", vtoken::VT_HID_GET_BUSY, 0, 1000, "00 84 00 00 02", TSR_RECV_FAILED,
         NeverAnsweredSleeps(20000), NeverAnsweredSleeps(20000).size() + 3, 0},
        {"key generation never answers", vtoken::VT_HID_GET_BUSY, 0, 1000, "80 CE 01 00 05 01 00 00 00 00",
         TSR_RECV_FAILED, NeverAnsweredSleeps(50000), NeverAnsweredSleeps(50000).size() + 3, 0},
        {"121 on every poll", vtoken::VT_HID_GET_ERROR, plat::HID_ERROR_TIMEOUT, 1000, "00 84 00 00 02",
         TSR_RECV_FAILED, std::vector<uint32_t>(19, 1000), 21, 20},
        {"other errors follow the schedule", vtoken::VT_HID_GET_ERROR, 31, 3, "00 84 00 00 02", TSR_OK, {10, 10}, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_pszName);
        // Both logs are cleared at the start of each row because the draining loop at the end of
        // the previous row may have added sleeps and calls of its own.
        m_clock.Clock().Clear();
        m_hid.ClearCalls();
        if (c.m_nTimes != 0)
            m_hid.InjectFault(c.m_eFault, c.m_nValue, c.m_nTimes);
        EXPECT_EQ(Raw(pDev, Hex(c.m_pszCmd), &resp), c.m_rv);
        if (c.m_rv == TSR_OK) {
            EXPECT_EQ(ToHex(resp), "AA BB");
        }
        EXPECT_EQ(m_clock.Clock().Sleeps(), c.m_vecSleeps);
        EXPECT_EQ(Calls(vtoken::VT_HID_GET).size(), c.m_nGets);
        EXPECT_EQ(Calls(vtoken::VT_HID_CONFIG).size(), c.m_nConfigs);
        // Whatever faults are left are for this case only.
        for (int i = 0; i < 1000 && c.m_rv != TSR_OK; ++i)
            if (Raw(pDev, Hex("00 84 00 00 02"), &resp) == TSR_OK)
                break;
    }
    EXPECT_TRUE(m_hid.Violations().empty());
}

// Every case runs on a device that still presents the answer of an earlier command (it
// stays presented until the next command): a read-back after 121 must tell it from the
// answer of the command just set.
TEST_F(HidTest, FeatureSendRetries)
{
    // At most 21 sets are made, and ordinary errors are retried without a sleep. Error 121 leaves
    // it open whether the command arrived, so the transport waits 400 ms and reads back. Each
    // row's m_nGets includes the look before the first set. A fault count of 21 on a taken command
    // would show up as further sets if the transport sent it again.
    struct {
        const char* m_pszName;
        vtoken::EVtHidFault m_eFault;
        uint32_t m_nValue, m_nTimes;
        uint16_t m_wSW;
        bool m_bBusy;  // the device is still working when the report is read back
        TSRV m_rv;
        size_t m_nSets, m_nGets;
        std::vector<uint32_t> m_vecSleeps;
    } cases[] = {
        {"21 failures", vtoken::VT_HID_SET_ERROR, 31, 21, 0x9000, false, TSR_SEND_FAILED, 21, 1, {}},
        {"20 failures, then sent", vtoken::VT_HID_SET_ERROR, 31, 20, 0x9000, false, TSR_OK, 21, 2, {}},
        {"device gone",
         vtoken::VT_HID_SET_ERROR,
         plat::HID_ERROR_NOT_CONNECTED,
         1,
         0x9000,
         false,
         TSR_SEND_FAILED,
         1,
         1,
         {}},
        {"121 but taken: its answer is handed on",
         vtoken::VT_HID_SET_TAKEN_121,
         0,
         1,
         0x9000,
         false,
         TSR_OK,
         1,
         2,
         {400}},
        {"121 and taken, answered 63C2: never sent again",
         vtoken::VT_HID_SET_TAKEN_121,
         0,
         21,
         0x63C2,
         false,
         0xC00063C2u,
         1,
         2,
         {400}},
        {"121 and taken, still working: polled, never sent again",
         vtoken::VT_HID_SET_TAKEN_121,
         0,
         21,
         0x9000,
         true,
         TSR_OK,
         1,
         3,
         {400}},
        {"121 and not taken: the earlier answer is no answer, sent again",
         vtoken::VT_HID_SET_ERROR,
         plat::HID_ERROR_TIMEOUT,
         1,
         0x9000,
         false,
         TSR_OK,
         2,
         3,
         {400}},
        {"121 twice, not taken: sent a third time",
         vtoken::VT_HID_SET_ERROR,
         plat::HID_ERROR_TIMEOUT,
         2,
         0x6A82,
         false,
         0xC0006A82u,
         3,
         4,
         {400, 400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_pszName);
        // Each row gets its own double, so faults left over from one row cannot reach the next. It
        // is declared before the device and therefore outlives it.
        CVtHidDouble hid;
        plat::SetHidForTests(&hid);
        CFixedCard card;
        hid.AddDevice(HidPath(0), Caps(0, 65), &card);
        CDevHID dev;
        ASSERT_EQ(dev.__OpenDevice(HidPath(0).c_str()), TSR_OK);
        // The earlier command, answered 11 22 90 00.
        card.m_answer.m_vecData = Hex("11 22");
        Bytes cmd = Hex("00 84 00 00 02"), resp(16);
        u32 nCmd = 5, nResp = 16;
        ASSERT_EQ(dev.__SendAPDU(cmd.data(), &nCmd, resp.data(), &nResp), TSR_OK);
        card.m_vecSeen.clear();
        hid.ClearCalls();

        // The new answer differs from the earlier 11 22, so a stale report handed on by mistake
        // shows in the data check below.
        card.m_answer.m_vecData = Hex("AA BB");
        card.m_answer.m_wSW = c.m_wSW;
        hid.InjectFault(c.m_eFault, c.m_nValue, c.m_nTimes);
        if (c.m_bBusy)
            hid.InjectFault(vtoken::VT_HID_GET_BUSY);
        m_clock.Clock().Clear();
        // In ISO 7816-4 instruction 20 is VERIFY, and 63C2 reports two tries left. Sending such a
        // command twice could cost the user a second try, which is why a taken command must not be
        // repeated.
        cmd = Hex("00 20 00 00 02 31 32");
        nCmd = 7;
        nResp = 16;
        EXPECT_EQ(dev.__SendAPDU(cmd.data(), &nCmd, resp.data(), &nResp), c.m_rv);
        if (c.m_rv == TSR_OK || IS_CARD_SW(c.m_rv)) {
            ASSERT_EQ(nResp, 2u);
            EXPECT_EQ(ToHex(Bytes(resp.begin(), resp.begin() + 2)), "AA BB") << "this command's answer";
        }
        size_t nSets = 0, nGets = 0;
        for (const vtoken::SVtHidCall& call : hid.Calls()) {
            nSets += call.m_eOp == vtoken::VT_HID_SET ? 1 : 0;
            nGets += call.m_eOp == vtoken::VT_HID_GET ? 1 : 0;
        }
        EXPECT_EQ(nSets, c.m_nSets);
        EXPECT_EQ(nGets, c.m_nGets);
        EXPECT_EQ(m_clock.Clock().Sleeps(), c.m_vecSleeps);
        // A send that fails must not have reached the card at all; with every other result the
        // card must have seen the command exactly once, however many sets were made.
        EXPECT_EQ(card.m_vecSeen.size(), c.m_rv == TSR_SEND_FAILED ? 0u : 1u) << "the card saw the command once";
        EXPECT_TRUE(hid.Violations().empty());
        dev.__CloseDevice();
        plat::SetHidForTests(&m_hid);
    }
}

TEST_F(HidTest, ReportLengthsAtOpen)
{
    CFixedCard card;
    // Input reports win when both kinds exist, even with different lengths. The accepted range
    // runs from 4, which is just id, marker and length, up to 513; 3 and 514 are refused.
    struct {
        uint16_t m_nInput, m_nFeature;
        TSRV m_rv;
        bool m_bInput;
        uint16_t m_nLen;
    } cases[] = {
        {65, 0, TSR_OK, true, 65},      {0, 65, TSR_OK, false, 65},       {65, 33, TSR_OK, true, 65},
        {513, 0, TSR_OK, true, 513},    {514, 0, TSR_DEVICE_ERROR, 0, 0}, {0, 514, TSR_DEVICE_ERROR, 0, 0},
        {0, 0, TSR_DEVICE_ERROR, 0, 0}, {3, 0, TSR_DEVICE_ERROR, 0, 0},   {4, 0, TSR_OK, true, 4},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i);
        // Paths start at 1, so path 1 belongs to the first row, a device that opens normally. The
        // checks after the loop use it again, so that the injected fault is the sole cause of
        // their failures.
        const std::string strPath = HidPath(++i);
        m_hid.AddDevice(strPath, Caps(c.m_nInput, c.m_nFeature), &card);
        // The device is not closed explicitly. Its destructor has to give the handle back, or the
        // zero-handle check of a later refused row would fail.
        CDevHID dev;
        EXPECT_EQ(dev.__OpenDevice(strPath.c_str()), c.m_rv);
        if (c.m_rv == TSR_OK) {
            EXPECT_EQ(dev.UsesInputReports(), c.m_bInput);
            EXPECT_EQ(dev.ReportLength(), c.m_nLen);
        } else {
            // A refused open keeps nothing: no handle, and no exchange with its report length.
            EXPECT_EQ(m_hid.OpenHandles(), 0u);
            m_hid.ClearCalls();
            Bytes cmd = Hex("00 84 00 00 02"), resp(8);
            u32 nCmd = 5, nResp = 8;
            EXPECT_EQ(dev.__SendAPDU(cmd.data(), &nCmd, resp.data(), &nResp), TSR_SEND_FAILED);
            EXPECT_TRUE(m_hid.Calls().empty());
        }
    }
    // Capabilities that cannot be read, a path that cannot be opened.
    m_hid.InjectFault(vtoken::VT_HID_FAIL_CAPS);
    // One object goes through two failed opens in a row, and after each of them an exchange must
    // still be refused.
    CDevHID dev;
    EXPECT_EQ(dev.__OpenDevice(HidPath(1).c_str()), TSR_DEVICE_ERROR);
    EXPECT_EQ(m_hid.OpenHandles(), 0u) << "closed at once";
    m_hid.ClearCalls();
    Bytes resp(8);
    u32 nCmd = 5, nResp = 8;
    EXPECT_EQ(dev.__SendAPDU(Hex("00 84 00 00 02").data(), &nCmd, resp.data(), &nResp), TSR_SEND_FAILED);
    EXPECT_TRUE(m_hid.Calls().empty());
    m_hid.InjectFault(vtoken::VT_HID_FAIL_OPEN);
    EXPECT_EQ(dev.__OpenDevice(HidPath(1).c_str()), TSR_DEVICE_ERROR);
    EXPECT_EQ(dev.__SendAPDU(Hex("00 84 00 00 02").data(), &nCmd, resp.data(), &nResp), TSR_SEND_FAILED)
        << "without an open device";
}

// A HID service that notes every report buffer the transport handed it, so that a test
// can look at them once the exchange is over.
class CReportWatchHid : public CVtHidDouble {
public:
    // The four overrides note the buffer and then forward the call unchanged, so the double
    // behaves as usual. Reports in both directions are noted, since commands and answers can each
    // carry secrets.
    uint32_t Write(plat::HID_HANDLE h, const uint8_t* report, uint32_t len, uint32_t timeoutMs) override
    {
        m_watch.Note(report, len);
        return CVtHidDouble::Write(h, report, len, timeoutMs);
    }
    uint32_t Read(plat::HID_HANDLE h, uint8_t* report, uint32_t len, uint32_t timeoutMs, uint32_t* got) override
    {
        m_watch.Note(report, len);
        return CVtHidDouble::Read(h, report, len, timeoutMs, got);
    }
    uint32_t SetFeature(plat::HID_HANDLE h, const uint8_t* report, uint32_t len) override
    {
        m_watch.Note(report, len);
        return CVtHidDouble::SetFeature(h, report, len);
    }
    uint32_t GetFeature(plat::HID_HANDLE h, uint8_t* report, uint32_t len) override
    {
        m_watch.Note(report, len);
        return CVtHidDouble::GetFeature(h, report, len);
    }
    CBufferWatch m_watch;
};

TEST_F(HidTest, TheReportsAreWipedOnEveryReturn)
{
    const uint8_t kSecret = 0xB6;  // never in a log line's text
    // Rows with m_nTimes 0 inject nothing, so their fault value is just a filler. A room of 8 is
    // too small for the 40-byte answer, and 21 set errors use up every send attempt.
    struct {
        const char* m_pszName;
        bool m_bFeature;
        vtoken::EVtHidFault m_eFault;
        uint32_t m_nValue, m_nTimes;
        uint32_t m_nRoom;
        uint16_t m_wSW;
        TSRV m_rv;
    } cases[] = {
        {"input: answer copied", false, vtoken::VT_HID_GET_BUSY, 0, 0, 64, 0x9000, TSR_OK},
        {"input: status word", false, vtoken::VT_HID_GET_BUSY, 0, 0, 64, 0x6A82, 0xC0006A82u},
        {"input: room too small", false, vtoken::VT_HID_GET_BUSY, 0, 0, 8, 0x9000, TSR_BUFFER_TOO_SMALL},
        {"input: wrong marker", false, vtoken::VT_HID_ANSWER_MARKER, 0x51, 1, 64, 0x9000, TSR_RECV_FAILED},
        {"input: hostile length", false, vtoken::VT_HID_ANSWER_LENGTH, 0xFFFF, 1, 64, 0x9000, TSR_RECV_FAILED},
        {"input: write fails", false, vtoken::VT_HID_WRITE_FAIL, 0, 1, 64, 0x9000, TSR_SEND_FAILED},
        {"feature: answer copied", true, vtoken::VT_HID_GET_BUSY, 0, 0, 64, 0x9000, TSR_OK},
        {"feature: room too small", true, vtoken::VT_HID_GET_BUSY, 0, 0, 8, 0x9000, TSR_BUFFER_TOO_SMALL},
        {"feature: hostile length", true, vtoken::VT_HID_ANSWER_LENGTH, 1, 1, 64, 0x9000, TSR_RECV_FAILED},
        {"feature: 121, taken, answer handed on", true, vtoken::VT_HID_SET_TAKEN_121, 0, 1, 64, 0x9000, TSR_OK},
        {"feature: 121, not taken, sent again", true, vtoken::VT_HID_SET_ERROR, plat::HID_ERROR_TIMEOUT, 1, 64, 0x9000,
         TSR_OK},
        {"feature: set fails", true, vtoken::VT_HID_SET_ERROR, 31, 21, 64, 0x9000, TSR_SEND_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_pszName);
        CReportWatchHid hid;
        plat::SetHidForTests(&hid);
        CFixedCard card;
        hid.AddDevice(HidPath(0), Caps(c.m_bFeature ? 0 : 65, 65), &card);
        CDevHID dev;
        ASSERT_EQ(dev.__OpenDevice(HidPath(0).c_str()), TSR_OK);
        // An earlier answer of secret bytes stays presented in feature mode.
        card.m_answer.m_vecData = Bytes(40, kSecret);
        Bytes cmd = Hex("00 84 00 00 28"), resp(64);
        u32 nCmd = 5, nResp = 64;
        ASSERT_EQ(dev.__SendAPDU(cmd.data(), &nCmd, resp.data(), &nResp), TSR_OK);
        // Only the second exchange is judged; the buffers noted during the first are dropped here.
        hid.m_watch.Clear();

        card.m_answer.m_wSW = c.m_wSW;
        if (c.m_nTimes != 0)
            hid.InjectFault(c.m_eFault, c.m_nValue, c.m_nTimes);
        // A command that carries secret bytes, answered with secret bytes.
        cmd = Hex("00 D6 00 00 20");
        // Five header bytes and 0x20, that is 32, secret data bytes make 37.
        cmd.resize(37, kSecret);
        nCmd = static_cast<u32>(cmd.size());
        nResp = c.m_nRoom;
        // The buffer holds 64 bytes in every row; only the room announced in nResp shrinks to 8.
        resp.assign(64, 0);
        const TSRV rv = dev.__SendAPDU(cmd.data(), &nCmd, resp.data(), &nResp);
        // The remaining secret bytes are counted straight after the exchange, before any check
        // runs and before the device is closed.
        const size_t nLeft = hid.m_watch.BytesLeft(kSecret);
        EXPECT_EQ(rv, c.m_rv);
        // Without a noted buffer the zero count below would prove nothing.
        EXPECT_FALSE(hid.m_watch.Empty());
        EXPECT_EQ(nLeft, 0u);
        dev.__CloseDevice();
        plat::SetHidForTests(&m_hid);
    }
}

TEST_F(HidTest, Enumeration)
{
    CFixedCard card;
    for (int i = 0; i < 14; ++i)
        m_hid.AddDevice(HidPath(i), Caps(65, 0), &card);
    m_hid.AddDevice(HidPath(20, "046d"), Caps(65, 0), &card);
    DeviceEnumRecord recs[32];
    u32 nMask = DEV_TYPE_HID, nCount = 32;
    ASSERT_EQ(IDevice::EnumDevice(&nMask, recs, nullptr, &nCount), TSR_OK);
    // Fourteen devices with the usual vendor id are present and there is room for 32 records, yet
    // the listing stops at twelve. The loop below checks that they are the first twelve, in the
    // order they were added.
    ASSERT_EQ(nCount, 12u);
    for (u32 i = 0; i < nCount; ++i) {
        EXPECT_EQ(recs[i].szName, HidPath(static_cast<int>(i)));
        EXPECT_EQ(+recs[i].ulType, DEV_TYPE_HID);
    }
    nMask = DEV_ENUM_MASK;
    // The count goes in as the room and comes back as the number found, so it has to be set again
    // before each call.
    nCount = 32;
    ASSERT_EQ(IDevice::EnumDevice(&nMask, recs, nullptr, &nCount), TSR_OK);
    EXPECT_EQ(nCount, 0u) << "the usual mask never lists HID devices";
    m_hid.InjectFault(vtoken::VT_HID_FAIL_LIST);
    nMask = DEV_TYPE_HID;
    nCount = 32;
    EXPECT_EQ(IDevice::EnumDevice(&nMask, recs, nullptr, &nCount), TSR_NOT_SUPPORTED);
    // A failed listing must not stop a device from being created by its path afterwards.
    IDevice* pDev = Create(HidPath(3));
    ASSERT_NE(pDev, nullptr);
    u32 nType = 0;
    ASSERT_EQ(pDev->GetDevType(&nType), TSR_OK);
    EXPECT_EQ(nType, DEV_TYPE_HID);
}

class HidSuiteTest : public HidTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HidSuiteTest, TheTokenCommandSuite)
{
    const bool bFeature = GetParam();
    vtoken::CVirtualToken token;
    ASSERT_EQ(vtoken::VtFormatToken(token, vtoken::SVtFormatParams()), TSR_OK);
    vtoken::SVtOptions opt = token.GetOptions();
    // The token's answers are limited to what a 513-byte report can carry, because one answer must
    // fit one report. The options are changed in a copy and take effect with SetOptions.
    opt.m_nMaxAnswerData = vtoken::VtHidMaxAnswerData(513);
    token.SetOptions(opt);
    // A report length of 513 leaves 509 bytes for a command, whereas 65 would leave 61 and long
    // commands of the suite could be refused.
    m_hid.AddDevice(HidPath(0), Caps(bFeature ? 0 : 513, 513), &token);
    IDevice* pDev = Create(HidPath(0));
    ASSERT_NE(pDev, nullptr);
    suitetest::SSuiteRecord rec;
    // The run fills the record through the device, and the check that follows compares the token's
    // own state with it, so the two calls must stay in this order.
    EXPECT_EQ(suitetest::RunTokenSuite(pDev, &rec), "");
    EXPECT_EQ(suitetest::CheckTokenSuite(token, rec), "");
    EXPECT_TRUE(m_hid.Violations().empty());
}

// Bool supplies false and then true, so the whole suite runs once over input reports and once over
// feature reports.
INSTANTIATE_TEST_SUITE_P(Hid, HidSuiteTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Feature" : "Input"; });

}  // namespace
