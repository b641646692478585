// The smart-card service over WinSCard (the ANSI entry points).
#include <windows.h>
#include <winscard.h>

#include <cstring>

#include "platform/PcscBackend.h"
#include "platform/PlatPcsc.h"

namespace plat {

namespace {

// Wraps the WinSCard calls behind the IPcsc interface so that callers handle fixed-width integers
// instead of Windows types. SystemPcsc hands out one shared object; EstablishContext gives a
// context, Connect uses it to open a card, and Transmit, Control, Status, Reconnect and Disconnect
// then take that card handle. The class has no fields, so contexts and cards belong to the caller,
// who has to disconnect and release them. WinSCard result codes pass through unchanged in value,
// while the argument checks made here answer with PCSC_E_ codes.
uint32_t Rv(LONG rv) { return static_cast<uint32_t>(rv); }

SCARDCONTEXT ToContext(PCSC_CONTEXT h) { return static_cast<SCARDCONTEXT>(h); }
SCARDHANDLE ToCard(PCSC_CARD h) { return static_cast<SCARDHANDLE>(h); }

// On failure EstablishContext, Connect, Transmit and Control write zero to the handle or length
// they were given a place for; Reconnect and GetStatusChange leave the caller's values as they
// were.
class CWinPcsc : public IPcsc {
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
                // DWORD is unsigned long, a different type from uint32_t even at equal width, so
                // the length travels through a local. It is copied back on failure too, so that
                // PcscListReaders sees a size reported together with an error.
                DWORD n = static_cast<DWORD>(*len);
                // The null group list asks for the readers of all groups.
                LONG rv = SCardListReadersA(ToContext(context), nullptr, buf, &n);
                *len = static_cast<uint32_t>(n);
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
        LONG rv = SCardConnectA(ToContext(context), reader.c_str(), static_cast<DWORD>(shareMode),
                                static_cast<DWORD>(preferredProtocols), &h, &proto);
        if (rv != SCARD_S_SUCCESS) {
            *card = 0;
            return Rv(rv);
        }
        *card = static_cast<PCSC_CARD>(h);
        // The protocol is optional for the caller and is written on success alone; the card handle
        // is mandatory, since without it the connection could never be closed.
        if (activeProtocol != nullptr)
            *activeProtocol = static_cast<uint32_t>(proto);
        return PCSC_S_SUCCESS;
    }

    uint32_t Reconnect(PCSC_CARD card, uint32_t shareMode, uint32_t preferredProtocols, uint32_t initialization,
                       uint32_t* activeProtocol) override
    {
        DWORD proto = 0;
        LONG rv = SCardReconnect(ToCard(card), static_cast<DWORD>(shareMode), static_cast<DWORD>(preferredProtocols),
                                 static_cast<DWORD>(initialization), &proto);
        if (rv == SCARD_S_SUCCESS && activeProtocol != nullptr)
            *activeProtocol = static_cast<uint32_t>(proto);
        return Rv(rv);
    }

    uint32_t Disconnect(PCSC_CARD card, uint32_t disposition) override
    {
        return Rv(SCardDisconnect(ToCard(card), static_cast<DWORD>(disposition)));
    }

    uint32_t Transmit(PCSC_CARD card, uint32_t protocol, const uint8_t* send, uint32_t sendLen, uint8_t* recv,
                      uint32_t* recvLen) override
    {
        if (recvLen == nullptr)
            return PCSC_E_INVALID_PARAMETER;
        // The capacity must be read before *recvLen is cleared: with 258 passed in, room becomes
        // 258 and the caller sees 0 on each early return below. A null recv counts as no room.
        uint32_t room = recv != nullptr ? *recvLen : 0;
        *recvLen = 0;
        if (send == nullptr && sendLen != 0)
            return PCSC_E_INVALID_PARAMETER;
        LPCSCARD_IO_REQUEST pci = nullptr;
        // Each protocol has its own request header, so exactly one must be named; other values are
        // refused before the card is addressed.
        switch (protocol) {
        case PCSC_PROTOCOL_T0: pci = SCARD_PCI_T0; break;
        case PCSC_PROTOCOL_T1: pci = SCARD_PCI_T1; break;
        case PCSC_PROTOCOL_RAW: pci = SCARD_PCI_RAW; break;
        default: return PCSC_E_INVALID_VALUE;
        }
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
                DWORD n = static_cast<DWORD>(*nameLen), s = 0, pr = 0, a = static_cast<DWORD>(*atrBufLen);
                LONG rv = SCardStatusA(ToCard(card), name, &n, &s, &pr, atrBuf, &a);
                *nameLen = static_cast<uint32_t>(n);
                *st = static_cast<uint32_t>(s);
                *proto = static_cast<uint32_t>(pr);
                *atrBufLen = static_cast<uint32_t>(a);
                return Rv(rv);
            },
            reader, state, protocol, atr, atrLen);
    }

    uint32_t Control(PCSC_CARD card, uint32_t controlCode, const void* in, uint32_t inLen, void* out, uint32_t outRoom,
                     uint32_t* returned) override
    {
        DWORD got = 0;
        LONG rv = SCardControl(ToCard(card), static_cast<DWORD>(controlCode), in, static_cast<DWORD>(inLen), out,
                               static_cast<DWORD>(outRoom), &got);
        if (returned != nullptr)
            *returned = rv == SCARD_S_SUCCESS ? static_cast<uint32_t>(got) : 0;
        return Rv(rv);
    }

    uint32_t GetStatusChange(PCSC_CONTEXT context, uint32_t timeoutMs, PcscReaderState* states, size_t count) override
    {
        // An empty list succeeds at once, even with a null pointer, and the context is not
        // checked.
        if (count == 0)
            return PCSC_S_SUCCESS;
        if (states == nullptr)
            return PCSC_E_INVALID_PARAMETER;
        std::vector<SCARD_READERSTATEA> rs(count);
        for (size_t i = 0; i < count; ++i) {
            memset(&rs[i], 0, sizeof(rs[i]));
            // Borrows the text of the caller's string, so states must stay unchanged until the
            // wait below returns.
            rs[i].szReader = states[i].reader.c_str();
            rs[i].dwCurrentState = static_cast<DWORD>(states[i].currentState);
        }
        LONG rv = SCardGetStatusChangeA(ToContext(context), static_cast<DWORD>(timeoutMs), rs.data(),
                                        static_cast<DWORD>(count));
        // A time-out also leaves here as an error code, with no entry of states updated.
        if (rv != SCARD_S_SUCCESS)
            return Rv(rv);
        for (size_t i = 0; i < count; ++i) {
            states[i].eventState = static_cast<uint32_t>(rs[i].dwEventState);
            PcscSetReaderAtr(&states[i], rs[i].rgbAtr, rs[i].cbAtr, sizeof(rs[i].rgbAtr));
        }
        return PCSC_S_SUCCESS;
    }

    // Ends a GetStatusChange that is blocked on the same context, so it is meant to be called from
    // another thread.
    uint32_t Cancel(PCSC_CONTEXT context) override { return Rv(SCardCancel(ToContext(context))); }
};

}  // namespace

// The same object is returned each time and stays owned here; callers must not delete it.
IPcsc* SystemPcsc()
{
    // Never destroyed: exit-time code may still use it.
    static CWinPcsc* s_pPcsc = new CWinPcsc;
    return s_pPcsc;
}

}  // namespace plat
