/*
 * Carries card commands between processes as length-prefixed frames. On the server side Start
 * resets the card once and keeps its answer, AcceptLoop gives each connection a thread, and Serve
 * answers requests until the connection fails or an unknown operation arrives. On the client side
 * Transmit and Reset both go through Exchange, which allows one request at a time. m_mtxCard
 * guards the card, while m_mtxConns guards the lists of sockets and threads.
 */
#include "vtoken/pcsc/VtCardProxy.h"

namespace vtoken {

namespace {

const uint32_t kMaxFrame = 65536 + 16;
const uint32_t kAcceptPollMs = 100;

void PutBE32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t GetBE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

bool SendFrame(VtSocket h, const uint8_t* pHead, size_t nHead, const std::vector<uint8_t>& v)
{
    // Head, length and body go out in one send: 'T' with a 5-byte command makes 1 + 4 + 5 = 10
    // bytes.
    std::vector<uint8_t> frame(pHead, pHead + nHead);
    uint8_t len[4];
    PutBE32(len, static_cast<uint32_t>(v.size()));
    frame.insert(frame.end(), len, len + 4);
    frame.insert(frame.end(), v.begin(), v.end());
    return VtSendAll(h, frame.data(), frame.size());
}

bool RecvBody(VtSocket h, std::vector<uint8_t>* pBody)
{
    uint8_t len[4];
    if (!VtRecvAll(h, len, 4))
        return false;
    const uint32_t n = GetBE32(len);
    // Checked before the buffer is sized, since n comes from the other side.
    if (n > kMaxFrame)
        return false;
    pBody->assign(n, 0);
    return n == 0 || VtRecvAll(h, pBody->data(), n);
}

}  // namespace

CVtCardServer::CVtCardServer(IVtCard& card) : m_card(card) {}

CVtCardServer::~CVtCardServer() { Stop(); }

bool CVtCardServer::Start()
{
    {
        std::lock_guard<std::mutex> lock(m_mtxCard);
        m_vecAtr = m_card.Reset();
    }
    m_hListen = VtListenLoopback(&m_wPort);
    if (m_hListen == VT_INVALID_SOCKET)
        return false;
    m_bStop = false;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void CVtCardServer::Stop()
{
    // The order matters. Once the accept thread has ended, no connection or thread can be added;
    // the shutdown then ends the blocked receives so that the Serve threads can be joined; sockets
    // are closed only when no thread uses them.
    m_bStop = true;
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    {
        std::lock_guard<std::mutex> lock(m_mtxConns);
        for (VtSocket h : m_vecConns)
            VtShutdown(h);
    }
    for (std::thread& t : m_vecThreads)
        t.join();
    m_vecThreads.clear();
    for (VtSocket h : m_vecConns)
        VtCloseSocket(h);
    m_vecConns.clear();
    VtCloseSocket(m_hListen);
    m_hListen = VT_INVALID_SOCKET;
}

void CVtCardServer::AcceptLoop()
{
    while (!m_bStop) {
        VtSocket h = VtAccept(m_hListen, kAcceptPollMs);
        if (h == VT_INVALID_SOCKET)
            continue;
        std::lock_guard<std::mutex> lock(m_mtxConns);
        m_vecConns.push_back(h);
        m_vecThreads.emplace_back([this, h] { Serve(h); });
    }
}

void CVtCardServer::Serve(VtSocket h)
{
    for (;;) {
        uint8_t op = 0;
        std::vector<uint8_t> body;
        if (!VtRecvAll(h, &op, 1) || !RecvBody(h, &body))
            return;
        std::vector<uint8_t> reply;
        {
            // The lock ends before the reply is sent, so a slow receiver does not hold up the
            // card.
            std::lock_guard<std::mutex> lock(m_mtxCard);
            if (op == 'T')
                reply = m_card.Transmit(body.data(), body.size()).Bytes();
            else if (op == 'R')
                reply = m_vecAtr;
            else
                return;
        }
        if (!SendFrame(h, nullptr, 0, reply))
            return;
    }
}

CVtRemoteCard::CVtRemoteCard(uint16_t wPort) : m_h(VtConnectLoopback(wPort)) {}

CVtRemoteCard::~CVtRemoteCard() { VtCloseSocket(m_h); }

bool CVtRemoteCard::Exchange(uint8_t byOp, const uint8_t* p, size_t n, std::vector<uint8_t>* pReply)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    if (m_h == VT_INVALID_SOCKET)
        return false;
    if (!SendFrame(m_h, &byOp, 1, std::vector<uint8_t>(p, p + n)) || !RecvBody(m_h, pReply)) {
        // After a failed exchange the position in the stream is unknown, so the connection is
        // dropped for good and later calls return false at once.
        VtCloseSocket(m_h);
        m_h = VT_INVALID_SOCKET;
        return false;
    }
    return true;
}

SVtResponse CVtRemoteCard::Transmit(const uint8_t* pCmd, size_t nLen)
{
    SVtResponse r;
    std::vector<uint8_t> reply;
    if (!Exchange('T', pCmd, nLen, &reply) || reply.size() < 2) {
        r.m_wSW = 0x6F00;
        return r;
    }
    // The last two bytes are the status word, high byte first: 90 00 gives 0x9000.
    r.m_wSW = static_cast<uint16_t>(reply[reply.size() - 2] << 8 | reply[reply.size() - 1]);
    reply.resize(reply.size() - 2);
    r.m_vecData = reply;
    return r;
}

std::vector<uint8_t> CVtRemoteCard::Reset()
{
    std::vector<uint8_t> atr;
    if (!Exchange('R', nullptr, 0, &atr))
        atr.clear();
    return atr;
}

}  // namespace vtoken
