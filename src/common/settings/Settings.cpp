/*
 * Keeps the process's one copy of the installation settings in a static store and hands out
 * pointers into it. The first access loads all settings together under a mutex: each is taken from
 * the registry if the value passes ParseValue, otherwise from the compiled-in default, otherwise
 * it is marked as having no source. Later accesses see the loaded flag and skip the mutex. Release
 * zeroes the store and clears the flag, so the next access loads again. Buffers that held a value
 * on its way into the store are wiped after use.
 */
#include "common/settings/Settings.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/PlatWipe.h"

// Development defaults come from the build configuration (config/DevSettings.cmake) as
// compile definitions; a build without them has no defaults.
#if defined(SKF_DEV_KEY_STRING)
static_assert(sizeof(SKF_DEV_KEY_STRING) == SETTINGS_KEY_STRING_LEN + 1, "KeyString default: 16 digits");
#endif
#if defined(SKF_DEV_KDF_CONSTANTS_HEX)
// sizeof a string literal counts its NUL, and each byte takes two hex digits, so 128 bytes need 2
// * 128 + 1 = 257.
static_assert(sizeof(SKF_DEV_KDF_CONSTANTS_HEX) == 2 * SETTINGS_KDF_CONSTANTS_LEN + 1,
              "KdfConstants default: 128 bytes in hex");
#endif
#if defined(SKF_DEV_DEFAULT_PIN1)
static_assert(sizeof(SKF_DEV_DEFAULT_PIN1) == SETTINGS_DEFAULT_PIN_LEN + 1, "DefaultPin1 default: 8 characters");
#endif
#if defined(SKF_DEV_DEFAULT_PIN2)
static_assert(sizeof(SKF_DEV_DEFAULT_PIN2) == SETTINGS_DEFAULT_PIN_LEN + 1, "DefaultPin2 default: 8 characters");
#endif
#if defined(SKF_DEV_MAKER_ACCESS_CODE_HEX)
static_assert(sizeof(SKF_DEV_MAKER_ACCESS_CODE_HEX) == 2 * SETTINGS_MAKER_CODE_LEN + 1,
              "MakerAccessCode default: 16 bytes in hex");
#endif

namespace {

// Selects both the registry type that is accepted (Binary for KIND_BINARY, String for the other
// two) and the characters allowed in the text.
enum ValueKind { KIND_DIGITS, KIND_PRINTABLE, KIND_BINARY };

struct SettingDesc {
    const char* szName;
    ValueKind kind;
    uint32_t nLength;
    const char* szDefault;  // text for strings, hexadecimal for binary values; null: none
};

// Indexed directly by SettingId, so the rows must stay in the order of that enum. A new row longer
// than KdfConstants also needs a larger kSlotSize, since slots and temporaries are sized by it.
const SettingDesc g_descs[SETTING_COUNT] = {
    {"KeyString", KIND_DIGITS, SETTINGS_KEY_STRING_LEN,
#if defined(SKF_DEV_KEY_STRING)
     SKF_DEV_KEY_STRING
#else
     nullptr
#endif
    },
    {"KdfConstants", KIND_BINARY, SETTINGS_KDF_CONSTANTS_LEN,
#if defined(SKF_DEV_KDF_CONSTANTS_HEX)
     SKF_DEV_KDF_CONSTANTS_HEX
#else
     nullptr
#endif
    },
    {"DefaultPin1", KIND_PRINTABLE, SETTINGS_DEFAULT_PIN_LEN,
#if defined(SKF_DEV_DEFAULT_PIN1)
     SKF_DEV_DEFAULT_PIN1
#else
     nullptr
#endif
    },
    {"DefaultPin2", KIND_PRINTABLE, SETTINGS_DEFAULT_PIN_LEN,
#if defined(SKF_DEV_DEFAULT_PIN2)
     SKF_DEV_DEFAULT_PIN2
#else
     nullptr
#endif
    },
    {"MakerAccessCode", KIND_BINARY, SETTINGS_MAKER_CODE_LEN,
#if defined(SKF_DEV_MAKER_ACCESS_CODE_HEX)
     SKF_DEV_MAKER_ACCESS_CODE_HEX
#else
     nullptr
#endif
    },
};

// Room for the longest value and a terminating NUL.
const uint32_t kSlotSize = SETTINGS_KDF_CONSTANTS_LEN + 1;

struct SettingsStore {
    uint8_t m_byValue[SETTING_COUNT][kSlotSize];
    SettingSource m_eSource[SETTING_COUNT];
};

SettingsStore g_store;
// Stored with release order after the store is filled and loaded with acquire order in
// EnsureLoaded, so a thread that sees true also sees the loaded values.
std::atomic<bool> g_bLoaded(false);

std::mutex& StoreMutex()
{
    static std::mutex* s_pMutex = new std::mutex;  // never destroyed: usable at exit
    return *s_pMutex;
}

bool CharFits(ValueKind kind, uint8_t c)
{
    if (kind == KIND_DIGITS)
        return c >= '0' && c <= '9';
    // Space to tilde. NUL lies outside the range, so an accepted text has no embedded terminator
    // and can be used as a C string.
    if (kind == KIND_PRINTABLE)
        return c >= 0x20 && c <= 0x7E;
    return true;
}

// Checks `length` bytes of text for a string setting; the caller has removed the NUL.
bool TextFits(const SettingDesc& d, const uint8_t* text, size_t length)
{
    // The length is compared before any byte is read, so empty registry data is refused without
    // touching its pointer.
    if (length != d.nLength)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (!CharFits(d.kind, text[i]))
            return false;
    }
    return true;
}

// Value 0 to 15 of a hex digit in either case, or -1 for any other character, which makes
// LoadDefault reject the whole default.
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

// The build's default for one setting into out (ValueLength bytes and a NUL); false when
// the build has none or it is malformed.
bool LoadDefault(const SettingDesc& d, uint8_t* out)
{
    if (d.szDefault == nullptr)
        return false;
    // Decoding goes into a temporary, so a default that turns out malformed half way leaves the
    // caller's slot unchanged.
    uint8_t tmp[kSlotSize];
    bool bOk = true;
    size_t textLen = std::strlen(d.szDefault);
    if (d.kind == KIND_BINARY) {
        if (textLen != 2u * d.nLength) {
            bOk = false;
        } else {
            for (uint32_t i = 0; i < d.nLength; ++i) {
                int hi = HexDigit(d.szDefault[2 * i]);
                int lo = HexDigit(d.szDefault[2 * i + 1]);
                if (hi < 0 || lo < 0) {
                    bOk = false;
                    break;
                }
                // The first digit is the high half: "3f" gives hi = 3 and lo = 15, so (3 << 4) |
                // 15 = 0x3F.
                tmp[i] = static_cast<uint8_t>((hi << 4) | lo);
            }
        }
    } else {
        bOk = TextFits(d, reinterpret_cast<const uint8_t*>(d.szDefault), textLen);
        if (bOk)
            std::memcpy(tmp, d.szDefault, d.nLength);
    }
    if (bOk) {
        tmp[d.nLength] = 0;
        std::memcpy(out, tmp, d.nLength + 1);
    }
    // Failed checks fall through to here instead of returning early, so a partly decoded secret is
    // wiped as well.
    SecureZero(tmp, sizeof(tmp));
    return bOk;
}

// Call with the store mutex held. The sources are set to NONE explicitly, so an emptied store does
// not depend on that enumerator being zero.
void WipeStoreLocked()
{
    SecureZero(&g_store, sizeof(g_store));
    for (uint32_t i = 0; i < SETTING_COUNT; ++i)
        g_store.m_eSource[i] = SETTING_SOURCE_NONE;
}

// Reads every setting: the registry value when it is well formed, else the default.
void LoadLocked()
{
    WipeStoreLocked();
    plat::REGKEY_T hKey = nullptr;
    // Without the key the loop below still runs, and every setting then depends on its build
    // default.
    if (plat::RegOpenLocalMachineKey(SETTINGS_REG_KEY, &hKey) != plat::Err::Ok)
        hKey = nullptr;
    for (uint32_t i = 0; i < SETTING_COUNT; ++i) {
        SettingId id = static_cast<SettingId>(i);
        uint8_t* slot = g_store.m_byValue[i];
        if (hKey != nullptr) {
            plat::RegValue value;
            value.type = plat::RegType::None;
            if (plat::RegQuery(hKey, g_descs[i].szName, &value) == plat::Err::Ok &&
                CSettings::ParseValue(id, value, slot)) {
                g_store.m_eSource[i] = SETTING_SOURCE_REGISTRY;
            }
            // The registry copy is wiped whether or not it was accepted, because a malformed value
            // may still hold most of a secret.
            if (!value.data.empty())
                SecureZero(value.data.data(), value.data.size());
        }
        // A rejected registry value leaves the source at NONE and the slot untouched, so the
        // default is judged on its own and never mixed with registry bytes.
        if (g_store.m_eSource[i] == SETTING_SOURCE_NONE && LoadDefault(g_descs[i], slot))
            g_store.m_eSource[i] = SETTING_SOURCE_DEFAULT;
    }
    if (hKey != nullptr)
        plat::RegCloseKey(hKey);
}

// Double-checked loading: the flag is tested again under the mutex because another thread may have
// finished the load while this one waited. Relaxed order is enough for that second test, since the
// mutex already orders it.
void EnsureLoaded()
{
    if (g_bLoaded.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(StoreMutex());
    if (!g_bLoaded.load(std::memory_order_relaxed)) {
        LoadLocked();
        g_bLoaded.store(true, std::memory_order_release);
    }
}

}  // namespace

// The pointer leads into the static store and is not a copy, so callers must not free it or keep
// using it across Release. SettingId is unsigned, so the single upper-bound test rejects every bad
// id.
const uint8_t* CSettings::Get(SettingId id)
{
    if (id >= SETTING_COUNT)
        return nullptr;
    EnsureLoaded();
    return g_store.m_eSource[id] == SETTING_SOURCE_NONE ? nullptr : g_store.m_byValue[id];
}

SettingSource CSettings::Source(SettingId id)
{
    if (id >= SETTING_COUNT)
        return SETTING_SOURCE_NONE;
    EnsureLoaded();
    return g_store.m_eSource[id];
}

uint32_t CSettings::ValueLength(SettingId id) { return id < SETTING_COUNT ? g_descs[id].nLength : 0; }

const char* CSettings::ValueName(SettingId id) { return id < SETTING_COUNT ? g_descs[id].szName : nullptr; }

// The named accessors pass on Get's null, so callers must test the result before using it.
const uint8_t* CSettings::KeyString() { return Get(SETTING_KEY_STRING); }
const uint8_t* CSettings::KdfConstants() { return Get(SETTING_KDF_CONSTANTS); }
const char* CSettings::DefaultPin1() { return reinterpret_cast<const char*>(Get(SETTING_DEFAULT_PIN1)); }
const char* CSettings::DefaultPin2() { return reinterpret_cast<const char*>(Get(SETTING_DEFAULT_PIN2)); }
const uint8_t* CSettings::MakerAccessCode() { return Get(SETTING_MAKER_ACCESS_CODE); }

// The store is static, so a pointer handed out earlier still points at the slot but finds zeros
// there until a reload fills it again.
void CSettings::Release()
{
    std::lock_guard<std::mutex> lock(StoreMutex());
    WipeStoreLocked();
    g_bLoaded.store(false, std::memory_order_release);
}

// Both LoadLocked and SetForTest go through this check, so test values obey the same rules as
// registry values. It touches no stored state and needs no lock.
bool CSettings::ParseValue(SettingId id, const plat::RegValue& value, uint8_t* out)
{
    if (id >= SETTING_COUNT || out == nullptr)
        return false;
    const SettingDesc& d = g_descs[id];
    const uint8_t* data = value.data.data();
    size_t length = value.data.size();
    if (d.kind == KIND_BINARY) {
        if (value.type != plat::RegType::Binary || length != d.nLength)
            return false;
    } else {
        if (value.type != plat::RegType::String)
            return false;
        // The stored text may or may not carry its terminating NUL.
        if (length > 0 && data[length - 1] == 0)
            --length;
        if (!TextFits(d, data, length))
            return false;
    }
    std::memcpy(out, data, d.nLength);
    // Written for binary values too, so out needs the extra byte for every kind, for example 17
    // bytes for MakerAccessCode.
    out[d.nLength] = 0;
    return true;
}

bool CSettings::SetForTest(SettingId id, const uint8_t* value, uint32_t length)
{
    if (id >= SETTING_COUNT || (value == nullptr && length != 0))
        return false;
    plat::RegValue v;
    v.type = g_descs[id].kind == KIND_BINARY ? plat::RegType::Binary : plat::RegType::String;
    if (length != 0)
        v.data.assign(value, value + length);
    // Must come before the lock: EnsureLoaded takes the same non-recursive mutex. Loading first
    // also keeps a later first access from wiping the test value.
    EnsureLoaded();
    std::lock_guard<std::mutex> lock(StoreMutex());
    uint8_t tmp[kSlotSize];
    // Parsed into a temporary so that a refused value leaves the stored one and its source as they
    // were.
    bool bOk = ParseValue(id, v, tmp);
    if (bOk) {
        std::memcpy(g_store.m_byValue[id], tmp, g_descs[id].nLength + 1);
        g_store.m_eSource[id] = SETTING_SOURCE_TEST;
    }
    SecureZero(tmp, sizeof(tmp));
    if (!v.data.empty())
        SecureZero(v.data.data(), v.data.size());
    return bOk;
}
