#include "vtoken/pcsc/VtVpcdClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace vtoken {

namespace {

const int VT_POLL_MS = 200;  // how often a blocked read looks at the stop flag

// Reads exactly n bytes; false at the end of the connection, on an error or on stop.
bool ReadFull(int fd, uint8_t* p, size_t n, const std::atomic<bool>& bStop)
{
    while (n > 0) {
        if (bStop.load())
            return false;
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, VT_POLL_MS);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            continue;
        ssize_t got = recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteFull(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

CVtVpcdClient::CVtVpcdClient(IVtCard& card, const std::string& strHost, uint16_t wPort)
    : m_card(card), m_strHost(strHost == "localhost" ? std::string("127.0.0.1") : strHost), m_wPort(wPort)
{
}

bool CVtVpcdClient::Answer(const std::vector<uint8_t>& vecMsg, std::vector<uint8_t>* pAnswer)
{
    pAnswer->clear();
    if (vecMsg.empty())
        return false;
    if (vecMsg.size() == 1) {
        if (m_bVerbose)
            fprintf(stderr, "vtokend: port %u: control %u\n", static_cast<unsigned>(m_wPort),
                    static_cast<unsigned>(vecMsg[0]));
        switch (vecMsg[0]) {
        case VT_VPCD_POWER_ON:
        case VT_VPCD_RESET: m_vecAtr = m_card.Reset(); return false;
        case VT_VPCD_GET_ATR:
            if (m_vecAtr.empty())
                m_vecAtr = m_card.Reset();
            *pAnswer = m_vecAtr;
            return true;
        default:  // power off and anything unknown: nothing to do
            return false;
        }
    }
    *pAnswer = m_card.Transmit(vecMsg.data(), vecMsg.size()).Bytes();
    return true;
}

bool CVtVpcdClient::ServeConnection(const std::atomic<bool>& bStop)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_wPort);
    if (inet_pton(AF_INET, m_strHost.c_str(), &addr.sin_addr) != 1)
        return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    m_nConnections++;
    if (m_bVerbose)
        fprintf(stderr, "vtokend: port %u: connected\n", static_cast<unsigned>(m_wPort));
    // A new connection is a card put into the reader: it starts unpowered.
    m_vecAtr.clear();

    std::vector<uint8_t> vecMsg, vecAnswer, vecOut;
    for (;;) {
        uint8_t hdr[2];
        if (!ReadFull(fd, hdr, 2, bStop))
            break;
        size_t n = (static_cast<size_t>(hdr[0]) << 8) | hdr[1];
        vecMsg.resize(n);
        if (n > 0 && !ReadFull(fd, vecMsg.data(), n, bStop))
            break;
        if (!Answer(vecMsg, &vecAnswer))
            continue;
        if (vecAnswer.size() > 0xFFFF)
            vecAnswer.resize(0);  // cannot be framed; the driver sees an empty answer
        // Length and payload in one write: the driver reads them back to back.
        vecOut.resize(2 + vecAnswer.size());
        vecOut[0] = static_cast<uint8_t>(vecAnswer.size() >> 8);
        vecOut[1] = static_cast<uint8_t>(vecAnswer.size());
        std::copy(vecAnswer.begin(), vecAnswer.end(), vecOut.begin() + 2);
        if (!WriteFull(fd, vecOut.data(), vecOut.size()))
            break;
    }
    close(fd);
    if (m_bVerbose)
        fprintf(stderr, "vtokend: port %u: connection ended\n", static_cast<unsigned>(m_wPort));
    return true;
}

void CVtVpcdClient::Run(const std::atomic<bool>& bStop, uint32_t nRetryMs)
{
    while (!bStop.load()) {
        ServeConnection(bStop);
        // Wait before the next attempt, looking at the stop flag meanwhile.
        for (uint32_t waited = 0; waited < nRetryMs && !bStop.load(); waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vtoken
