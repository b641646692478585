/*
 * Lists directories, reads files and resolves links straight from the file system. The functions
 * share no state, and the two that fill an output clear it first, so a failure leaves it empty.
 */
#include "platform/posix/PosixSysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace plat {
namespace sysfs {

namespace {
// Number after the prefix, for the natural order.
unsigned long Index(const std::string& name, size_t prefixLen)
{
    return std::strtoul(name.c_str() + prefixLen, nullptr, 10);
}
}  // namespace

bool ListDir(const std::string& dir, const char* prefix, std::vector<std::string>* out)
{
    out->clear();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    const size_t n = std::strlen(prefix);
    while (dirent* e = readdir(d)) {
        // At least one character must follow the prefix: with "sg", the entry "sg0" is kept and a
        // bare "sg" is not.
        if (std::strncmp(e->d_name, prefix, n) == 0 && e->d_name[n] != '\0')
            out->emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(out->begin(), out->end(), [n](const std::string& a, const std::string& b) {
        const unsigned long ia = Index(a, n), ib = Index(b, n);
        // Names without a number count as 0, so for prefix "sd" both "sda" and "sdb" tie and the
        // text comparison settles their order.
        return ia != ib ? ia < ib : a < b;
    });
    return true;
}

bool ReadSmallFile(const std::string& path, std::string* out)
{
    out->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    ssize_t got = ::read(fd, buf, sizeof(buf));
    ::close(fd);
    if (got < 0)
        return false;
    out->assign(buf, static_cast<size_t>(got));
    return true;
}

bool ResolvesThroughUsb(const std::string& entry)
{
    char resolved[PATH_MAX];
    if (realpath(entry.c_str(), resolved) == nullptr)
        return false;
    return std::strstr(resolved, "/usb") != nullptr;
}

}  // namespace sysfs
}  // namespace plat
