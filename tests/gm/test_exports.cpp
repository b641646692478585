// The names the built library exports, read from its file (the ELF dynamic symbol table of
// libskf.so, the PE export directory of skf.dll) and compared with the list written here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// The test compares in both directions, so a new export must be added here and the count checked
// in the test raised with it. Order does not matter, since the names go into a set.
const char* const kExpected[] = {
    "SKF_WaitForDevEvent",
    "SKF_CancelWaitForDevEvent",
    "SKF_EnumDev",
    "SKF_ConnectDev",
    "SKF_DisConnectDev",
    "SKF_GetDevState",
    "SKF_Transmit",
    "SKF_GetDevInfo",
    "SKF_LockDev",
    "SKF_UnlockDev",
    "SKF_SetLabel",
    "SKF_ChangeDevAuthKey",
    "SKF_DevAuth",
    "SKF_ChangePIN",
    "SKF_GetPINInfo",
    "SKF_VerifyPIN",
    "SKF_UnblockPIN",
    "SKF_ClearSecureState",
    "SKF_CreateApplication",
    "SKF_EnumApplication",
    "SKF_DeleteApplication",
    "SKF_OpenApplication",
    "SKF_CloseApplication",
    "SKF_CreateContainer",
    "SKF_DeleteContainer",
    "SKF_EnumContainer",
    "SKF_OpenContainer",
    "SKF_CloseContainer",
    "SKF_GetContainerType",
    "SKF_ImportCertificate",
    "SKF_ExportCertificate",
    "SKF_CreateFile",
    "SKF_DeleteFile",
    "SKF_EnumFiles",
    "SKF_GetFileInfo",
    "SKF_ReadFile",
    "SKF_WriteFile",
    "SKF_GenRandom",
    "SKF_ExportPublicKey",
    "SKF_ImportSessionKey",
    "SKF_SetSymmKey",
    "SKF_EncryptInit",
    "SKF_Encrypt",
    "SKF_EncryptUpdate",
    "SKF_EncryptFinal",
    "SKF_DecryptInit",
    "SKF_Decrypt",
    "SKF_DecryptUpdate",
    "SKF_DecryptFinal",
    "SKF_CloseHandle",
    "SKF_DigestInit",
    "SKF_Digest",
    "SKF_DigestUpdate",
    "SKF_DigestFinal",
    "SKF_MacInit",
    "SKF_Mac",
    "SKF_MacUpdate",
    "SKF_MacFinal",
    "SKF_GenECCKeyPair",
    "SKF_ImportECCKeyPair",
    "SKF_ECCSignData",
    "SKF_ECCVerify",
    "SKF_ECCExportSessionKey",
    "SKF_ExtECCEncrypt",
    "SKF_ExtECCDecrypt",
    "SKF_ExtECCSign",
    "SKF_ExtECCVerify",
    "SKF_ECCDecrypt",
    "SKF_GenerateAgreementDataWithECC",
    "SKF_GenerateAgreementDataAndKeyWithECC",
    "SKF_GenerateKeyWithECC",
    "SKF_GenRSAKeyPair",
    "SKF_ImportRSAKeyPair",
    "SKF_RSASignData",
    "SKF_RSAVerify",
    "SKF_RSAExportSessionKey",
    "SKF_ExtRSAPubKeyOperation",
    "SKF_ExtRSAPriKeyOperation",
    "SKF_GenExtRSAKey",
    "SKF_GenerateKey",
    "SKF_PrvKeyDecrypt",
    "SKF_RSAPrvKeyDecrypt",
    "SKF_ECCExportSessionKeyByHandle",
    "SKF_RSAExportSessionKeyByHandle",
    "SKFI_Func",
};

// Copies sizeof(T) bytes at off, in the host's byte order, or returns false and leaves *out alone.
// Comparing off with the size first keeps the subtraction from wrapping: with 100 bytes and off
// 98, 2 remain, so a uint32_t is refused. memcpy is used because a file offset need not be aligned
// for T.
template <class T>
bool Read(const std::vector<uint8_t>& f, uint64_t off, T* out)
{
    if (off > f.size() || f.size() - off < sizeof(T))
        return false;
    std::memcpy(out, f.data() + off, sizeof(T));
    return true;
}

// Reads up to the zero byte or the end of the file, whichever comes first; an offset past the end
// gives an empty string.
std::string CStr(const std::vector<uint8_t>& f, uint64_t off)
{
    std::string s;
    while (off < f.size() && f[off] != 0)
        s.push_back(static_cast<char>(f[off++]));
    return s;
}

// Defined global or weak symbols of .dynsym with default or protected visibility.
bool ElfExports(const std::vector<uint8_t>& f, std::set<std::string>* pOut)
{
    uint64_t shoff = 0;
    uint16_t shentsize = 0, shnum = 0;
    // These offsets, and those of the section and symbol fields below, follow the 64-bit ELF
    // layout: section table offset, size of one header, number of headers.
    if (!Read(f, 0x28, &shoff) || !Read(f, 0x3A, &shentsize) || !Read(f, 0x3C, &shnum))
        return false;
    for (uint16_t i = 0; i < shnum; ++i) {
        const uint64_t sh = shoff + uint64_t(i) * shentsize;
        uint32_t type = 0, link = 0;
        uint64_t off = 0, size = 0, entsize = 0;
        if (!Read(f, sh + 4, &type) || !Read(f, sh + 0x18, &off) || !Read(f, sh + 0x20, &size) ||
            !Read(f, sh + 0x28, &link) || !Read(f, sh + 0x38, &entsize))
            return false;
        // An entry size of zero would keep the symbol loop below from advancing.
        if (type != 11 /* SHT_DYNSYM */ || entsize == 0)
            continue;
        uint64_t stroff = 0;
        // The link field of the symbol table's header is the section index of its string table;
        // symbol names are offsets into that table.
        if (!Read(f, shoff + uint64_t(link) * shentsize + 0x18, &stroff))
            return false;
        // Entry 0 of a symbol table is the reserved null symbol, so the walk starts at the second.
        // With size 72 and entsize 24 it reads the entries at off + 24 and off + 48; a partial
        // entry at the end is not read.
        for (uint64_t s = off + entsize; s + entsize <= off + size; s += entsize) {
            uint32_t name = 0;
            uint8_t info = 0, other = 0;
            uint16_t shndx = 0;
            if (!Read(f, s, &name) || !Read(f, s + 4, &info) || !Read(f, s + 5, &other) || !Read(f, s + 6, &shndx))
                return false;
            // The upper four bits hold the binding, 1 for global and 2 for weak: an info of 0x12
            // gives 1.
            const uint8_t bind = info >> 4;
            // Section index 0 marks a symbol the library imports. The low two bits of other are
            // the visibility, where 1 is internal and 2 is hidden.
            if (shndx != 0 && (bind == 1 || bind == 2) && (other & 3) != 2 && (other & 3) != 1)
                pOut->insert(CStr(f, stroff + name));
        }
        return true;
    }
    // A file without a dynamic symbol table is a failure, not an empty list.
    return false;
}

// The names of the PE export directory, file offsets found through the section table.
bool PeExports(const std::vector<uint8_t>& f, std::set<std::string>* pOut)
{
    uint32_t pe = 0;
    if (!Read(f, 0x3C, &pe))
        return false;
    uint16_t nSections = 0, optSize = 0, magic = 0;
    // The 4-byte signature and the 20-byte file header come first, so the optional header, which
    // opens with its magic, starts at pe + 24.
    if (!Read(f, pe + 6, &nSections) || !Read(f, pe + 20, &optSize) || !Read(f, pe + 24, &magic))
        return false;
    const uint64_t opt = pe + 24;
    // Magic 0x20B means PE32+, whose wider fields push the data directories from 96 to 112. The
    // first directory is the export one.
    const uint64_t dirOff = opt + (magic == 0x20B ? 112 : 96);
    uint32_t expRva = 0;
    if (!Read(f, dirOff, &expRva) || expRva == 0)
        return false;
    const uint64_t sect = opt + optSize;
    // Turns an address in the loaded image into a file offset. For a section with va 0x3000 and
    // raw 0x1C00, rva 0x3120 becomes 0x1D20; an address in no section gives false.
    auto toOff = [&](uint32_t rva, uint64_t* pOff) {
        for (uint16_t i = 0; i < nSections; ++i) {
            uint32_t vsize = 0, va = 0, rawSize = 0, raw = 0;
            const uint64_t s = sect + uint64_t(i) * 40;
            if (!Read(f, s + 8, &vsize) || !Read(f, s + 12, &va) || !Read(f, s + 16, &rawSize) ||
                !Read(f, s + 20, &raw))
                return false;
            // Either size may be the larger: raw data is padded to the file alignment, while the
            // virtual size also counts zero-filled memory.
            if (rva >= va && rva < va + (vsize > rawSize ? vsize : rawSize)) {
                *pOff = uint64_t(raw) + (rva - va);
                return true;
            }
        }
        return false;
    };
    uint64_t exp = 0;
    uint32_t nNames = 0, namesRva = 0;
    if (!toOff(expRva, &exp) || !Read(f, exp + 24, &nNames) || !Read(f, exp + 32, &namesRva))
        return false;
    uint64_t names = 0;
    if (!toOff(namesRva, &names))
        return false;
    // The name table holds 32-bit image addresses, so each entry needs its own translation.
    // Functions exported by ordinal alone have no entry here and go unnoticed.
    for (uint32_t i = 0; i < nNames; ++i) {
        uint32_t rva = 0;
        uint64_t off = 0;
        if (!Read(f, names + uint64_t(i) * 4, &rva) || !toOff(rva, &off))
            return false;
        pOut->insert(CStr(f, off));
    }
    return true;
}

}  // namespace

TEST(ExportTable, ExactlyTheExportedFunctions)
{
    std::ifstream in(SKF_LIBRARY_PATH, std::ios::binary);
    ASSERT_TRUE(in.good()) << SKF_LIBRARY_PATH;
    const std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7F escape.
    if (f.size() > 4 && std::memcmp(f.data(),
                                    "\x7F"
                                    "ELF",
                                    4) == 0) {
        ASSERT_TRUE(ElfExports(f, &names));
    } else {
        ASSERT_TRUE(f.size() > 2 && f[0] == 'M' && f[1] == 'Z');
        ASSERT_TRUE(PeExports(f, &names));
    }
    const std::set<std::string> expected(std::begin(kExpected), std::end(kExpected));
    // A name listed twice collapses in the set and shows up here as a lower count.
    EXPECT_EQ(expected.size(), 85u);
    for (const std::string& s : expected)
        EXPECT_TRUE(names.count(s)) << "not exported: " << s;
    for (const std::string& s : names)
        EXPECT_TRUE(expected.count(s)) << "exported but not ours: " << s;
}
