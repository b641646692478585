// Fuzz target of the registry export parser (the POSIX registry emulation's input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/posix/RegFileParser.h"

// Parses the input once and aborts unless a refused text leaves the map empty and an accepted one
// yields paths and value names already in normal form, with data that fits its type.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    plat::regfile::KeyMap keys;
    bool ok = plat::regfile::ParseRegFile(text, &keys);
    if (!ok && !keys.empty())
        std::abort();
    for (const auto& key : keys) {
        std::string normal;
        if (!plat::regfile::NormaliseKeyPath(key.first, &normal) || normal != key.first)
            std::abort();
        for (const auto& value : key.second) {
            if (plat::regfile::FoldCase(value.first) != value.first)
                std::abort();
            const plat::RegValue& v = value.second;
            switch (v.type) {
            case plat::RegType::Dword:
                if (v.data.size() != 4)
                    std::abort();
                break;
            case plat::RegType::String:
                // The emptiness test comes first because back() on an empty container is
                // undefined; even an empty string must hold its terminating zero.
                if (v.data.empty() || v.data.back() != 0)
                    std::abort();
                break;
            // Any length is valid here, zero included.
            case plat::RegType::Binary: break;
            default: std::abort();
            }
        }
    }
    return 0;
}
