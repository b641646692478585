// The smart-card service (PC/SC): contexts, reader lists, connections, transmission,
// control, status and reader-change notification.
//
// WinSCard on Windows, pcsc-lite on POSIX, both behind IPcsc. Results are the service's
// own 32-bit codes (PCSC_S_SUCCESS and the 0x801000xx values below); protocols, share
// modes, dispositions and reader-state bits have the values both services share. The card
// state of Status uses WinSCard's numbering on both.
//
// pcsc-lite has no WinSCard control codes: on POSIX the reader power request
// (PCSC_IOCTL_SMARTCARD_POWER with a warm reset) is carried out as a reconnect that resets
// the card, and other control codes go to the reader driver unchanged. It also reports no
// reader count for the PnP pseudo-reader: the POSIX backend counts the readers itself and
// puts the count in the high 16 bits of the event state, as WinSCard does.
//
// GetPcsc() is the process-wide instance (the system's service unless a test put a double
// in its place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Result codes.
const uint32_t PCSC_S_SUCCESS = 0x00000000u;
const uint32_t PCSC_F_INTERNAL_ERROR = 0x80100001u;
const uint32_t PCSC_E_CANCELLED = 0x80100002u;
const uint32_t PCSC_E_INVALID_HANDLE = 0x80100003u;
const uint32_t PCSC_E_INVALID_PARAMETER = 0x80100004u;
const uint32_t PCSC_E_NO_MEMORY = 0x80100006u;
const uint32_t PCSC_E_INSUFFICIENT_BUFFER = 0x80100008u;
const uint32_t PCSC_E_UNKNOWN_READER = 0x80100009u;
const uint32_t PCSC_E_TIMEOUT = 0x8010000Au;
const uint32_t PCSC_E_SHARING_VIOLATION = 0x8010000Bu;
const uint32_t PCSC_E_NO_SMARTCARD = 0x8010000Cu;
const uint32_t PCSC_E_PROTO_MISMATCH = 0x8010000Fu;
const uint32_t PCSC_E_NOT_READY = 0x80100010u;
const uint32_t PCSC_E_INVALID_VALUE = 0x80100011u;
const uint32_t PCSC_F_COMM_ERROR = 0x80100013u;
const uint32_t PCSC_E_READER_UNAVAILABLE = 0x80100017u;
const uint32_t PCSC_E_NO_SERVICE = 0x8010001Du;
const uint32_t PCSC_E_SERVICE_STOPPED = 0x8010001Eu;
const uint32_t PCSC_E_UNSUPPORTED_FEATURE = 0x80100022u;
const uint32_t PCSC_E_NO_READERS_AVAILABLE = 0x8010002Eu;
const uint32_t PCSC_W_UNRESPONSIVE_CARD = 0x80100066u;
const uint32_t PCSC_W_UNPOWERED_CARD = 0x80100067u;
const uint32_t PCSC_W_RESET_CARD = 0x80100068u;
const uint32_t PCSC_W_REMOVED_CARD = 0x80100069u;

// Context scope.
const uint32_t PCSC_SCOPE_USER = 0;
const uint32_t PCSC_SCOPE_SYSTEM = 2;

// Share modes.
const uint32_t PCSC_SHARE_EXCLUSIVE = 1;
const uint32_t PCSC_SHARE_SHARED = 2;
const uint32_t PCSC_SHARE_DIRECT = 3;

// Protocols (bits; a connection reports exactly one).
const uint32_t PCSC_PROTOCOL_UNDEFINED = 0;
const uint32_t PCSC_PROTOCOL_T0 = 1;
const uint32_t PCSC_PROTOCOL_T1 = 2;
const uint32_t PCSC_PROTOCOL_RAW = 4;

// What happens to the card on reconnect and disconnect.
const uint32_t PCSC_LEAVE_CARD = 0;
const uint32_t PCSC_RESET_CARD = 1;
const uint32_t PCSC_UNPOWER_CARD = 2;
const uint32_t PCSC_EJECT_CARD = 3;

// Card state reported by Status (WinSCard's numbering).
const uint32_t PCSC_CARD_UNKNOWN = 0;
const uint32_t PCSC_CARD_ABSENT = 1;
const uint32_t PCSC_CARD_PRESENT = 2;
const uint32_t PCSC_CARD_SWALLOWED = 3;
const uint32_t PCSC_CARD_POWERED = 4;
const uint32_t PCSC_CARD_NEGOTIABLE = 5;
const uint32_t PCSC_CARD_SPECIFIC = 6;

// Reader-state bits of GetStatusChange. The high 16 bits of an event state count the
// reader's card events; for the PnP pseudo-reader they hold the number of readers.
const uint32_t PCSC_STATE_UNAWARE = 0x0000;
const uint32_t PCSC_STATE_IGNORE = 0x0001;
const uint32_t PCSC_STATE_CHANGED = 0x0002;
const uint32_t PCSC_STATE_UNKNOWN = 0x0004;
const uint32_t PCSC_STATE_UNAVAILABLE = 0x0008;
const uint32_t PCSC_STATE_EMPTY = 0x0010;
const uint32_t PCSC_STATE_PRESENT = 0x0020;
const uint32_t PCSC_STATE_ATRMATCH = 0x0040;
const uint32_t PCSC_STATE_EXCLUSIVE = 0x0080;
const uint32_t PCSC_STATE_INUSE = 0x0100;
const uint32_t PCSC_STATE_MUTE = 0x0200;
const uint32_t PCSC_STATE_UNPOWERED = 0x0400;

const uint32_t PCSC_INFINITE = 0xFFFFFFFFu;

// The pseudo-reader whose state changes when a reader comes or goes.
const char* const PCSC_PNP_READER = "\\\\?PnP?\\Notification";

// The reader power request (IOCTL_SMARTCARD_POWER) and its 4-byte little-endian inputs.
const uint32_t PCSC_IOCTL_SMARTCARD_POWER = 0x00310004u;
const uint32_t PCSC_POWER_DOWN = 0;
const uint32_t PCSC_COLD_RESET = 1;
const uint32_t PCSC_WARM_RESET = 2;

// Longest answer to reset a reader state carries.
const size_t PCSC_MAX_ATR = 36;

// Opaque handles of a context and of a card connection; 0 is none.
typedef uintptr_t PCSC_CONTEXT;
typedef uintptr_t PCSC_CARD;

// One entry of GetStatusChange: the caller sets reader and currentState; the call sets
// eventState and the answer to reset of a present card.
struct PcscReaderState {
    std::string reader;
    uint32_t currentState = PCSC_STATE_UNAWARE;
    uint32_t eventState = 0;
    uint32_t atrLen = 0;
    uint8_t atr[PCSC_MAX_ATR] = {};
};

class IPcsc {
public:
    virtual ~IPcsc() = default;

    virtual uint32_t EstablishContext(uint32_t scope, PCSC_CONTEXT* context) = 0;
    virtual uint32_t ReleaseContext(PCSC_CONTEXT context) = 0;

    // The readers of all groups as a multi-string: names each ended by NUL, then an empty
    // name (so the text ends with two NULs). Sized from the service.
    // PCSC_E_NO_READERS_AVAILABLE when there is none.
    virtual uint32_t ListReaders(PCSC_CONTEXT context, std::vector<char>* readers) = 0;

    // preferredProtocols is a mask of PCSC_PROTOCOL_*; *activeProtocol receives the
    // negotiated one.
    virtual uint32_t Connect(PCSC_CONTEXT context, const std::string& reader, uint32_t shareMode,
                             uint32_t preferredProtocols, PCSC_CARD* card, uint32_t* activeProtocol) = 0;
    virtual uint32_t Reconnect(PCSC_CARD card, uint32_t shareMode, uint32_t preferredProtocols, uint32_t initialization,
                               uint32_t* activeProtocol) = 0;
    virtual uint32_t Disconnect(PCSC_CARD card, uint32_t disposition) = 0;

    // Sends a command with the protocol control information of `protocol` (the one the
    // connection negotiated) and no receive information. *recvLen is the room on entry
    // and the answer's length on return.
    virtual uint32_t Transmit(PCSC_CARD card, uint32_t protocol, const uint8_t* send, uint32_t sendLen, uint8_t* recv,
                              uint32_t* recvLen) = 0;

    // Reader name, card state (PCSC_CARD_*), protocol and answer to reset. *atrLen is the
    // room on entry and the length on return. Any output pointer may be null.
    virtual uint32_t Status(PCSC_CARD card, std::string* reader, uint32_t* state, uint32_t* protocol, uint8_t* atr,
                            uint32_t* atrLen) = 0;

    // A reader control request; *returned receives the length of the output.
    virtual uint32_t Control(PCSC_CARD card, uint32_t controlCode, const void* in, uint32_t inLen, void* out,
                             uint32_t outRoom, uint32_t* returned) = 0;

    // Waits until the state of one of the readers differs from its currentState, up to
    // timeoutMs (PCSC_INFINITE: no time-out); PCSC_E_TIMEOUT when nothing changed in
    // time, PCSC_E_CANCELLED when Cancel ended the wait. The list may name
    // PCSC_PNP_READER.
    virtual uint32_t GetStatusChange(PCSC_CONTEXT context, uint32_t timeoutMs, PcscReaderState* states,
                                     size_t count) = 0;

    // Ends a GetStatusChange in progress on this context (from another thread).
    virtual uint32_t Cancel(PCSC_CONTEXT context) = 0;
};

// The names of a multi-string in order (stops at the empty name or the buffer's end; a
// last name without its NUL is taken as it is).
inline std::vector<std::string> SplitMultiString(const std::vector<char>& multi)
{
    std::vector<std::string> names;
    size_t i = 0;
    while (i < multi.size() && multi[i] != '\0') {
        size_t end = i;
        while (end < multi.size() && multi[end] != '\0')
            ++end;
        names.emplace_back(&multi[i], end - i);
        i = end + 1;
    }
    return names;
}

// The process-wide instance: the system's service unless a test replaced it.
IPcsc* GetPcsc();
// Puts a test double in place of the system's service; null puts the system's back.
// Not for use while other threads are in a call.
void SetPcscForTests(IPcsc* pcsc);

}  // namespace plat
