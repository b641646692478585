#include "vtoken/usb/VtSocket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstring>
#include <mutex>

namespace vtoken {

namespace {

#ifdef _WIN32
typedef SOCKET NativeSocket;
typedef int IoLen;
const int kNoSignal = 0;
void EnsureStarted()
{
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
    });
}
#else
typedef int NativeSocket;
typedef size_t IoLen;
const int kNoSignal = MSG_NOSIGNAL;
void EnsureStarted() {}
#endif

NativeSocket Native(VT_SOCKET s) { return static_cast<NativeSocket>(s); }

bool SendAll(VT_SOCKET s, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const auto put = send(Native(s), reinterpret_cast<const char*>(p), static_cast<IoLen>(n), kNoSignal);
        if (put <= 0) {
#ifndef _WIN32
            if (put < 0 && errno == EINTR)
                continue;
#endif
            return false;
        }
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

bool ReceiveAll(VT_SOCKET s, uint8_t* p, size_t n)
{
    while (n > 0) {
        const auto got = recv(Native(s), reinterpret_cast<char*>(p), static_cast<IoLen>(n), 0);
        if (got <= 0) {
#ifndef _WIN32
            if (got < 0 && errno == EINTR)
                continue;
#endif
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

sockaddr_in Loopback(uint16_t wPort)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

void NoDelay(VT_SOCKET s)
{
    int one = 1;
    setsockopt(Native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
}

}  // namespace

VT_SOCKET VtListenLoopback(uint16_t wPort, uint16_t* pPort)
{
    EnsureStarted();
    NativeSocket s = socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
    if (s == INVALID_SOCKET)
        return VT_NO_SOCKET;
#else
    if (s < 0)
        return VT_NO_SOCKET;
#endif
    sockaddr_in addr = Loopback(wPort);
    socklen_t nLen = sizeof(addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
        VtCloseSocket(static_cast<VT_SOCKET>(s));
        return VT_NO_SOCKET;
    }
    if (pPort != nullptr)
        *pPort = ntohs(addr.sin_port);
    return static_cast<VT_SOCKET>(s);
}

VT_SOCKET VtAccept(VT_SOCKET s)
{
    NativeSocket c = accept(Native(s), nullptr, nullptr);
#ifdef _WIN32
    if (c == INVALID_SOCKET)
        return VT_NO_SOCKET;
#else
    if (c < 0)
        return VT_NO_SOCKET;
#endif
    NoDelay(static_cast<VT_SOCKET>(c));
    return static_cast<VT_SOCKET>(c);
}

VT_SOCKET VtConnectLoopback(uint16_t wPort)
{
    EnsureStarted();
    NativeSocket s = socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
    if (s == INVALID_SOCKET)
        return VT_NO_SOCKET;
#else
    if (s < 0)
        return VT_NO_SOCKET;
#endif
    sockaddr_in addr = Loopback(wPort);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        VtCloseSocket(static_cast<VT_SOCKET>(s));
        return VT_NO_SOCKET;
    }
    NoDelay(static_cast<VT_SOCKET>(s));
    return static_cast<VT_SOCKET>(s);
}

void VtCloseSocket(VT_SOCKET s)
{
    if (s == VT_NO_SOCKET)
        return;
#ifdef _WIN32
    closesocket(Native(s));
#else
    close(Native(s));
#endif
}

void VtShutdownSocket(VT_SOCKET s)
{
    if (s == VT_NO_SOCKET)
        return;
#ifdef _WIN32
    shutdown(Native(s), SD_BOTH);
#else
    shutdown(Native(s), SHUT_RDWR);
#endif
}

bool VtSendMessage(VT_SOCKET s, const std::vector<uint8_t>& vecBody)
{
    const uint32_t n = static_cast<uint32_t>(vecBody.size());
    const uint8_t hdr[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                            static_cast<uint8_t>(n >> 24)};
    return SendAll(s, hdr, 4) && (n == 0 || SendAll(s, vecBody.data(), n));
}

bool VtReceiveMessage(VT_SOCKET s, std::vector<uint8_t>* pBody)
{
    uint8_t hdr[4];
    if (!ReceiveAll(s, hdr, 4))
        return false;
    const uint32_t n = static_cast<uint32_t>(hdr[0]) | static_cast<uint32_t>(hdr[1]) << 8 |
                       static_cast<uint32_t>(hdr[2]) << 16 | static_cast<uint32_t>(hdr[3]) << 24;
    if (n > 65536)
        return false;
    pBody->assign(n, 0);
    return n == 0 || ReceiveAll(s, pBody->data(), n);
}

CVtWireOut& CVtWireOut::U8(uint8_t v)
{
    m_vec.push_back(v);
    return *this;
}

CVtWireOut& CVtWireOut::U16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }

CVtWireOut& CVtWireOut::U32(uint32_t v) { return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16)); }

CVtWireOut& CVtWireOut::U64(uint64_t v) { return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32)); }

CVtWireOut& CVtWireOut::Bytes(const uint8_t* p, size_t n)
{
    U32(static_cast<uint32_t>(n));
    if (n != 0)
        m_vec.insert(m_vec.end(), p, p + n);
    return *this;
}

CVtWireOut& CVtWireOut::Text(const std::string& s)
{
    return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

bool CVtWireIn::Take(size_t n, const uint8_t** pp)
{
    if (n > m_vec.size() - m_nPos)
        return false;
    *pp = m_vec.data() + m_nPos;
    m_nPos += n;
    return true;
}

bool CVtWireIn::U8(uint8_t* v)
{
    const uint8_t* p = nullptr;
    if (!Take(1, &p))
        return false;
    *v = p[0];
    return true;
}

bool CVtWireIn::U16(uint16_t* v)
{
    const uint8_t* p = nullptr;
    if (!Take(2, &p))
        return false;
    *v = static_cast<uint16_t>(p[0] | p[1] << 8);
    return true;
}

bool CVtWireIn::U32(uint32_t* v)
{
    uint16_t lo = 0, hi = 0;
    if (!U16(&lo) || !U16(&hi))
        return false;
    *v = static_cast<uint32_t>(lo) | static_cast<uint32_t>(hi) << 16;
    return true;
}

bool CVtWireIn::U64(uint64_t* v)
{
    uint32_t lo = 0, hi = 0;
    if (!U32(&lo) || !U32(&hi))
        return false;
    *v = static_cast<uint64_t>(lo) | static_cast<uint64_t>(hi) << 32;
    return true;
}

bool CVtWireIn::Bytes(std::vector<uint8_t>* v, size_t nMax)
{
    uint32_t n = 0;
    const uint8_t* p = nullptr;
    if (!U32(&n) || n > nMax || !Take(n, &p))
        return false;
    v->assign(p, p + n);
    return true;
}

bool CVtWireIn::Text(std::string* s)
{
    std::vector<uint8_t> v;
    if (!Bytes(&v, 4096))
        return false;
    s->assign(v.begin(), v.end());
    return true;
}

}  // namespace vtoken
