// Wiping of secret bytes (keys, PINs, derived values, private answers) in a way the
// compiler cannot drop as dead stores, whatever the optimisation level. The one wipe of
// every layer.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// Wipes a buffer when the scope ends, on every return path.
class CScopedWipe {
public:
    CScopedWipe(void* p, size_t n) : m_p(p), m_nLen(n) {}
    ~CScopedWipe() { SecureZero(m_p, m_nLen); }
    CScopedWipe(const CScopedWipe&) = delete;
    CScopedWipe& operator=(const CScopedWipe&) = delete;

private:
    void* m_p;
    size_t m_nLen;
};

// An allocator that wipes every block before freeing it, so that a container which grows,
// shrinks or dies leaves none of its contents behind.
template <class T>
struct CWipingAllocator {
    typedef T value_type;
    CWipingAllocator() = default;
    template <class U>
    CWipingAllocator(const CWipingAllocator<U>&)
    {
    }
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n)
    {
        SecureZero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const CWipingAllocator<U>&) const
    {
        return true;
    }
    template <class U>
    bool operator!=(const CWipingAllocator<U>&) const
    {
        return false;
    }
};

// Text and bytes that may hold secrets.
typedef std::basic_string<char, std::char_traits<char>, CWipingAllocator<char>> WipedString;
typedef std::vector<unsigned char, CWipingAllocator<unsigned char>> WipedBytes;
