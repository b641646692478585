// The mount-table reading of the device-interface watcher, kept apart so that it can be
// tested and fuzzed on every target.
#include <cctype>
#include <sstream>

#include "platform/PlatDevNotify.h"

namespace plat {

namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Undoes the kernel's octal escapes (\040 for a space and the like).
std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && IsOctal(s[i + 1]) && IsOctal(s[i + 2]) && IsOctal(s[i + 3])) {
            out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool AtOrUnder(const std::string& path, const std::string& dir)
{
    if (dir.empty())
        return false;
    return path == dir ||
           (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

}  // namespace

std::vector<std::string> MountPointsUnder(const std::string& strMountInfo, const std::vector<std::string>& dirs)
{
    std::vector<std::string> out;
    std::istringstream in(strMountInfo);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point ...
        std::istringstream ls(line);
        std::string id, parent, dev, root, mountPoint;
        if (!(ls >> id >> parent >> dev >> root >> mountPoint))
            continue;
        mountPoint = Unescape(mountPoint);
        for (const std::string& dir : dirs) {
            if (AtOrUnder(mountPoint, dir)) {
                out.push_back(mountPoint);
                break;
            }
        }
    }
    return out;
}

}  // namespace plat
