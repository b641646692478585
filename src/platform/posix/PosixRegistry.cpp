// Read side of the registry over a file in the registry export format.
#include "platform/PlatFile.h"
#include "platform/PlatRegistry.h"
#include "platform/PlatTime.h"
#include "platform/posix/RegFileParser.h"

namespace plat {

namespace {

// The file is small; anything much larger is not a registry file of ours.
const int64_t kMaxRegistryFile = 4 * 1024 * 1024;

struct CRegFileKey {
    regfile::ValueMap m_mapValues;
};

}  // namespace

std::string RegistryEmulationPath() {
    std::string path = GetEnv("ZMT300_REGISTRY");
    return path.empty() ? std::string("/etc/zmt300/registry.reg") : path;
}

Err RegOpenLocalMachineKey(const std::string& subKey, REGKEY_T* out) {
    if (out == nullptr) return Err::Other;
    *out = nullptr;
    std::string wanted;
    if (!regfile::NormaliseKeyPath(subKey, &wanted)) return Err::NotFound;

    std::string path = RegistryEmulationPath();
    FileStat st;
    Err err = StatPath(path, &st);
    if (err != Err::Ok) return err;
    if (st.isDirectory) return Err::NotFound;
    if (st.size > kMaxRegistryFile) return Err::Other;
    std::string text;
    err = ReadWholeFile(path, &text);
    if (err != Err::Ok) return err;
    if (text.size() > static_cast<size_t>(kMaxRegistryFile)) return Err::Other;

    regfile::KeyMap keys;
    if (!regfile::ParseRegFile(text, &keys)) return Err::NotFound;

    // A key exists when it has a section of its own or a section below it.
    auto it = keys.find(wanted);
    if (it == keys.end()) {
        std::string below = wanted.empty() ? std::string() : wanted + "\\";
        auto lb = keys.lower_bound(below);
        if (lb == keys.end() || lb->first.compare(0, below.size(), below) != 0)
            return Err::NotFound;
    }
    CRegFileKey* key = new CRegFileKey;
    if (it != keys.end()) key->m_mapValues = std::move(it->second);
    *out = key;
    return Err::Ok;
}

Err RegQuery(REGKEY_T key, const std::string& name, RegValue* out) {
    if (key == nullptr || out == nullptr) return Err::Other;
    const CRegFileKey* k = static_cast<const CRegFileKey*>(key);
    auto it = k->m_mapValues.find(regfile::FoldCase(name));
    if (it == k->m_mapValues.end()) return Err::NotFound;
    *out = it->second;
    return Err::Ok;
}

void RegCloseKey(REGKEY_T key) { delete static_cast<CRegFileKey*>(key); }

}  // namespace plat
