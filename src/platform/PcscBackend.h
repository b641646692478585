// What both smart-card service backends share: the sizing of the reader list, the
// copying of a connection's status and of a reader's answer to reset. For the backends
// only; the layers above use PlatPcsc.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/PlatPcsc.h"

namespace plat {

// One reader listing in the service's form: with a null buffer it sets *len to the room
// the list needs; with a buffer of *len bytes it writes the list and sets *len.
typedef std::function<uint32_t(char* buf, uint32_t* len)> PcscListFn;

// IPcsc::ListReaders over one listing call: asks again when the list grew in between and
// always ends the text with an empty name.
uint32_t PcscListReaders(const PcscListFn& list, std::vector<char>* readers);

// One status query in the service's form: the name buffer (room in *nameLen on entry, the
// length on return), the card state already in PCSC_CARD_* numbering, the protocol and
// the answer to reset (room in *atrLen on entry, the length on return).
typedef std::function<uint32_t(char* name, uint32_t* nameLen, uint32_t* state, uint32_t* protocol, uint8_t* atr,
                               uint32_t* atrLen)>
    PcscStatusFn;

// IPcsc::Status over one status query: grows the name buffer when the service asks for
// more, and clamps every length the service reports to its buffer.
uint32_t PcscStatus(const PcscStatusFn& query, std::string* reader, uint32_t* state, uint32_t* protocol, uint8_t* atr,
                    uint32_t* atrLen);

// Puts a reader's answer to reset of len bytes (at most room of them are valid) in s.
void PcscSetReaderAtr(PcscReaderState* s, const uint8_t* atr, size_t len, size_t room);

}  // namespace plat
