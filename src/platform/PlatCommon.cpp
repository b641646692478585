// Parts of the platform layer that are the same on every backend.
#include "platform/PlatNames.h"

#include <cctype>

#include "platform/PlatTime.h"
#include "platform/PlatTypes.h"

namespace plat {
namespace names {

std::string IpcPrefix() { return GetEnv("ZMT300_IPC_PREFIX"); }

static bool StartsWithNoCase(const std::string& s, const char* prefix)
{
    // The loop ends at the prefix's terminator, so an s shorter than the prefix fails at the size
    // check before s[i] is read.
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        if (i >= s.size())
            return false;
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// The length counts the backslash, so a cut at it falls right before the object's own name.
size_t NamespaceLength(const std::string& name)
{
    if (StartsWithNoCase(name, "Global\\"))
        return 7;
    if (StartsWithNoCase(name, "Local\\"))
        return 6;
    return 0;
}

std::string WithIpcPrefix(const std::string& name)
{
    size_t ns = NamespaceLength(name);
    // A name without a namespace has ns 0, which makes the first part empty.
    return name.substr(0, ns) + IpcPrefix() + name.substr(ns);
}

}  // namespace names
}  // namespace plat
