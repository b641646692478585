// Byte-order helpers: the token's command set is big-endian, the shared-memory tables
// store little-endian 32-bit fields.
#pragma once

#include <cstdint>
#include <vector>

inline uint8_t HiByte(uint32_t v) { return static_cast<uint8_t>((v >> 8) & 0xFF); }
inline uint8_t LoByte(uint32_t v) { return static_cast<uint8_t>(v & 0xFF); }

inline uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline void PutBE16(uint8_t* p, uint32_t v)
{
    p[0] = HiByte(v);
    p[1] = LoByte(v);
}

// Appends the low 16 bits of v, high byte first.
inline void AppendBE16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(HiByte(v));
    out.push_back(LoByte(v));
}

inline uint32_t GetLE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline void PutLE32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
