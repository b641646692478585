// Read side of the registry over a file in the registry export format. The file holds
// installation secrets: its text, the parsed values and the values a key keeps are wiped
// before their memory is freed.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/PlatFile.h"
#include "platform/PlatRegistry.h"
#include "platform/PlatTime.h"
#include "platform/posix/PosixIpc.h"
#include "platform/PlatWipe.h"
#include "platform/posix/RegFileParser.h"

namespace plat {

namespace {

// The file is small; anything much larger is not a registry file of ours.
const int64_t kMaxRegistryFile = 4 * 1024 * 1024;

struct CRegFileKey {
    ~CRegFileKey() { regfile::WipeValues(&m_mapValues); }
    regfile::ValueMap m_mapValues;
};

// Wipes the values of a parse result when it goes out of scope.
class CKeysWiper {
public:
    explicit CKeysWiper(regfile::KeyMap* pKeys) : m_pKeys(pKeys) {}
    ~CKeysWiper() { regfile::WipeKeys(m_pKeys); }
    CKeysWiper(const CKeysWiper&) = delete;
    CKeysWiper& operator=(const CKeysWiper&) = delete;

private:
    regfile::KeyMap* m_pKeys;
};

Err ErrnoErr()
{
    Err e = ipc::ErrFromErrno(errno);
    return e == Err::Ok ? Err::Other : e;
}

// Reads the whole file straight into *out, whose buffer wipes what it frees; more than
// maxSize bytes is Err::Other. sizeHint is the size the file had a moment ago.
Err ReadRegistryText(const std::string& path, size_t sizeHint, size_t maxSize, WipedString* out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ErrnoErr();
    // One byte more than expected, so that the end of the file is seen in the first pass.
    out->resize(sizeHint < maxSize ? sizeHint + 1 : maxSize + 1);
    size_t nRead = 0;
    Err err = Err::Ok;
    for (;;) {
        if (nRead == out->size()) {
            if (out->size() > maxSize) {
                err = Err::Other;
                break;
            }
            out->resize(out->size() * 2 > maxSize + 1 ? maxSize + 1 : out->size() * 2);
        }
        ssize_t n = read(fd, &(*out)[nRead], out->size() - nRead);
        if (n > 0) {
            nRead += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            err = ErrnoErr();
            break;
        }
    }
    close(fd);
    if (err != Err::Ok)
        nRead = 0;
    SecureZero(&(*out)[nRead], out->size() - nRead);
    out->resize(nRead);
    return err;
}

}  // namespace

std::string RegistryEmulationPath()
{
    std::string path = GetEnv("ZMT300_REGISTRY");
    return path.empty() ? std::string("/etc/zmt300/registry.reg") : path;
}

Err RegOpenLocalMachineKey(const std::string& subKey, REGKEY_T* out)
{
    if (out == nullptr)
        return Err::Other;
    *out = nullptr;
    std::string wanted;
    if (!regfile::NormaliseKeyPath(subKey, &wanted))
        return Err::NotFound;

    std::string path = RegistryEmulationPath();
    FileStat st;
    Err err = StatPath(path, &st);
    if (err != Err::Ok)
        return err;
    if (st.isDirectory)
        return Err::NotFound;
    if (st.size > kMaxRegistryFile)
        return Err::Other;
    WipedString text;
    err = ReadRegistryText(path, static_cast<size_t>(st.size), static_cast<size_t>(kMaxRegistryFile), &text);
    if (err != Err::Ok)
        return err;

    regfile::KeyMap keys;
    CKeysWiper wipeKeys(&keys);
    if (!regfile::ParseRegFile(std::string_view(text.data(), text.size()), &keys))
        return Err::NotFound;

    // A key exists when it has a section of its own or a section below it.
    auto it = keys.find(wanted);
    if (it == keys.end()) {
        std::string below = wanted.empty() ? std::string() : wanted + "\\";
        auto lb = keys.lower_bound(below);
        if (lb == keys.end() || lb->first.compare(0, below.size(), below) != 0)
            return Err::NotFound;
    }
    CRegFileKey* key = new CRegFileKey;
    if (it != keys.end())
        key->m_mapValues = std::move(it->second);
    *out = key;
    return Err::Ok;
}

Err RegQuery(REGKEY_T key, const std::string& name, RegValue* out)
{
    if (key == nullptr || out == nullptr)
        return Err::Other;
    const CRegFileKey* k = static_cast<const CRegFileKey*>(key);
    auto it = k->m_mapValues.find(regfile::FoldCase(name));
    if (it == k->m_mapValues.end())
        return Err::NotFound;
    // What the caller's buffer held is wiped before the copy may replace the buffer.
    SecureZero(out->data.data(), out->data.size());
    *out = it->second;
    return Err::Ok;
}

void RegCloseKey(REGKEY_T key) { delete static_cast<CRegFileKey*>(key); }

}  // namespace plat
