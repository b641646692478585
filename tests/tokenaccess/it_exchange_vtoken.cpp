// The command exchange against the virtual token in T=0 mode, through the PC/SC transport
// and the smart-card service double: the 6Cxx re-send, 61xx chaining with GET RESPONSE,
// answers that do not fit the caller's room, card status words and a card that never stops
// announcing more data. Each case checks what the token received through its APDU log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "test_device_ccid_util.h"

using namespace devtest;
using vtoken::CVtPcscDouble;
using vtoken::SVtFaultRule;

namespace {

const u16 kFid = 0xEE11;
const size_t kFileLen = 40;  // 0x28

std::string SwHex(uint16_t wSW)
{
    char sz[8];
    std::snprintf(sz, sizeof(sz), "%04X", static_cast<unsigned>(wSW));
    return sz;
}

// A fault rule on CLA 00 and one INS: from the nth such command on, nCount commands
// (0: all) answer data and sw.
SVtFaultRule Fault(uint8_t byIns, uint16_t wSW, uint32_t nNth = 1, const Bytes& data = Bytes(), uint32_t nCount = 1)
{
    SVtFaultRule r = SVtFaultRule::ForIns(0x00, byIns, wSW, nNth);
    r.m_vecData = data;
    r.m_nCount = nCount;
    return r;
}

struct ExchangeCase {
    const char* szName;
    std::vector<SVtFaultRule> faults;
    std::string strCmd;
    uint32_t nRoom;
    TSRV expectRv;
    // On success the answer; otherwise what the buffer holds from its start (the rest of
    // the room must be untouched).
    Bytes expectData;
    // What the token received and answered: "command -> SW", with "!" after an answer
    // that a fault rule gave instead of the card.
    std::vector<std::string> expectLog;
};

class ExchangeVtTest : public CcidTest {
protected:
    void SetUp() override
    {
        CcidTest::SetUp();
        m_pToken = &AddFormattedToken(CVtPcscDouble::MakerReaderName(0), plat::PCSC_PROTOCOL_T0);
        m_pDev = Create(CVtPcscDouble::MakerReaderName(0));
        ASSERT_NE(m_pDev, nullptr);

        // A file with known content for the reads.
        m_content = Fill(kFileLen, 0x30);
        u16 wMF = FID_MASTER_FILE, wFid = kFid, wOffset = 0;
        u32 nKind = 1, nSize = kFileLen, nLen = kFileLen, nMode = FILE_TRANSFER_PLAIN;
        ASSERT_EQ(m_pDev->SelectFile(&wMF), TSR_OK);
        ASSERT_EQ(m_pDev->CreateFile(&nKind, &wFid, &nSize, nullptr, nullptr), TSR_OK);
        ASSERT_EQ(m_pDev->WriteFile(&wFid, &wOffset, m_content.data(), &nLen, &nMode), TSR_OK);

        // The master file's control information as the card answers it without T=0 framing.
        vtoken::SVtResponse fci = m_pToken->Transmit(Hex("00 A4 00 00 02 3F 00"));
        ASSERT_EQ(fci.m_wSW, 0x9000);
        ASSERT_FALSE(fci.m_vecData.empty());
        ASSERT_LT(fci.m_vecData.size(), 256u);
        m_fci = fci.m_vecData;
        const Bytes& serial = m_pToken->GetAttributes().m_vecSerial;
        m_serialItem = Cat({Bytes{0x03, static_cast<uint8_t>(serial.size())}, serial});

        vtoken::SVtOptions opt = m_pToken->GetOptions();
        opt.m_bT0 = true;
        opt.m_bLogApdus = true;
        m_pToken->SetOptions(opt);
    }

    // A file selected, no fault rules, empty logs.
    void Prepare(u16 wFile)
    {
        m_pToken->ClearFaults();
        u16 wMF = FID_MASTER_FILE, wFid = wFile;
        ASSERT_EQ(m_pDev->SelectFile(&wMF), TSR_OK);
        ASSERT_EQ(m_pDev->SelectFile(&wFid), TSR_OK);
        m_pToken->ClearApduLog();
        m_pcsc.ClearCallLog();
    }

    std::vector<std::string> Log() const
    {
        std::vector<std::string> out;
        for (const vtoken::SVtApduLogEntry& e : m_pToken->GetApduLog())
            out.push_back(ToHex(e.m_vecCommand) + " -> " + SwHex(e.m_response.m_wSW) + (e.m_bInjected ? "!" : ""));
        return out;
    }

    std::vector<ExchangeCase> Cases() const
    {
        const std::string strFci = SwHex(static_cast<uint16_t>(0x6100 | m_fci.size())).substr(2);
        const std::string strSelectMF = "00 A4 00 00 02 3F 00";
        const std::string strSelectLog = ToHex(Hex(strSelectMF)) + " -> 61" + strFci;
        const std::string strGetFci = "00 C0 00 00 " + strFci;
        const std::string strSerialLen = SwHex(static_cast<uint16_t>(m_serialItem.size())).substr(2);
        const Bytes p256 = Fill(256, 0x00), p32 = Fill(32, 0x80), p16 = Fill(16, 0xC0), p8 = Fill(8, 0xE0);
        return {
            // 6Cxx: a command without data whose Le is not the answer's length.
            {"READ BINARY with Le 00 is sent again with the file's length",
             {},
             "00 B0 00 00 00",
             64,
             TSR_OK,
             m_content,
             {"00 B0 00 00 00 -> 6C28", "00 B0 00 00 28 -> 9000"}},
            {"READ BINARY asking more than is left is sent again for the rest",
             {},
             "00 B0 00 20 10",
             64,
             TSR_OK,
             Slice(m_content, 32, 8),
             {"00 B0 00 20 10 -> 6C08", "00 B0 00 20 08 -> 9000"}},
            {"the serial-number query with Le 00",
             {},
             "80 32 00 00 00",
             64,
             TSR_OK,
             m_serialItem,
             {"80 32 00 00 00 -> 6C" + strSerialLen, "80 32 00 00 " + strSerialLen + " -> 9000"}},
            {"the right Le is sent once", {}, "00 B0 00 00 28", 64, TSR_OK, m_content, {"00 B0 00 00 28 -> 9000"}},
            {"a 6Cxx answer to the re-sent command ends the exchange",
             {Fault(0xB0, 0x6C05, 2)},
             "00 B0 00 00 00",
             64,
             0xC0006C05u,
             Bytes(),
             {"00 B0 00 00 00 -> 6C28", "00 B0 00 00 28 -> 6C05!"}},
            {"a status word to the re-sent command passes up",
             {Fault(0xB0, 0x6982, 2)},
             "00 B0 00 00 00",
             64,
             0xC0006982u,
             Bytes(),
             {"00 B0 00 00 00 -> 6C28", "00 B0 00 00 28 -> 6982!"}},

            // 61xx: a command with data and an answer.
            {"SELECT of the master file: its control information through GET RESPONSE",
             {},
             strSelectMF,
             64,
             TSR_OK,
             m_fci,
             {strSelectLog, strGetFci + " -> 9000"}},
            {"the data of a 61xx answer are not kept",
             {Fault(0xA4, 0x6108, 1, Fill(6, 0xAA)), Fault(0xC0, 0x9000, 1, p8)},
             strSelectMF,
             64,
             TSR_OK,
             p8,
             {ToHex(Hex(strSelectMF)) + " -> 6108!", "00 C0 00 00 08 -> 9000!"}},
            {"a long answer in several pieces, the first of 256 bytes",
             {Fault(0xA4, 0x6100), Fault(0xC0, 0x6110, 1, p256), Fault(0xC0, 0x6108, 2, p16),
              Fault(0xC0, 0x9000, 3, p8)},
             strSelectMF,
             300,
             TSR_OK,
             Cat({p256, p16, p8}),
             {ToHex(Hex(strSelectMF)) + " -> 6100!", "00 C0 00 00 00 -> 6110!", "00 C0 00 00 10 -> 6108!",
              "00 C0 00 00 08 -> 9000!"}},
            {"a long answer that fills the room exactly",
             {Fault(0xA4, 0x6120), Fault(0xC0, 0x6110, 1, p32), Fault(0xC0, 0x9000, 2, p16)},
             strSelectMF,
             48,
             TSR_OK,
             Cat({p32, p16}),
             {ToHex(Hex(strSelectMF)) + " -> 6120!", "00 C0 00 00 20 -> 6110!", "00 C0 00 00 10 -> 9000!"}},
            {"6Cxx to GET RESPONSE ends the chain",
             {Fault(0xC0, 0x6C05)},
             strSelectMF,
             64,
             0xC0006C05u,
             Bytes(),
             {strSelectLog, strGetFci + " -> 6C05!"}},
            {"an error to GET RESPONSE ends the chain",
             {Fault(0xC0, 0x6F00)},
             strSelectMF,
             64,
             0xC0006F00u,
             Bytes(),
             {strSelectLog, strGetFci + " -> 6F00!"}},

            // Answers larger than the caller's room.
            {"an answer larger than the room",
             {},
             "00 B0 00 00 28",
             16,
             TSR_BUFFER_TOO_SMALL,
             Bytes(),
             {"00 B0 00 00 28 -> 9000"}},
            {"a re-sent command's answer larger than the room",
             {},
             "00 B0 00 00 00",
             39,
             TSR_BUFFER_TOO_SMALL,
             Bytes(),
             {"00 B0 00 00 00 -> 6C28", "00 B0 00 00 28 -> 9000"}},
            {"control information larger than the room",
             {},
             strSelectMF,
             static_cast<uint32_t>(m_fci.size() - 1),
             TSR_BUFFER_TOO_SMALL,
             Bytes(),
             {strSelectLog, strGetFci + " -> 9000"}},
            {"a later piece that does not fit keeps the earlier ones",
             {Fault(0xA4, 0x6120), Fault(0xC0, 0x6110, 1, p32), Fault(0xC0, 0x9000, 2, p16)},
             strSelectMF,
             40,
             TSR_BUFFER_TOO_SMALL,
             p32,
             {ToHex(Hex(strSelectMF)) + " -> 6120!", "00 C0 00 00 20 -> 6110!", "00 C0 00 00 10 -> 9000!"}},

            // Status words pass up as 0xC000xxxx.
            {"a file that is not there",
             {},
             "00 A4 00 00 02 12 34",
             64,
             0xC0006A82u,
             Bytes(),
             {"00 A4 00 00 02 12 34 -> 6A82"}},
            {"an unknown instruction", {}, "00 FE 00 00 00", 64, 0xC0006D00u, Bytes(), {"00 FE 00 00 00 -> 6D00"}},
            {"an unknown class", {}, "A0 B0 00 00 00", 64, 0xC0006E00u, Bytes(), {"A0 B0 00 00 00 -> 6E00"}},
            {"a read past the end of the file",
             {},
             "00 B0 00 30 08",
             64,
             0xC0006B00u,
             Bytes(),
             {"00 B0 00 30 08 -> 6B00"}},
            {"security status not satisfied",
             {Fault(0xB0, 0x6982)},
             "00 B0 00 00 28",
             64,
             0xC0006982u,
             Bytes(),
             {"00 B0 00 00 28 -> 6982!"}},
            {"data with a status word other than 9000 are no success",
             {Fault(0xB0, 0x6A80, 1, Fill(4, 1))},
             "00 B0 00 00 28",
             64,
             0xC0006A80u,
             Fill(4, 1),
             {"00 B0 00 00 28 -> 6A80!"}},

            // A card that keeps announcing more data.
            {"61xx without data to every GET RESPONSE",
             {Fault(0xC0, 0x6110, 1, Bytes(), 0)},
             strSelectMF,
             64,
             TSR_RECV_FAILED,
             Bytes(),
             {strSelectLog, strGetFci + " -> 6110!"}},
            {"61 00 without data to the command and to every GET RESPONSE",
             {Fault(0xB0, 0x6100), Fault(0xC0, 0x6100, 1, Bytes(), 0)},
             "00 B0 00 00 28",
             2048,
             TSR_RECV_FAILED,
             Bytes(),
             {"00 B0 00 00 28 -> 6100!", "00 C0 00 00 00 -> 6100!"}},
            {"61xx with data for ever stops at the room",
             {Fault(0xC0, 0x6110, 1, p16, 0)},
             strSelectMF,
             64,
             TSR_BUFFER_TOO_SMALL,
             Cat({p16, p16, p16, p16}),
             {strSelectLog, strGetFci + " -> 6110!", "00 C0 00 00 10 -> 6110!", "00 C0 00 00 10 -> 6110!",
              "00 C0 00 00 10 -> 6110!", "00 C0 00 00 10 -> 6110!"}},
        };
    }

    // Sends the case's command with the case's fault rules in place and checks the answer,
    // the caller's buffer and length, and what the token received.
    void Run(const ExchangeCase& c)
    {
        SCOPED_TRACE(c.szName);
        for (const SVtFaultRule& r : c.faults)
            m_pToken->AddFault(r);

        Bytes out;
        uint32_t nLen = 0;
        EXPECT_EQ(Send(m_pDev, c.strCmd, c.nRoom, &out, &nLen), c.expectRv);
        if (c.expectRv == TSR_OK) {
            EXPECT_EQ(nLen, c.expectData.size());
            EXPECT_EQ(ToHex(out), ToHex(c.expectData));
        } else {
            ASSERT_EQ(nLen, c.nRoom) << "the length changes only on success";
            EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.expectData.size()))),
                      ToHex(c.expectData));
            EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(c.expectData.size()), out.end()),
                      Bytes(c.nRoom - c.expectData.size(), 0xEE))
                << "nothing else of the room is written";
        }

        std::vector<std::string> expectLog;
        for (const std::string& s : c.expectLog) {
            // Normalise the command part's spacing; keep the arrow and status word.
            const size_t nArrow = s.find(" -> ");
            expectLog.push_back(ToHex(Hex(s.substr(0, nArrow))) + s.substr(nArrow));
        }
        EXPECT_EQ(Log(), expectLog);

        // Every command went out as one T=0 transmit of the reader's connection.
        const std::vector<vtoken::SVtPcscCall> transmits = Calls(vtoken::VT_PCSC_TRANSMIT);
        EXPECT_EQ(transmits.size(), c.expectLog.size());
        for (const vtoken::SVtPcscCall& t : transmits)
            EXPECT_EQ(t.m_nArg, plat::PCSC_PROTOCOL_T0);
    }

    vtoken::CVirtualToken* m_pToken = nullptr;
    IDevice* m_pDev = nullptr;
    Bytes m_content;
    Bytes m_fci;
    Bytes m_serialItem;
};

TEST_F(ExchangeVtTest, ReSendChainingAndStatusWordsOverT0)
{
    for (const ExchangeCase& c : Cases()) {
        Prepare(kFid);
        Run(c);
    }

    // Whatever the ending, each exchange gave the device lock back: another thread takes
    // it at once.
    std::atomic<TSRV> rvOther(0xFFFFFFFFu);
    std::thread t([&] {
        u32 nZero = 0;
        rvOther = m_pDev->LockDev(&nZero);
        if (rvOther == TSR_OK)
            m_pDev->UnlockDev();
    });
    t.join();
    EXPECT_EQ(rvOther.load(), TSR_OK);
}

// The card's own answer longer than 256 bytes: a protected read of 255 bytes comes back
// as a 256-byte block and its MAC, fetched in two GET RESPONSE pieces.
TEST_F(ExchangeVtTest, ALongAnswerOfTheCardInSeveralPieces)
{
    const u16 kLongFid = 0xEE12;
    const Bytes content = Fill(255, 0x01);
    const Bytes challenge = Fill(8, 0x51);
    u16 wFid = kLongFid, wOffset = 0;
    u32 nKind = 1, nSize = 255, nLen = 255, nMode = FILE_TRANSFER_PLAIN;
    ASSERT_EQ(m_pDev->CreateFile(&nKind, &wFid, &nSize, nullptr, nullptr), TSR_OK);
    ASSERT_EQ(m_pDev->WriteFile(&wFid, &wOffset, content.data(), &nLen, &nMode), TSR_OK);

    // The answer as the card gives it without T=0 framing, for the same challenge.
    vtoken::SVtOptions opt = m_pToken->GetOptions();
    opt.m_bT0 = false;
    m_pToken->SetOptions(opt);
    ASSERT_EQ(m_pToken->Transmit(Hex("00 A4 00 00 02 EE 12")).m_wSW, 0x9000);
    ASSERT_TRUE(m_pToken->SetChallenge(challenge));
    const vtoken::SVtResponse whole = m_pToken->Transmit(Hex("04 B0 00 00 FF"));
    ASSERT_EQ(whole.m_wSW, 0x9000);
    ASSERT_GT(whole.m_vecData.size(), 256u);
    ASSERT_LT(whole.m_vecData.size(), 512u);
    opt.m_bT0 = true;
    m_pToken->SetOptions(opt);

    const std::string strRest = SwHex(static_cast<uint16_t>(whole.m_vecData.size() - 256)).substr(2);
    const std::vector<std::string> expectLog = {"04 B0 00 00 FF -> 6100", "00 C0 00 00 00 -> 61" + strRest,
                                                "00 C0 00 00 " + strRest + " -> 9000"};
    const uint32_t nWhole = static_cast<uint32_t>(whole.m_vecData.size());
    const std::vector<ExchangeCase> cases = {
        {"the pieces joined", {}, "04 B0 00 00 FF", nWhole, TSR_OK, whole.m_vecData, expectLog},
        {"the second piece does not fit",
         {},
         "04 B0 00 00 FF",
         nWhole - 1,
         TSR_BUFFER_TOO_SMALL,
         Slice(whole.m_vecData, 0, 256),
         expectLog},
    };
    for (const ExchangeCase& c : cases) {
        Prepare(kLongFid);
        ASSERT_TRUE(m_pToken->SetChallenge(challenge));
        Run(c);
    }
}

}  // namespace
