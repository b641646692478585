// What a transport adaptor needs of a card: command exchange and reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vtoken/VtApdu.h"

namespace vtoken {

class IVtCard {
public:
    virtual ~IVtCard() = default;
    // One command APDU; the answer with its status word.
    virtual SVtResponse Transmit(const uint8_t* pCmd, size_t nLen) = 0;
    // Power-up or warm reset; the answer to reset.
    virtual std::vector<uint8_t> Reset() = 0;
};

}  // namespace vtoken
