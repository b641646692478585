// A certificate cache file as anyone may have written it: the walk must stay inside the
// records and report only certificates that fit their record.
#include <cstddef>
#include <cstdint>

#include "cspp11/TSUtility/Certificate/CertCache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const u32 nCalls = WalkCertCacheRecords(data, size, [&](const u8* p, u32 n, u32 i) {
        if (p < data || n == 0 || n > CERT_CACHE_RECORD_LEN || p + n > data + size ||
            static_cast<size_t>(p - data) != static_cast<size_t>(i) * CERT_CACHE_RECORD_LEN)
            __builtin_trap();
    });
    if (nCalls > size / CERT_CACHE_RECORD_LEN)
        __builtin_trap();
    return 0;
}
