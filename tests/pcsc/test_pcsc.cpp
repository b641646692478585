// The smart-card service backend against real pcscd: vtokend serves a virtual token in
// slot 0 of the vpcd reader "Tessarin Smartcard Reader"; slot 1 stays empty.
// scripts/pcsc-env.sh starts both and names itself in ZMT300_PCSC_CTL, which the tests use
// to stop and start pcscd; without it they are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatPcsc.h"
#include "support/TestBytes.h"
#include "vtoken/VtCardState.h"

namespace {

using namespace plat;

const char* const kCardReader = "Tessarin Smartcard Reader 00 00";
const char* const kEmptyReader = "Tessarin Smartcard Reader 00 01";
const char* const kVendorReader = "Virtual PCD 00 00";
const uint32_t kCardWaitMs = 30000;  // pcscd polls the driver; vtokend reconnects within a second

const char* Ctl() { return getenv("ZMT300_PCSC_CTL"); }

bool RunCtl(const char* command)
{
    std::string cmd = std::string("bash '") + Ctl() + "' " + command;
    return std::system(cmd.c_str()) == 0;
}

std::string Upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Waits until the reader holds a card (the service polls the driver, so a card shows up a
// little after pcscd or vtokend start).
uint32_t WaitForCard(IPcsc* p, PCSC_CONTEXT ctx, const std::string& reader, uint32_t timeoutMs)
{
    PcscReaderState s;
    s.reader = reader;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return PCSC_E_TIMEOUT;
        uint32_t rv = p->GetStatusChange(ctx, static_cast<uint32_t>(left.count()), &s, 1);
        if (rv != PCSC_S_SUCCESS)
            return rv;
        if (s.eventState & PCSC_STATE_PRESENT)
            return PCSC_S_SUCCESS;
        s.currentState = s.eventState & ~PCSC_STATE_CHANGED;
    }
}

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> l) { return std::vector<uint8_t>(l); }

// One exchange; the answer with its status word, or empty on a failed transmit (*rv tells).
std::vector<uint8_t> Exchange(IPcsc* p, PCSC_CARD card, uint32_t protocol, const std::vector<uint8_t>& cmd,
                              uint32_t* rv, uint32_t room = 2048)
{
    std::vector<uint8_t> resp(room);
    uint32_t len = room;
    *rv = p->Transmit(card, protocol, cmd.data(), static_cast<uint32_t>(cmd.size()), resp.data(), &len);
    resp.resize(*rv == PCSC_S_SUCCESS ? len : 0);
    return resp;
}

uint16_t SW(const std::vector<uint8_t>& resp)
{
    return resp.size() < 2 ? 0 : static_cast<uint16_t>((resp[resp.size() - 2] << 8) | resp.back());
}

using testsupport::LabelCommand;

std::string ReadLabel(IPcsc* p, PCSC_CARD card, uint32_t protocol)
{
    uint32_t rv = 0;
    std::vector<uint8_t> r = Exchange(p, card, protocol, Bytes({0x80, 0x32, 0x00, 0x03, 0x00}), &rv);
    if (rv != PCSC_S_SUCCESS || SW(r) != 0x9000 || r.size() < 4 || r[0] != 0x06 || r[1] != r.size() - 4)
        return "<bad answer>";
    return std::string(r.begin() + 2, r.end() - 2);
}

class PcscService : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (Ctl() == nullptr)
            GTEST_SKIP() << "pcscd with vtokend is not running (scripts/pcsc-env.sh start)";
        m_p = GetPcsc();
        ASSERT_EQ(m_p->EstablishContext(PCSC_SCOPE_USER, &m_ctx), PCSC_S_SUCCESS);
        ASSERT_EQ(WaitForCard(m_p, m_ctx, kCardReader, kCardWaitMs), PCSC_S_SUCCESS);
    }
    void TearDown() override
    {
        for (PCSC_CARD c : m_cards)
            m_p->Disconnect(c, PCSC_LEAVE_CARD);
        for (PCSC_CONTEXT c : m_extra)
            m_p->ReleaseContext(c);
        if (m_ctx != 0)
            m_p->ReleaseContext(m_ctx);
    }

    PCSC_CARD ConnectCard(PCSC_CONTEXT ctx, uint32_t* protocol)
    {
        PCSC_CARD card = 0;
        uint32_t rv =
            m_p->Connect(ctx, kCardReader, PCSC_SHARE_SHARED, PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1, &card, protocol);
        EXPECT_EQ(rv, PCSC_S_SUCCESS);
        if (rv == PCSC_S_SUCCESS)
            m_cards.push_back(card);
        return card;
    }

    PCSC_CONTEXT OtherContext()
    {
        PCSC_CONTEXT c = 0;
        EXPECT_EQ(m_p->EstablishContext(PCSC_SCOPE_USER, &c), PCSC_S_SUCCESS);
        m_extra.push_back(c);
        return c;
    }

    IPcsc* m_p = nullptr;
    PCSC_CONTEXT m_ctx = 0;
    std::vector<PCSC_CARD> m_cards;
    std::vector<PCSC_CONTEXT> m_extra;
};

// The maker's readers are listed; the test connect that decides whether a reader counts as
// a token succeeds only where a card is and nobody holds it exclusively.
TEST_F(PcscService, ListsReadersAndConnectsOnlyToAPresentSharedCard)
{
    std::vector<char> multi;
    ASSERT_EQ(m_p->ListReaders(m_ctx, &multi), PCSC_S_SUCCESS);
    ASSERT_GE(multi.size(), 2u);
    EXPECT_EQ(multi[multi.size() - 1], '\0');
    EXPECT_EQ(multi[multi.size() - 2], '\0');
    std::vector<std::string> names = SplitMultiString(multi);
    for (const char* want : {kCardReader, kEmptyReader, kVendorReader})
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;

    auto accepted = [&]() {
        std::vector<std::string> out;
        for (const std::string& n : names) {
            if (Upper(n).find("TESSARIN SMARTCARD READER") == std::string::npos)
                continue;
            PCSC_CARD card = 0;
            uint32_t proto = 0;
            if (m_p->Connect(m_ctx, n, PCSC_SHARE_SHARED, PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1, &card, &proto) ==
                PCSC_S_SUCCESS) {
                m_p->Disconnect(card, PCSC_LEAVE_CARD);
                out.push_back(n);
            }
        }
        return out;
    };
    EXPECT_EQ(accepted(), std::vector<std::string>{kCardReader});

    PCSC_CARD card = 0;
    uint32_t proto = 0;
    EXPECT_EQ(m_p->Connect(m_ctx, kEmptyReader, PCSC_SHARE_SHARED, PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1, &card, &proto),
              PCSC_E_NO_SMARTCARD);
    EXPECT_EQ(card, 0u);
    EXPECT_EQ(
        m_p->Connect(m_ctx, "Tessarin Smartcard Reader 07 00", PCSC_SHARE_SHARED, PCSC_PROTOCOL_T0, &card, &proto),
        PCSC_E_UNKNOWN_READER);

    // Another program holding the card exclusively hides it.
    PCSC_CONTEXT other = OtherContext();
    PCSC_CARD excl = 0;
    ASSERT_EQ(
        m_p->Connect(other, kCardReader, PCSC_SHARE_EXCLUSIVE, PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1, &excl, &proto),
        PCSC_S_SUCCESS);
    EXPECT_TRUE(accepted().empty());
    EXPECT_EQ(m_p->Disconnect(excl, PCSC_LEAVE_CARD), PCSC_S_SUCCESS);
    EXPECT_EQ(accepted(), std::vector<std::string>{kCardReader});
}

TEST_F(PcscService, CommandsReachTheVirtualTokenThroughTheDriver)
{
    uint32_t proto = 0;
    PCSC_CARD card = ConnectCard(m_ctx, &proto);
    ASSERT_NE(card, 0u);
    EXPECT_EQ(proto, PCSC_PROTOCOL_T0);  // the token's answer to reset offers T=0 only

    std::string reader;
    uint32_t state = 0, sproto = 0;
    uint8_t atr[PCSC_MAX_ATR];
    uint32_t atrLen = sizeof(atr);
    ASSERT_EQ(m_p->Status(card, &reader, &state, &sproto, atr, &atrLen), PCSC_S_SUCCESS);
    EXPECT_EQ(reader, kCardReader);
    EXPECT_EQ(sproto, PCSC_PROTOCOL_T0);
    EXPECT_GE(state, PCSC_CARD_POWERED);
    EXPECT_EQ(std::vector<uint8_t>(atr, atr + atrLen), vtoken::SVtDeviceAttributes().m_vecATR);
    uint32_t small = 2;
    EXPECT_EQ(m_p->Status(card, nullptr, nullptr, nullptr, atr, &small), PCSC_E_INSUFFICIENT_BUFFER);

    // The longest short answer: 256 challenge bytes and 90 00.
    uint32_t rv = 0;
    std::vector<uint8_t> r1 = Exchange(m_p, card, proto, Bytes({0x00, 0x84, 0x00, 0x00, 0x00}), &rv);
    ASSERT_EQ(rv, PCSC_S_SUCCESS);
    EXPECT_EQ(r1.size(), 258u);
    EXPECT_EQ(SW(r1), 0x9000);
    std::vector<uint8_t> r2 = Exchange(m_p, card, proto, Bytes({0x00, 0x84, 0x00, 0x00, 0x08}), &rv);
    EXPECT_EQ(r2.size(), 10u);
    EXPECT_NE(std::vector<uint8_t>(r1.begin(), r1.begin() + 8), std::vector<uint8_t>(r2.begin(), r2.begin() + 8));

    // The card keeps what it was told between exchanges.
    std::string label = "pcsc-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
    EXPECT_EQ(SW(Exchange(m_p, card, proto, LabelCommand(label), &rv)), 0x9000);
    EXPECT_EQ(ReadLabel(m_p, card, proto), label);

    // A refusal is a status word alone.
    std::vector<uint8_t> r3 = Exchange(m_p, card, proto, Bytes({0x00, 0xEE, 0x00, 0x00, 0x00}), &rv);
    EXPECT_EQ(rv, PCSC_S_SUCCESS);
    EXPECT_EQ(r3.size(), 2u);
    EXPECT_NE(SW(r3), 0x9000);

    // The caller's room and the negotiated protocol are checked by the service.
    Exchange(m_p, card, proto, Bytes({0x00, 0x84, 0x00, 0x00, 0x08}), &rv, 4);
    EXPECT_EQ(rv, PCSC_E_INSUFFICIENT_BUFFER);
    Exchange(m_p, card, PCSC_PROTOCOL_T1, Bytes({0x00, 0x84, 0x00, 0x00, 0x08}), &rv);
    EXPECT_EQ(rv, PCSC_E_PROTO_MISMATCH);

    // The transport's reset request: a reconnect that resets the card, then the ATR.
    ASSERT_EQ(m_p->Reconnect(card, PCSC_SHARE_SHARED, PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1, PCSC_RESET_CARD, &proto),
              PCSC_S_SUCCESS);
    atrLen = sizeof(atr);
    ASSERT_EQ(m_p->Status(card, nullptr, nullptr, nullptr, atr, &atrLen), PCSC_S_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(atr, atr + atrLen), vtoken::SVtDeviceAttributes().m_vecATR);
    EXPECT_EQ(SW(Exchange(m_p, card, proto, Bytes({0x00, 0x84, 0x00, 0x00, 0x08}), &rv)), 0x9000);
}

// Another program resets the card: our connection is told until it reconnects; the
// recovery of the transport (reconnect leaving the card, then the reader power request)
// works, and the power request resets the card for everyone else in turn.
TEST_F(PcscService, ResetByAnotherProgramIsReportedUntilReconnect)
{
    uint32_t proto = 0, otherProto = 0;
    PCSC_CARD ours = ConnectCard(m_ctx, &proto);
    PCSC_CARD theirs = ConnectCard(OtherContext(), &otherProto);
    ASSERT_NE(ours, 0u);
    ASSERT_NE(theirs, 0u);
    const std::vector<uint8_t> challenge = Bytes({0x00, 0x84, 0x00, 0x00, 0x08});
    uint32_t rv = 0;
    EXPECT_EQ(SW(Exchange(m_p, ours, proto, challenge, &rv)), 0x9000);

    ASSERT_EQ(
        m_p->Reconnect(theirs, PCSC_SHARE_SHARED, PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1, PCSC_RESET_CARD, &otherProto),
        PCSC_S_SUCCESS);
    Exchange(m_p, ours, proto, challenge, &rv);
    EXPECT_EQ(rv, PCSC_W_RESET_CARD);
    Exchange(m_p, ours, proto, challenge, &rv);
    EXPECT_EQ(rv, PCSC_W_RESET_CARD);

    ASSERT_EQ(m_p->Reconnect(ours, PCSC_SHARE_SHARED, PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1, PCSC_LEAVE_CARD, &proto),
              PCSC_S_SUCCESS);
    const uint8_t warm[4] = {PCSC_WARM_RESET, 0, 0, 0};
    uint8_t out[64];
    uint32_t returned = 99;
    ASSERT_EQ(m_p->Control(ours, PCSC_IOCTL_SMARTCARD_POWER, warm, sizeof(warm), out, sizeof(out), &returned),
              PCSC_S_SUCCESS);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(SW(Exchange(m_p, ours, proto, challenge, &rv)), 0x9000);

    Exchange(m_p, theirs, otherProto, challenge, &rv);
    EXPECT_EQ(rv, PCSC_W_RESET_CARD);
    ASSERT_EQ(m_p->Reconnect(theirs, PCSC_SHARE_SHARED, PCSC_PROTOCOL_T0, PCSC_LEAVE_CARD, &otherProto),
              PCSC_S_SUCCESS);
    EXPECT_EQ(SW(Exchange(m_p, theirs, otherProto, challenge, &rv)), 0x9000);

    // Only the warm reset has a meaning for the power request here.
    const uint8_t down[4] = {PCSC_POWER_DOWN, 0, 0, 0};
    EXPECT_NE(m_p->Control(ours, PCSC_IOCTL_SMARTCARD_POWER, down, sizeof(down), out, sizeof(out), &returned),
              PCSC_S_SUCCESS);
    EXPECT_EQ(m_p->Control(ours, PCSC_IOCTL_SMARTCARD_POWER, warm, 2, out, sizeof(out), &returned),
              PCSC_E_INVALID_PARAMETER);
}

// The PnP pseudo-reader carries the number of readers in the high 16 bits of its state,
// and a wait on it ends when that number differs from the caller's, at the time-out, or
// when another thread cancels it.
TEST_F(PcscService, PnpReaderCountsReadersAndWaitsCanBeCancelled)
{
    std::vector<char> multi;
    ASSERT_EQ(m_p->ListReaders(m_ctx, &multi), PCSC_S_SUCCESS);
    const uint32_t nReaders = static_cast<uint32_t>(SplitMultiString(multi).size());

    PcscReaderState s[2];
    s[0].reader = PCSC_PNP_READER;
    s[1].reader = kCardReader;
    ASSERT_EQ(m_p->GetStatusChange(m_ctx, 0, s, 2), PCSC_S_SUCCESS);
    EXPECT_EQ(s[0].eventState >> 16, nReaders);
    EXPECT_TRUE(s[0].eventState & PCSC_STATE_CHANGED);
    EXPECT_TRUE(s[1].eventState & PCSC_STATE_PRESENT);
    EXPECT_EQ(std::vector<uint8_t>(s[1].atr, s[1].atr + s[1].atrLen), vtoken::SVtDeviceAttributes().m_vecATR);

    for (auto& e : s)
        e.currentState = e.eventState & ~PCSC_STATE_CHANGED;
    EXPECT_EQ(m_p->GetStatusChange(m_ctx, 300, s, 2), PCSC_E_TIMEOUT);

    // A count that is not the service's is a change at once.
    s[0].currentState = (nReaders + 1) << 16;
    s[1].currentState = PCSC_STATE_IGNORE;
    ASSERT_EQ(m_p->GetStatusChange(m_ctx, PCSC_INFINITE, s, 2), PCSC_S_SUCCESS);
    EXPECT_EQ(s[0].eventState >> 16, nReaders);
    EXPECT_TRUE(s[0].eventState & PCSC_STATE_CHANGED);

    // A wait without time-out ends with Cancel from another thread. Cancel is repeated
    // until the waiter is back, since the waiter's entry into the service cannot be seen.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    uint32_t waitRv = 0;
    std::thread waiter([&] {
        PcscReaderState pnp;
        pnp.reader = PCSC_PNP_READER;
        pnp.currentState = nReaders << 16;
        uint32_t rv = m_p->GetStatusChange(m_ctx, PCSC_INFINITE, &pnp, 1);
        std::lock_guard<std::mutex> g(m);
        waitRv = rv;
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(m);
        for (int i = 0; i < 200 && !done; ++i) {
            g.unlock();
            EXPECT_EQ(m_p->Cancel(m_ctx), PCSC_S_SUCCESS);
            g.lock();
            cv.wait_for(g, std::chrono::milliseconds(50), [&] { return done; });
        }
    }
    waiter.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(waitRv, PCSC_E_CANCELLED);
}

bool IsServiceGone(uint32_t rv) { return rv == PCSC_E_NO_SERVICE || rv == PCSC_E_SERVICE_STOPPED; }

// Starts pcscd again however the test ends.
struct CRestartPcscd {
    bool m_bStopped = false;
    ~CRestartPcscd()
    {
        if (m_bStopped)
            RunCtl("pcscd-start");
    }
};

TEST_F(PcscService, StoppedServiceAnswersNoServiceAndARestartedOneWorks)
{
    uint32_t proto = 0;
    PCSC_CARD card = ConnectCard(m_ctx, &proto);
    ASSERT_NE(card, 0u);
    uint32_t rv = 0;
    std::string label = "restart-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000);
    ASSERT_EQ(SW(Exchange(m_p, card, proto, LabelCommand(label), &rv)), 0x9000);

    CRestartPcscd restart;
    ASSERT_TRUE(RunCtl("pcscd-stop"));
    restart.m_bStopped = true;

    std::vector<char> multi;
    EXPECT_PRED1(IsServiceGone, m_p->ListReaders(m_ctx, &multi));
    EXPECT_TRUE(multi.empty());
    Exchange(m_p, card, proto, Bytes({0x00, 0x84, 0x00, 0x00, 0x08}), &rv);
    EXPECT_PRED1(IsServiceGone, rv);
    PcscReaderState pnp;
    pnp.reader = PCSC_PNP_READER;
    EXPECT_PRED1(IsServiceGone, m_p->GetStatusChange(m_ctx, 0, &pnp, 1));
    PCSC_CONTEXT none = 1;
    EXPECT_EQ(m_p->EstablishContext(PCSC_SCOPE_USER, &none), PCSC_E_NO_SERVICE);
    EXPECT_EQ(none, 0u);

    ASSERT_TRUE(RunCtl("pcscd-start"));
    restart.m_bStopped = false;

    // The old context belongs to the service that stopped; a new one works, and the card
    // (whose state lives in vtokend) comes back with what it held.
    m_cards.clear();
    m_p->ReleaseContext(m_ctx);
    m_ctx = 0;
    ASSERT_EQ(m_p->EstablishContext(PCSC_SCOPE_USER, &m_ctx), PCSC_S_SUCCESS);
    ASSERT_EQ(m_p->ListReaders(m_ctx, &multi), PCSC_S_SUCCESS);
    std::vector<std::string> names = SplitMultiString(multi);
    EXPECT_NE(std::find(names.begin(), names.end(), kCardReader), names.end());
    ASSERT_EQ(WaitForCard(m_p, m_ctx, kCardReader, kCardWaitMs), PCSC_S_SUCCESS);
    card = ConnectCard(m_ctx, &proto);
    ASSERT_NE(card, 0u);
    EXPECT_EQ(ReadLabel(m_p, card, proto), label);
}

}  // namespace
