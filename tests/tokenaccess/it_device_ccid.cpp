// The PC/SC transport over the smart-card service double: which readers are listed, the
// service context's life, reader names, the raw exchange with its answer checks, recovery
// from a reset by another program, the answer to reset and the negotiated protocol.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_device_ccid_util.h"

using namespace devtest;
using vtoken::CVtPcscDouble;

namespace {

const std::string kReader0 = CVtPcscDouble::MakerReaderName(0);
const std::string kReader1 = CVtPcscDouble::MakerReaderName(1);

// With the usual mask the result is the last transport's, the SD card's; the readers'
// own result shows with mask 8.
std::vector<std::string> ListRecords(TSRV expectRv = TSR_OK, u32 nMask = DEV_ENUM_MASK)
{
    DeviceEnumRecord recs[12];
    u32 nCount = 12;
    EXPECT_EQ(IDevice::EnumDevice(&nMask, recs, nullptr, &nCount), expectRv);
    std::vector<std::string> out;
    for (u32 i = 0; i < nCount; ++i) {
        EXPECT_EQ(+recs[i].ulType, DEV_TYPE_CCID);
        EXPECT_EQ(+recs[i].ulIndex, i);
        out.push_back(recs[i].szName);
    }
    return out;
}

TEST_F(CcidTest, OnlyTheMakersReadersWithACardAreListed)
{
    CFixedCard other, upper;
    AddFormattedToken(kReader0);
    ASSERT_TRUE(m_pcsc.AddReader(kReader1));
    ASSERT_TRUE(m_pcsc.AddReader("Virtual PCD 00 00", &other));
    ASSERT_TRUE(m_pcsc.AddReader("TESSARIN SMARTCARD READER 7", &upper));

    EXPECT_EQ(ListRecords(), (std::vector<std::string>{kReader0, "TESSARIN SMARTCARD READER 7"}));
    std::vector<std::string> connected;
    for (const auto& c : Calls(vtoken::VT_PCSC_CONNECT)) {
        connected.push_back(c.m_strReader);
        EXPECT_EQ(c.m_nShareMode, plat::PCSC_SHARE_SHARED);
        EXPECT_EQ(c.m_nProtocols, plat::PCSC_PROTOCOL_T0 | plat::PCSC_PROTOCOL_T1);
    }
    EXPECT_EQ(connected, (std::vector<std::string>{kReader0, kReader1, "TESSARIN SMARTCARD READER 7"}))
        << "a reader without the maker's name is never connected to";
    EXPECT_EQ(m_pcsc.OpenConnections(), 0u) << "the test connections are closed";
    EXPECT_EQ(Calls(vtoken::VT_PCSC_ESTABLISH).size(), 1u);

    // A card held exclusively elsewhere cannot be shared: not listed.
    plat::PCSC_CONTEXT hCtx = 0;
    plat::PCSC_CARD hCard = 0;
    u32 nProto = 0;
    ASSERT_EQ(m_pcsc.EstablishContext(plat::PCSC_SCOPE_USER, &hCtx), plat::PCSC_S_SUCCESS);
    ASSERT_EQ(m_pcsc.Connect(hCtx, kReader0, plat::PCSC_SHARE_EXCLUSIVE, plat::PCSC_PROTOCOL_T0, &hCard, &nProto),
              plat::PCSC_S_SUCCESS);
    EXPECT_EQ(ListRecords(), (std::vector<std::string>{"TESSARIN SMARTCARD READER 7"}));
    EXPECT_EQ(Calls(vtoken::VT_PCSC_ESTABLISH).size(), 2u) << "the context is kept between enumerations";
    m_pcsc.Disconnect(hCard, plat::PCSC_LEAVE_CARD);
    m_pcsc.ReleaseContext(hCtx);
}

TEST_F(CcidTest, ServiceFailuresAndRetries)
{
    AddFormattedToken(kReader0);
    ASSERT_EQ(ListRecords().size(), 1u);

    // A stopped service lists nothing and loses the context.
    m_pcsc.SetServiceRunning(false);
    EXPECT_TRUE(ListRecords().empty());
    EXPECT_EQ(m_pcsc.OpenContexts(), 0u);
    m_pcsc.SetServiceRunning(true);
    EXPECT_EQ(ListRecords(), std::vector<std::string>{kReader0});

    // One ordinary failure: listed on the second try, under a new context.
    m_pcsc.ClearCallLog();
    m_pcsc.FailNext(vtoken::VT_PCSC_LIST, plat::PCSC_F_COMM_ERROR);
    EXPECT_EQ(ListRecords(), std::vector<std::string>{kReader0});
    EXPECT_EQ(Calls(vtoken::VT_PCSC_LIST).size(), 2u);
    EXPECT_EQ(Calls(vtoken::VT_PCSC_RELEASE).size(), 1u);
    EXPECT_EQ(Calls(vtoken::VT_PCSC_ESTABLISH).size(), 1u);
    EXPECT_EQ(m_pcsc.OpenContexts(), 1u);

    // Three failures: the readers' enumeration fails, after three listings; the SD card's
    // result comes last with the usual mask.
    m_pcsc.ClearCallLog();
    m_pcsc.FailNext(vtoken::VT_PCSC_LIST, plat::PCSC_F_COMM_ERROR, 3);
    EXPECT_TRUE(ListRecords(TSR_OK).empty());
    m_pcsc.ClearCallLog();
    m_pcsc.FailNext(vtoken::VT_PCSC_LIST, plat::PCSC_F_COMM_ERROR, 3);
    EXPECT_TRUE(ListRecords(TSR_FAIL, DEV_TYPE_CCID).empty());
    EXPECT_EQ(Calls(vtoken::VT_PCSC_LIST).size(), 3u);
    EXPECT_EQ(m_pcsc.OpenContexts(), 0u);

    // No readers at all is no failure.
    ASSERT_TRUE(m_pcsc.RemoveReader(kReader0));
    EXPECT_TRUE(ListRecords().empty());

    // A context that cannot be made.
    m_pcsc.FailNext(vtoken::VT_PCSC_ESTABLISH, plat::PCSC_E_NO_SERVICE);
    TSKeyMgrFinal();
    TSKeyMgrInit();
    EXPECT_TRUE(ListRecords(TSR_FAIL, DEV_TYPE_CCID).empty());
}

TEST_F(CcidTest, TheContextStaysWhileAConnectionUsesIt)
{
    vtoken::CVirtualToken& token = AddFormattedToken(kReader0);
    IDevice* pDev = Create(kReader0);
    ASSERT_NE(pDev, nullptr);
    EXPECT_EQ(m_pcsc.OpenContexts(), 1u);

    // Listings fail: the enumeration gives up its context, but the connection keeps it.
    m_pcsc.FailNext(vtoken::VT_PCSC_LIST, plat::PCSC_F_COMM_ERROR, 3);
    EXPECT_TRUE(ListRecords(TSR_FAIL, DEV_TYPE_CCID).empty());
    EXPECT_EQ(m_pcsc.OpenContexts(), 1u);
    char szSN[DEV_SN_TEXT_LEN];
    ASSERT_EQ(pDev->GetSN(szSN), TSR_OK);
    EXPECT_STREQ(szSN, "5453565400000001");

    // A new enumeration and a second device use a new context; the old one goes with its
    // last connection.
    EXPECT_EQ(ListRecords(), std::vector<std::string>{kReader0});
    IDevice* pSecond = Create(kReader0);
    ASSERT_NE(pSecond, nullptr);
    EXPECT_EQ(m_pcsc.OpenContexts(), 2u);
    Close(pDev);
    EXPECT_EQ(m_pcsc.OpenContexts(), 1u);
    ASSERT_EQ(pSecond->GetSN(szSN), TSR_OK);
    Close(pSecond);
    EXPECT_EQ(m_pcsc.OpenContexts(), 1u) << "the current context is kept for later use";
    TSKeyMgrFinal();
    EXPECT_EQ(m_pcsc.OpenContexts(), 0u);
    TSKeyMgrInit();
    (void)token;
}

TEST_F(CcidTest, TheReaderNameIsKeptAsListed)
{
    AddFormattedToken(kReader0);
    IDevice* pDev = Create("TESSARIN SMARTCARD READER 0");
    ASSERT_NE(pDev, nullptr);
    EXPECT_EQ(Calls(vtoken::VT_PCSC_CONNECT).back().m_strReader, kReader0);
    char szName[TS_DEV_NAME_LEN];
    ASSERT_EQ(pDev->GetDevName(szName), TSR_OK);
    EXPECT_EQ(std::string(szName), kReader0);
    u32 nType = 0;
    ASSERT_EQ(pDev->GetDevType(&nType), TSR_OK);
    EXPECT_EQ(nType, DEV_TYPE_CCID);

    // The name handed out opens the device again.
    IDevice* pAgain = Create(szName);
    ASSERT_NE(pAgain, nullptr);
    EXPECT_EQ(m_pcsc.OpenConnections(), 2u);

    // A reader that is not there.
    Create("Tessarin Smartcard Reader 9", TSR_DEVICE_REMOVED);
    // A reader whose card left after it was listed.
    ASSERT_TRUE(m_pcsc.RemoveCard(kReader0));
    Create(kReader0, TSR_DEVICE_ERROR);
}

TEST_F(CcidTest, RawExchangeAnswersAndRoom)
{
    CFixedCard card;
    ASSERT_TRUE(m_pcsc.AddReader(kReader0, &card));
    IDevice* pDev = Create(kReader0);
    ASSERT_NE(pDev, nullptr);

    // 90 00 without data.
    Bytes out;
    uint32_t nLen = 0;
    EXPECT_EQ(Send(pDev, "80 CA 00 00 00", 64, &out, &nLen), TSR_OK);
    EXPECT_EQ(nLen, 0u);
    EXPECT_EQ(ToHex(card.m_vecSeen.back()), "80 CA 00 00 00");

    // 300 data bytes do not fit a room of 256.
    card.m_answer.m_vecData = Fill(300, 0);
    EXPECT_EQ(Send(pDev, "80 CA 00 00 00", 256, &out, &nLen), TSR_BUFFER_TOO_SMALL);
    EXPECT_EQ(nLen, 256u);
    EXPECT_EQ(Send(pDev, "80 CA 00 00 00", 300, &out, &nLen), TSR_OK);
    EXPECT_EQ(out, Fill(300, 0));

    // A status word other than 9000.
    card.m_answer.m_vecData = Hex("01 02");
    card.m_answer.m_wSW = 0x6A82;
    EXPECT_EQ(Send(pDev, "80 CA 00 00 00", 64, &out, &nLen), 0xC0006A82u);

    // A card that is gone.
    ASSERT_TRUE(m_pcsc.RemoveCard(kReader0));
    EXPECT_EQ(Send(pDev, "80 CA 00 00 00", 64, &out, &nLen), TSR_FAIL);
}

// A service whose transmissions answer fewer bytes than a status word.
class CShortAnswerPcsc : public CVtPcscDouble {
public:
    uint32_t Transmit(plat::PCSC_CARD card, uint32_t protocol, const uint8_t* send, uint32_t sendLen, uint8_t* recv,
                      uint32_t* recvLen) override
    {
        uint32_t rv = CVtPcscDouble::Transmit(card, protocol, send, sendLen, recv, recvLen);
        if (rv == plat::PCSC_S_SUCCESS && m_bShort)
            *recvLen = 1;
        return rv;
    }
    bool m_bShort = false;
};

TEST_F(CcidTest, AnAnswerShorterThanItsStatusWordIsAReceiveFailure)
{
    CShortAnswerPcsc pcsc;
    plat::SetPcscForTests(&pcsc);
    CFixedCard card;
    ASSERT_TRUE(pcsc.AddReader(kReader0, &card));
    IDevice* pDev = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(kReader0.c_str(), 0, &pDev), TSR_OK);
    pcsc.m_bShort = true;
    EXPECT_EQ(Send(pDev, "80 CA 00 00 00", 64, nullptr), TSR_RECV_FAILED);
    pDev->Release();
    TSKeyMgrFinal();
    TSKeyMgrInit();
    plat::SetPcscForTests(&m_pcsc);
}

TEST_F(CcidTest, AResetByAnotherProgramIsRecoveredTransparently)
{
    vtoken::CVirtualToken& token = AddFormattedToken(kReader0);
    IDevice* pDev = Create(kReader0);
    ASSERT_NE(pDev, nullptr);
    char szSN[DEV_SN_TEXT_LEN];
    ASSERT_EQ(pDev->GetSN(szSN), TSR_OK);

    ASSERT_TRUE(m_pcsc.ResetCard(kReader0));
    m_pcsc.ClearCallLog();
    token.ClearApduLog();
    ASSERT_EQ(pDev->GetSN(szSN), TSR_OK);
    EXPECT_STREQ(szSN, "5453565400000001");

    const std::vector<vtoken::SVtPcscCall> log = m_pcsc.GetCallLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].m_eOp, vtoken::VT_PCSC_TRANSMIT);
    EXPECT_EQ(log[0].m_nResult, plat::PCSC_W_RESET_CARD);
    EXPECT_EQ(log[1].m_eOp, vtoken::VT_PCSC_RECONNECT);
    EXPECT_EQ(log[1].m_nArg, plat::PCSC_LEAVE_CARD);
    EXPECT_EQ(log[2].m_eOp, vtoken::VT_PCSC_CONTROL);
    EXPECT_EQ(log[2].m_nArg, plat::PCSC_IOCTL_SMARTCARD_POWER);
    EXPECT_EQ(log[3].m_eOp, vtoken::VT_PCSC_TRANSMIT);
    EXPECT_EQ(log[3].m_nResult, plat::PCSC_S_SUCCESS);
    EXPECT_EQ(token.GetApduLog().size(), 1u) << "the command reached the card once";

    // A failing reconnect is reported.
    ASSERT_TRUE(m_pcsc.ResetCard(kReader0));
    m_pcsc.FailNext(vtoken::VT_PCSC_RECONNECT, plat::PCSC_F_COMM_ERROR);
    EXPECT_EQ(pDev->GetSN(szSN), TSR_FAIL);
}

TEST_F(CcidTest, TheResetRequestAnswersTheReadersATR)
{
    vtoken::CVirtualToken& token = AddFormattedToken(kReader0);
    IDevice* pDev = Create(kReader0);
    ASSERT_NE(pDev, nullptr);
    m_pcsc.ClearCallLog();
    char szATR[DEV_ATR_TEXT_LEN];
    ASSERT_EQ(pDev->GetATR(szATR), TSR_OK);
    EXPECT_STREQ(szATR, "3B6A0000545356544F4B454E3031");
    const std::vector<vtoken::SVtPcscCall> reconnects = Calls(vtoken::VT_PCSC_RECONNECT);
    ASSERT_EQ(reconnects.size(), 1u);
    EXPECT_EQ(reconnects[0].m_nArg, plat::PCSC_RESET_CARD);
    EXPECT_EQ(Calls(vtoken::VT_PCSC_STATUS).size(), 1u);

    // The token works on after the reset.
    char szSN[DEV_SN_TEXT_LEN];
    EXPECT_EQ(pDev->GetSN(szSN), TSR_OK);

    m_pcsc.FailNext(vtoken::VT_PCSC_STATUS, plat::PCSC_F_COMM_ERROR);
    std::memset(szATR, 'x', sizeof(szATR));
    EXPECT_EQ(pDev->GetATR(szATR), TSR_FAIL);
    EXPECT_EQ(szATR[0], 'x');
    (void)token;
}

TEST_F(CcidTest, TransmitUsesTheNegotiatedProtocol)
{
    AddFormattedToken(kReader0, plat::PCSC_PROTOCOL_T1);
    AddFormattedToken(kReader1, plat::PCSC_PROTOCOL_T0);
    for (const std::string& strReader : {kReader0, kReader1}) {
        IDevice* pDev = Create(strReader);
        ASSERT_NE(pDev, nullptr);
        m_pcsc.ClearCallLog();
        char szSN[DEV_SN_TEXT_LEN];
        ASSERT_EQ(pDev->GetSN(szSN), TSR_OK);
        const std::vector<vtoken::SVtPcscCall> transmits = Calls(vtoken::VT_PCSC_TRANSMIT);
        ASSERT_EQ(transmits.size(), 1u);
        EXPECT_EQ(transmits[0].m_nArg, strReader == kReader0 ? plat::PCSC_PROTOCOL_T1 : plat::PCSC_PROTOCOL_T0);
    }
}

// A service that notes where each transmission put its answer, so that a test can look at
// the transport's answer buffer once the exchange is over.
class CAnswerWatchPcsc : public CVtPcscDouble {
public:
    uint32_t Transmit(plat::PCSC_CARD card, uint32_t protocol, const uint8_t* send, uint32_t sendLen, uint8_t* recv,
                      uint32_t* recvLen) override
    {
        uint32_t rv = CVtPcscDouble::Transmit(card, protocol, send, sendLen, recv, recvLen);
        m_pAnswer = recv;
        m_nAnswer = rv == plat::PCSC_S_SUCCESS ? *recvLen : 0;
        if (rv == plat::PCSC_S_SUCCESS && m_bShort)
            *recvLen = 1;
        return rv;
    }
    // Bytes of the last answer still in the buffer the transport gave (read right after
    // the transport returned, before anything else used the stack again).
    size_t AnswerBytesLeft(uint8_t pattern) const
    {
        size_t n = 0;
        const volatile uint8_t* p = m_pAnswer;
        for (uint32_t i = 0; p != nullptr && i < m_nAnswer; ++i)
            n += p[i] == pattern ? 1 : 0;
        return n;
    }
    const uint8_t* m_pAnswer = nullptr;
    uint32_t m_nAnswer = 0;
    bool m_bShort = false;
};

TEST_F(CcidTest, TheAnswerBufferIsWipedOnEveryReturn)
{
    CAnswerWatchPcsc pcsc;
    plat::SetPcscForTests(&pcsc);
    CFixedCard card;
    ASSERT_TRUE(pcsc.AddReader(kReader0, &card));
    IDevice* pDev = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(kReader0.c_str(), 0, &pDev), TSR_OK);
    CDevCCID* pCcid = static_cast<CDevCCID*>(static_cast<CDevice*>(pDev));
    const uint8_t kSecret = 0xA5;
    card.m_answer.m_vecData = Bytes(300, kSecret);

    struct Case {
        const char* what;
        const char* cmd;
        uint32_t room;
        uint16_t sw;
        bool bShort;
        TSRV rv;
    } const cases[] = {
        {"answer copied", "80 CA 00 00 00", 512, 0x9000, false, TSR_OK},
        {"room too small", "80 CA 00 00 00", 100, 0x9000, false, TSR_BUFFER_TOO_SMALL},
        {"status word", "80 CA 00 00 00", 512, 0x6A82, false, 0xC0006A82u},
        {"answer shorter than a status word", "80 CA 00 00 00", 512, 0x9000, true, TSR_RECV_FAILED},
        {"answer to reset", "00 00 00 00 00", 64, 0x9000, false, TSR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card.m_answer.m_wSW = c.sw;
        pcsc.m_bShort = c.bShort;
        const Bytes cmd = Hex(c.cmd);
        Bytes resp(c.room);
        u32 nCmdLen = static_cast<u32>(cmd.size());
        u32 nRespLen = c.room;
        pcsc.m_pAnswer = nullptr;
        const TSRV rv = pCcid->__SendAPDU(cmd.data(), &nCmdLen, resp.data(), &nRespLen);
        const size_t nLeft = pcsc.AnswerBytesLeft(kSecret);
        EXPECT_EQ(rv, c.rv);
        ASSERT_NE(pcsc.m_pAnswer, nullptr);
        EXPECT_GE(pcsc.m_nAnswer, 300u);
        EXPECT_EQ(nLeft, 0u);
    }
    pcsc.m_bShort = false;
    pDev->Release();
    TSKeyMgrFinal();
    TSKeyMgrInit();
    plat::SetPcscForTests(&m_pcsc);
}

}  // namespace
