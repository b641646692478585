// A few loopback TCP calls over the system's sockets (BSD sockets or Winsock), so that the
// card proxy runs the same on Linux and under Wine. Stream sockets only, on 127.0.0.1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vtoken {

typedef intptr_t VtSocket;
const VtSocket VT_INVALID_SOCKET = -1;

// Listens on 127.0.0.1 with a port the system chooses; the port in *pwPort.
VtSocket VtListenLoopback(uint16_t* pwPort);
// Waits up to nTimeoutMs for a connection; VT_INVALID_SOCKET on time-out or error.
VtSocket VtAccept(VtSocket hListen, uint32_t nTimeoutMs);
VtSocket VtConnectLoopback(uint16_t wPort);
// Exactly n bytes; false at the end of the connection or on an error.
bool VtSendAll(VtSocket h, const uint8_t* p, size_t n);
bool VtRecvAll(VtSocket h, uint8_t* p, size_t n);
// Ends both directions (a blocked receive returns) without closing.
void VtShutdown(VtSocket h);
void VtCloseSocket(VtSocket h);

}  // namespace vtoken
