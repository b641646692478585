// The in-process smart-card service double: what a transport and the reader watcher rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatPcsc.h"
#include "vtoken/VirtualToken.h"
#include "vtoken/pcsc/VtPcscDouble.h"

namespace {

using namespace plat;
using vtoken::CVirtualToken;
using vtoken::CVtPcscDouble;

const uint32_t kLong = 30000;  // a time-out that only a broken wait reaches
// Offers both protocols, so the reader entry decides which one is negotiated. The token's reader
// gives T=0 and the "T1 reader" below gives T=1.
const uint32_t kAny = PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1;

// A card that answers every command with a fixed number of bytes and 90 00 and counts resets.
class CFixedCard : public vtoken::IVtCard {
public:
    // nAnswer counts data bytes without the status word, so a card built with 300 gives a 302-byte
    // answer through the double.
    explicit CFixedCard(size_t nAnswer) : m_nAnswer(nAnswer) {}
    // Ignores the command and fills in the data alone. The 90 00 comes from the status a fresh
    // SVtResponse carries, so a card built with 0 answers exactly those two bytes.
    vtoken::SVtResponse Transmit(const uint8_t*, size_t) override
    {
        vtoken::SVtResponse r;
        r.m_vecData.assign(m_nAnswer, 0xA5);
        return r;
    }
    std::vector<uint8_t> Reset() override
    {
        // The count lets a test see a power-up that leaves no other trace. It is atomic, so it may
        // be read while another thread resets the card.
        m_nResets++;
        return {0x3B, 0x00};
    }
    size_t m_nAnswer;
    std::atomic<int> m_nResets{0};
};

// Each test starts with two readers, the first holding m_token and the second empty, and one open
// context. The helpers Connect and Send drive the double through that context unless told
// otherwise. m_token is declared before m_pcsc, which is handed its address, so the token is
// destroyed after the double.
class PcscDouble : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The index becomes the number at the end of the name: 0 gives "Tessarin Smartcard Reader
        // 0", the text the list test spells out.
        m_strCard = CVtPcscDouble::MakerReaderName(0);
        m_strEmpty = CVtPcscDouble::MakerReaderName(1);
        ASSERT_TRUE(m_pcsc.AddReader(m_strCard, &m_token));
        ASSERT_TRUE(m_pcsc.AddReader(m_strEmpty));
        ASSERT_EQ(m_pcsc.EstablishContext(PCSC_SCOPE_USER, &m_hCtx), PCSC_S_SUCCESS);
    }

    // Returns the handle, which stays 0 when the connect fails, and passes the result code through
    // rv if the caller wants it. A ctx of 0 stands for the fixture's own context. The negotiated
    // protocol is dropped, so tests that check it call m_pcsc.Connect directly.
    PCSC_CARD Connect(const std::string& reader, uint32_t share = PCSC_SHARE_SHARED, uint32_t* rv = nullptr,
                      PCSC_CONTEXT ctx = 0)
    {
        PCSC_CARD h = 0;
        uint32_t proto = 0;
        uint32_t r = m_pcsc.Connect(ctx != 0 ? ctx : m_hCtx, reader, share, kAny, &h, &proto);
        if (rv != nullptr)
            *rv = r;
        return h;
    }

    // Sends one command with an answer buffer of room bytes and returns the result code. A small
    // room provokes the insufficient-buffer case, and protocol may differ from the negotiated one
    // to provoke a mismatch.
    uint32_t Send(PCSC_CARD h, const std::vector<uint8_t>& cmd, std::vector<uint8_t>* out = nullptr,
                  uint32_t protocol = PCSC_PROTOCOL_T0, uint32_t room = 2048)
    {
        std::vector<uint8_t> buf(room);
        uint32_t len = room;
        uint32_t rv = m_pcsc.Transmit(h, protocol, cmd.data(), static_cast<uint32_t>(cmd.size()), buf.data(), &len);
        // len went in as the capacity and comes back as the answer's length, so out holds just the
        // bytes received and is empty when the double reports 0.
        buf.resize(len);
        if (out != nullptr)
            *out = buf;
        return rv;
    }

    // A GET CHALLENGE for 8 bytes. The answer is the 8 random bytes and the two status bytes, 10
    // in all, and the token remembers the bytes for comparison.
    const std::vector<uint8_t> m_vecChallenge{0x00, 0x84, 0x00, 0x00, 0x08};
    CVirtualToken m_token;
    CVtPcscDouble m_pcsc;
    std::string m_strCard, m_strEmpty;
    PCSC_CONTEXT m_hCtx = 0;
};

TEST_F(PcscDouble, ListsReadersInOrderAsAMultiString)
{
    std::vector<char> multi;
    ASSERT_EQ(m_pcsc.ListReaders(m_hCtx, &multi), PCSC_S_SUCCESS);
    std::string text(multi.begin(), multi.end());
    // The explicit length is needed because a string built from a bare literal would end at the
    // first NUL. Each name has 27 characters and its NUL, 28 bytes, so two names and the closing
    // NUL make 57.
    EXPECT_EQ(text, std::string("Tessarin Smartcard Reader 0\0Tessarin Smartcard Reader 1\0\0", 57));
    EXPECT_EQ(SplitMultiString(multi), (std::vector<std::string>{m_strCard, m_strEmpty}));
    // A name can be in the list once; adding it again is refused and leaves the first reader in
    // place.
    EXPECT_FALSE(m_pcsc.AddReader(m_strCard));

    ASSERT_TRUE(m_pcsc.RemoveReader(m_strCard));
    ASSERT_TRUE(m_pcsc.RemoveReader(m_strEmpty));
    // An empty list is reported as an error and not as an empty success. The vector still held two
    // names from the call above, so the next check shows that the failing call clears it.
    EXPECT_EQ(m_pcsc.ListReaders(m_hCtx, &multi), PCSC_E_NO_READERS_AVAILABLE);
    EXPECT_TRUE(multi.empty());
    EXPECT_EQ(m_pcsc.ListReaders(0xBAD, &multi), PCSC_E_INVALID_HANDLE);
}

TEST(SplitMultiString, StopsAtTheEmptyNameAndTheBufferEnd)
{
    EXPECT_TRUE(SplitMultiString({}).empty());
    // An empty first name ends the list at once, so the "a" after it is not reached.
    EXPECT_TRUE(SplitMultiString({'\0', 'a', '\0'}).empty());
    // The second NUL in a row closes the list after "bc", and the "d" behind it is ignored.
    EXPECT_EQ(SplitMultiString({'a', '\0', 'b', 'c', '\0', '\0', 'd', '\0'}), (std::vector<std::string>{"a", "bc"}));
    // The last name lacks its NUL. The end of the buffer closes it, so "b" is still returned and
    // nothing is read past the end.
    EXPECT_EQ(SplitMultiString({'a', '\0', 'b'}), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PcscDouble, ConnectNeedsACardAMatchingProtocolAndFreeSharing)
{
    uint32_t rv = 0;
    EXPECT_EQ(Connect(m_strEmpty, PCSC_SHARE_SHARED, &rv), 0u);
    EXPECT_EQ(rv, PCSC_E_NO_SMARTCARD);
    // Direct sharing reaches the reader itself and so works without a card. This connection is
    // left open and is counted by OpenConnections further down.
    EXPECT_NE(Connect(m_strEmpty, PCSC_SHARE_DIRECT, &rv), 0u);
    EXPECT_EQ(rv, PCSC_S_SUCCESS);
    Connect("Tessarin Smartcard Reader 9", PCSC_SHARE_SHARED, &rv);
    EXPECT_EQ(rv, PCSC_E_UNKNOWN_READER);

    PCSC_CARD h = 0;
    uint32_t proto = 99;
    // The token's reader speaks T=0, so an offer of T=1 alone has no protocol in common with it.
    EXPECT_EQ(m_pcsc.Connect(m_hCtx, m_strCard, PCSC_SHARE_SHARED, PCSC_PROTOCOL_T1, &h, &proto),
              PCSC_E_PROTO_MISMATCH);
    ASSERT_EQ(m_pcsc.Connect(m_hCtx, m_strCard, PCSC_SHARE_SHARED, kAny, &h, &proto), PCSC_S_SUCCESS);
    EXPECT_EQ(proto, PCSC_PROTOCOL_T0);

    // Sharing: shared beside shared; exclusive only alone.
    PCSC_CONTEXT other = 0;
    ASSERT_EQ(m_pcsc.EstablishContext(PCSC_SCOPE_SYSTEM, &other), PCSC_S_SUCCESS);
    EXPECT_NE(Connect(m_strCard, PCSC_SHARE_SHARED, &rv, other), 0u);
    // Exclusive access is refused here because h, held under the other context, and this context's
    // own shared connection are both open.
    Connect(m_strCard, PCSC_SHARE_EXCLUSIVE, &rv, other);
    EXPECT_EQ(rv, PCSC_E_SHARING_VIOLATION);
    ASSERT_EQ(m_pcsc.ReleaseContext(other), PCSC_S_SUCCESS);  // takes its connection along
    // The two left are the direct connection to the empty reader and h. The shared one made under
    // the other context went with that context.
    EXPECT_EQ(m_pcsc.OpenConnections(), 2u);
    EXPECT_EQ(m_pcsc.Disconnect(h, PCSC_LEAVE_CARD), PCSC_S_SUCCESS);
    // With h closed, the card's reader has no connection left. The direct one is on the other
    // reader and does not stand in the way.
    PCSC_CARD excl = Connect(m_strCard, PCSC_SHARE_EXCLUSIVE, &rv);
    ASSERT_EQ(rv, PCSC_S_SUCCESS);
    Connect(m_strCard, PCSC_SHARE_SHARED, &rv);
    EXPECT_EQ(rv, PCSC_E_SHARING_VIOLATION);
    EXPECT_EQ(m_pcsc.Disconnect(excl, PCSC_LEAVE_CARD), PCSC_S_SUCCESS);
    // The first disconnect ended the handle, so using it again is an error and not a silent
    // success.
    EXPECT_EQ(m_pcsc.Disconnect(excl, PCSC_LEAVE_CARD), PCSC_E_INVALID_HANDLE);
}

TEST_F(PcscDouble, TransmitReachesTheCardWithTheNegotiatedProtocolAndRoom)
{
    PCSC_CARD h = Connect(m_strCard);
    std::vector<uint8_t> out;
    ASSERT_EQ(Send(h, m_vecChallenge, &out), PCSC_S_SUCCESS);
    ASSERT_EQ(out.size(), 10u);
    // Comparing with the token's stored challenge shows that the bytes came from this card and
    // that the status word follows them.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8), m_token.GetChallenge());
    EXPECT_EQ(out[8], 0x90);
    EXPECT_EQ(Send(h, m_vecChallenge, &out, PCSC_PROTOCOL_T1), PCSC_E_PROTO_MISMATCH);
    // The answer needs 10 bytes, so a room of 9 is one short. No partial answer is handed out: the
    // length comes back as 0.
    EXPECT_EQ(Send(h, m_vecChallenge, &out, PCSC_PROTOCOL_T0, 9), PCSC_E_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(out.empty());
    // Two bytes are less than the four-byte header CLA INS P1 P2, so the double rejects the
    // command itself.
    EXPECT_EQ(Send(h, {0x00, 0x84}, &out), PCSC_E_INVALID_PARAMETER);

    // A card that negotiates T=1 takes only the T=1 information.
    CFixedCard t1(300);
    ASSERT_TRUE(m_pcsc.AddReader("T1 reader", &t1, PCSC_PROTOCOL_T1));
    PCSC_CARD h1 = 0;
    uint32_t proto = 0;
    ASSERT_EQ(m_pcsc.Connect(m_hCtx, "T1 reader", PCSC_SHARE_SHARED, kAny, &h1, &proto), PCSC_S_SUCCESS);
    EXPECT_EQ(proto, PCSC_PROTOCOL_T1);
    EXPECT_EQ(Send(h1, m_vecChallenge, &out, PCSC_PROTOCOL_T0), PCSC_E_PROTO_MISMATCH);
    ASSERT_EQ(Send(h1, m_vecChallenge, &out, PCSC_PROTOCOL_T1), PCSC_S_SUCCESS);
    // 300 data bytes and the status word. The length is above 256, so an answer longer than a
    // short one passes whole.
    EXPECT_EQ(out.size(), 302u);
}

TEST_F(PcscDouble, StatusReportsReaderProtocolAndAnswerToReset)
{
    PCSC_CARD h = Connect(m_strCard);
    std::string reader;
    uint32_t state = 0, proto = 0;
    uint8_t atr[PCSC_MAX_ATR];
    uint32_t atrLen = sizeof(atr);
    ASSERT_EQ(m_pcsc.Status(h, &reader, &state, &proto, atr, &atrLen), PCSC_S_SUCCESS);
    EXPECT_EQ(reader, m_strCard);
    EXPECT_EQ(state, PCSC_CARD_SPECIFIC);
    EXPECT_EQ(proto, PCSC_PROTOCOL_T0);
    EXPECT_EQ(std::vector<uint8_t>(atr, atr + atrLen), m_token.GetAttributes().m_vecATR);
    // Three bytes cannot hold the answer to reset. The call fails but writes the needed length
    // back, so a caller can retry with a buffer of that size.
    uint32_t small = 3;
    EXPECT_EQ(m_pcsc.Status(h, nullptr, nullptr, nullptr, atr, &small), PCSC_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small, atrLen);
    // A buffer without a length is refused, while the other outputs may be left out by passing
    // null.
    EXPECT_EQ(m_pcsc.Status(h, nullptr, nullptr, nullptr, atr, nullptr), PCSC_E_INVALID_PARAMETER);
}

// A reset by anyone else is reported on every call of our connection until it reconnects;
// the reader power request and a disconnect that resets do the same to the others.
TEST_F(PcscDouble, ResetsAreReportedToTheOtherConnectionsUntilTheyReconnect)
{
    PCSC_CARD ours = Connect(m_strCard);
    PCSC_CARD theirs = Connect(m_strCard);
    uint32_t proto = 0;

    // Gives the token a state that differs from the default, so the comparison after the reconnect
    // can show that the card really was reset.
    m_token.SetSecurityState(vtoken::SVtSecurityState{1, 1, true});
    ASSERT_EQ(m_pcsc.Reconnect(theirs, PCSC_SHARE_SHARED, kAny, PCSC_RESET_CARD, &proto), PCSC_S_SUCCESS);
    EXPECT_EQ(m_token.GetSecurityState(), vtoken::SVtSecurityState());
    EXPECT_EQ(Send(theirs, m_vecChallenge), PCSC_S_SUCCESS);
    EXPECT_EQ(Send(ours, m_vecChallenge), PCSC_W_RESET_CARD);
    // Reporting the reset does not use it up: the second call, Status and Control all get the same
    // answer until ours reconnects.
    EXPECT_EQ(Send(ours, m_vecChallenge), PCSC_W_RESET_CARD);
    EXPECT_EQ(m_pcsc.Status(ours, nullptr, nullptr, nullptr, nullptr, nullptr), PCSC_W_RESET_CARD);
    // The power request takes a four-byte little-endian number, hence the request in the first
    // byte and three zeros.
    const uint8_t warm[4] = {PCSC_WARM_RESET, 0, 0, 0};
    uint8_t out[64];
    // Starts at a value other than 0, so the 0 expected after the successful power request must
    // have been written by a Control call.
    uint32_t returned = 7;
    EXPECT_EQ(m_pcsc.Control(ours, PCSC_IOCTL_SMARTCARD_POWER, warm, 4, out, sizeof(out), &returned),
              PCSC_W_RESET_CARD);
    // Leaving the card as it is still takes note of the earlier reset. A second reset here would
    // instead hit theirs.
    ASSERT_EQ(m_pcsc.Reconnect(ours, PCSC_SHARE_SHARED, kAny, PCSC_LEAVE_CARD, &proto), PCSC_S_SUCCESS);
    EXPECT_EQ(Send(ours, m_vecChallenge), PCSC_S_SUCCESS);

    // The power request resets the card for the others and not for the requester.
    m_token.SetSecurityState(vtoken::SVtSecurityState{1, 0, false});
    ASSERT_EQ(m_pcsc.Control(ours, PCSC_IOCTL_SMARTCARD_POWER, warm, 4, out, sizeof(out), &returned), PCSC_S_SUCCESS);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(m_token.GetSecurityState(), vtoken::SVtSecurityState());
    EXPECT_EQ(Send(ours, m_vecChallenge), PCSC_S_SUCCESS);
    EXPECT_EQ(Send(theirs, m_vecChallenge), PCSC_W_RESET_CARD);
    const uint8_t down[4] = {PCSC_POWER_DOWN, 0, 0, 0};
    EXPECT_EQ(m_pcsc.Control(ours, PCSC_IOCTL_SMARTCARD_POWER, down, 4, out, sizeof(out), &returned),
              PCSC_E_UNSUPPORTED_FEATURE);
    // Another control code is refused with the same result as the power-down request, so a caller
    // can treat both as not offered.
    EXPECT_EQ(m_pcsc.Control(ours, 0x00313520, nullptr, 0, out, sizeof(out), &returned), PCSC_E_UNSUPPORTED_FEATURE);

    // A disconnect that resets, and a reset from outside.
    ASSERT_EQ(m_pcsc.Reconnect(theirs, PCSC_SHARE_SHARED, kAny, PCSC_LEAVE_CARD, &proto), PCSC_S_SUCCESS);
    ASSERT_EQ(m_pcsc.Disconnect(theirs, PCSC_RESET_CARD), PCSC_S_SUCCESS);
    EXPECT_EQ(Send(ours, m_vecChallenge), PCSC_W_RESET_CARD);
    ASSERT_EQ(m_pcsc.Reconnect(ours, PCSC_SHARE_SHARED, kAny, PCSC_LEAVE_CARD, &proto), PCSC_S_SUCCESS);
    // This reset belongs to no connection, so there is no requester to spare and ours gets the
    // notice too.
    ASSERT_TRUE(m_pcsc.ResetCard(m_strCard));
    EXPECT_EQ(Send(ours, m_vecChallenge), PCSC_W_RESET_CARD);
}

TEST_F(PcscDouble, ACardThatLeftIsReportedRemovedUntilReconnectToTheNewOne)
{
    PCSC_CARD h = Connect(m_strCard);
    ASSERT_TRUE(m_pcsc.RemoveCard(m_strCard));
    // The slot is already empty, so a second removal reports that there was nothing to take out.
    EXPECT_FALSE(m_pcsc.RemoveCard(m_strCard));
    EXPECT_EQ(Send(h, m_vecChallenge), PCSC_W_REMOVED_CARD);
    uint32_t proto = 0;
    // The failed reconnect does not end h. The same handle reconnects further down, once a card is
    // there.
    EXPECT_EQ(m_pcsc.Reconnect(h, PCSC_SHARE_SHARED, kAny, PCSC_LEAVE_CARD, &proto), PCSC_E_NO_SMARTCARD);

    CFixedCard other(0);
    ASSERT_TRUE(m_pcsc.InsertCard(m_strCard, &other));
    EXPECT_EQ(other.m_nResets, 1);  // powered up on insertion
    // A slot holds one card: inserting into an occupied one is refused and the card in it stays.
    EXPECT_FALSE(m_pcsc.InsertCard(m_strCard, &m_token));
    // A new card does not revive the old connection. Without this rule a caller could go on with a
    // different card unnoticed, still relying on a login made on the first.
    EXPECT_EQ(Send(h, m_vecChallenge), PCSC_W_REMOVED_CARD);
    ASSERT_EQ(m_pcsc.Reconnect(h, PCSC_SHARE_SHARED, kAny, PCSC_LEAVE_CARD, &proto), PCSC_S_SUCCESS);
    std::vector<uint8_t> out;
    ASSERT_EQ(Send(h, m_vecChallenge, &out), PCSC_S_SUCCESS);
    // The new card answers with no data, so a bare 90 00 shows that the command went to it and not
    // to m_token, which would have returned a challenge.
    EXPECT_EQ(out, (std::vector<uint8_t>{0x90, 0x00}));

    ASSERT_TRUE(m_pcsc.RemoveReader(m_strCard));
    // A missing reader is told apart from a missing card, even for a handle that was connected a
    // moment ago.
    EXPECT_EQ(Send(h, m_vecChallenge), PCSC_E_READER_UNAVAILABLE);
}

TEST_F(PcscDouble, StatusChangeReportsCardsAndTheReaderCount)
{
    PcscReaderState s[4];
    // The special reader name asks about the list of readers. Its event state carries the reader
    // count in the high 16 bits, so two readers read as 2 << 16.
    s[0].reader = PCSC_PNP_READER;
    s[1].reader = m_strCard;
    s[2].reader = m_strEmpty;
    s[3].reader = "nowhere";
    ASSERT_EQ(m_pcsc.GetStatusChange(m_hCtx, 0, s, 4), PCSC_S_SUCCESS);
    EXPECT_EQ(s[0].eventState, (2u << 16) | PCSC_STATE_CHANGED);
    EXPECT_EQ(s[1].eventState, PCSC_STATE_PRESENT | PCSC_STATE_CHANGED);
    EXPECT_EQ(std::vector<uint8_t>(s[1].atr, s[1].atr + s[1].atrLen), m_token.GetAttributes().m_vecATR);
    EXPECT_EQ(s[2].eventState, PCSC_STATE_EMPTY | PCSC_STATE_CHANGED);
    EXPECT_EQ(s[3].eventState, PCSC_STATE_UNKNOWN | PCSC_STATE_CHANGED);

    // Handing the reported state back without the changed bit says what the caller already knows.
    // Nothing differs from it then, so both the poll with 0 and the wait of 20 ms time out.
    for (auto& e : s)
        e.currentState = e.eventState & ~PCSC_STATE_CHANGED;
    EXPECT_EQ(m_pcsc.GetStatusChange(m_hCtx, 0, s, 4), PCSC_E_TIMEOUT);
    EXPECT_EQ(m_pcsc.GetStatusChange(m_hCtx, 20, s, 4), PCSC_E_TIMEOUT);

    // A connection marks the reader in use; an ignored entry never changes.
    PCSC_CARD h = Connect(m_strCard);
    // An ignored entry must not count as changed, even when the call returns because of another
    // entry, here the card's reader that is now in use.
    s[0].currentState = PCSC_STATE_IGNORE;
    ASSERT_EQ(m_pcsc.GetStatusChange(m_hCtx, 0, s, 4), PCSC_S_SUCCESS);
    EXPECT_EQ(s[1].eventState, PCSC_STATE_PRESENT | PCSC_STATE_INUSE | PCSC_STATE_CHANGED);
    EXPECT_EQ(s[0].eventState & PCSC_STATE_CHANGED, 0u);
    m_pcsc.Disconnect(h, PCSC_LEAVE_CARD);

    // Insertions and removals are counted in the high 16 bits.
    CFixedCard card(0);
    ASSERT_TRUE(m_pcsc.InsertCard(m_strEmpty, &card));
    ASSERT_TRUE(m_pcsc.RemoveCard(m_strEmpty));
    ASSERT_TRUE(m_pcsc.InsertCard(m_strEmpty, &card));
    // The empty reader started with a count of 0. Insertion, removal and insertion make 3, so a
    // caller sees that something happened even if the card looks the same as before.
    ASSERT_EQ(m_pcsc.GetStatusChange(m_hCtx, 0, &s[2], 1), PCSC_S_SUCCESS);
    EXPECT_EQ(s[2].eventState, (3u << 16) | PCSC_STATE_PRESENT | PCSC_STATE_CHANGED);
}

// The reader watcher's wait: a reader that comes or goes wakes it with the new count;
// Cancel from another thread ends it.
TEST_F(PcscDouble, WaitsEndOnAReaderChangeAndOnCancel)
{
    PcscReaderState pnp;
    pnp.reader = PCSC_PNP_READER;
    // This is the count the double would report now, so the wait has to block. Any other count
    // would make it return at once.
    pnp.currentState = 2u << 16;

    uint32_t rv = 0;
    std::thread t([&] { rv = m_pcsc.GetStatusChange(m_hCtx, PCSC_INFINITE, &pnp, 1); });
    // The change must come after the thread is really waiting, or the call would just find a new
    // count and the wake-up would go untested. For Cancel it matters more: one sent too early is
    // lost and the infinite wait never ends.
    ASSERT_TRUE(m_pcsc.WaitForWaiters(1, kLong));
    // A change that keeps the count does not end the wait.
    ASSERT_TRUE(m_pcsc.RemoveCard(m_strCard));
    ASSERT_TRUE(m_pcsc.AddReader("Other reader"));
    t.join();
    EXPECT_EQ(rv, PCSC_S_SUCCESS);
    EXPECT_EQ(pnp.eventState, (3u << 16) | PCSC_STATE_CHANGED);

    // Takes the new count of 3 as known. With the old value of 2 the next wait would return at
    // once instead of waiting for the removal.
    pnp.currentState = pnp.eventState & ~PCSC_STATE_CHANGED;
    std::thread t2([&] { rv = m_pcsc.GetStatusChange(m_hCtx, PCSC_INFINITE, &pnp, 1); });
    ASSERT_TRUE(m_pcsc.WaitForWaiters(1, kLong));
    ASSERT_TRUE(m_pcsc.RemoveReader("Other reader"));
    t2.join();
    EXPECT_EQ(pnp.eventState >> 16, 2u);

    pnp.currentState = pnp.eventState & ~PCSC_STATE_CHANGED;
    std::thread t3([&] { rv = m_pcsc.GetStatusChange(m_hCtx, PCSC_INFINITE, &pnp, 1); });
    ASSERT_TRUE(m_pcsc.WaitForWaiters(1, kLong));
    EXPECT_EQ(m_pcsc.Cancel(m_hCtx), PCSC_S_SUCCESS);
    t3.join();
    EXPECT_EQ(rv, PCSC_E_CANCELLED);

    // A cancel with nobody waiting does not end a later wait.
    EXPECT_EQ(m_pcsc.Cancel(m_hCtx), PCSC_S_SUCCESS);
    // The cancel above is not remembered, so this wait runs its full 10 ms and ends with a
    // time-out and not as cancelled.
    EXPECT_EQ(m_pcsc.GetStatusChange(m_hCtx, 10, &pnp, 1), PCSC_E_TIMEOUT);
}

TEST_F(PcscDouble, AStoppedServiceRefusesContextsAndEndsWaits)
{
    PCSC_CARD h = Connect(m_strCard);
    PcscReaderState pnp;
    pnp.reader = PCSC_PNP_READER;
    pnp.currentState = 2u << 16;
    uint32_t rv = 0;
    std::thread t([&] { rv = m_pcsc.GetStatusChange(m_hCtx, PCSC_INFINITE, &pnp, 1); });
    ASSERT_TRUE(m_pcsc.WaitForWaiters(1, kLong));
    m_pcsc.SetServiceRunning(false);
    t.join();
    EXPECT_EQ(rv, PCSC_E_SERVICE_STOPPED);

    // Set to something other than 0 to show that a refused call clears the context and leaves no
    // stale value behind.
    PCSC_CONTEXT ctx = 1;
    EXPECT_EQ(m_pcsc.EstablishContext(PCSC_SCOPE_USER, &ctx), PCSC_E_NO_SERVICE);
    EXPECT_EQ(ctx, 0u);
    std::vector<char> multi;
    EXPECT_EQ(m_pcsc.ListReaders(m_hCtx, &multi), PCSC_E_SERVICE_STOPPED);
    EXPECT_EQ(Send(h, m_vecChallenge), PCSC_E_SERVICE_STOPPED);

    // Set while the service is stopped, so that the return to the default state can only come from
    // the restart on the next line.
    m_token.SetSecurityState(vtoken::SVtSecurityState{1, 1, false});
    m_pcsc.SetServiceRunning(true);
    EXPECT_EQ(m_token.GetSecurityState(), vtoken::SVtSecurityState());  // powered up again
    // A restart does not bring old contexts back. The caller has to release the old one, which
    // still succeeds, then establish a new context and connect again, as the next lines do.
    EXPECT_EQ(m_pcsc.ListReaders(m_hCtx, &multi), PCSC_E_SERVICE_STOPPED);
    EXPECT_EQ(m_pcsc.ReleaseContext(m_hCtx), PCSC_S_SUCCESS);
    ASSERT_EQ(m_pcsc.EstablishContext(PCSC_SCOPE_USER, &m_hCtx), PCSC_S_SUCCESS);
    EXPECT_EQ(m_pcsc.ListReaders(m_hCtx, &multi), PCSC_S_SUCCESS);
    EXPECT_EQ(Send(Connect(m_strCard), m_vecChallenge), PCSC_S_SUCCESS);
}

TEST_F(PcscDouble, InjectedFailuresAndTheCallLog)
{
    m_pcsc.ClearCallLog();
    // Without a count the failure applies to one call, so the list after it succeeds again.
    m_pcsc.FailNext(vtoken::VT_PCSC_LIST, PCSC_F_INTERNAL_ERROR);
    std::vector<char> multi;
    EXPECT_EQ(m_pcsc.ListReaders(m_hCtx, &multi), PCSC_F_INTERNAL_ERROR);
    EXPECT_EQ(m_pcsc.ListReaders(m_hCtx, &multi), PCSC_S_SUCCESS);

    // A count of 2 fails two transmits and lets the third through. The connect in between is
    // another operation and does not use up the count.
    m_pcsc.FailNext(vtoken::VT_PCSC_TRANSMIT, PCSC_W_RESET_CARD, 2);
    PCSC_CARD h = Connect(m_strCard);
    EXPECT_EQ(Send(h, m_vecChallenge), PCSC_W_RESET_CARD);
    EXPECT_EQ(Send(h, m_vecChallenge), PCSC_W_RESET_CARD);
    EXPECT_EQ(Send(h, m_vecChallenge), PCSC_S_SUCCESS);
    uint32_t proto = 0;
    m_pcsc.Reconnect(h, PCSC_SHARE_SHARED, kAny, PCSC_RESET_CARD, &proto);
    m_pcsc.Disconnect(h, PCSC_LEAVE_CARD);

    std::vector<vtoken::SVtPcscCall> log = m_pcsc.GetCallLog();
    // Two lists, one connect, three transmits, one reconnect and one disconnect make 8. Calls with
    // an injected failure are logged too, while FailNext itself leaves no entry.
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(log[0].m_eOp, vtoken::VT_PCSC_LIST);
    EXPECT_EQ(log[0].m_nResult, PCSC_F_INTERNAL_ERROR);
    EXPECT_EQ(log[2].m_eOp, vtoken::VT_PCSC_CONNECT);
    EXPECT_EQ(log[2].m_strReader, m_strCard);
    EXPECT_EQ(log[2].m_nShareMode, PCSC_SHARE_SHARED);
    EXPECT_EQ(log[2].m_nProtocols, kAny);
    // Entries 3 and 4 are the two failed transmits, so 5 is the one that reached the card.
    EXPECT_EQ(log[5].m_eOp, vtoken::VT_PCSC_TRANSMIT);
    EXPECT_EQ(log[5].m_nArg, PCSC_PROTOCOL_T0);
    EXPECT_EQ(log[5].m_nResult, PCSC_S_SUCCESS);
    EXPECT_EQ(log[6].m_eOp, vtoken::VT_PCSC_RECONNECT);
    EXPECT_EQ(log[6].m_nArg, PCSC_RESET_CARD);
    EXPECT_EQ(log[7].m_eOp, vtoken::VT_PCSC_DISCONNECT);
    EXPECT_EQ(log[7].m_nArg, PCSC_LEAVE_CARD);

    // The log keeps the latest calls within its bound, and none with a bound of 0.
    m_pcsc.SetCallLogLimit(4);
    for (int i = 0; i < 10; ++i)
        m_pcsc.ListReaders(m_hCtx, &multi);
    // The ten lists before this one all log the same result. A failing last call makes the newest
    // entry recognisable, which shows that it is the old entries that were dropped.
    m_pcsc.FailNext(vtoken::VT_PCSC_LIST, PCSC_F_INTERNAL_ERROR);
    m_pcsc.ListReaders(m_hCtx, &multi);
    log = m_pcsc.GetCallLog();
    EXPECT_LE(log.size(), 4u);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().m_nResult, PCSC_F_INTERNAL_ERROR);
    m_pcsc.SetCallLogLimit(0);
    m_pcsc.ListReaders(m_hCtx, &multi);
    EXPECT_TRUE(m_pcsc.GetCallLog().empty());
}

TEST(PcscInstance, ATestDoubleReplacesTheSystemServiceUntilRemoved)
{
    IPcsc* sys = GetPcsc();
    ASSERT_NE(sys, nullptr);
    CVtPcscDouble d;
    SetPcscForTests(&d);
    EXPECT_EQ(GetPcsc(), &d);
    // Null puts the system service back. This has to happen before d goes out of scope, since
    // GetPcsc returns its address until then.
    SetPcscForTests(nullptr);
    EXPECT_EQ(GetPcsc(), sys);
}

}  // namespace
