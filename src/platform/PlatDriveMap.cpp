// The drive map of the POSIX drives backend (pure functions, built on every target so that
// tests reach them).
#include <algorithm>

#include "platform/PlatDrives.h"

namespace plat {

namespace {

std::string Trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t'))
        --b;
    return s.substr(a, b - a);
}

bool HasDotDot(const std::string& path)
{
    size_t start = 0;
    // The bound includes path.size() so that an empty last component ends the loop normally; after
    // the last component start is size + 1.
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        // Only a whole component counts: "/a/../b" is caught, while "/a..b" passes.
        if (path.compare(start, end - start, "..") == 0 && end - start == 2)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::vector<DriveMapEntry> ParseDriveMap(const std::string& text, std::vector<std::string>* notes)
{
    std::vector<DriveMapEntry> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string entry = Trim(text.substr(pos, end - pos));
        // Advanced before the checks, because each continue below relies on pos already being past
        // this entry.
        pos = end + 1;
        if (entry.empty())
            continue;
        auto skip = [&](const char* why) {
            if (notes != nullptr)
                notes->push_back("drive map entry \"" + entry + "\" skipped: " + why);
        };
        char c = entry[0];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        // The size test comes first so that entry[1] and entry[2] exist; 4 also demands at least
        // one character after "X:=".
        if (entry.size() < 4 || c < 'A' || c > 'Z' || entry[1] != ':' || entry[2] != '=') {
            skip("not of the form X:=/dir");
            continue;
        }
        std::string dir = entry.substr(3);
        bool removable = true;
        // The last comma splits off the kind, so a directory with a comma in its name needs an
        // explicit kind: "E:=/a,b,fixed" gives "/a,b", but "E:=/a,b" is skipped because "b" is no
        // kind.
        const size_t comma = dir.rfind(',');
        if (comma != std::string::npos) {
            const std::string kind = Trim(dir.substr(comma + 1));
            if (kind == "fixed") {
                removable = false;
            } else if (kind != "removable") {
                skip("unknown drive kind");
                continue;
            }
            dir = Trim(dir.substr(0, comma));
        }
        if (dir.empty() || dir[0] != '/') {
            skip("the directory is not absolute");
            continue;
        }
        if (HasDotDot(dir)) {
            skip("\"..\" in the directory");
            continue;
        }
        // Tested after the other checks, so a refused entry does not claim its letter:
        // "E:=x;E:=/y" maps E to "/y".
        if (std::any_of(out.begin(), out.end(), [c](const DriveMapEntry& e) { return e.letter == c; })) {
            skip("the letter is mapped already");
            continue;
        }
        // A lone "/" is kept; "/mnt/e//" becomes "/mnt/e", which lets MapDrivePath append a rest
        // that starts with '/'.
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        DriveMapEntry e;
        e.letter = c;
        e.directory = dir;
        e.removable = removable;
        out.push_back(e);
    }
    std::sort(out.begin(), out.end(),
              [](const DriveMapEntry& a, const DriveMapEntry& b) { return a.letter < b.letter; });
    return out;
}

std::string MapDrivePath(const std::vector<DriveMapEntry>& map, const std::string& path)
{
    if (path.size() < 2 || path[1] != ':')
        return std::string();
    char c = path[0];
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    const DriveMapEntry* pEntry = nullptr;
    for (const DriveMapEntry& e : map)
        if (e.letter == c)
            pEntry = &e;
    if (pEntry == nullptr)
        return std::string();
    std::string rest = path.substr(2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    // Checked after the drive part is cut off, so "E:..\x" is refused as well.
    if (HasDotDot(rest))
        return std::string();
    // A drive-relative path is taken from the mapped directory: "E:a" is treated like "E:\a".
    if (!rest.empty() && rest[0] != '/')
        rest.insert(rest.begin(), '/');
    // A map to "/" contributes nothing here, otherwise "E:\a" would become "//a". A bare "E:"
    // under "/mnt/e" yields "/mnt/e/".
    std::string out = pEntry->directory == "/" ? std::string() : pEntry->directory;
    out += rest.empty() ? "/" : rest;
    return out;
}

}  // namespace plat
