// The smart-card service over WinSCard (the ANSI entry points).
#include <windows.h>
#include <winscard.h>

#include <cstring>

#include "platform/PlatPcsc.h"

namespace plat {

namespace {

uint32_t Rv(LONG rv) { return static_cast<uint32_t>(rv); }

SCARDCONTEXT ToContext(PCSC_CONTEXT h) { return static_cast<SCARDCONTEXT>(h); }
SCARDHANDLE ToCard(PCSC_CARD h) { return static_cast<SCARDHANDLE>(h); }

class CWinPcsc : public IPcsc {
public:
    uint32_t EstablishContext(uint32_t scope, PCSC_CONTEXT* context) override {
        if (context == nullptr) return PCSC_E_INVALID_PARAMETER;
        SCARDCONTEXT h = 0;
        LONG rv = SCardEstablishContext(static_cast<DWORD>(scope), nullptr, nullptr, &h);
        *context = rv == SCARD_S_SUCCESS ? static_cast<PCSC_CONTEXT>(h) : 0;
        return Rv(rv);
    }

    uint32_t ReleaseContext(PCSC_CONTEXT context) override { return Rv(SCardReleaseContext(ToContext(context))); }

    uint32_t ListReaders(PCSC_CONTEXT context, std::vector<char>* readers) override {
        if (readers == nullptr) return PCSC_E_INVALID_PARAMETER;
        readers->clear();
        // The list may grow between asking for its length and reading it: ask again then.
        for (int attempt = 0; attempt < 8; ++attempt) {
            DWORD len = 0;
            LONG rv = SCardListReadersA(ToContext(context), nullptr, nullptr, &len);
            if (rv != SCARD_S_SUCCESS) return Rv(rv);
            std::vector<char> buf(static_cast<size_t>(len) + 2, '\0');
            len = static_cast<DWORD>(buf.size());
            rv = SCardListReadersA(ToContext(context), nullptr, buf.data(), &len);
            if (rv == static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER)) continue;
            if (rv != SCARD_S_SUCCESS) return Rv(rv);
            if (len > buf.size()) len = static_cast<DWORD>(buf.size());
            buf.resize(len);
            // Always ends with an empty name, whatever the service wrote.
            while (buf.size() < 2 || buf[buf.size() - 1] != '\0' || buf[buf.size() - 2] != '\0') buf.push_back('\0');
            readers->swap(buf);
            return PCSC_S_SUCCESS;
        }
        return PCSC_E_INSUFFICIENT_BUFFER;
    }

    uint32_t Connect(PCSC_CONTEXT context, const std::string& reader, uint32_t shareMode, uint32_t preferredProtocols,
                     PCSC_CARD* card, uint32_t* activeProtocol) override {
        if (card == nullptr) return PCSC_E_INVALID_PARAMETER;
        SCARDHANDLE h = 0;
        DWORD proto = 0;
        LONG rv = SCardConnectA(ToContext(context), reader.c_str(), static_cast<DWORD>(shareMode),
                                static_cast<DWORD>(preferredProtocols), &h, &proto);
        if (rv != SCARD_S_SUCCESS) {
            *card = 0;
            return Rv(rv);
        }
        *card = static_cast<PCSC_CARD>(h);
        if (activeProtocol != nullptr) *activeProtocol = static_cast<uint32_t>(proto);
        return PCSC_S_SUCCESS;
    }

    uint32_t Reconnect(PCSC_CARD card, uint32_t shareMode, uint32_t preferredProtocols, uint32_t initialization,
                       uint32_t* activeProtocol) override {
        DWORD proto = 0;
        LONG rv = SCardReconnect(ToCard(card), static_cast<DWORD>(shareMode), static_cast<DWORD>(preferredProtocols),
                                 static_cast<DWORD>(initialization), &proto);
        if (rv == SCARD_S_SUCCESS && activeProtocol != nullptr) *activeProtocol = static_cast<uint32_t>(proto);
        return Rv(rv);
    }

    uint32_t Disconnect(PCSC_CARD card, uint32_t disposition) override {
        return Rv(SCardDisconnect(ToCard(card), static_cast<DWORD>(disposition)));
    }

    uint32_t Transmit(PCSC_CARD card, uint32_t protocol, const uint8_t* send, uint32_t sendLen, uint8_t* recv,
                      uint32_t* recvLen) override {
        if (recvLen == nullptr) return PCSC_E_INVALID_PARAMETER;
        uint32_t room = recv != nullptr ? *recvLen : 0;
        *recvLen = 0;
        if (send == nullptr && sendLen != 0) return PCSC_E_INVALID_PARAMETER;
        LPCSCARD_IO_REQUEST pci = nullptr;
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
                    uint32_t* atrLen) override {
        if (atr != nullptr && atrLen == nullptr) return PCSC_E_INVALID_PARAMETER;
        std::vector<char> name(264, '\0');
        BYTE atrBuf[PCSC_MAX_ATR];
        LONG rv = SCARD_S_SUCCESS;
        DWORD nameLen = 0, st = 0, proto = 0, atrBufLen = 0;
        for (int attempt = 0; attempt < 4; ++attempt) {
            nameLen = static_cast<DWORD>(name.size());
            atrBufLen = sizeof(atrBuf);
            rv = SCardStatusA(ToCard(card), name.data(), &nameLen, &st, &proto, atrBuf, &atrBufLen);
            if (rv != static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER) || nameLen <= name.size()) break;
            name.assign(static_cast<size_t>(nameLen) + 1, '\0');
        }
        if (rv != SCARD_S_SUCCESS) return Rv(rv);
        if (atrBufLen > sizeof(atrBuf)) atrBufLen = sizeof(atrBuf);
        if (nameLen > name.size()) nameLen = static_cast<DWORD>(name.size());
        if (reader != nullptr) {
            // The length counts the list's NULs; the name ends at the first.
            size_t n = 0;
            while (n < nameLen && name[n] != '\0') ++n;
            reader->assign(name.data(), n);
        }
        if (state != nullptr) *state = static_cast<uint32_t>(st);
        if (protocol != nullptr) *protocol = static_cast<uint32_t>(proto);
        if (atrLen != nullptr) {
            uint32_t room = *atrLen;
            *atrLen = static_cast<uint32_t>(atrBufLen);
            if (atr != nullptr) {
                if (room < atrBufLen) return PCSC_E_INSUFFICIENT_BUFFER;
                memcpy(atr, atrBuf, atrBufLen);
            }
        }
        return PCSC_S_SUCCESS;
    }

    uint32_t Control(PCSC_CARD card, uint32_t controlCode, const void* in, uint32_t inLen, void* out, uint32_t outRoom,
                     uint32_t* returned) override {
        DWORD got = 0;
        LONG rv = SCardControl(ToCard(card), static_cast<DWORD>(controlCode), in, static_cast<DWORD>(inLen), out,
                               static_cast<DWORD>(outRoom), &got);
        if (returned != nullptr) *returned = rv == SCARD_S_SUCCESS ? static_cast<uint32_t>(got) : 0;
        return Rv(rv);
    }

    uint32_t GetStatusChange(PCSC_CONTEXT context, uint32_t timeoutMs, PcscReaderState* states,
                             size_t count) override {
        if (count == 0) return PCSC_S_SUCCESS;
        if (states == nullptr) return PCSC_E_INVALID_PARAMETER;
        std::vector<SCARD_READERSTATEA> rs(count);
        for (size_t i = 0; i < count; ++i) {
            memset(&rs[i], 0, sizeof(rs[i]));
            rs[i].szReader = states[i].reader.c_str();
            rs[i].dwCurrentState = static_cast<DWORD>(states[i].currentState);
        }
        LONG rv = SCardGetStatusChangeA(ToContext(context), static_cast<DWORD>(timeoutMs), rs.data(),
                                        static_cast<DWORD>(count));
        if (rv != SCARD_S_SUCCESS) return Rv(rv);
        for (size_t i = 0; i < count; ++i) {
            states[i].eventState = static_cast<uint32_t>(rs[i].dwEventState);
            size_t n = rs[i].cbAtr;
            if (n > sizeof(rs[i].rgbAtr)) n = sizeof(rs[i].rgbAtr);
            if (n > PCSC_MAX_ATR) n = PCSC_MAX_ATR;
            memcpy(states[i].atr, rs[i].rgbAtr, n);
            states[i].atrLen = static_cast<uint32_t>(n);
        }
        return PCSC_S_SUCCESS;
    }

    uint32_t Cancel(PCSC_CONTEXT context) override { return Rv(SCardCancel(ToContext(context))); }
};

}  // namespace

IPcsc* SystemPcsc() {
    // Never destroyed: exit-time code may still use it.
    static CWinPcsc* s_pPcsc = new CWinPcsc;
    return s_pPcsc;
}

}  // namespace plat
