// Serialised card state: "VTOKSNAP", a u16 format version, then sections of
// [tag u8][length u32][payload]; numbers big-endian. Loading treats the bytes as untrusted
// and checks every length, count and file-system invariant before anything is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/base/TSResult.h"
#include "vtoken/VtCardState.h"

namespace vtoken {

std::vector<uint8_t> VtSaveState(const CVtCardState& state);
// TSR_OK and the state in *pOut, or TSR_DATA_ERROR for malformed bytes (*pOut then undefined).
TSRV VtLoadState(const uint8_t* pData, size_t nLen, CVtCardState* pOut);

}  // namespace vtoken
