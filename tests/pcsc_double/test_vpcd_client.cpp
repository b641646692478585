// vtokend's card side of the vpcd driver, against a stand-in driver on a loopback port:
// the message framing, the control messages and the reconnect after the driver went away.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/TestBytes.h"
#include "vtoken/VirtualToken.h"
#include "vtoken/pcsc/VtVpcdClient.h"

namespace {

using vtoken::CVirtualToken;
using vtoken::CVtVpcdClient;

// Bounds the waits on the socket, so a client that does not connect or answer fails the test
// instead of hanging it.
const int kLongMs = 30000;

// The driver's side: listens on an ephemeral loopback port and speaks the framing.
class CFakeDriver {
public:
    // The zeroed address leaves the port at 0, so the system picks a free one and getsockname
    // tells which. If a step fails, m_wPort stays 0, and the test checks for that before it starts
    // a client.
    CFakeDriver()
    {
        m_nListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (bind(m_nListen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(m_nListen, 4) == 0 &&
            getsockname(m_nListen, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            m_wPort = ntohs(a.sin_port);
    }
    ~CFakeDriver()
    {
        Drop();
        close(m_nListen);
    }
    uint16_t Port() const { return m_wPort; }

    // Waits for the client to connect and makes that the current connection. Drop has to close an
    // earlier one first, because m_nConn is overwritten here.
    bool Accept()
    {
        pollfd p{m_nListen, POLLIN, 0};
        if (poll(&p, 1, kLongMs) != 1)
            return false;
        m_nConn = accept(m_nListen, nullptr, nullptr);
        return m_nConn >= 0;
    }
    // Closes the connection but not the listening socket, so the client can come back on the same
    // port. The -1 keeps a later call, such as the destructor's, from closing the descriptor
    // again.
    void Drop()
    {
        if (m_nConn >= 0)
            close(m_nConn);
        m_nConn = -1;
    }
    bool Send(const std::vector<uint8_t>& payload)
    {
        // A frame is the payload behind its length in two bytes, high byte first: 258 bytes are
        // announced as 01 02.
        std::vector<uint8_t> f = {static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
        f.insert(f.end(), payload.begin(), payload.end());
        // MSG_NOSIGNAL turns a write to a closed connection into an error, which is returned as
        // false, instead of a signal that would end the test process.
        return send(m_nConn, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
    }
    // One framed answer; false on the end of the connection or after the time-out.
    bool Receive(std::vector<uint8_t>* pOut, int timeoutMs = kLongMs)
    {
        uint8_t hdr[2];
        if (!ReadFull(hdr, 2, timeoutMs))
            return false;
        pOut->resize((static_cast<size_t>(hdr[0]) << 8) | hdr[1]);
        // An empty frame is valid and has no body to read.
        return pOut->empty() || ReadFull(pOut->data(), pOut->size(), timeoutMs);
    }
    // For messages that the client answers. One without an answer, such as power-on, must go
    // through Send, or Receive would sit out its whole time-out.
    std::vector<uint8_t> Ask(const std::vector<uint8_t>& payload)
    {
        std::vector<uint8_t> r;
        EXPECT_TRUE(Send(payload));
        EXPECT_TRUE(Receive(&r));
        return r;
    }

private:
    // TCP may deliver a frame in pieces, so this reads on until n bytes are there. The time-out
    // applies to each wait for data and not to the whole read.
    bool ReadFull(uint8_t* p, size_t n, int timeoutMs)
    {
        while (n > 0) {
            pollfd pf{m_nConn, POLLIN, 0};
            if (poll(&pf, 1, timeoutMs) != 1)
                return false;
            ssize_t got = recv(m_nConn, p, n, 0);
            // 0 means that the other side closed the connection and a negative value is an error;
            // both end the read with the frame incomplete.
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    int m_nListen = -1;
    int m_nConn = -1;
    uint16_t m_wPort = 0;
};

using testsupport::LabelCommand;

TEST(VpcdClient, AnswersTheAtrRequestAndCommandsOnly)
{
    CVirtualToken token;
    // Run is not called in this test. Answer takes the bare payloads, without the length in front
    // of them.
    CVtVpcdClient client(token, "127.0.0.1", 1);
    const std::vector<uint8_t> atr = token.GetAttributes().m_vecATR;
    std::vector<uint8_t> out;

    EXPECT_TRUE(client.Answer({vtoken::VT_VPCD_GET_ATR}, &out));
    EXPECT_EQ(out, atr);
    token.SetSecurityState(vtoken::SVtSecurityState{1, 0, false});
    const std::vector<uint8_t> silent = {vtoken::VT_VPCD_POWER_OFF, vtoken::VT_VPCD_POWER_ON, vtoken::VT_VPCD_RESET, 9};
    for (uint8_t m : silent) {
        EXPECT_FALSE(client.Answer({m}, &out)) << int(m);
        // out still held the answer to reset from the call above, so this also shows that an
        // unanswered message clears it.
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(token.GetSecurityState(), vtoken::SVtSecurityState());  // power-on and reset reset the card
    EXPECT_FALSE(client.Answer({}, &out));

    // More than one byte makes it a card command. Four challenge bytes and the status word give
    // the 6 bytes expected.
    ASSERT_TRUE(client.Answer({0x00, 0x84, 0x00, 0x00, 0x04}, &out));
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), token.GetChallenge());
    EXPECT_EQ(out[4], 0x90);
}

// The driver goes away (the smart-card service stops) and comes back: the client connects
// again and the card keeps its state.
TEST(VpcdClient, ServesOverTheFramingAndReconnectsAfterTheDriverLeft)
{
    CFakeDriver driver;
    ASSERT_NE(driver.Port(), 0);
    CVirtualToken token;
    CVtVpcdClient client(token, "localhost", driver.Port());
    // Shared with the client's thread, which reads it while serving, hence the atomic.
    std::atomic<bool> stop{false};
    std::thread t([&] { client.Run(stop, 10); });

    ASSERT_TRUE(driver.Accept());
    // Power-on gets no answer, so it is sent without waiting. The frame after it also shows that
    // the client keeps the message boundaries.
    EXPECT_TRUE(driver.Send({vtoken::VT_VPCD_POWER_ON}));
    EXPECT_EQ(driver.Ask({vtoken::VT_VPCD_GET_ATR}), token.GetAttributes().m_vecATR);
    EXPECT_EQ(driver.Ask(LabelCommand("framed")), (std::vector<uint8_t>{0x90, 0x00}));
    // A length byte of 00 asks for 256 bytes, so the answer has 258. That needs both bytes of the
    // frame length, unlike the short answers before it.
    std::vector<uint8_t> big = driver.Ask({0x00, 0x84, 0x00, 0x00, 0x00});
    EXPECT_EQ(big.size(), 258u);
    driver.Drop();

    // Succeeds only if the client notices the closed connection and connects again by itself.
    ASSERT_TRUE(driver.Accept());
    EXPECT_EQ(driver.Ask({vtoken::VT_VPCD_GET_ATR}), token.GetAttributes().m_vecATR);
    std::vector<uint8_t> label = driver.Ask({0x80, 0x32, 0x00, 0x03, 0x00});
    // The label was written before the connection dropped. Reading it back as 06, the length 6 and
    // "framed" shows that the reconnect did not replace or clear the card.
    EXPECT_EQ(label, (std::vector<uint8_t>{0x06, 6, 'f', 'r', 'a', 'm', 'e', 'd', 0x90, 0x00}));
    EXPECT_EQ(client.Connections(), 2u);

    // The flag has to be set before the join, which would otherwise wait for a client that is
    // still serving.
    stop = true;
    t.join();
}

}  // namespace
