// The card side of the vpcd reader driver: a TCP client that serves one card.
//
// Every message in both directions is a 2-byte big-endian length and its payload. From the
// driver, a 1-byte payload is a control message (0 power off, 1 power on, 2 reset, 4 get
// the answer to reset); anything longer is a command APDU, answered with the response data
// and the status word. Only the ATR request and commands are answered.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "vtoken/VtCard.h"

namespace vtoken {

enum : uint8_t {
    VT_VPCD_POWER_OFF = 0,
    VT_VPCD_POWER_ON = 1,
    VT_VPCD_RESET = 2,
    VT_VPCD_GET_ATR = 4,
};

class CVtVpcdClient {
public:
    CVtVpcdClient(IVtCard& card, const std::string& strHost, uint16_t wPort);

    // Writes every control message and the connection changes to stderr.
    void SetVerbose(bool bVerbose) { m_bVerbose = bVerbose; }

    // Serves the card until bStop is set: connects, answers, and connects again (after
    // nRetryMs) whenever the driver is not there or the connection ends, as when the
    // smart-card service restarts.
    void Run(const std::atomic<bool>& bStop, uint32_t nRetryMs = 100);

    // One connection, served until it ends or bStop is set. False when it could not be
    // made.
    bool ServeConnection(const std::atomic<bool>& bStop);

    // The answer to one message of the driver; false when it takes none.
    bool Answer(const std::vector<uint8_t>& vecMsg, std::vector<uint8_t>* pAnswer);

    // Connections made so far.
    uint32_t Connections() const { return m_nConnections.load(); }

private:
    IVtCard& m_card;
    std::string m_strHost;
    uint16_t m_wPort;
    std::vector<uint8_t> m_vecAtr;
    std::atomic<uint32_t> m_nConnections{0};
    bool m_bVerbose = false;
};

}  // namespace vtoken
