// A wipe of secret bytes (keys, PINs, derived values) that the compiler cannot remove
// as a dead store, whatever the optimisation level.
#pragma once

#include <cstddef>
#include <cstring>

// Overwrites `length` bytes at `p` with zeros. A null pointer or a length of 0 does nothing.
inline void SecureZero(void* p, size_t length)
{
    if (p == nullptr || length == 0)
        return;
    std::memset(p, 0, length);
    // The empty assembly statement claims to read the memory behind p, so the stores
    // above are observable and cannot be dropped.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Wipes a whole object or array in place (for plain records and fixed-size buffers).
template <typename T>
inline void SecureZeroObject(T& object)
{
    SecureZero(&object, sizeof(object));
}
