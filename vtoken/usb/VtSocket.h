// Loopback TCP for the framing server and its clients, on both targets: whole-message
// transfers of a 4-byte little-endian length and the body.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtoken {

typedef intptr_t VT_SOCKET;
const VT_SOCKET VT_NO_SOCKET = -1;

// A listening socket on 127.0.0.1 (port 0: any free one); *pPort receives the port.
VT_SOCKET VtListenLoopback(uint16_t wPort, uint16_t* pPort);
// A pending connection, or VT_NO_SOCKET at once when there is none.
VT_SOCKET VtAccept(VT_SOCKET s);
VT_SOCKET VtConnectLoopback(uint16_t wPort);
void VtCloseSocket(VT_SOCKET s);
// Ends the transfers of a socket that another thread waits on.
void VtShutdownSocket(VT_SOCKET s);

// 1 when the socket has data (or a connection) to take, 0 after timeoutMs, -1 on error.
int VtWaitReadable(VT_SOCKET s, uint32_t timeoutMs);

bool VtSendMessage(VT_SOCKET s, const std::vector<uint8_t>& vecBody);
// False at the end of the connection, on an error, for a body over 64 KiB or when the
// whole message has not come within timeoutMs.
bool VtReceiveMessage(VT_SOCKET s, std::vector<uint8_t>* pBody, uint32_t timeoutMs);

// Builds and reads message bodies.
class CVtWireOut {
public:
    CVtWireOut& U8(uint8_t v);
    CVtWireOut& U16(uint16_t v);
    CVtWireOut& U32(uint32_t v);
    CVtWireOut& U64(uint64_t v);
    CVtWireOut& Bytes(const uint8_t* p, size_t n);  // a u32 length, then the bytes
    CVtWireOut& Text(const std::string& s);
    const std::vector<uint8_t>& Body() const { return m_vec; }

private:
    std::vector<uint8_t> m_vec;
};

class CVtWireIn {
public:
    explicit CVtWireIn(const std::vector<uint8_t>& vec) : m_vec(vec) {}
    bool U8(uint8_t* v);
    bool U16(uint16_t* v);
    bool U32(uint32_t* v);
    bool U64(uint64_t* v);
    // At most nMax bytes; false for a longer item or the end of the body.
    bool Bytes(std::vector<uint8_t>* v, size_t nMax);
    bool Text(std::string* s);

private:
    bool Take(size_t n, const uint8_t** pp);
    const std::vector<uint8_t>& m_vec;
    size_t m_nPos = 0;
};

}  // namespace vtoken
