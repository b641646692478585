// Registry read side. The file-backed cases run on POSIX only: on Win32 the same calls
// read the real HKEY_LOCAL_MACHINE.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/PlatFile.h"
#include "platform/PlatRegistry.h"
#include "platform/PlatTime.h"
#include "support/TestBytes.h"
#include "support/TestSupport.h"

#ifndef _WIN32
#include <malloc.h>

// While a scan is on, every heap block freed in this process is searched for the secret
// values of the wipe test below, before it goes back to the allocator.
namespace {

// Checks the registry reads that, on POSIX, are served from a .reg text file named by the
// environment variable ZMT300_REGISTRY. Most cases write such a file through RegistryFile, which
// sets and restores the variable, then open, query and close the key through ReadValue. The wipe
// test needs more: the replaced global operators new and delete pass each block to ScanFreed
// before it is released, and this flag turns the search on for a short stretch while
// g_nSecretBlocksFreed counts the hits. The flag starts off and needs no run-time initialisation,
// so frees made before main are handled too.
std::atomic<bool> g_bScanFreed{false};
// Counts blocks, not matches: a block that holds several of the secrets adds one.
std::atomic<int> g_nSecretBlocksFreed{0};

const char kSecretText[] = "Kq6Vg5An5Gd8Iy2F";                                          // a string value
// No terminator here, so the scan uses the full sizeof, while for the two text secrets it takes
// off one for the closing zero.
const unsigned char kSecretBytes[] = {0xc3, 0x5a, 0xe1, 0x7f, 0x90, 0x2b, 0xd4, 0x68};  // binary
// Only the first four bytes in text form, enough to recognise a leftover piece of the file's hex
// line as well as the whole of it.
const char kSecretHex[] = "c3,5a,e1,7f";                                                // its text form

// The length check comes first, so a block shorter than the secret is a plain miss. memmem is used
// because blocks may contain zero bytes, where a string search would stop.
bool Holds(const void* p, size_t n, const void* needle, size_t m)
{
    return n >= m && memmem(p, n, needle, m) != nullptr;
}

void ScanFreed(void* p)
{
    // With the scan off, the cost per free is one relaxed load. Relaxed order is enough because
    // the flag and the counter guard no other data.
    if (p == nullptr || !g_bScanFreed.load(std::memory_order_relaxed))
        return;
    // The usable size can exceed the size asked for, so the slack at the end of the block is
    // searched as well.
    const size_t n = malloc_usable_size(p);
    if (Holds(p, n, kSecretText, sizeof(kSecretText) - 1) || Holds(p, n, kSecretBytes, sizeof(kSecretBytes)) ||
        Holds(p, n, kSecretHex, sizeof(kSecretHex) - 1))
        g_nSecretBlocksFreed.fetch_add(1, std::memory_order_relaxed);
}

// operator new must return a non-null pointer even for size 0, whereas malloc(0) may return null,
// hence the 1.
void* Allocate(size_t n) { return std::malloc(n != 0 ? n : 1); }

// Kept out of line: inlined into the delete operators, the free() call would pair visibly
// with operator new for the compiler's mismatch check.
__attribute__((noinline)) void Free(void* p)
{
    // Has to come before free: afterwards the block belongs to the allocator, which may change it,
    // and reading it is no longer allowed.
    ScanFreed(p);
    std::free(p);
}

}  // namespace

// Replaces the global operator for the whole program, and thereby the memory that std::string and
// std::vector take through the default allocator. It has to draw from malloc because Free releases
// with free and asks malloc_usable_size about the block.
void* operator new(size_t n)
{
    void* p = Allocate(n);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
// All the delete forms lead to Free, so a block is scanned whichever form the compiler picks. The
// sized forms can ignore the size, since the allocator knows it.
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
#endif  // _WIN32

namespace {

using plat::Err;
using plat::RegType;
using plat::RegValue;

const char kHeader[] = "Windows Registry Editor Version 5.00\r\n\r\n";
// Names the same key as kKey. The hive stands in the file only, because RegOpenLocalMachineKey
// takes the path below it.
const char kSection[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessarin\\ZMT300\\Test]\r\n";
const char kKey[] = "SOFTWARE\\Tessarin\\ZMT300\\Test";

// Points the emulation at a file of the given text for the life of the object.
class RegistryFile {
public:
    // Saves the old value before setting the new one, and writes the file before the variable
    // points at it. Objects of this class must therefore end in reverse order of their creation if
    // they are nested, as locals do.
    explicit RegistryFile(const std::string& text)
    {
        m_strOld = plat::GetEnv("ZMT300_REGISTRY");
        m_strPath = m_dir.File("registry.reg");
        EXPECT_EQ(plat::WriteWholeFile(m_strPath, text), Err::Ok);
        testsupport::SetEnv("ZMT300_REGISTRY", m_strPath);
    }
    ~RegistryFile()
    {
        // GetEnv gives an empty string for an unset variable, so an empty old value is restored by
        // unsetting. This body runs before the members are destroyed, so the variable no longer
        // names the file when m_dir goes.
        if (m_strOld.empty())
            testsupport::UnsetEnv("ZMT300_REGISTRY");
        else
            testsupport::SetEnv("ZMT300_REGISTRY", m_strOld);
    }
    const std::string& Path() const { return m_strPath; }

private:
    // Declared first and so destroyed last; the constructor body can already create a path in it.
    testsupport::TempDir m_dir;
    std::string m_strPath;
    std::string m_strOld;
};

// Opens `key` and reads `name`; the result of whichever step failed first.
Err ReadValue(const std::string& key, const std::string& name, RegValue* out)
{
    plat::REGKEY_T hKey = nullptr;
    Err err = plat::RegOpenLocalMachineKey(key, &hKey);
    if (err != Err::Ok)
        return err;
    // Success together with a null key would be a fault of its own, so it is recorded here without
    // stopping the read.
    EXPECT_NE(hKey, nullptr);
    err = plat::RegQuery(hKey, name, out);
    // Closed whether or not the query succeeded. Callers look at the value after this point, so
    // the result has to hold its own bytes.
    plat::RegCloseKey(hKey);
    return err;
}

// String data is expected with its closing zero, one byte per character: "abc" gives four bytes,
// and an empty string gives one.
std::vector<uint8_t> Str(const std::string& s)
{
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

// One row of the table below. When `found` is false the test stops after the NotFound check, so
// `type` and `data` are not looked at.
struct ValueCase {
    const char* label;
    const char* lines;  // value lines below the test section
    const char* name;   // value to read
    bool found;
    RegType type;
    std::vector<uint8_t> data;
};

class RegistryValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(RegistryValues, ParsesAsExpected)
{
#ifdef _WIN32
    GTEST_SKIP() << "the registry emulation exists on POSIX only";
#endif
    const ValueCase& c = GetParam();
    // The row's lines directly follow the section header, so they belong to the key that ReadValue
    // opens.
    RegistryFile file(std::string(kHeader) + kSection + c.lines);
    RegValue v{RegType::None, {}};
    Err err = ReadValue(kKey, c.name, &v);
    if (!c.found) {
        EXPECT_EQ(err, Err::NotFound);
        return;
    }
    ASSERT_EQ(err, Err::Ok);
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(v.data, c.data);
}

// The rows fix the accepted grammar. A dword may have fewer than eight digits but not nine, and is
// stored low byte first: 0000000a gives 0a 00 00 00. A backslash at the end of a hex line joins
// the next one, and may also end the file. A value that does not parse counts as absent, without
// harm to the lines after it.
const ValueCase kValueCases[] = {
    {"dword", "\"MaxLogLevel\"=dword:0000000a\r\n", "MaxLogLevel", true, RegType::Dword, {0x0a, 0, 0, 0}},
    {"dword_upper_hex", "\"V\"=dword:DEADBEEF\r\n", "V", true, RegType::Dword, {0xef, 0xbe, 0xad, 0xde}},
    {"dword_short", "\"V\"=dword:1f\r\n", "V", true, RegType::Dword, {0x1f, 0, 0, 0}},
    {"dword_nine_digits", "\"V\"=dword:000000001\r\n", "V", false, RegType::None, {}},
    {"dword_not_hex", "\"V\"=dword:0000000g\r\n", "V", false, RegType::None, {}},
    {"dword_empty", "\"V\"=dword:\r\n", "V", false, RegType::None, {}},
    {"string", "\"LogFolder\"=\"/var/log/zmt300\"\r\n", "LogFolder", true, RegType::String, Str("/var/log/zmt300")},
    {"string_empty", "\"V\"=\"\"\r\n", "V", true, RegType::String, Str("")},
    {"string_escapes", "\"V\"=\"C:\\\\logs\\\\\\\"gm\\\"\"\r\n", "V", true, RegType::String, Str("C:\\logs\\\"gm\"")},
    {"string_unknown_escape", "\"V\"=\"a\\nb\"\r\n", "V", false, RegType::None, {}},
    {"string_unterminated", "\"V\"=\"abc\r\n", "V", false, RegType::None, {}},
    {"string_trailing_text", "\"V\"=\"abc\" x\r\n", "V", false, RegType::None, {}},
    {"string_lf_only", "\"V\"=\"abc\"\n", "V", true, RegType::String, Str("abc")},
    {"hex", "\"V\"=hex:01,02,ff\r\n", "V", true, RegType::Binary, {0x01, 0x02, 0xff}},
    {"hex_empty", "\"V\"=hex:\r\n", "V", true, RegType::Binary, {}},
    {"hex_continued", "\"V\"=hex:01,02,\\\r\n  03,04,\\\r\n  05\r\n", "V", true, RegType::Binary, {1, 2, 3, 4, 5}},
    {"hex_continued_lf", "\"V\"=hex:0a,\\\n  0b\n\"W\"=dword:1\n", "V", true, RegType::Binary, {0x0a, 0x0b}},
    {"hex_continuation_at_end", "\"V\"=hex:0a,0b,\\", "V", true, RegType::Binary, {0x0a, 0x0b}},
    {"hex_after_continuation_next_value",
     "\"V\"=hex:0a,\\\r\n  0b\r\n\"W\"=dword:00000002\r\n",
     "W",
     true,
     RegType::Dword,
     {2, 0, 0, 0}},
    {"hex_bad_byte", "\"V\"=hex:01,zz\r\n", "V", false, RegType::None, {}},
    {"hex_three_digits", "\"V\"=hex:123\r\n", "V", false, RegType::None, {}},
    {"hex_double_comma", "\"V\"=hex:01,,02\r\n", "V", false, RegType::None, {}},
    {"hex_typed_unsupported", "\"V\"=hex(7):41,00,00,00\r\n", "V", false, RegType::None, {}},
    {"value_name_any_case", "\"MaxLogLevel\"=dword:00000003\r\n", "MAXLOGLEVEL", true, RegType::Dword, {3, 0, 0, 0}},
    {"value_name_escaped_quote", "\"a\\\"b\"=dword:00000001\r\n", "a\"b", true, RegType::Dword, {1, 0, 0, 0}},
    {"default_value", "@=\"dflt\"\r\n", "", true, RegType::String, Str("dflt")},
    {"last_duplicate_wins",
     "\"V\"=dword:00000001\r\n\"v\"=dword:00000002\r\n",
     "V",
     true,
     RegType::Dword,
     {2, 0, 0, 0}},
    {"malformed_lines_skipped",
     "garbage\r\n\"X\"\r\n\"Y\"=\r\n=dword:1\r\n\"Z\"=qword:1\r\n\"V\"=dword:00000009\r\n",
     "V",
     true,
     RegType::Dword,
     {9, 0, 0, 0}},
    {"malformed_value_absent", "\"Y\"=\r\n", "Y", false, RegType::None, {}},
    {"comment_line", "; \"V\"=dword:00000001\r\n", "V", false, RegType::None, {}},
    {"missing_value", "\"V\"=dword:00000001\r\n", "Other", false, RegType::None, {}},
    {"deleted_value_marker", "\"V\"=-\r\n", "V", false, RegType::None, {}},
};

// The label becomes part of the test name, so it has to be unique within the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RegistryValues, ::testing::ValuesIn(kValueCases),
                         [](const ::testing::TestParamInfo<ValueCase>& i) { return std::string(i.param.label); });

TEST(Registry, KeysCompareWithoutCaseAndOnlyLocalMachineCounts)
{
#ifdef _WIN32
    GTEST_SKIP() << "the registry emulation exists on POSIX only";
#endif
    // One good section, then three whose values must be dropped: another hive, a deletion mark and
    // a header without its closing bracket.
    RegistryFile file(std::string(kHeader) +
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessarin\\ZMT300\\LOG_CONFIG\\GM]\r\n"
                      "\"MaxLogLevel\"=dword:00000005\r\n"
                      "\r\n"
                      "[HKEY_CURRENT_USER\\SOFTWARE\\Tessarin\\ZMT300\\User]\r\n"
                      "\"V\"=dword:00000001\r\n"
                      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessarin\\ZMT300\\Gone]\r\n"
                      "\"V\"=dword:00000001\r\n"
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessarin\\ZMT300\\Broken\r\n"
                      "\"V\"=dword:00000001\r\n");
    RegValue v{RegType::None, {}};
    // Key path and value name both differ in case from the file and still have to match.
    EXPECT_EQ(ReadValue("software\\TESSARIN\\zmt300\\log_config\\gm", "maxloglevel", &v), Err::Ok);
    EXPECT_EQ(v.data, (std::vector<uint8_t>{5, 0, 0, 0}));
    // The values after another hive, a deletion or a broken section line belong to no key.
    EXPECT_EQ(ReadValue("SOFTWARE\\Tessarin\\ZMT300\\User", "V", &v), Err::NotFound);
    EXPECT_EQ(ReadValue("SOFTWARE\\Tessarin\\ZMT300\\Gone", "V", &v), Err::NotFound);
    EXPECT_EQ(ReadValue("SOFTWARE\\Tessarin\\ZMT300\\Broken", "V", &v), Err::NotFound);
    // "V" must not have slid back into the last good section either, as it would if a refused
    // header left the previous key current.
    EXPECT_EQ(ReadValue("SOFTWARE\\Tessarin\\ZMT300\\LOG_CONFIG\\GM", "V", &v), Err::NotFound);
    // A key whose only section is a subkey's exists, without values.
    plat::REGKEY_T hKey = nullptr;
    // The file has no section for this key; it exists because LOG_CONFIG\GM lies below it.
    ASSERT_EQ(plat::RegOpenLocalMachineKey("SOFTWARE\\Tessarin\\ZMT300", &hKey), Err::Ok);
    EXPECT_EQ(plat::RegQuery(hKey, "MaxLogLevel", &v), Err::NotFound);
    plat::RegCloseKey(hKey);
    // A name that merely begins like an existing key is another key.
    EXPECT_EQ(plat::RegOpenLocalMachineKey("SOFTWARE\\Tessarin\\ZMT3", &hKey), Err::NotFound);
    EXPECT_EQ(plat::RegOpenLocalMachineKey("SOFTWARE\\Tessarin\\ZMT300\\LOG_CONFIG\\GM\\X", &hKey), Err::NotFound);
}

TEST(Registry, FileWithoutHeaderHasNoKeys)
{
#ifdef _WIN32
    GTEST_SKIP() << "the registry emulation exists on POSIX only";
#endif
    // Section and value are well formed, so the missing first line alone must make the file count
    // for nothing.
    RegistryFile file(std::string(kSection) + "\"V\"=dword:00000001\r\n");
    RegValue v{RegType::None, {}};
    EXPECT_EQ(ReadValue(kKey, "V", &v), Err::NotFound);
}

TEST(Registry, HeaderAfterBomAndBlankLines)
{
#ifdef _WIN32
    GTEST_SKIP() << "the registry emulation exists on POSIX only";
#endif
    // The three bytes are the UTF-8 byte order mark; the line end after it makes a blank line
    // ahead of the header.
    RegistryFile file(std::string("\xEF\xBB\xBF\r\n") + kHeader + kSection + "\"V\"=dword:00000001\r\n");
    RegValue v{RegType::None, {}};
    EXPECT_EQ(ReadValue(kKey, "V", &v), Err::Ok);
}

TEST(Registry, MissingFileIsNotFound)
{
#ifdef _WIN32
    GTEST_SKIP() << "the registry emulation exists on POSIX only";
#endif
    testsupport::TempDir dir;
    std::string old = plat::GetEnv("ZMT300_REGISTRY");
    // RegistryFile cannot be used here because it creates the file, so the variable is set and put
    // back by hand.
    testsupport::SetEnv("ZMT300_REGISTRY", dir.File("absent.reg"));
    EXPECT_EQ(plat::RegistryEmulationPath(), dir.File("absent.reg"));
    plat::REGKEY_T hKey = nullptr;
    EXPECT_EQ(plat::RegOpenLocalMachineKey(kKey, &hKey), Err::NotFound);
    EXPECT_EQ(hKey, nullptr);
    if (old.empty())
        testsupport::UnsetEnv("ZMT300_REGISTRY");
    else
        testsupport::SetEnv("ZMT300_REGISTRY", old);
}

// Installation secrets are read through the emulation: no copy of a value's bytes may stay
// behind in freed memory, whether of the key that is read, of another key, of a value
// overwritten by a later line of the same name or of a value that does not parse.
TEST(Registry, ValueBytesAreWipedBeforeTheirMemoryIsFreed)
{
#ifdef _WIN32
    GTEST_SKIP() << "the registry emulation exists on POSIX only";
#else
    // kSecretBytes as .reg text. kSecretHex is its beginning, so a leftover of this line is found
    // in text form as well.
    const std::string strHex = "c3,5a,e1,7f,90,2b,d4,68";
    // Each value takes another way through the parser: a string, hex over three lines, a value
    // replaced by a later one, hex that goes bad after good bytes, a string with trailing text,
    // and the same names under a second key.
    std::string text = std::string(kHeader) + kSection + "\"KeyString\"=\"" + kSecretText +
                       "\"\r\n"
                       "\"Code\"=hex:" +
                       strHex + ",\\\r\n  " + strHex + ",\\\r\n  " + strHex +
                       "\r\n"
                       "\"Twice\"=hex:" +
                       strHex + "," + strHex +
                       "\r\n"
                       "\"Twice\"=dword:00000001\r\n"
                       "\"Broken\"=hex:" +
                       strHex +
                       ",zz\r\n"
                       "\"BrokenText\"=\"" +
                       kSecretText +
                       "\" trailing\r\n"
                       "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessarin\\ZMT300\\Other]\r\n"
                       "\"KeyString\"=\"" +
                       kSecretText + kSecretText +
                       "\"\r\n"
                       "\"Code\"=hex:" +
                       strHex + "\r\n";
    // Written before the scan starts, so buffers freed while preparing the file do not count.
    RegistryFile file(text);
    RegValue str{RegType::None, {}}, bin{RegType::None, {}}, twice{RegType::None, {}};
    // The largest result is 24 bytes (three times 8) and the string takes 17, so 64 leaves room to
    // fill each vector without moving its contents to a new block during the scan.
    str.data.reserve(64);
    bin.data.reserve(64);
    twice.data.reserve(64);

    g_nSecretBlocksFreed = 0;
    // Between here and the switch-off only the calls under test run. Their results are kept and
    // checked later, because a failing ASSERT would return at once and leave the scan on for the
    // tests that follow.
    g_bScanFreed = true;
    plat::REGKEY_T hKey = nullptr;
    Err errOpen = plat::RegOpenLocalMachineKey(kKey, &hKey);
    Err errStr = plat::RegQuery(hKey, "KeyString", &str);
    Err errBin = plat::RegQuery(hKey, "Code", &bin);
    Err errTwice = plat::RegQuery(hKey, "Twice", &twice);
    // Must lie inside the scan, so that whatever the open key still holds is searched when closing
    // frees it.
    plat::RegCloseKey(hKey);
    g_bScanFreed = false;

    ASSERT_EQ(errOpen, Err::Ok);
    ASSERT_EQ(errStr, Err::Ok);
    ASSERT_EQ(errBin, Err::Ok);
    ASSERT_EQ(errTwice, Err::Ok);
    // The values must also be right, or a reader that returned nothing would pass the count check.
    EXPECT_EQ(str.data, Str(kSecretText));
    std::vector<uint8_t> code;
    for (int i = 0; i < 3; ++i)
        testsupport::Append(code, kSecretBytes, sizeof(kSecretBytes));
    EXPECT_EQ(bin.data, code);
    EXPECT_EQ(twice.data, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(g_nSecretBlocksFreed.load(), 0) << "freed blocks still holding a value's bytes";
    // The scan itself sees a secret that is freed unwiped.
    g_nSecretBlocksFreed = 0;
    g_bScanFreed = true;
    {
        // Text of 22 characters, more than the 15 that libstdc++ keeps inside the string object,
        // so it lies in a heap block. The closing brace frees that block while the scan is still
        // on.
        std::string leak = std::string(kSecretText) + "......";
    }
    g_bScanFreed = false;
    EXPECT_GT(g_nSecretBlocksFreed.load(), 0);
#endif
}

// Runs on Win32 as well, since it only needs a key that is absent from the real registry too.
TEST(Registry, AbsentKeyIsNotFound)
{
    plat::REGKEY_T hKey = nullptr;
    EXPECT_EQ(plat::RegOpenLocalMachineKey("SOFTWARE\\Tessarin\\ZMT300\\NoSuchKey\\Really", &hKey), Err::NotFound);
    EXPECT_EQ(hKey, nullptr);
}

}  // namespace
