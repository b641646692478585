/*
 * Walks the items of a HID report descriptor once and works out the longest input, output and
 * feature report. Global items update the current size, count and report id; each main item of the
 * three kinds adds size times count to the bit total of its kind and id. Only after the whole walk
 * succeeds are the totals turned into byte lengths and written to caps, so a failure leaves the
 * caller's values alone.
 */
#include "platform/PlatHidDescriptor.h"

#include <map>
#include <vector>

namespace plat {

namespace {

struct SGlobals {
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
};

}  // namespace

bool ParseHidReportDescriptor(const uint8_t* desc, size_t len, HidCaps* caps, bool* usesIds)
{
    if ((desc == nullptr && len != 0) || caps == nullptr || len > 4096)
        return false;
    // Bits per report id and kind (0 input, 1 output, 2 feature).
    std::map<uint32_t, uint64_t> bits[3];
    SGlobals g;
    std::vector<SGlobals> stack;
    bool bIds = false;
    size_t i = 0;
    while (i < len) {
        const uint8_t prefix = desc[i++];
        if (prefix == 0xFE) {  // long item: size, tag, data
            if (i + 2 > len)
                return false;
            const size_t n = desc[i];
            i += 2;
            // Compared with the bytes left rather than added to i, so the sum cannot overflow; i
            // never exceeds len here.
            if (n > len - i)
                return false;
            i += n;
            continue;
        }
        // The two low bits code the data size as 0, 1, 2 or 4 bytes, so code 3 stands for 4.
        size_t nSize = prefix & 3;
        if (nSize == 3)
            nSize = 4;
        if (nSize > len - i)
            return false;
        uint32_t value = 0;
        for (size_t k = 0; k < nSize; ++k)
            value |= static_cast<uint32_t>(desc[i + k]) << (8 * k);
        i += nSize;
        const uint8_t type = (prefix >> 2) & 3, tag = prefix >> 4;
        if (type == 0) {  // main
            int kind = tag == 8 ? 0 : tag == 9 ? 1 : tag == 11 ? 2 : -1;
            if (kind >= 0) {
                uint64_t& total = bits[kind][g.reportId];
                total += static_cast<uint64_t>(g.reportSize) * g.reportCount;
                // The limit is 0xFFFE bytes because the report-id byte added at the end must still
                // fit in 16 bits.
                if (total > 0xFFFEull * 8)
                    return false;
            }
        } else if (type == 1) {  // global
            switch (tag) {
            case 7: g.reportSize = value; break;
            case 8:
                if (value == 0 || value > 255)
                    return false;
                g.reportId = value;
                bIds = true;
                break;
            case 9: g.reportCount = value; break;
            case 10:
                if (stack.size() >= 32)
                    return false;
                stack.push_back(g);
                break;
            case 11:
                if (stack.empty())
                    return false;
                // Restores size, count and report id together; bIds stays set, since it records
                // that an id item occurred at all.
                g = stack.back();
                stack.pop_back();
                break;
            default: break;
            }
            // Keeps each product below 2^32, so the 64-bit total cannot wrap before its own limit
            // is tested.
            if (g.reportSize > 0xFFFF || g.reportCount > 0xFFFF)
                return false;
        }
    }
    uint16_t out[3] = {0, 0, 0};
    for (int kind = 0; kind < 3; ++kind) {
        uint64_t longest = 0;
        for (const auto& entry : bits[kind])
            if (entry.second > longest)
                longest = entry.second;
        // Rounds up to whole bytes and adds the id byte: 12 bits give 2 + 1 = 3.
        if (longest != 0)
            out[kind] = static_cast<uint16_t>((longest + 7) / 8 + 1);
    }
    caps->inputReportLen = out[0];
    caps->outputReportLen = out[1];
    caps->featureReportLen = out[2];
    if (usesIds != nullptr)
        *usesIds = bIds;
    return true;
}

}  // namespace plat
