// Installation settings: the secrets that every module sharing the tokens must agree on.
//
// Each value is read once per process from the registry key
// HKEY_LOCAL_MACHINE\SOFTWARE\Tessarin\ZMT300\Settings (on POSIX: its file emulation).
// A value that is absent or malformed (wrong type, wrong length, a character outside
// its alphabet) is not used at all; the development default of the build takes its
// place, when the build has one. Values are never logged; Release wipes them (process
// detach) and a later access reads them again.
#pragma once

#include <cstdint>

#include "platform/PlatRegistry.h"

#define SETTINGS_REG_KEY "SOFTWARE\\Tessarin\\ZMT300\\Settings"

#define SETTINGS_KEY_STRING_LEN 16u      // decimal digits
#define SETTINGS_KDF_CONSTANTS_LEN 128u  // 7 selector constants, then the chaining block
#define SETTINGS_KDF_CONSTANT_LEN 16u
#define SETTINGS_DEFAULT_PIN_LEN 8u  // characters
#define SETTINGS_MAKER_CODE_LEN 16u

enum SettingId : uint32_t {
    SETTING_KEY_STRING = 0,     // "KeyString", string
    SETTING_KDF_CONSTANTS,      // "KdfConstants", binary
    SETTING_DEFAULT_PIN1,       // "DefaultPin1", string
    SETTING_DEFAULT_PIN2,       // "DefaultPin2", string
    SETTING_MAKER_ACCESS_CODE,  // "MakerAccessCode", binary
    SETTING_COUNT
};

// Where the value in use came from.
enum SettingSource : uint32_t {
    SETTING_SOURCE_NONE = 0,  // neither the registry nor the build has a usable value
    SETTING_SOURCE_REGISTRY,
    SETTING_SOURCE_DEFAULT,  // development default of the build
    SETTING_SOURCE_TEST,     // set through SetForTest
};

class CSettings {
public:
    // The values, loaded on first use. Null when the setting has no usable value. The
    // pointers stay valid (and the bytes unchanged) until Release.
    static const uint8_t* KeyString();        // 16 ASCII digits, NUL-terminated
    static const uint8_t* KdfConstants();     // 128 bytes
    static const char* DefaultPin1();         // 8 characters, NUL-terminated
    static const char* DefaultPin2();         // 8 characters, NUL-terminated
    static const uint8_t* MakerAccessCode();  // 16 bytes

    // Generic access: the value's bytes (length: ValueLength) or null.
    static const uint8_t* Get(SettingId id);
    static SettingSource Source(SettingId id);
    // The value's length in bytes (without the terminating NUL of the strings); 0 for a
    // bad id.
    static uint32_t ValueLength(SettingId id);
    // The registry value name, e.g. "KeyString"; null for a bad id.
    static const char* ValueName(SettingId id);

    // Wipes every value; the next access reads the registry again.
    static void Release();

    // Checks a registry value for the setting and, when it is well formed, writes its
    // ValueLength bytes to out (a NUL follows for the strings, so out needs
    // ValueLength + 1 bytes). A malformed value writes nothing and gives false.
    static bool ParseValue(SettingId id, const plat::RegValue& value, uint8_t* out);

    // Test hook: replaces one value (loading the others first) when `length` bytes at
    // `value` are well formed for it; false (and nothing changed) otherwise.
    static bool SetForTest(SettingId id, const uint8_t* value, uint32_t length);
};
