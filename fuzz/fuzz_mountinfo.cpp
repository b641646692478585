// Mount tables as the kernel (or anyone who can write the watched file) gives them.
// Checked: the parse ends, and every mount point it returns lies at or under a watched
// directory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/PlatDevNotify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> dirs = {"/media/sdkey", "/mnt/a b"};
    for (const std::string& m : plat::MountPointsUnder(text, dirs)) {
        bool bUnder = false;
        for (const std::string& d : dirs)
            bUnder = bUnder || m.compare(0, d.size(), d) == 0;
        if (!bUnder)
            __builtin_trap();
    }
    return 0;
}
