// Wiping of value bytes before their memory goes back to the heap, in a way the compiler
// cannot drop. The platform layer's own: it does not depend on the cryptographic code.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

namespace plat {

// Overwrites n bytes at p with zeros; a null pointer or 0 bytes does nothing.
inline void WipeBytes(void* p, size_t n)
{
    if (p == nullptr || n == 0)
        return;
    std::memset(p, 0, n);
    // The empty assembly statement claims to read the memory behind p, so the stores
    // above cannot be dropped as dead.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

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
        WipeBytes(p, n * sizeof(T));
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

// Text that may hold secrets (a registry file, a value being parsed).
typedef std::basic_string<char, std::char_traits<char>, CWipingAllocator<char>> WipedString;

}  // namespace plat
