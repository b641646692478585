// Run-time selection between the portable hash code and the processor's extensions.
#include <atomic>

#include "crypto/HashInternal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define SOFTHASH_X86 1
#endif

namespace softhash {

namespace {

// SHA1Blocks and SHA256Blocks read this flag on every call, so a change takes effect at their next
// call. It guards no other data, which is why relaxed ordering is enough.
std::atomic<bool> g_bForcePortable{false};

#ifdef SOFTHASH_X86
// Both flags start false and stay so on an early return, so a processor that can't report its
// features gets the portable code.
struct CpuFeatures {
    bool bSha = false;
    bool bAvx2Bmi2 = false;

    CpuFeatures()
    {
        unsigned int a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d)) {
            return;
        }
        const bool bSsse3 = (c & (1u << 9)) != 0;
        const bool bSse41 = (c & (1u << 19)) != 0;
        const bool bOsxsave = (c & (1u << 27)) != 0;
        const bool bAvx = (c & (1u << 28)) != 0;
        // Leaf 7 is read only if the processor reports it, because a query beyond the highest leaf
        // can return unrelated data.
        unsigned int maxLeaf = __get_cpuid_max(0, nullptr);
        if (maxLeaf < 7) {
            return;
        }
        unsigned int b7 = 0, c7 = 0, d7 = 0, a7 = 0;
        __cpuid_count(7, 0, a7, b7, c7, d7);
        const bool bShaNi = (b7 & (1u << 29)) != 0;
        const bool bAvx2 = (b7 & (1u << 5)) != 0;
        const bool bBmi1 = (b7 & (1u << 3)) != 0;
        const bool bBmi2 = (b7 & (1u << 8)) != 0;
        // The SHA block functions also use SSSE3 byte shuffles and SSE4.1 blends or extracts, so
        // the SHA bit alone is not enough.
        bSha = bShaNi && bSsse3 && bSse41;
        // AVX registers need the operating system's support (XCR0 bits 1 and 2).
        bool bYmmOs = false;
        // The OSXSAVE test has to come first: xgetbv faults where the system has not enabled it.
        if (bOsxsave && bAvx) {
            unsigned int lo = 0, hi = 0;
            __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            // Both bits are required: lo = 7 passes, while lo = 3 gives 2 and fails.
            bYmmOs = (lo & 6u) == 6u;
        }
        bAvx2Bmi2 = bAvx2 && bBmi1 && bBmi2 && bYmmOs;
    }
};

// The local static is built on the first call, and the language makes that initialization
// thread-safe.
const CpuFeatures& Features()
{
    static const CpuFeatures s_features;
    return s_features;
}
#endif

}  // namespace

bool CpuHasShaExtensions()
{
#ifdef SOFTHASH_X86
    return Features().bSha;
#else
    return false;
#endif
}

bool CpuHasAvx2Bmi2()
{
#ifdef SOFTHASH_X86
    return Features().bAvx2Bmi2;
#else
    return false;
#endif
}

bool PortableForced() { return g_bForcePortable.load(std::memory_order_relaxed); }

}  // namespace softhash

void SoftHashForcePortable(bool bForce) { softhash::g_bForcePortable.store(bForce, std::memory_order_relaxed); }

bool SoftHashUsesShaExtensions() { return !softhash::PortableForced() && softhash::CpuHasShaExtensions(); }

bool SoftHashUsesAvx2Bmi2() { return !softhash::PortableForced() && softhash::CpuHasAvx2Bmi2(); }
