#include "vtoken/pcsc/VtSocket.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstring>
#include <mutex>

namespace vtoken {

namespace {

#if defined(_WIN32)
typedef SOCKET NativeSocket;
typedef int SockLen;
const NativeSocket kBad = INVALID_SOCKET;
void StartUp()
{
    static std::once_flag s_once;
    // Winsock must be started before the first socket call; call_once also makes a concurrent
    // first caller wait until that is done.
    std::call_once(s_once, [] {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
    });
}
void CloseNative(NativeSocket s) { closesocket(s); }
bool Interrupted() { return false; }
const int kSendFlags = 0;
#else
typedef int NativeSocket;
typedef socklen_t SockLen;
const NativeSocket kBad = -1;
void StartUp() {}
void CloseNative(NativeSocket s) { close(s); }
bool Interrupted() { return errno == EINTR; }
// Writing to a connection the peer has closed then fails with an error instead of raising SIGPIPE,
// which by default ends the process.
const int kSendFlags = MSG_NOSIGNAL;
#endif

NativeSocket Native(VtSocket h) { return static_cast<NativeSocket>(h); }
// The platform's failure value becomes VT_INVALID_SOCKET, so callers test one constant everywhere.
VtSocket Wrap(NativeSocket s) { return s == kBad ? VT_INVALID_SOCKET : static_cast<VtSocket>(s); }

sockaddr_in Loopback(uint16_t wPort)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(wPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Turns off Nagle's algorithm, so short messages in a request and reply exchange are not held back
// to be merged.
void NoDelay(NativeSocket s)
{
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
}

}  // namespace

VtSocket VtListenLoopback(uint16_t* pwPort)
{
    StartUp();
    NativeSocket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kBad)
        return VT_INVALID_SOCKET;
    sockaddr_in a = Loopback(0);
    SockLen n = sizeof(a);
    // Binding to port 0 lets the system choose; getsockname then overwrites a with the real port.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        CloseNative(s);
        return VT_INVALID_SOCKET;
    }
    *pwPort = ntohs(a.sin_port);
    return Wrap(s);
}

VtSocket VtAccept(VtSocket hListen, uint32_t nTimeoutMs)
{
    NativeSocket l = Native(hListen);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(l, &set);
    timeval tv;
    tv.tv_sec = static_cast<long>(nTimeoutMs / 1000);
    // The remainder goes in microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000.
    tv.tv_usec = static_cast<long>((nTimeoutMs % 1000) * 1000);
    if (select(static_cast<int>(l + 1), &set, nullptr, nullptr, &tv) <= 0)
        return VT_INVALID_SOCKET;
    NativeSocket s = accept(l, nullptr, nullptr);
    if (s != kBad)
        NoDelay(s);
    return Wrap(s);
}

VtSocket VtConnectLoopback(uint16_t wPort)
{
    StartUp();
    NativeSocket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kBad)
        return VT_INVALID_SOCKET;
    sockaddr_in a = Loopback(wPort);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        CloseNative(s);
        return VT_INVALID_SOCKET;
    }
    NoDelay(s);
    return Wrap(s);
}

bool VtSendAll(VtSocket h, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const int put =
            static_cast<int>(send(Native(h), reinterpret_cast<const char*>(p), static_cast<int>(n), kSendFlags));
        // A signal before any byte moved is no failure, so the same range is tried again.
        if (put < 0 && Interrupted())
            continue;
        if (put <= 0)
            return false;
        // send may take only part: with n 10 and put 4, the next round sends the last 6.
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

bool VtRecvAll(VtSocket h, uint8_t* p, size_t n)
{
    while (n > 0) {
        const int got = static_cast<int>(recv(Native(h), reinterpret_cast<char*>(p), static_cast<int>(n), 0));
        if (got < 0 && Interrupted())
            continue;
        // 0 means the peer ended the stream. Bytes already received stay in the buffer, but their
        // count is not reported.
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void VtShutdown(VtSocket h)
{
    if (h == VT_INVALID_SOCKET)
        return;
#if defined(_WIN32)
    shutdown(Native(h), SD_BOTH);
#else
    shutdown(Native(h), SHUT_RDWR);
#endif
}

void VtCloseSocket(VtSocket h)
{
    if (h != VT_INVALID_SOCKET)
        CloseNative(Native(h));
}

}  // namespace vtoken
