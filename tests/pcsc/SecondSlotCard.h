// The second slot of the vpcd reader ("Tessarin Smartcard Reader 00 01"), empty unless a
// test serves a card there: a virtual token of the test's own, put in with Start and taken
// out with Stop, as a user inserts and removes a token. Slot 0 holds vtokend's card.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/PlatPcsc.h"
#include "vtoken/VirtualToken.h"
#include "vtoken/pcsc/VtVpcdClient.h"

namespace pcsctest {

const char* const kSecondSlotReader = "Tessarin Smartcard Reader 00 01";
const uint16_t kSecondSlotPort = 35971;
// pcscd polls the driver; a card shows up within a second or two.
const uint32_t kSlotWaitMs = 30000;

// Waits, on a context of its own, until the reader holds a card (bPresent) or is empty.
inline bool WaitForReaderCard(const std::string& reader, bool bPresent, uint32_t timeoutMs = kSlotWaitMs)
{
    plat::IPcsc* p = plat::GetPcsc();
    plat::PCSC_CONTEXT ctx = 0;
    if (p->EstablishContext(plat::PCSC_SCOPE_USER, &ctx) != plat::PCSC_S_SUCCESS)
        return false;
    plat::PcscReaderState s;
    s.reader = reader;
    bool bOk = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (p->GetStatusChange(ctx, static_cast<uint32_t>(left.count()), &s, 1) != plat::PCSC_S_SUCCESS)
            break;
        const bool bHasCard = (s.eventState & plat::PCSC_STATE_PRESENT) != 0;
        const bool bEmpty = (s.eventState & plat::PCSC_STATE_EMPTY) != 0;
        if ((bPresent && bHasCard) || (!bPresent && bEmpty)) {
            bOk = true;
            break;
        }
        s.currentState = s.eventState & ~plat::PCSC_STATE_CHANGED;
    }
    p->ReleaseContext(ctx);
    return bOk;
}

// Serves the token in the second slot between Start and Stop (or the end of the object).
class CSecondSlotCard {
public:
    explicit CSecondSlotCard(vtoken::CVirtualToken& token) : m_client(token, "127.0.0.1", kSecondSlotPort) {}
    ~CSecondSlotCard() { Stop(); }
    CSecondSlotCard(const CSecondSlotCard&) = delete;
    CSecondSlotCard& operator=(const CSecondSlotCard&) = delete;

    // Starts serving; true once the reader holds the card.
    bool Start()
    {
        if (!m_bServing) {
            m_bStop.store(false);
            m_thread = std::thread([this] { m_client.Run(m_bStop); });
            m_bServing = true;
        }
        return WaitForReaderCard(kSecondSlotReader, true);
    }
    // Stops serving; true once the reader is empty again.
    bool Stop()
    {
        if (!m_bServing)
            return true;
        m_bStop.store(true);
        m_thread.join();
        m_bServing = false;
        return WaitForReaderCard(kSecondSlotReader, false);
    }
    bool Serving() const { return m_bServing; }

private:
    vtoken::CVtVpcdClient m_client;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    bool m_bServing = false;
};

}  // namespace pcsctest
