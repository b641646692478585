// The device layer against real pcscd: enumeration, device creation and command exchange
// through the PC/SC transport, with vtokend's card in "Tessarin Smartcard Reader 00 00".
// A second card, a T=0 virtual token in this process, is served in slot 1 ("... 00 01") by
// the test that needs it and taken out again at its end, so that the slot is empty
// otherwise; that card's state is read directly to see what reached it.
// scripts/pcsc-env.sh starts pcscd and vtokend and names itself in ZMT300_PCSC_CTL, which
// the tests use to stop and start pcscd; without it they are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"
#include "vtoken/fixture/VtFormatKey.h"
#include "vtoken/pcsc/VtVpcdClient.h"

#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "platform/PlatPcsc.h"
#include "pcsc/SecondSlotCard.h"

namespace {

using namespace plat;

const char* const kCardReader = "Tessarin Smartcard Reader 00 00";  // vtokend's card
const char* const kSlotReader = pcsctest::kSecondSlotReader;        // empty but for CSlotCard
const uint32_t kWaitMs = 30000;  // pcscd polls the driver; a card shows up within a second or two

// The second card: its own serial number and answer to reset, so that answers tell the
// cards apart.
const std::vector<uint8_t> kSlotSerial = {0x54, 0x53, 0x56, 0x54, 0x00, 0x00, 0x00, 0x02};
const char* const kSlotSerialText = "5453565400000002";
const std::vector<uint8_t> kSlotAtr = {0x3B, 0x6A, 0x00, 0x00, 'T', 'S', 'V', 'T', 'O', 'K', 'E', 'N', '0', '2'};

const char* Ctl() { return std::getenv("ZMT300_PCSC_CTL"); }

bool RunCtl(const char* command)
{
    std::string cmd = std::string("bash '") + Ctl() + "' " + command;
    return std::system(cmd.c_str()) == 0;
}

std::string Hex(const std::vector<uint8_t>& v)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : v) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

bool WaitForReader(const std::string& reader, bool bPresent) { return pcsctest::WaitForReaderCard(reader, bPresent); }

// A formatted T=0 virtual token served in slot 1 for as long as the object lives.
class CSlotCard {
public:
    CSlotCard() : m_card(m_token)
    {
        vtoken::SVtDeviceAttributes attr = m_token.GetAttributes();
        attr.m_vecSerial = kSlotSerial;
        attr.m_vecATR = kSlotAtr;
        m_bReady = m_token.SetAttributes(attr) && vtoken::VtFormatTokenWithFormatKey(m_token) == TSR_OK;
        vtoken::SVtOptions opt = m_token.GetOptions();
        opt.m_bT0 = true;
        m_token.SetOptions(opt);
        m_token.ClearApduLog();
        m_bReady = m_card.Start() && m_bReady;
    }
    ~CSlotCard()
    {
        // The slot is empty again before the next test looks at it.
        EXPECT_TRUE(m_card.Stop());
    }
    bool Ready() const { return m_bReady; }
    vtoken::CVirtualToken& Token() { return m_token; }

private:
    vtoken::CVirtualToken m_token;
    pcsctest::CSecondSlotCard m_card;
    bool m_bReady = false;
};

class PcscDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (Ctl() == nullptr)
            GTEST_SKIP() << "pcscd with vtokend is not running (scripts/pcsc-env.sh start)";
        TSKeyMgrInit();
        m_bInit = true;
        ASSERT_TRUE(WaitForReader(kCardReader, true));
    }
    void TearDown() override
    {
        for (IDevice* pDev : m_vecOpen)
            pDev->Release();
        m_vecOpen.clear();
        if (m_bInit)
            TSKeyMgrFinal();
    }

    // The names of an enumeration with mask 0x1A into records (checked for type and index).
    std::vector<std::string> EnumRecords(TSRV* pRv = nullptr)
    {
        std::vector<DeviceEnumRecord> recs(4 * TS_MAX_DEV_SUM);
        u32 mask = DEV_ENUM_MASK;
        u32 count = static_cast<u32>(recs.size());
        TSRV rv = IDevice::EnumDevice(&mask, recs.data(), nullptr, &count);
        if (pRv != nullptr)
            *pRv = rv;
        else
            EXPECT_EQ(rv, TSR_OK);
        std::vector<std::string> names;
        for (u32 i = 0; i < count && i < recs.size(); ++i) {
            EXPECT_EQ(recs[i].ulType, DEV_TYPE_CCID) << recs[i].szName;
            EXPECT_EQ(recs[i].ulIndex, i) << recs[i].szName;
            names.emplace_back(recs[i].szName);
        }
        return names;
    }
    // The same into a names array (which also fills the name-to-type map).
    std::vector<std::string> EnumNames(TSRV* pRv = nullptr)
    {
        const u32 room = 4 * TS_MAX_DEV_SUM;
        std::vector<char> buf(room * TS_DEV_NAME_LEN, '\0');
        char(*arr)[TS_DEV_NAME_LEN] = reinterpret_cast<char(*)[TS_DEV_NAME_LEN]>(buf.data());
        u32 mask = DEV_ENUM_MASK;
        u32 count = room;
        TSRV rv = IDevice::EnumDevice(&mask, nullptr, arr, &count);
        if (pRv != nullptr)
            *pRv = rv;
        else
            EXPECT_EQ(rv, TSR_OK);
        std::vector<std::string> names;
        for (u32 i = 0; i < count && i < room; ++i)
            names.emplace_back(arr[i]);
        return names;
    }

    IDevice* Open(const char* name, TSRV want = TSR_OK)
    {
        IDevice* pDev = nullptr;
        EXPECT_EQ(IDevice::CreateIDevice(name, 0, &pDev), want) << name;
        if (pDev != nullptr)
            m_vecOpen.push_back(pDev);
        return pDev;
    }
    void Close(IDevice* pDev)
    {
        m_vecOpen.erase(std::remove(m_vecOpen.begin(), m_vecOpen.end(), pDev), m_vecOpen.end());
        pDev->Release();
    }

    static std::string SN(IDevice* pDev)
    {
        char sz[DEV_SN_TEXT_LEN] = {};
        TSRV rv = pDev->GetSN(sz);
        return rv == TSR_OK ? std::string(sz) : "<GetSN failed>";
    }

    // Raw exchange through the device; *pRv gets the result.
    static std::vector<uint8_t> Send(IDevice* pDev, std::vector<uint8_t> cmd, TSRV* pRv, u32 room = 2048)
    {
        std::vector<uint8_t> resp(room);
        u32 cmdLen = static_cast<u32>(cmd.size());
        u32 respLen = room;
        *pRv = pDev->SendAPDU(cmd.data(), &cmdLen, resp.data(), &respLen);
        resp.resize(*pRv == TSR_OK ? respLen : 0);
        return resp;
    }

    bool m_bInit = false;
    std::vector<IDevice*> m_vecOpen;
};

// Only the maker's readers are listed, and of those only the ones that hold a card that
// can be shared; a card put in or taken out changes the list.
TEST_F(PcscDevice, ListsTheMakersReadersWithACardOnly)
{
    EXPECT_EQ(EnumRecords(), std::vector<std::string>{kCardReader});
    EXPECT_EQ(EnumNames(), std::vector<std::string>{kCardReader});

    // A card that another program holds exclusively cannot be used, so it is not listed.
    IPcsc* p = GetPcsc();
    PCSC_CONTEXT other = 0;
    ASSERT_EQ(p->EstablishContext(PCSC_SCOPE_USER, &other), PCSC_S_SUCCESS);
    PCSC_CARD excl = 0;
    u32 proto = 0;
    ASSERT_EQ(p->Connect(other, kCardReader, PCSC_SHARE_EXCLUSIVE, PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1, &excl, &proto),
              PCSC_S_SUCCESS);
    EXPECT_TRUE(EnumRecords().empty());
    EXPECT_EQ(p->Disconnect(excl, PCSC_LEAVE_CARD), PCSC_S_SUCCESS);
    p->ReleaseContext(other);

    {
        CSlotCard slot;
        ASSERT_TRUE(slot.Ready());
        EXPECT_EQ(EnumRecords(), (std::vector<std::string>{kCardReader, kSlotReader}));
        // Each name opens its own card.
        EXPECT_EQ(EnumNames(), (std::vector<std::string>{kCardReader, kSlotReader}));
        IDevice* pSlot = Open(kSlotReader);
        ASSERT_NE(pSlot, nullptr);
        EXPECT_EQ(SN(pSlot), kSlotSerialText);
        IDevice* pCard = Open(kCardReader);
        ASSERT_NE(pCard, nullptr);
        EXPECT_EQ(SN(pCard), Hex(vtoken::SVtDeviceAttributes().m_vecSerial));
        char szName[TS_DEV_NAME_LEN] = {};
        ASSERT_EQ(pSlot->GetDevName(szName), TSR_OK);
        EXPECT_STREQ(szName, kSlotReader);
        Close(pSlot);
    }

    // The card is gone: not listed, and its name no longer makes a device.
    EXPECT_EQ(EnumNames(), std::vector<std::string>{kCardReader});
    Open(kSlotReader, TSR_DEVICE_REMOVED);
}

// A T=0 card answers 61xx to a command with data and 6Cxx to a wrong length; the device's
// exchange collects the answer with GET RESPONSE and sends the header again, through the
// service and the reader driver.
TEST_F(PcscDevice, T0AnswersAreCollectedThroughTheService)
{
    CSlotCard slot;
    ASSERT_TRUE(slot.Ready());
    IDevice* pDev = Open(kSlotReader);
    ASSERT_NE(pDev, nullptr);
    vtoken::CVirtualToken& token = slot.Token();

    // SELECT of the master file: its control information arrives through GET RESPONSE.
    token.ClearApduLog();
    TSRV rv = 0;
    std::vector<uint8_t> fci = Send(pDev, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, &rv);
    ASSERT_EQ(rv, TSR_OK);
    ASSERT_FALSE(fci.empty());
    EXPECT_EQ(fci[0], 0x6F);
    std::vector<vtoken::SVtApduLogEntry> log = token.GetApduLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].m_response.m_wSW, 0x6100 | fci.size());
    EXPECT_TRUE(log[0].m_response.m_vecData.empty());
    EXPECT_EQ(log[1].m_vecCommand, (std::vector<uint8_t>{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(fci.size())}));
    EXPECT_EQ(log[1].m_response.m_vecData, fci);
    EXPECT_EQ(log[1].m_response.m_wSW, 0x9000);

    // The serial-number query asks for 0x31 bytes; the card names the right length first.
    token.ClearApduLog();
    EXPECT_EQ(SN(pDev), kSlotSerialText);
    log = token.GetApduLog();
    ASSERT_EQ(log.size(), 2u);
    const uint8_t nReply = static_cast<uint8_t>(2 + kSlotSerial.size());
    EXPECT_EQ(log[0].m_response.m_wSW, 0x6C00 | nReply);
    EXPECT_EQ(log[1].m_vecCommand, (std::vector<uint8_t>{0x80, 0x32, 0x00, 0x00, nReply}));

    // The 256-byte answer of the longest short command fits without either.
    std::vector<uint8_t> challenge = Send(pDev, {0x00, 0x84, 0x00, 0x00, 0x00}, &rv);
    EXPECT_EQ(rv, TSR_OK);
    EXPECT_EQ(challenge.size(), 256u);
    EXPECT_EQ(challenge, token.GetChallenge());

    // A refusal comes back as the card's status word.
    Send(pDev, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x7E, 0x7E}, &rv);
    EXPECT_EQ(rv, CARD_SW(0x6A82));
}

// Another program resets the card: the next command of ours is answered all the same (the
// transport reconnects and resets the card for itself), and the other program is told of
// that reset in turn.
TEST_F(PcscDevice, CommandAfterAnotherProgramResetTheCardWorks)
{
    CSlotCard slot;
    ASSERT_TRUE(slot.Ready());
    IPcsc* p = GetPcsc();
    const std::vector<uint8_t> challenge = {0x00, 0x84, 0x00, 0x00, 0x08};

    for (const char* reader : {kCardReader, kSlotReader}) {
        SCOPED_TRACE(reader);
        IDevice* pDev = Open(reader);
        ASSERT_NE(pDev, nullptr);
        const std::string strSN = SN(pDev);
        ASSERT_NE(strSN, "<GetSN failed>");
        const bool bSlot = std::string(reader) == kSlotReader;
        if (bSlot) {
            u16 fid = vtoken::FID_APPINFO;
            ASSERT_EQ(pDev->SelectFile(&fid), TSR_OK);
            u16 cur = 0;
            ASSERT_TRUE(slot.Token().CurrentEF(&cur));
            EXPECT_EQ(cur, vtoken::FID_APPINFO);
        }

        PCSC_CONTEXT other = 0;
        ASSERT_EQ(p->EstablishContext(PCSC_SCOPE_USER, &other), PCSC_S_SUCCESS);
        PCSC_CARD theirs = 0;
        u32 proto = 0;
        ASSERT_EQ(p->Connect(other, reader, PCSC_SHARE_SHARED, PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1, &theirs, &proto),
                  PCSC_S_SUCCESS);
        ASSERT_EQ(p->Reconnect(theirs, PCSC_SHARE_SHARED, PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1, PCSC_RESET_CARD, &proto),
                  PCSC_S_SUCCESS);
        if (bSlot) {
            u16 cur = 0;
            EXPECT_FALSE(slot.Token().CurrentEF(&cur)) << "the other program's reset did not reach the card";
        }

        EXPECT_EQ(SN(pDev), strSN);
        TSRV rv = 0;
        EXPECT_EQ(Send(pDev, challenge, &rv).size(), 8u);
        EXPECT_EQ(rv, TSR_OK);

        // Our recovery reset the card: the other connection hears of it, then goes on.
        uint8_t resp[64];
        u32 len = sizeof(resp);
        EXPECT_EQ(p->Transmit(theirs, proto, challenge.data(), static_cast<u32>(challenge.size()), resp, &len),
                  PCSC_W_RESET_CARD);
        ASSERT_EQ(p->Reconnect(theirs, PCSC_SHARE_SHARED, PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1, PCSC_LEAVE_CARD, &proto),
                  PCSC_S_SUCCESS);
        len = sizeof(resp);
        EXPECT_EQ(p->Transmit(theirs, proto, challenge.data(), static_cast<u32>(challenge.size()), resp, &len),
                  PCSC_S_SUCCESS);
        EXPECT_EQ(len, 10u);
        p->Disconnect(theirs, PCSC_LEAVE_CARD);
        p->ReleaseContext(other);

        // Nothing is pending for us afterwards.
        EXPECT_EQ(SN(pDev), strSN);
        Close(pDev);
    }
}

// The reset request (a command whose first four bytes are zero) resets the card and
// returns the answer to reset as the reader reports it.
TEST_F(PcscDevice, ResetRequestReturnsTheAnswerToReset)
{
    CSlotCard slot;
    ASSERT_TRUE(slot.Ready());
    struct Case {
        const char* reader;
        std::vector<uint8_t> atr;
    };
    const Case cases[] = {{kCardReader, vtoken::SVtDeviceAttributes().m_vecATR}, {kSlotReader, kSlotAtr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader);
        IDevice* pDev = Open(c.reader);
        ASSERT_NE(pDev, nullptr);
        const bool bSlot = std::string(c.reader) == kSlotReader;
        if (bSlot) {
            u16 fid = vtoken::FID_APPINFO;
            ASSERT_EQ(pDev->SelectFile(&fid), TSR_OK);
        }

        // Another program's connection: the reader's reset is announced to it.
        IPcsc* p = GetPcsc();
        PCSC_CONTEXT other = 0;
        ASSERT_EQ(p->EstablishContext(PCSC_SCOPE_USER, &other), PCSC_S_SUCCESS);
        PCSC_CARD theirs = 0;
        u32 proto = 0;
        ASSERT_EQ(p->Connect(other, c.reader, PCSC_SHARE_SHARED, PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1, &theirs, &proto),
                  PCSC_S_SUCCESS);

        TSRV rv = 1;
        EXPECT_EQ(Send(pDev, {0x00, 0x00, 0x00, 0x00, 0x00}, &rv, 64), c.atr);
        EXPECT_EQ(rv, TSR_OK);
        if (bSlot) {
            u16 cur = 0;
            EXPECT_FALSE(slot.Token().CurrentEF(&cur)) << "the card was not reset";
        }
        const uint8_t challenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
        uint8_t resp[64];
        u32 len = sizeof(resp);
        EXPECT_EQ(p->Transmit(theirs, proto, challenge, sizeof(challenge), resp, &len), PCSC_W_RESET_CARD)
            << "the reader did not reset the card";
        p->Disconnect(theirs, PCSC_LEAVE_CARD);
        p->ReleaseContext(other);

        char szAtr[DEV_ATR_TEXT_LEN] = {};
        ASSERT_EQ(pDev->GetATR(szAtr), TSR_OK);
        EXPECT_EQ(std::string(szAtr), Hex(c.atr));

        // No room for the answer to reset: a failure, not a cut answer.
        Send(pDev, {0x00, 0x00, 0x00, 0x00, 0x00}, &rv, 4);
        EXPECT_EQ(rv, TSR_FAIL);

        // Commands go on as usual after the reset.
        EXPECT_NE(SN(pDev), "<GetSN failed>");
        Close(pDev);
    }
}

// Starts pcscd again however the test ends.
struct CRestartPcscd {
    bool m_bStopped = false;
    ~CRestartPcscd()
    {
        if (m_bStopped)
            RunCtl("pcscd-start");
    }
};

// With the service stopped nothing is listed and an open device fails without harm; once
// the service is back the enumeration and new devices work again.
TEST_F(PcscDevice, StoppedServiceListsNothingAndARestartedOneWorks)
{
    IDevice* pOld = Open(kCardReader);
    ASSERT_NE(pOld, nullptr);
    const std::string strSN = SN(pOld);
    ASSERT_NE(strSN, "<GetSN failed>");

    CRestartPcscd restart;
    ASSERT_TRUE(RunCtl("pcscd-stop"));
    restart.m_bStopped = true;

    TSRV rv = 0;
    EXPECT_TRUE(EnumNames(&rv).empty()) << "result 0x" << std::hex << rv;
    EXPECT_TRUE(EnumRecords(&rv).empty()) << "result 0x" << std::hex << rv;
    Open(kCardReader, TSR_DEVICE_REMOVED);
    char sz[DEV_SN_TEXT_LEN] = {};
    EXPECT_NE(pOld->GetSN(sz), TSR_OK);

    ASSERT_TRUE(RunCtl("pcscd-start"));
    restart.m_bStopped = false;
    ASSERT_TRUE(WaitForReader(kCardReader, true));

    EXPECT_EQ(EnumNames(), std::vector<std::string>{kCardReader});
    IDevice* pNew = Open(kCardReader);
    ASSERT_NE(pNew, nullptr);
    EXPECT_EQ(SN(pNew), strSN);
    // The device opened under the stopped service is still released cleanly.
    Close(pOld);
    EXPECT_EQ(SN(pNew), strSN);
}

}  // namespace
