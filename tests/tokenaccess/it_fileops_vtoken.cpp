// File commands against the virtual token in a reader of the smart-card service double:
// creation, 128-byte pieces, the end of the file, the file's room, deletion, the
// configuration record and the login flag on a directory SELECT. The token's files are
// read through its inspection interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_device_ccid_util.h"

#include "cspp11/TSCache/ICache.h"

using namespace devtest;
using vtoken::CVtPcscDouble;

namespace {

class FileVtTest : public CcidTokenTest {
protected:
    TSRV CreateEF(u16 wFid, u32 nSize)
    {
        u32 nKind = 1;
        return m_pDev->CreateFile(&nKind, &wFid, &nSize, nullptr, nullptr);
    }
    Bytes Content(u16 wFid)
    {
        vtoken::SVtFileView v;
        EXPECT_TRUE(m_pToken->InspectFile({FID_MASTER_FILE, wFid}, &v));
        return v.m_vecContent;
    }
    // The READ and UPDATE BINARY headers the token received, with the Le or Lc that it
    // carried out (after any 6Cxx re-send).
    std::vector<std::string> Pieces(uint8_t byIns)
    {
        std::vector<std::string> out;
        for (const vtoken::SVtApduLogEntry& e : m_pToken->GetApduLog()) {
            const Bytes& c = e.m_vecCommand;
            if (c.size() >= 5 && c[0] == 0x00 && c[1] == byIns && (e.m_response.m_wSW & 0xFF00) != 0x6C00)
                out.push_back(ToHex(Bytes(c.begin(), c.begin() + 5)));
        }
        return out;
    }
};

TEST_P(FileVtTest, WriteAndReadIn128BytePieces)
{
    ASSERT_EQ(CreateEF(0xEF31, 300), TSR_OK);
    vtoken::SVtFileView v;
    ASSERT_TRUE(m_pToken->InspectFile({FID_MASTER_FILE, 0xEF31}, &v));
    EXPECT_EQ(v.m_nSize, 300u);
    EXPECT_EQ(ToHex(Bytes(v.m_byAccess, v.m_byAccess + 4)), "F0 F0 00 00");
    EXPECT_EQ(CreateEF(0xEF31, 300), 0xC0006A89u) << "an existing file";

    const Bytes data = Fill(300, 0x41);
    u16 wFid = 0xEF31, wOffset = 0;
    u32 nLen = 300, nMode = FILE_TRANSFER_PLAIN;
    m_pToken->ClearApduLog();
    ASSERT_EQ(m_pDev->WriteFile(&wFid, &wOffset, data.data(), &nLen, &nMode), TSR_OK);
    EXPECT_EQ(Content(0xEF31), data);
    EXPECT_EQ(Pieces(0xD6), (std::vector<std::string>{"00 D6 00 00 80", "00 D6 00 80 80", "00 D6 01 00 2C"}));

    m_pToken->ClearApduLog();
    Bytes out(300);
    ASSERT_EQ(m_pDev->ReadFile(&wFid, &wOffset, out.data(), &nLen, &nMode), TSR_OK);
    EXPECT_EQ(nLen, 300u);
    EXPECT_EQ(out, data);
    EXPECT_EQ(Pieces(0xB0), (std::vector<std::string>{"00 B0 00 00 80", "00 B0 00 80 80", "00 B0 01 00 2C"}));

    // From an offset inside the file.
    wOffset = 250;
    nLen = 50;
    ASSERT_EQ(m_pDev->ReadFile(&wFid, &wOffset, out.data(), &nLen, &nMode), TSR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 50), Bytes(data.begin() + 250, data.end()));

    FileInfoRecord info;
    u32 nSelector = 1;
    ASSERT_EQ(m_pDev->GetFileInfo(&info, &nSelector), TSR_OK);
    EXPECT_EQ(+info.wFileSize, 300);
    EXPECT_EQ(+info.wFirst, 0xEF31);
}

TEST_P(FileVtTest, TheEndOfTheFileAndItsRoom)
{
    ASSERT_EQ(CreateEF(0xEF61, 128), TSR_OK);
    u16 wFid = 0xEF61, wOffset = 0;
    u32 nLen = 300, nMode = FILE_TRANSFER_PLAIN;
    Bytes out(300);
    // The second whole piece finds the end of the file: what came before is the result.
    ASSERT_EQ(m_pDev->ReadFile(&wFid, &wOffset, out.data(), &nLen, &nMode), TSR_OK);
    EXPECT_EQ(nLen, 128u);

    // The last, shorter piece past the end is a failure.
    wOffset = 128;
    nLen = 40;
    EXPECT_EQ(m_pDev->ReadFile(&wFid, &wOffset, out.data(), &nLen, &nMode), 0xC0006B00u);

    // A write beyond the end is refused before any data go out.
    ASSERT_EQ(CreateEF(0xEF21, 0x400), TSR_OK);
    m_pToken->ClearApduLog();
    wFid = 0xEF21;
    wOffset = 0x3FA;
    nLen = 10;
    const Bytes data = Fill(10, 1);
    EXPECT_EQ(m_pDev->WriteFile(&wFid, &wOffset, data.data(), &nLen, &nMode), TSR_DATA_LEN);
    EXPECT_TRUE(Pieces(0xD6).empty());
    wOffset = 0x3F6;
    EXPECT_EQ(m_pDev->WriteFile(&wFid, &wOffset, data.data(), &nLen, &nMode), TSR_OK);
    const Bytes content = Content(0xEF21);
    EXPECT_EQ(Bytes(content.end() - 10, content.end()), data);

    // A file larger than the directory's room.
    u32 nRoom = 0;
    ASSERT_EQ(m_pDev->GetAvailableRoom(&nRoom), TSR_OK);
    EXPECT_EQ(CreateEF(0xEF22, nRoom + 1), 0xC0006A84u);
}

TEST_P(FileVtTest, DeleteAndConfigurationRecord)
{
    ASSERT_EQ(CreateEF(FID_CONFIGINFO, 0x200), TSR_OK);
    const Bytes record = Fill(DEV_CONFIG_INFO_LEN, 0x30);
    u32 nToToken = 1;
    ASSERT_EQ(m_pDev->SetConfigInfo(record.data(), &nToToken), TSR_OK);
    const Bytes content = Content(FID_CONFIGINFO);
    ASSERT_EQ(content.size(), 0x200u);
    EXPECT_EQ(Bytes(content.begin(), content.begin() + DEV_CONFIG_INFO_LEN), record);

    // A second object reads the record from the token.
    IDevice* pOther = Create(CVtPcscDouble::MakerReaderName(0));
    ASSERT_NE(pOther, nullptr);
    u8 byOut[DEV_CONFIG_INFO_LEN];
    u32 nFromToken = 1;
    ASSERT_EQ(pOther->GetConfigInfo(byOut, &nFromToken), TSR_OK);
    EXPECT_EQ(Bytes(byOut, byOut + DEV_CONFIG_INFO_LEN), record);

    u16 wFid = FID_CONFIGINFO;
    ASSERT_EQ(m_pDev->DeleteFile(&wFid), TSR_OK);
    vtoken::SVtFileView v;
    EXPECT_FALSE(m_pToken->InspectFile({FID_MASTER_FILE, FID_CONFIGINFO}, &v));
    EXPECT_EQ(m_pDev->DeleteFileByFID(FID_CONFIGINFO), 0xC0006A82u);
    EXPECT_EQ(pOther->GetConfigInfo(byOut, &nFromToken), 0xC0006A82u);
}

TEST_P(FileVtTest, SelectingTheMasterFileForgetsTheLogin)
{
    ASSERT_NE(g_pPinCache, nullptr);
    char szSN[DEV_SN_TEXT_LEN];
    ASSERT_EQ(m_pDev->GetSN(szSN), TSR_OK);
    u32 nKeyLen = static_cast<u32>(std::strlen(szSN)), nItem = PIN_CACHE_ITEM_LOGIN;
    const u8 byLogin = 1;
    ASSERT_EQ(g_pPinCache->SetInfo(szSN, &nKeyLen, &byLogin, &nItem), TSR_OK);

    // An elementary file answers without control information: the login stays.
    ASSERT_EQ(CreateEF(0xEF41, 16), TSR_OK);
    u16 wFid = 0xEF41;
    ASSERT_EQ(m_pDev->SelectFile(&wFid), TSR_OK);
    u8 byRead = 0;
    EXPECT_EQ(g_pPinCache->GetInfo(szSN, &nKeyLen, &byRead, &nItem), TSR_OK);

    wFid = FID_MASTER_FILE;
    ASSERT_EQ(m_pDev->SelectFile(&wFid), TSR_OK);
    EXPECT_NE(g_pPinCache->GetInfo(szSN, &nKeyLen, &byRead, &nItem), TSR_OK);
}

INSTANTIATE_TEST_SUITE_P(Framing, FileVtTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "T0" : "T1"; });

}  // namespace
