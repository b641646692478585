// The smart-card service over pcsc-lite.
//
// Two things WinSCard does that pcsc-lite does not are made up here: the reader power
// request becomes a reconnect that resets the card, and the PnP pseudo-reader's event
// state carries the number of readers in its high 16 bits, counted with a listing before
// and after each wait.
#include <winscard.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/PcscBackend.h"
#include "platform/PlatStaticInstance.h"
#include "platform/PlatPcsc.h"

namespace plat {

namespace {

// LONG is signed and can be 64 bits wide. The cast keeps the low 32 bits, so that a code such as
// 0x80100002 compares equal to its unsigned constant.
uint32_t Rv(LONG rv) { return static_cast<uint32_t>(rv); }

// A length the service reported; DWORD is wider than 32 bits here.
uint32_t Len32(DWORD n) { return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n); }

SCARDCONTEXT ToContext(PCSC_CONTEXT h) { return static_cast<SCARDCONTEXT>(h); }
SCARDHANDLE ToCard(PCSC_CARD h) { return static_cast<SCARDHANDLE>(h); }

// An exact, case-sensitive match; any other name is treated as a real reader.
bool IsPnpReader(const std::string& name) { return name == PCSC_PNP_READER; }

// pcsc-lite's card state bits to WinSCard's numbering: the most advanced state wins.
uint32_t CardStateFromBits(DWORD bits)
{
    // pcsc-lite reports several bits at once where WinSCard has a single number. Present, powered
    // and negotiable together give PCSC_CARD_NEGOTIABLE, so the tests have to run from the most
    // advanced state down.
    if (bits & SCARD_SPECIFIC)
        return PCSC_CARD_SPECIFIC;
    if (bits & SCARD_NEGOTIABLE)
        return PCSC_CARD_NEGOTIABLE;
    if (bits & SCARD_POWERED)
        return PCSC_CARD_POWERED;
    if (bits & SCARD_SWALLOWED)
        return PCSC_CARD_SWALLOWED;
    if (bits & SCARD_PRESENT)
        return PCSC_CARD_PRESENT;
    if (bits & SCARD_ABSENT)
        return PCSC_CARD_ABSENT;
    return PCSC_CARD_UNKNOWN;
}

// Passes calls on to pcsc-lite, converting between its DWORD and the interface's 32-bit values.
// The only state kept here is the share mode and protocols of each connection: Connect and
// Reconnect store them, PowerRequest reads them and Disconnect removes them.
class CPosixPcsc : public IPcsc {
public:
    uint32_t EstablishContext(uint32_t scope, PCSC_CONTEXT* context) override
    {
        if (context == nullptr)
            return PCSC_E_INVALID_PARAMETER;
        SCARDCONTEXT h = 0;
        LONG rv = SCardEstablishContext(static_cast<DWORD>(scope), nullptr, nullptr, &h);
        *context = rv == SCARD_S_SUCCESS ? static_cast<PCSC_CONTEXT>(h) : 0;
        return Rv(rv);
    }

    uint32_t ReleaseContext(PCSC_CONTEXT context) override { return Rv(SCardReleaseContext(ToContext(context))); }

    uint32_t ListReaders(PCSC_CONTEXT context, std::vector<char>* readers) override
    {
        return PcscListReaders(
            [&](char* buf, uint32_t* len) {
                // The service writes a whole DWORD, which would overrun the caller's 32-bit
                // length, so it gets a local one. The length is handed back on failure too, since
                // a too small buffer is answered with the size needed.
                DWORD n = static_cast<DWORD>(*len);
                LONG rv = SCardListReaders(ToContext(context), nullptr, buf, &n);
                *len = Len32(n);
                return Rv(rv);
            },
            readers);
    }

    uint32_t Connect(PCSC_CONTEXT context, const std::string& reader, uint32_t shareMode, uint32_t preferredProtocols,
                     PCSC_CARD* card, uint32_t* activeProtocol) override
    {
        if (card == nullptr)
            return PCSC_E_INVALID_PARAMETER;
        SCARDHANDLE h = 0;
        DWORD proto = 0;
        LONG rv = SCardConnect(ToContext(context), reader.c_str(), static_cast<DWORD>(shareMode),
                               static_cast<DWORD>(preferredProtocols), &h, &proto);
        // On failure the handle is cleared, *activeProtocol stays untouched and nothing is
        // remembered.
        if (rv != SCARD_S_SUCCESS) {
            *card = 0;
            return Rv(rv);
        }
        *card = static_cast<PCSC_CARD>(h);
        if (activeProtocol != nullptr)
            *activeProtocol = static_cast<uint32_t>(proto);
        // Stores the protocols asked for, not the one that was chosen, so that a later reset
        // negotiates from the same set.
        Remember(*card, shareMode, preferredProtocols);
        return PCSC_S_SUCCESS;
    }

    uint32_t Reconnect(PCSC_CARD card, uint32_t shareMode, uint32_t preferredProtocols, uint32_t initialization,
                       uint32_t* activeProtocol) override
    {
        // A local receives the protocol, so activeProtocol may be null, as it is when PowerRequest
        // calls.
        DWORD proto = 0;
        LONG rv = SCardReconnect(ToCard(card), static_cast<DWORD>(shareMode), static_cast<DWORD>(preferredProtocols),
                                 static_cast<DWORD>(initialization), &proto);
        if (rv != SCARD_S_SUCCESS)
            return Rv(rv);
        if (activeProtocol != nullptr)
            *activeProtocol = static_cast<uint32_t>(proto);
        Remember(card, shareMode, preferredProtocols);
        return PCSC_S_SUCCESS;
    }

    uint32_t Disconnect(PCSC_CARD card, uint32_t disposition) override
    {
        LONG rv = SCardDisconnect(ToCard(card), static_cast<DWORD>(disposition));
        // An invalid handle means that the connection is gone as well, so its mode is dropped.
        // After other errors the card may still be connected and the entry stays.
        if (rv == SCARD_S_SUCCESS || rv == SCARD_E_INVALID_HANDLE)
            Forget(card);
        return Rv(rv);
    }

    uint32_t Transmit(PCSC_CARD card, uint32_t protocol, const uint8_t* send, uint32_t sendLen, uint8_t* recv,
                      uint32_t* recvLen) override
    {
        if (recvLen == nullptr)
            return PCSC_E_INVALID_PARAMETER;
        // A null recv counts as no room, whatever *recvLen says. The room is saved before *recvLen
        // is cleared, so the early returns below report zero bytes received.
        uint32_t room = recv != nullptr ? *recvLen : 0;
        *recvLen = 0;
        if (send == nullptr && sendLen != 0)
            return PCSC_E_INVALID_PARAMETER;
        const SCARD_IO_REQUEST* pci = nullptr;
        // The protocol comes from the caller on each call and is not compared with the one the
        // connection negotiated.
        switch (protocol) {
        case PCSC_PROTOCOL_T0: pci = SCARD_PCI_T0; break;
        case PCSC_PROTOCOL_T1: pci = SCARD_PCI_T1; break;
        case PCSC_PROTOCOL_RAW: pci = SCARD_PCI_RAW; break;
        default: return PCSC_E_INVALID_VALUE;
        }
        // Room on entry and reply length on return. The caller sees the length only on success;
        // after an error it gets 0, even if the service reported a size.
        DWORD len = static_cast<DWORD>(room);
        LONG rv = SCardTransmit(ToCard(card), pci, send, static_cast<DWORD>(sendLen), nullptr, recv, &len);
        *recvLen = rv == SCARD_S_SUCCESS ? static_cast<uint32_t>(len) : 0;
        return Rv(rv);
    }

    uint32_t Status(PCSC_CARD card, std::string* reader, uint32_t* state, uint32_t* protocol, uint8_t* atr,
                    uint32_t* atrLen) override
    {
        return PcscStatus(
            [&](char* name, uint32_t* nameLen, uint32_t* st, uint32_t* proto, uint8_t* atrBuf, uint32_t* atrBufLen) {
                // Locals again because of the DWORD width; name and ATR lengths go in as room and
                // come back as sizes.
                DWORD n = static_cast<DWORD>(*nameLen), bits = 0, pr = 0, a = static_cast<DWORD>(*atrBufLen);
                LONG rv = SCardStatus(ToCard(card), name, &n, &bits, &pr, atrBuf, &a);
                *nameLen = Len32(n);
                *st = CardStateFromBits(bits);
                *proto = static_cast<uint32_t>(pr);
                *atrBufLen = Len32(a);
                return Rv(rv);
            },
            reader, state, protocol, atr, atrLen);
    }

    uint32_t Control(PCSC_CARD card, uint32_t controlCode, const void* in, uint32_t inLen, void* out, uint32_t outRoom,
                     uint32_t* returned) override
    {
        if (returned != nullptr)
            *returned = 0;
        // Taken out before the service sees it. The reset produces no output, so *returned stays
        // 0.
        if (controlCode == PCSC_IOCTL_SMARTCARD_POWER)
            return PowerRequest(card, in, inLen);
        DWORD got = 0;
        LONG rv = SCardControl(ToCard(card), static_cast<DWORD>(controlCode), in, static_cast<DWORD>(inLen), out,
                               static_cast<DWORD>(outRoom), &got);
        if (rv == SCARD_S_SUCCESS && returned != nullptr)
            *returned = static_cast<uint32_t>(got);
        return Rv(rv);
    }

    // Real readers are left to the service. For the PnP pseudo-reader the count in the caller's
    // high 16 bits is compared with listings before and after the wait. A caller that passes
    // eventState back as the next currentState is therefore told once about each new count. On an
    // error or a timeout the states are not written.
    uint32_t GetStatusChange(PCSC_CONTEXT context, uint32_t timeoutMs, PcscReaderState* states, size_t count) override
    {
        if (count == 0)
            return PCSC_S_SUCCESS;
        if (states == nullptr)
            return PCSC_E_INVALID_PARAMETER;
        // The szReader pointers borrow the strings in states, so these must stay unchanged until
        // the wait returns.
        std::vector<SCARD_READERSTATE> rs(count);
        bool pnp = false;
        for (size_t i = 0; i < count; ++i) {
            memset(&rs[i], 0, sizeof(rs[i]));
            rs[i].szReader = states[i].reader.c_str();
            rs[i].dwCurrentState = static_cast<DWORD>(states[i].currentState);
            if (IsPnpReader(states[i].reader)) {
                pnp = true;
                // pcsc-lite keeps no count there; it watches the list from the call's start.
                rs[i].dwCurrentState &= 0xFFFFu;
            }
        }

        uint32_t before = 0;
        bool changedBefore = false;
        // The extra listings are made only when the pseudo-reader is among the states.
        if (pnp) {
            uint32_t rv = CountReaders(context, &before);
            if (rv != PCSC_S_SUCCESS)
                return rv;
            for (size_t i = 0; i < count; ++i) {
                if (!IsPnpReader(states[i].reader) || (states[i].currentState & PCSC_STATE_IGNORE))
                    continue;
                // If the caller knew 2 readers (0x00020000) and 3 are listed, 2 differs from 3 and
                // the wait below gets timeout 0. UNAWARE needs its own test: its value is 0, so
                // with no readers the counts would match and the first call would block.
                if (states[i].currentState == PCSC_STATE_UNAWARE || (states[i].currentState >> 16) != before)
                    changedBefore = true;
            }
        }

        // A count that already differs from the caller's is a change: only read the others.
        LONG rv = SCardGetStatusChange(ToContext(context), changedBefore ? 0 : static_cast<DWORD>(timeoutMs), rs.data(),
                                       static_cast<DWORD>(count));
        // With the zero timeout, "nothing else happened" comes back as a timeout. The changed
        // count is an event in itself, so the call goes on and fills in the states.
        if (changedBefore && rv == SCARD_E_TIMEOUT)
            rv = SCARD_S_SUCCESS;
        if (rv != SCARD_S_SUCCESS)
            return Rv(rv);

        uint32_t after = before;
        // Counted again because readers may have come or gone during the wait; the caller must get
        // the newest number.
        if (pnp) {
            uint32_t crv = CountReaders(context, &after);
            if (crv != PCSC_S_SUCCESS)
                return crv;
        }
        for (size_t i = 0; i < count; ++i) {
            PcscReaderState& s = states[i];
            if (IsPnpReader(s.reader)) {
                // Keeps the low flags but takes out CHANGED, which is decided anew from the
                // counts.
                uint32_t ev = static_cast<uint32_t>(rs[i].dwEventState) & 0xFFFFu & ~PCSC_STATE_CHANGED;
                // From 0x00020000 with 3 readers now, CHANGED is set and eventState has 3 in its
                // high half. The service's own flag also counts: one reader swapped for another
                // leaves the number the same.
                if ((s.currentState & PCSC_STATE_IGNORE) == 0 &&
                    (s.currentState == PCSC_STATE_UNAWARE || (s.currentState >> 16) != after ||
                     (rs[i].dwEventState & SCARD_STATE_CHANGED)))
                    ev |= PCSC_STATE_CHANGED;
                s.eventState = (after << 16) | ev;
                s.atrLen = 0;
                continue;
            }
            s.eventState = static_cast<uint32_t>(rs[i].dwEventState);
            PcscSetReaderAtr(&s, rs[i].rgbAtr, rs[i].cbAtr, sizeof(rs[i].rgbAtr));
        }
        return PCSC_S_SUCCESS;
    }

    // Called from another thread to end a blocked GetStatusChange. That works because the wait
    // does not hold m_lock.
    uint32_t Cancel(PCSC_CONTEXT context) override { return Rv(SCardCancel(ToContext(context))); }

private:
    struct CardMode {
        uint32_t shareMode;
        uint32_t protocols;
    };

    uint32_t CountReaders(PCSC_CONTEXT context, uint32_t* count)
    {
        std::vector<char> multi;
        uint32_t rv = ListReaders(context, &multi);
        // An empty list is an error for the service but a valid count here. Otherwise unplugging
        // the last reader would make GetStatusChange fail when it should report 0.
        if (rv == PCSC_E_NO_READERS_AVAILABLE) {
            *count = 0;
            return PCSC_S_SUCCESS;
        }
        // The count is cut to 16 bits below, the width of the field it is shifted into and
        // compared with.
        if (rv != PCSC_S_SUCCESS)
            return rv;
        *count = static_cast<uint32_t>(SplitMultiString(multi).size()) & 0xFFFFu;
        return PCSC_S_SUCCESS;
    }

    // The warm reset of the reader power request, as a reconnect in the connection's own
    // share mode and protocols.
    uint32_t PowerRequest(PCSC_CARD card, const void* in, uint32_t inLen)
    {
        if (in == nullptr || inLen < 4)
            return PCSC_E_INVALID_PARAMETER;
        const uint8_t* p = static_cast<const uint8_t*>(in);
        // Little-endian, read byte by byte, so that the buffer needs no alignment: 01 02 00 00
        // gives 0x0201.
        uint32_t action = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                          (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
        if (action != PCSC_WARM_RESET)
            return PCSC_E_UNSUPPORTED_FEATURE;
        // Used when no mode is stored for the handle.
        CardMode mode{PCSC_SHARE_SHARED, PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1};
        {
            // The block ends the lock before Reconnect, which locks the same mutex in Remember.
            // Holding it across that call would deadlock.
            std::lock_guard<std::mutex> g(m_lock);
            auto it = m_mapModes.find(card);
            if (it != m_mapModes.end())
                mode = it->second;
        }
        return Reconnect(card, mode.shareMode, mode.protocols, PCSC_RESET_CARD, nullptr);
    }

    void Remember(PCSC_CARD card, uint32_t shareMode, uint32_t protocols)
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Overwrites an older entry, so a reconnect with other settings or a reused handle number
        // gets the current mode.
        m_mapModes[card] = CardMode{shareMode, protocols};
    }

    void Forget(PCSC_CARD card)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_mapModes.erase(card);
    }

    // Guards m_mapModes only and is not held during calls to the service.
    std::mutex m_lock;
    std::map<PCSC_CARD, CardMode> m_mapModes;
};

}  // namespace

IPcsc* SystemPcsc()
{
    // Never destroyed: exit-time code may still use it.
    static CStaticInstance<CPosixPcsc> s_instance;
    return s_instance.Get();
}

}  // namespace plat
