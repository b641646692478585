/*
 * Finds handlers in one map keyed by class and instruction together, and scans the keys when only
 * one of the two bytes is given.
 */
#include "vtoken/VtCommands.h"

namespace vtoken {

PFN_VtCommand CVtCommandTable::Find(uint8_t byCla, uint8_t byIns) const
{
    auto it = m_mapCommands.find(Key(byCla, byIns));
    return it == m_mapCommands.end() ? nullptr : it->second;
}

bool CVtCommandTable::KnowsIns(uint8_t byIns) const
{
    for (const auto& kv : m_mapCommands)
        if ((kv.first & 0xFF) == byIns)
            return true;
    return false;
}

bool CVtCommandTable::KnowsCla(uint8_t byCla) const
{
    // The class is the high byte: key 0x8032 gives 0x80.
    for (const auto& kv : m_mapCommands)
        if ((kv.first >> 8) == byCla)
            return true;
    return false;
}

}  // namespace vtoken
