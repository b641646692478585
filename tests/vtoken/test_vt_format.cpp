// The formatting fixture: what it sends and the master-file layout it leaves, read back
// through the inspection interface.
#include "VtTestUtil.h"

#include <cstring>

namespace vttest {
namespace {

std::vector<uint8_t> Access(const SVtFileView& v) { return std::vector<uint8_t>(v.m_byAccess, v.m_byAccess + 4); }

// Reads four bytes least significant first, so E0 F8 00 00 gives 0xF8E0, or 63712. A vector that
// is too short makes at() throw, which fails the test instead of reading past the end.
uint32_t Le32(const std::vector<uint8_t>& v, size_t nAt)
{
    // Each byte is widened before its shift; otherwise a top byte of 0x80 or more would be shifted
    // into the sign bit of an int.
    return static_cast<uint32_t>(v.at(nAt)) | (static_cast<uint32_t>(v.at(nAt + 1)) << 8) |
           (static_cast<uint32_t>(v.at(nAt + 2)) << 16) | (static_cast<uint32_t>(v.at(nAt + 3)) << 24);
}

// Takes the expected label and application size from the caller and reads the token only through a
// const reference, so it can run after any format. A failed ASSERT in here ends this helper only;
// the calling test goes on.
void ExpectLayout(const CVirtualToken& t, const std::string& strLabel, uint32_t nAppSize)
{
    SVtFileView mf = View(t, {FID_MF});
    EXPECT_EQ(VT_FILE_MF, mf.m_eKind);
    EXPECT_EQ(std::vector<uint8_t>({'1', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'}),
              mf.m_vecName);
    EXPECT_EQ(Hex("F1 F1 01 00"), Access(mf));
    // The comparison depends on order, and the list is not sorted by id: 0000, 000A, 0001.
    EXPECT_EQ((std::vector<uint16_t>{FID_KEYFILE, FID_APPINFO, FID_FORMATINFO}), mf.m_vecChildren);

    SVtFileView key = View(t, {FID_MF, FID_KEYFILE});
    EXPECT_EQ(VT_EF_KEY_FILE, key.m_byType);
    // 0x300 here, 0x300 for the application file and 0x100 for the format information add up to
    // the 0x700 that the tests subtract from the capacity.
    EXPECT_EQ(0x300u, key.m_nSize);
    EXPECT_EQ(Hex("F0 F0 00 00"), Access(key));
    EXPECT_EQ(Hex("FF 00"), key.m_vecExtra);

    SVtFileView app = View(t, {FID_MF, FID_APPINFO});
    EXPECT_EQ(VT_EF_BINARY, app.m_byType);
    EXPECT_EQ(Hex("F0 33 02 00"), Access(app));
    EXPECT_EQ(Hex("FF 00"), app.m_vecExtra);
    // After a reformat this also shows that bytes written to the old file are gone.
    EXPECT_EQ(std::vector<uint8_t>(0x300, 0), app.m_vecContent);

    SVtFileView fi = View(t, {FID_MF, FID_FORMATINFO});
    EXPECT_EQ(VT_EF_BINARY, fi.m_byType);
    EXPECT_EQ(Hex("F0 33 03 00"), Access(fi));
    const std::vector<uint8_t>& c = fi.m_vecContent;
    // Must stop here on a wrong size, because the checks below index up to byte 255.
    ASSERT_EQ(256u, c.size());
    EXPECT_EQ(1, c[0]);
    EXPECT_EQ(0, c[1]);
    EXPECT_EQ(0x07, c[2]);
    EXPECT_EQ(COMMON_MODEL_FIRSTAPP, c[3]);
    EXPECT_EQ(0, c[4]);
    // A 32-character label fills its field and leaves no terminating zero, so the search for the
    // end is bounded at 32.
    std::string strOnToken(reinterpret_cast<const char*>(&c[0x54]),
                           strnlen(reinterpret_cast<const char*>(&c[0x54]), 32));
    EXPECT_EQ(strLabel, strOnToken);
    EXPECT_EQ(nAppSize, Le32(c, 0x94));
    for (size_t i = 0x2C; i < 0x54; ++i)
        EXPECT_EQ(0, c[i]) << i;
    for (size_t i = 0x98; i < 256; ++i)
        EXPECT_EQ(0, c[i]) << i;
    EXPECT_EQ(strLabel, t.GetAttributes().m_strLabel);
}

TEST(VtFormat, LeavesTheMasterFileLayout)
{
    CVirtualToken t;
    FormatInfo info;
    ASSERT_EQ(TSR_OK, VtFormatToken(t, SVtFormatParams(), &info));
    // The room after the master file's files, minus 32.
    uint32_t nAppSize = 0x10000 - 0x700 - 32;
    ExpectLayout(t, "Virtual Token", nAppSize);
    EXPECT_EQ(nAppSize, info.ulAppSize);
    EXPECT_EQ(FORMATINFO_IF_PKCS11 | FORMATINFO_IF_CSP | FORMATINFO_IF_SKF, info.byInterfaceMask);
    EXPECT_EQ(std::vector<uint16_t>{FID_MF}, t.CurrentDFPath());

    // The commands in the form formatting sends them.
    bool bMF = false, bKeyFile = false, bLabel = false;
    // The flags only collect whether each command appeared somewhere in the log; their order is
    // not checked.
    for (const SVtApduLogEntry& e : t.GetApduLog()) {
        // The data ends with a 00 after the 14 name bytes, yet the name read back in ExpectLayout
        // has just those 14.
        bMF |= e.m_vecCommand ==
               Hex("80 E0 00 00 18 3F 00 3F 00 F1 F1 01 00 00 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31 00");
        bKeyFile |= e.m_vecCommand == Hex("80 E0 02 00 0B 1E 00 00 03 00 F0 F0 00 00 FF 00");
        bLabel |= e.m_vecCommand == Hex("80 30 00 03 0F 06 0D 56 69 72 74 75 61 6C 20 54 6F 6B 65 6E");
        // Five header bytes and at most 128 of data, so longer content has to go out in several
        // updates.
        if (e.m_vecCommand.size() >= 2 && e.m_vecCommand[1] == 0xD6) {
            EXPECT_LE(e.m_vecCommand.size(), 5u + 128u);
        }
    }
    EXPECT_TRUE(bMF);
    EXPECT_TRUE(bKeyFile);
    EXPECT_TRUE(bLabel);
}

TEST(VtFormat, ApplicationSizeFromTheRoom)
{
    // The room is divided first and 32 is subtracted afterwards: 40000 / 4 - 32 = 9968, whereas
    // the other order would give 9992.
    struct {
        uint32_t m_nRoom;
        uint32_t m_nDivisor;
        uint32_t m_nAppSize;
    } const kCases[] = {
        {40000, 1, 39968}, {40000, 4, 9968}, {0x20000, 2, 0x10000 - 32},  // a four-byte room answer
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.m_nRoom);
        CVirtualToken t;
        SVtDeviceAttributes a = t.GetAttributes();
        // The master file's own files take 0x700, so adding it here leaves exactly m_nRoom for the
        // application.
        a.m_nCapacity = c.m_nRoom + 0x700;
        ASSERT_TRUE(t.SetAttributes(a));
        SVtFormatParams p;
        p.m_nAppDivisor = c.m_nDivisor;
        // The longest label accepted; 33 characters are refused in the parameter test below.
        p.m_strLabel = std::string(32, 'L');
        ASSERT_EQ(TSR_OK, VtFormatToken(t, p));
        ExpectLayout(t, p.m_strLabel, c.m_nAppSize);
    }
}

TEST(VtFormat, ReformatsAUsedTokenAndToleratesRefusedErases)
{
    CVirtualToken t;
    LoadFormatted(t);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 01 00 0E 4F 02 10 00 F0 F0 00 00 FF 51 58 4B 45 59"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 00 0A"));
    // Leaves a directory and non-zero file content behind, so that the layout check after the
    // second format has something to catch.
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 D6 00 00 02 01 02"));
    SVtFormatParams p;
    p.m_strLabel = "Second";
    ASSERT_EQ(TSR_OK, VtFormatToken(t, p));
    ExpectLayout(t, "Second", 0x10000 - 0x700 - 32);

    // A fresh token that refuses every erase is still formatted.
    CVirtualToken t2;
    SVtFaultRule rule = SVtFaultRule::ForIns(0x80, 0x0E, 0x6982);
    rule.m_nCount = 0;
    t2.AddFault(rule);
    ASSERT_EQ(TSR_OK, VtFormatToken(t2, SVtFormatParams()));
    ExpectLayout(t2, "Virtual Token", 0x10000 - 0x700 - 32);

    // A refused label ends formatting with the token's status: no file is created.
    CVirtualToken t3;
    // 80 30 is the command that carries the label, as the first test's log check shows.
    t3.AddFault(SVtFaultRule::ForIns(0x80, 0x30, 0x6985));
    EXPECT_EQ(CARD_SW(0x6985), VtFormatToken(t3, p));
    for (const SVtApduLogEntry& e : t3.GetApduLog())
        EXPECT_NE(0xE0, e.m_vecCommand.at(1));
}

// Each case spoils a single parameter and keeps the other valid, so a refusal can only come from
// the one named.
TEST(VtFormat, RefusesBadParametersBeforeSending)
{
    struct {
        const char* m_szName;
        std::string m_strLabel;
        uint32_t m_nDivisor;
    } const kCases[] = {
        {"empty label", "", 1},
        {"label of 33 characters", std::string(33, 'x'), 1},
        {"divisor 0", "ok", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.m_szName);
        CVirtualToken t;
        SVtFormatParams p;
        p.m_strLabel = c.m_strLabel;
        p.m_nAppDivisor = c.m_nDivisor;
        EXPECT_EQ(TSR_INVALID_PARAM, VtFormatToken(t, p));
        // The token is new in every round, so an empty log proves that the parameters were checked
        // before the first command.
        EXPECT_TRUE(t.GetApduLog().empty());
    }
}

}  // namespace
}  // namespace vttest
