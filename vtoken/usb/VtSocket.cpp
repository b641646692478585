/*
 * Carries length-prefixed messages over TCP on the loopback interface, with one interface for
 * Winsock and POSIX sockets. A server listens, waits with VtWaitReadable and accepts; a client
 * connects; both then exchange whole messages. CVtWireOut builds a message body field by field,
 * and CVtWireIn reads the fields back, which must happen in the same order because no types or
 * names are sent. After a failed send or receive the stream may stand in the middle of a message,
 * so the connection cannot be used further.
 */
#include "vtoken/usb/VtSocket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <mutex>

namespace vtoken {

namespace {

#ifdef _WIN32
typedef SOCKET NativeSocket;
typedef int IoLen;
const int kNoSignal = 0;
// Winsock must be started before the first socket is made, so both functions that create one from
// nothing call this. With call_once, threads that arrive together wait until the start is done.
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
// Without this flag, sending to a peer that has closed would raise SIGPIPE, which ends the process
// by default; with it, send just returns an error.
const int kNoSignal = MSG_NOSIGNAL;
void EnsureStarted() {}
#endif

NativeSocket Native(VT_SOCKET s) { return static_cast<NativeSocket>(s); }

// send may take only part of the data, hence the loop. False can come after some bytes have gone
// out.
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

uint64_t NowMs()
{
    // The steady clock is not moved by changes of the system time, so deadlines hold.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Takes n bytes, waiting for each part only until the deadline, so that a peer that
// stops in the middle of a message never holds the caller.
bool ReceiveAll(VT_SOCKET s, uint8_t* p, size_t n, uint64_t nDeadline)
{
    while (n > 0) {
        const uint64_t now = NowMs();
        if (now >= nDeadline)
            return false;
        // The difference fits 32 bits, because the deadline was set at most a uint32_t of
        // milliseconds ahead. A result of 0, from a time-out or a signal, goes back to the clock
        // check, which decides whether to give up.
        const int r = VtWaitReadable(s, static_cast<uint32_t>(nDeadline - now));
        if (r < 0)
            return false;
        if (r == 0)
            continue;
        // The socket is readable, so this returns what has arrived, perhaps fewer than n bytes,
        // without waiting for the rest. 0 means the peer has closed.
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

// A connected socket: no delay for small messages, and a send that cannot go on for
// kSendTimeoutMs fails instead of blocking.
const uint32_t kSendTimeoutMs = 30000;

void Tune(VT_SOCKET s)
{
    int one = 1;
    // VtSendMessage sends header and body separately; with Nagle's algorithm on, the body could be
    // held back until the header is acknowledged.
    setsockopt(Native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
#ifdef _WIN32
    DWORD nMs = kSendTimeoutMs;
    setsockopt(Native(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&nMs), sizeof(nMs));
#else
    timeval tv;
    // Only whole seconds are carried over: 30000 ms gives 30 s. Winsock takes the same option as a
    // DWORD in milliseconds.
    tv.tv_sec = kSendTimeoutMs / 1000;
    tv.tv_usec = 0;
    setsockopt(Native(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
#endif
}

// Blocking or not; the listening socket does not block, so that an accept after a
// connection that went away again returns at once.
bool SetBlocking(VT_SOCKET s, bool bBlocking)
{
#ifdef _WIN32
    u_long nNonBlocking = bBlocking ? 0 : 1;
    return ioctlsocket(Native(s), FIONBIO, &nNonBlocking) == 0;
#else
    // The flags are read first, so that changing O_NONBLOCK leaves the others as they are.
    const int flags = fcntl(Native(s), F_GETFL, 0);
    if (flags < 0)
        return false;
    return fcntl(Native(s), F_SETFL, bBlocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
#endif
}

// A TCP socket that child processes do not inherit.
NativeSocket NewSocket()
{
#ifdef _WIN32
    return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

}  // namespace

VT_SOCKET VtListenLoopback(uint16_t wPort, uint16_t* pPort)
{
    EnsureStarted();
    NativeSocket s = NewSocket();
#ifdef _WIN32
    if (s == INVALID_SOCKET)
        return VT_NO_SOCKET;
#else
    if (s < 0)
        return VT_NO_SOCKET;
#endif
    sockaddr_in addr = Loopback(wPort);
    socklen_t nLen = sizeof(addr);
    // With wPort 0 the system picks a free port at bind; getsockname then writes it into addr,
    // from where it reaches *pPort.
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0 ||
        !SetBlocking(static_cast<VT_SOCKET>(s), false)) {
        VtCloseSocket(static_cast<VT_SOCKET>(s));
        return VT_NO_SOCKET;
    }
    if (pPort != nullptr)
        *pPort = ntohs(addr.sin_port);
    return static_cast<VT_SOCKET>(s);
}

// The listening socket does not block, so VT_NO_SOCKET can also mean that no connection is
// waiting. Use VtWaitReadable on it first.
VT_SOCKET VtAccept(VT_SOCKET s)
{
#ifdef _WIN32
    NativeSocket c = accept(Native(s), nullptr, nullptr);
    if (c == INVALID_SOCKET)
        return VT_NO_SOCKET;
    // accept has no flag against inheritance here, so it is switched off afterwards; accept4 in
    // the other branch does it in one step.
    SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
#else
    NativeSocket c = accept4(Native(s), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
        return VT_NO_SOCKET;
#endif
    // The accepted socket may take the listening socket's non-blocking mode.
    if (!SetBlocking(static_cast<VT_SOCKET>(c), true)) {
        VtCloseSocket(static_cast<VT_SOCKET>(c));
        return VT_NO_SOCKET;
    }
    Tune(static_cast<VT_SOCKET>(c));
    return static_cast<VT_SOCKET>(c);
}

VT_SOCKET VtConnectLoopback(uint16_t wPort)
{
    EnsureStarted();
    NativeSocket s = NewSocket();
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
    Tune(static_cast<VT_SOCKET>(s));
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

// Ends both directions but keeps the descriptor, so its number cannot pass to a new socket while
// another thread still uses it. VtCloseSocket is still needed.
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

// Gives 1 when a read would not block, which includes a peer that has closed, 0 when nothing came,
// and -1 on an error. A signal also gives 0, possibly before the time is up. 1500 ms is split into
// 1 s and 500000 microseconds.
int VtWaitReadable(VT_SOCKET s, uint32_t timeoutMs)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(Native(s), &set);
    timeval tv;
    tv.tv_sec = static_cast<long>(timeoutMs / 1000);
    tv.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
    const int r = select(static_cast<int>(Native(s)) + 1, &set, nullptr, nullptr, &tv);
#ifndef _WIN32
    if (r < 0 && errno == EINTR)
        return 0;
#endif
    return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

// The length goes first as four bytes, lowest first: a body of 300 bytes is preceded by 2C 01 00
// 00. An empty body is the header alone.
bool VtSendMessage(VT_SOCKET s, const std::vector<uint8_t>& vecBody)
{
    const uint32_t n = static_cast<uint32_t>(vecBody.size());
    const uint8_t hdr[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                            static_cast<uint8_t>(n >> 24)};
    return SendAll(s, hdr, 4) && (n == 0 || SendAll(s, vecBody.data(), n));
}

bool VtReceiveMessage(VT_SOCKET s, std::vector<uint8_t>* pBody, uint32_t timeoutMs)
{
    // One deadline covers header and body together. With timeoutMs 0 it has already passed at the
    // first check, so nothing is read.
    const uint64_t nDeadline = NowMs() + timeoutMs;
    uint8_t hdr[4];
    if (!ReceiveAll(s, hdr, 4, nDeadline))
        return false;
    const uint32_t n = static_cast<uint32_t>(hdr[0]) | static_cast<uint32_t>(hdr[1]) << 8 |
                       static_cast<uint32_t>(hdr[2]) << 16 | static_cast<uint32_t>(hdr[3]) << 24;
    // Limits what a wrong length can make the next line allocate. The body stays unread in the
    // stream.
    if (n > 65536)
        return false;
    // From here on the old content is gone; if the body then fails to arrive, *pBody holds a
    // partly filled buffer.
    pBody->assign(n, 0);
    return n == 0 || ReceiveAll(s, pBody->data(), n, nDeadline);
}

CVtWireOut& CVtWireOut::U8(uint8_t v)
{
    m_vec.push_back(v);
    return *this;
}

// Low byte first: 0x1234 becomes 34 12. The wider types are built from this one, so the format
// does not depend on the host's byte order.
CVtWireOut& CVtWireOut::U16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }

CVtWireOut& CVtWireOut::U32(uint32_t v) { return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16)); }

CVtWireOut& CVtWireOut::U64(uint64_t v) { return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32)); }

// The 32-bit length lets CVtWireIn::Bytes find the end; p may be null when n is 0.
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
    // Compared with what is left, not as m_nPos + n, which could overflow for a huge n. The
    // position moves only on success, and *pp points into m_vec without a copy.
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

// *v is set only when both halves are there, but a failure in the second leaves the position
// behind the first. Nothing is rewound, so stop reading after a false.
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
    // The order matters: the caller's limit and the remaining bytes are both checked before
    // anything is allocated, so a false length costs no memory.
    if (!U32(&n) || n > nMax || !Take(n, &p))
        return false;
    v->assign(p, p + n);
    return true;
}

bool CVtWireIn::Text(std::string* s)
{
    std::vector<uint8_t> v;
    // A text over 4096 bytes is refused here, though CVtWireOut::Text writes it without complaint.
    if (!Bytes(&v, 4096))
        return false;
    s->assign(v.begin(), v.end());
    return true;
}

}  // namespace vtoken
