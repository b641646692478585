// Installation settings: development defaults, registry values and malformed values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/settings/Settings.h"
#include "platform/PlatTime.h"
#include "support/TestSupport.h"
#include "support/TestBytes.h"

namespace {

using testsupport::Bytes;

// Tests how installation settings are parsed, where each value comes from and how long it is kept.
// Str, Bin and Dword build values in memory for the parser, while the fixture points the registry
// emulation at a file in its own temporary directory and reads through CSettings. CSettings keeps
// what it has read for the whole process, so the fixture calls Release around each test. A test
// that rewrites the file has to release before its next read, or it still sees the old values.
plat::RegValue Str(const std::string& s, bool bNul = true)
{
    plat::RegValue v;
    v.type = plat::RegType::String;
    v.data.assign(s.begin(), s.end());
    if (bNul)
        v.data.push_back(0);
    return v;
}

// Bytes count up from the seed and wrap at 256, so Bin(16, 0xF0) holds 0xF0 to 0xFF. The fixture's
// Hex writes the same sequence as text, which lets a test compare the two.
plat::RegValue Bin(size_t n, uint8_t seed)
{
    plat::RegValue v;
    v.type = plat::RegType::Binary;
    for (size_t i = 0; i < n; ++i)
        v.data.push_back(static_cast<uint8_t>(seed + i));
    return v;
}

// Stores the low byte first whatever the host's byte order: 12345678 is 0x00BC614E and becomes 4E
// 61 BC 00.
plat::RegValue Dword(uint32_t x)
{
    plat::RegValue v;
    v.type = plat::RegType::Dword;
    for (int i = 0; i < 4; ++i)
        v.data.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return v;
}

// Calls the parser directly, so neither the registry nor the build's defaults affect the outcome.
// Most refused cases differ from a good value in one respect, such as type, length or a single
// character.
TEST(Settings, ValueChecks)
{
    struct Case {
        const char* what;
        SettingId id;
        plat::RegValue value;
        bool ok;
    } cases[] = {
        {"key string", SETTING_KEY_STRING, Str("0123456789012345"), true},
        {"key string without NUL", SETTING_KEY_STRING, Str("0123456789012345", false), true},
        {"key string of 15 digits", SETTING_KEY_STRING, Str("012345678901234"), false},
        {"key string of 17 digits", SETTING_KEY_STRING, Str("01234567890123456"), false},
        {"key string with a letter", SETTING_KEY_STRING, Str("01234567890123a5"), false},
        {"key string with a NUL inside", SETTING_KEY_STRING,
         Str(std::string("01234567\0"
                         "0123456",
                         16)),
         false},
        {"key string as binary", SETTING_KEY_STRING, Bin(16, '0'), false},
        {"key string as dword", SETTING_KEY_STRING, Dword(12345678), false},
        {"constants", SETTING_KDF_CONSTANTS, Bin(128, 1), true},
        {"constants of 127 bytes", SETTING_KDF_CONSTANTS, Bin(127, 1), false},
        {"constants of 129 bytes", SETTING_KDF_CONSTANTS, Bin(129, 1), false},
        {"constants as a string", SETTING_KDF_CONSTANTS, Str(std::string(128, 'a'), false), false},
        {"PIN", SETTING_DEFAULT_PIN1, Str("Ab3$ 9z~"), true},
        {"PIN of 7", SETTING_DEFAULT_PIN2, Str("1234567"), false},
        {"PIN of 9", SETTING_DEFAULT_PIN2, Str("123456789"), false},
        {"PIN with a control character", SETTING_DEFAULT_PIN1, Str("1234\t678"), false},
        {"PIN with a byte above ASCII", SETTING_DEFAULT_PIN1,
         Str("1234\xC3\xA9"
             "78"),
         false},
        {"access code", SETTING_MAKER_ACCESS_CODE, Bin(16, 0xF0), true},
        {"access code of 15", SETTING_MAKER_ACCESS_CODE, Bin(15, 0xF0), false},
        {"access code of 0", SETTING_MAKER_ACCESS_CODE, Bin(0, 0), false},
    };
    for (const Case& c : cases) {
        uint8_t out[200];
        // The fill must not be zero: the parser ends a good value with a zero byte, and a zero
        // fill would hide both a missing terminator and a partly written bad value.
        std::memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(c.ok, CSettings::ParseValue(c.id, c.value, out)) << c.what;
        // This length leaves out the terminator. For the key string it is 16, although Str
        // supplies 17 bytes, so the comparison below covers the digits alone.
        const uint32_t len = CSettings::ValueLength(c.id);
        if (c.ok) {
            EXPECT_EQ(0, std::memcmp(out, c.value.data.data(), len)) << c.what;
            // Binary values get the closing zero too, so a caller's buffer needs one byte more
            // than ValueLength: 129 for the constants.
            EXPECT_EQ(0, out[len]) << c.what;
        } else {
            // A malformed value is not used, not even in part.
            for (uint8_t b : out)
                ASSERT_EQ(0xEE, b) << c.what;
        }
    }
    uint8_t out[200];
    // SETTING_COUNT is the bound of the id loops and not a setting, so the parser, the length and
    // the getter each have to refuse it.
    EXPECT_FALSE(CSettings::ParseValue(SETTING_COUNT, Bin(16, 0), out));
    EXPECT_EQ(0u, CSettings::ValueLength(SETTING_COUNT));
    EXPECT_EQ(nullptr, CSettings::Get(SETTING_COUNT));
}

// Gives each test a registry file of its own and an empty CSettings. Until a test calls
// WriteRegistry the file has not been written, which is how the defaults are reached.
class SettingsRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef _WIN32
        // Kept so that TearDown can put the caller's setting back for later tests in the same
        // process.
        m_strSaved = plat::GetEnv("ZMT300_REGISTRY");
        testsupport::SetEnv("ZMT300_REGISTRY", m_dir.File("registry.reg"));
#endif
        // Drops values an earlier test may have loaded; without this the new path would not be
        // looked at.
        CSettings::Release();
    }
    void TearDown() override
    {
        CSettings::Release();
#ifndef _WIN32
        // An empty saved string is taken to mean that the variable was not set.
        if (m_strSaved.empty())
            testsupport::UnsetEnv("ZMT300_REGISTRY");
        else
            testsupport::SetEnv("ZMT300_REGISTRY", m_strSaved);
#endif
    }

    // Replaces the whole file, so values left out of the list are gone. The stream closes on
    // return, which puts the text on disk before the next read.
    void WriteRegistry(const std::vector<std::string>& lines)
    {
        std::ofstream f(m_dir.File("registry.reg"), std::ios::binary | std::ios::trunc);
        f << "Windows Registry Editor Version 5.00\r\n\r\n";
        f << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessarin\\ZMT300\\Settings]\r\n";
        for (const std::string& l : lines)
            f << l << "\r\n";
    }

    // Hex(3, 0x10) gives "hex:10,11,12". The cast keeps each number to two digits when seed plus
    // index passes 255, which the four-byte buffer relies on.
    static std::string Hex(size_t n, uint8_t seed)
    {
        std::string s = "hex:";
        for (size_t i = 0; i < n; ++i) {
            char b[4];
            std::snprintf(b, sizeof(b), "%02x", static_cast<uint8_t>(seed + i));
            s += (i ? "," : "");
            s += b;
        }
        return s;
    }

    // The build's defaults, read with no registry values present.
    void ReadDefaults()
    {
        CSettings::Release();
        for (uint32_t i = 0; i < SETTING_COUNT; ++i) {
            SettingId id = static_cast<SettingId>(i);
            const uint8_t* v = CSettings::Get(id);
            m_eDefaultSource[i] = CSettings::Source(id);
            // Copies the bytes, because Release wipes the store behind the pointer. A setting
            // without a default is recorded as an empty vector.
            m_defaults[i] = v ? Bytes(v, v + CSettings::ValueLength(id)) : Bytes();
        }
        // Without this release the defaults just read would stay cached, and a registry file
        // written afterwards would be ignored.
        CSettings::Release();
    }

    testsupport::TempDir m_dir;
    std::string m_strSaved;
    SettingSource m_eDefaultSource[SETTING_COUNT];
    Bytes m_defaults[SETTING_COUNT];
};

TEST_F(SettingsRegistry, DefaultsWithoutRegistryValues)
{
    for (uint32_t i = 0; i < SETTING_COUNT; ++i) {
        SettingId id = static_cast<SettingId>(i);
        SettingSource src = CSettings::Source(id);
        // A build may carry no default for a setting. Source and Get must then agree that there is
        // no value.
        if (src == SETTING_SOURCE_NONE) {
            EXPECT_EQ(nullptr, CSettings::Get(id)) << CSettings::ValueName(id);
            continue;
        }
        EXPECT_EQ(SETTING_SOURCE_DEFAULT, src) << CSettings::ValueName(id);
        // The defaults themselves are well formed.
        plat::RegValue v;
        // The parser checks the type as well as the bytes, so the rebuilt value needs the type
        // that belongs to its id.
        v.type = (id == SETTING_KDF_CONSTANTS || id == SETTING_MAKER_ACCESS_CODE) ? plat::RegType::Binary
                                                                                  : plat::RegType::String;
        const uint8_t* p = CSettings::Get(id);
        ASSERT_NE(nullptr, p);
        v.data.assign(p, p + CSettings::ValueLength(id));
        uint8_t out[200];
        EXPECT_TRUE(CSettings::ParseValue(id, v, out)) << CSettings::ValueName(id);
    }
    if (CSettings::KeyString() != nullptr) {
        // A length of exactly 16 also shows that the terminator directly follows the last digit.
        EXPECT_EQ(16u, std::strlen(reinterpret_cast<const char*>(CSettings::KeyString())));
    }
    if (CSettings::DefaultPin1() != nullptr) {
        EXPECT_EQ(8u, std::strlen(CSettings::DefaultPin1()));
    }
}

TEST_F(SettingsRegistry, ReleaseWipesAndReloads)
{
    const uint8_t* p = CSettings::KdfConstants();
    if (p == nullptr)
        GTEST_SKIP() << "no KdfConstants in this build";
    // Taken before Release, since p points into the store that is about to be zeroed.
    Bytes before(p, p + SETTINGS_KDF_CONSTANTS_LEN);
    CSettings::Release();
    // The process's copy is wiped in place.
    for (uint32_t i = 0; i < SETTINGS_KDF_CONSTANTS_LEN; ++i)
        ASSERT_EQ(0, p[i]);
    // The next access reads the values again.
    const uint8_t* again = CSettings::KdfConstants();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(before, Bytes(again, again + SETTINGS_KDF_CONSTANTS_LEN));
}

TEST_F(SettingsRegistry, TestHookReplacesOneValue)
{
    Bytes code(16, 0x42);
    ASSERT_TRUE(CSettings::SetForTest(SETTING_MAKER_ACCESS_CODE, code.data(), 16));
    EXPECT_EQ(SETTING_SOURCE_TEST, CSettings::Source(SETTING_MAKER_ACCESS_CODE));
    EXPECT_EQ(code, Bytes(CSettings::MakerAccessCode(), CSettings::MakerAccessCode() + 16));
    Bytes shorter(15, 0x43);
    // A refused replacement must leave the earlier one in force, which the next comparison checks.
    EXPECT_FALSE(CSettings::SetForTest(SETTING_MAKER_ACCESS_CODE, shorter.data(), 15));
    EXPECT_EQ(code, Bytes(CSettings::MakerAccessCode(), CSettings::MakerAccessCode() + 16));
    const uint8_t bad[] = "12345a7890123456";
    // The length is right here; the letter at index 5 is what gets it refused, so the hook checks
    // content too.
    EXPECT_FALSE(CSettings::SetForTest(SETTING_KEY_STRING, bad, 16));
}

#ifndef _WIN32
// The registry itself is read through the POSIX emulation's file.
TEST_F(SettingsRegistry, RegistryValuesReplaceDefaults)
{
    WriteRegistry({
        "\"KeyString\"=\"9876543210987654\"",
        "\"KdfConstants\"=" + Hex(128, 0x10),
        "\"DefaultPin1\"=\"pin1-abc\"",
        "\"DefaultPin2\"=\"PIN2#XYZ\"",
        "\"MakerAccessCode\"=" + Hex(16, 0xA0),
    });
    for (uint32_t i = 0; i < SETTING_COUNT; ++i)
        EXPECT_EQ(SETTING_SOURCE_REGISTRY, CSettings::Source(static_cast<SettingId>(i)))
            << CSettings::ValueName(static_cast<SettingId>(i));
    EXPECT_STREQ("9876543210987654", reinterpret_cast<const char*>(CSettings::KeyString()));
    EXPECT_STREQ("pin1-abc", CSettings::DefaultPin1());
    EXPECT_STREQ("PIN2#XYZ", CSettings::DefaultPin2());
    // Same seeds as the Hex lines above: the constants run from 0x10 to 0x8F and the access code
    // from 0xA0 to 0xAF.
    Bytes k = Bin(128, 0x10).data, m = Bin(16, 0xA0).data;
    EXPECT_EQ(k, Bytes(CSettings::KdfConstants(), CSettings::KdfConstants() + 128));
    EXPECT_EQ(m, Bytes(CSettings::MakerAccessCode(), CSettings::MakerAccessCode() + 16));

    // Read once per process: a changed file is not seen until the values are released.
    WriteRegistry({"\"KeyString\"=\"1111111111111111\""});
    EXPECT_STREQ("9876543210987654", reinterpret_cast<const char*>(CSettings::KeyString()));
    CSettings::Release();
    EXPECT_STREQ("1111111111111111", reinterpret_cast<const char*>(CSettings::KeyString()));
}

// Each setting is wrong in its own way: 14 digits, 127 bytes, 9 characters, a dword, and 16
// characters stored as a string where binary is needed.
TEST_F(SettingsRegistry, MalformedRegistryValuesFallBackToDefaults)
{
    // Has to run before the file is written, while the defaults are still what CSettings finds.
    ReadDefaults();
    WriteRegistry({
        "\"KeyString\"=\"98765432109876\"",
        "\"KdfConstants\"=" + Hex(127, 0x10),
        "\"DefaultPin1\"=\"123456789\"",
        "\"DefaultPin2\"=dword:00000008",
        "\"MakerAccessCode\"=\"0123456789abcdef\"",
    });
    for (uint32_t i = 0; i < SETTING_COUNT; ++i) {
        SettingId id = static_cast<SettingId>(i);
        // Compared with the recorded source and not with a fixed one, because a build without a
        // default must fall back to no value.
        EXPECT_EQ(m_eDefaultSource[i], CSettings::Source(id)) << CSettings::ValueName(id);
        const uint8_t* v = CSettings::Get(id);
        EXPECT_EQ(m_defaults[i], v ? Bytes(v, v + CSettings::ValueLength(id)) : Bytes()) << CSettings::ValueName(id);
    }

    // One good value among bad ones is taken alone.
    CSettings::Release();
    WriteRegistry({"\"KeyString\"=\"12345678901234x6\"", "\"DefaultPin2\"=\"abcdefgh\""});
    EXPECT_EQ(m_eDefaultSource[SETTING_KEY_STRING], CSettings::Source(SETTING_KEY_STRING));
    EXPECT_EQ(SETTING_SOURCE_REGISTRY, CSettings::Source(SETTING_DEFAULT_PIN2));
    EXPECT_STREQ("abcdefgh", CSettings::DefaultPin2());
}
#endif

}  // namespace
