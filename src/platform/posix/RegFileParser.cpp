#include "platform/posix/RegFileParser.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/PlatWipe.h"

namespace plat {
namespace regfile {

namespace {

const char kHeader[] = "Windows Registry Editor Version 5.00";
const char kRoot[] = "hkey_local_machine";

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// The text is read through views into it: values may be installation secrets, and no
// copy of them is made that is not wiped again.
std::string_view TrimRight(std::string_view s)
{
    while (!s.empty() && (IsSpace(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::string_view TrimLeft(std::string_view s)
{
    while (!s.empty() && IsSpace(s.front()))
        s.remove_prefix(1);
    return s;
}

// Empties a buffer of text, its bytes wiped first (a short text lives inside the object).
void WipeClear(WipedString* s)
{
    SecureZero(&(*s)[0], s->size());
    s->clear();
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool StartsWithNoCase(std::string_view s, size_t pos, const char* prefix)
{
    size_t n = std::strlen(prefix);
    if (pos > s.size() || s.size() - pos < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char a = s[pos + i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (a != prefix[i])
            return false;
    }
    return true;
}

// A quoted string at s[*pos] (which is '"'); on success *pos is past the closing quote.
bool ParseQuoted(std::string_view s, size_t* pos, WipedString* out)
{
    size_t i = *pos;
    if (i >= s.size() || s[i] != '"')
        return false;
    ++i;
    WipeClear(out);
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= s.size())
                return false;
            char e = s[i + 1];
            if (e != '\\' && e != '"')
                return false;
            out->push_back(e);
            i += 2;
            continue;
        }
        out->push_back(c);
        ++i;
    }
    return false;  // no closing quote
}

bool OnlySpaceFrom(std::string_view s, size_t pos)
{
    for (size_t i = pos; i < s.size(); ++i) {
        if (!IsSpace(s[i]))
            return false;
    }
    return true;
}

// "0000000a": one to eight hex digits, nothing else.
bool ParseDword(std::string_view s, size_t pos, RegValue* out)
{
    size_t end = s.size();
    while (end > pos && IsSpace(s[end - 1]))
        --end;
    if (end == pos || end - pos > 8)
        return false;
    uint32_t v = 0;
    for (size_t i = pos; i < end; ++i) {
        int d = HexDigit(s[i]);
        if (d < 0)
            return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    out->type = RegType::Dword;
    out->data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)};
    return true;
}

// "01,02,ff": bytes of one or two hex digits separated by commas, a trailing comma
// allowed (the continuation marks have been removed). Room for every byte the text can
// hold is taken at once: a growing vector would leave copies of the bytes behind.
bool ParseHexBytes(std::string_view s, size_t pos, RegValue* out)
{
    out->type = RegType::Binary;
    out->data.clear();
    out->data.reserve((s.size() - pos + 1) / 2);
    size_t i = pos;
    bool needByte = false;  // after a comma
    for (;;) {
        while (i < s.size() && IsSpace(s[i]))
            ++i;
        if (i >= s.size())
            return !needByte || !out->data.empty();
        int d1 = HexDigit(s[i]);
        if (d1 < 0)
            return false;
        ++i;
        int v = d1;
        if (i < s.size()) {
            int d2 = HexDigit(s[i]);
            if (d2 >= 0) {
                v = (d1 << 4) | d2;
                ++i;
            }
        }
        out->data.push_back(static_cast<uint8_t>(v));
        while (i < s.size() && IsSpace(s[i]))
            ++i;
        if (i >= s.size())
            return true;
        if (s[i] != ',')
            return false;
        ++i;
        needByte = true;
    }
}

// A section's key path below HKEY_LOCAL_MACHINE; false for other hives, deletions and
// malformed lines.
bool ParseSection(std::string_view line, std::string* sub)
{
    if (line.size() < 2 || line[0] != '[' || line.back() != ']')
        return false;
    std::string_view path = line.substr(1, line.size() - 2);
    if (!StartsWithNoCase(path, 0, kRoot))
        return false;  // also "[-...]" deletions
    size_t n = std::strlen(kRoot);
    if (path.size() == n) {
        sub->clear();
        return true;
    }
    if (path[n] != '\\')
        return false;
    return NormaliseKeyPath(std::string(path.substr(n + 1)), sub);
}

void WipeValue(RegValue* value) { SecureZero(value->data.data(), value->data.size()); }

}  // namespace

void WipeValues(ValueMap* values)
{
    for (auto& v : *values)
        WipeValue(&v.second);
}

void WipeKeys(KeyMap* keys)
{
    for (auto& k : *keys)
        WipeValues(&k.second);
}

std::string FoldCase(const std::string& s)
{
    std::string r(s);
    for (char& c : r) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return r;
}

bool NormaliseKeyPath(const std::string& path, std::string* out)
{
    std::string p = FoldCase(path);
    size_t b = 0, e = p.size();
    while (b < e && p[b] == '\\')
        ++b;
    while (e > b && p[e - 1] == '\\')
        --e;
    p = p.substr(b, e - b);
    if (p.find("\\\\") != std::string::npos)
        return false;
    *out = p;
    return true;
}

bool ParseRegFile(std::string_view text, KeyMap* out)
{
    WipeKeys(out);
    out->clear();
    std::vector<std::string_view> lines;
    size_t start = 0;
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0)
        start = 3;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos)
            nl = text.size();
        lines.push_back(TrimRight(text.substr(start, nl - start)));
        start = nl + 1;
    }

    size_t li = 0;
    while (li < lines.size() && TrimLeft(lines[li]).empty())
        ++li;
    if (li >= lines.size() || TrimLeft(lines[li]) != kHeader)
        return false;
    ++li;

    ValueMap* current = nullptr;
    WipedString name;
    WipedString joined;  // a hex value continued over several lines
    WipedString str;
    for (; li < lines.size(); ++li) {
        std::string_view line = TrimLeft(lines[li]);
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            std::string sub;
            current = ParseSection(line, &sub) ? &(*out)[sub] : nullptr;
            continue;
        }
        if (line[0] != '"' && line[0] != '@')
            continue;

        size_t nameEnd = 0;
        if (line[0] == '@') {
            nameEnd = 1;
            WipeClear(&name);
        } else if (!ParseQuoted(line, &nameEnd, &name)) {
            continue;
        }
        size_t eq = nameEnd;
        while (eq < line.size() && IsSpace(line[eq]))
            ++eq;
        if (eq >= line.size() || line[eq] != '=')
            continue;
        size_t dataPos = eq + 1;
        while (dataPos < line.size() && IsSpace(line[dataPos]))
            ++dataPos;

        // A hex value continues on the next lines while a line ends with '\'; the pieces
        // are joined in a buffer that wipes what it frees.
        if (StartsWithNoCase(line, dataPos, "hex") && !line.empty() && line.back() == '\\') {
            WipeClear(&joined);
            joined.append(line.data(), line.size());
            while (!joined.empty() && joined.back() == '\\' && li + 1 < lines.size()) {
                joined.pop_back();
                const std::string_view next = TrimLeft(lines[++li]);
                joined.append(next.data(), next.size());
            }
            if (!joined.empty() && joined.back() == '\\')
                joined.pop_back();  // at end of file
            line = std::string_view(joined.data(), joined.size());
        }
        if (current == nullptr)
            continue;

        RegValue value{RegType::None, {}};
        bool ok = false;
        if (dataPos < line.size() && line[dataPos] == '"') {
            size_t p = dataPos;
            if (ParseQuoted(line, &p, &str) && OnlySpaceFrom(line, p)) {
                value.type = RegType::String;
                value.data.reserve(str.size() + 1);
                value.data.assign(str.begin(), str.end());
                value.data.push_back(0);
                ok = true;
            }
        } else if (StartsWithNoCase(line, dataPos, "dword:")) {
            ok = ParseDword(line, dataPos + 6, &value);
        } else if (StartsWithNoCase(line, dataPos, "hex:")) {
            ok = ParseHexBytes(line, dataPos + 4, &value);
        }
        if (ok) {
            // A later line of the same name replaces the value: the old bytes are wiped.
            RegValue& slot = (*current)[FoldCase(std::string(name.data(), name.size()))];
            WipeValue(&slot);
            slot = std::move(value);
        } else {
            WipeValue(&value);
        }
    }
    WipeClear(&name);
    WipeClear(&joined);
    WipeClear(&str);
    return true;
}

}  // namespace regfile
}  // namespace plat
