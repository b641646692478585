// File commands in plain transfer mode over a scripted token: the CREATE FILE templates,
// SELECT with the login-flag rule, 128-byte pieces, the end of file, the file's room, and
// the checks on what the token answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "test_device_script.h"

#include "cspp11/TSCache/ICache.h"

using namespace devtest;

namespace {

// A token with one directory of binary files: SELECT, GET FILE INFO, READ BINARY and
// UPDATE BINARY as the token answers them, and optional answers forced per command.
struct FileToken {
    // Keyed by file identifier. The tests fill this map directly before a transfer and look into
    // it afterwards, so it is both the input and the result of a write.
    std::map<u16, Bytes> files;
    u16 wSelected = 0;
    // Kept apart from wSelected, so that no identifier, not even 0, has to stand for "nothing
    // selected".
    bool bSelected = false;
    // A READ BINARY answers at most this many bytes (a token that answers short pieces).
    size_t nMaxRead = 256;
    // Extra bytes a READ BINARY answers beyond what was asked for.
    size_t nOverRead = 0;

    // Dispatches on class and instruction byte. SELECT is tried first, because all the other
    // commands work on the file it leaves in wSelected; an instruction that matches nothing ends
    // at 6D00.
    Answer Handle(const Bytes& cmd)
    {
        if (cmd.size() < 5)
            return Answer::Sw(0x6700);
        if (cmd[0] == 0x00 && cmd[1] == 0xA4) {
            // The identifier is the two data bytes after the five header bytes, high byte first:
            // EF 31 gives 0xEF31.
            const u16 wFid = static_cast<u16>(cmd[5] << 8 | cmd[6]);
            // Looked up with count(), since operator[] would create the missing file. A failed
            // SELECT returns before the two assignments below, so the earlier selection stays in
            // force.
            if (files.count(wFid) == 0)
                return Answer::Sw(0x6A82);
            wSelected = wFid;
            bSelected = true;
            return Answer::Ok();
        }
        if (!bSelected)
            return Answer::Sw(0x6986);
        // A reference, not a copy: UPDATE BINARY writes through it, and the tests see the new
        // bytes in files.
        Bytes& content = files[wSelected];
        if (cmd[0] == 0x80 && cmd[1] == 0x34) {
            const size_t n = content.size();
            // Bytes 2 and 3 carry the file size, high byte first, so a file of 0x424 bytes answers
            // 04 24 there. The other bytes are the same for every file.
            return Answer::Ok({0x12, 0x34, static_cast<u8>(n >> 8), static_cast<u8>(n), 0xAB, 0xCD, 1, 2, 3, 4});
        }
        // P1 and P2 form one 16-bit offset: 01 10 is 0x110.
        const size_t off = static_cast<size_t>(cmd[2]) << 8 | cmd[3];
        if (cmd[0] == 0x00 && cmd[1] == 0xB0) {
            // An offset equal to the size is already past the end: reading a 128-byte file at 128
            // gives 6B00, not an empty answer.
            if (off >= content.size())
                return Answer::Sw(0x6B00);
            // The smallest of three limits wins: what was asked, what is left from the offset, and
            // nMaxRead. In a 300-byte file, 128 bytes asked at 256 give 44.
            size_t n = std::min<size_t>({static_cast<size_t>(cmd[4]), content.size() - off, nMaxRead});
            Bytes out(content.begin() + off, content.begin() + off + n);
            out.insert(out.end(), nOverRead, 0x99);
            return Answer::Ok(out);
        }
        if (cmd[0] == 0x00 && cmd[1] == 0xD6) {
            // Lc must equal the number of data bytes that follow the header, so a piece with a
            // wrong length byte fails here instead of being stored.
            if (cmd.size() != 5u + cmd[4])
                return Answer::Sw(0x6700);
            // A write never makes the file longer. Ending exactly at the last byte is allowed:
            // 0x3F6 + 10 = 0x400 passes for a file of 0x400 bytes.
            if (off + cmd[4] > content.size())
                return Answer::Sw(0x6B00);
            std::copy(cmd.begin() + 5, cmd.end(), content.begin() + off);
            return Answer::Ok();
        }
        return Answer::Sw(0x6D00);
    }
};

// Connects the scripted device to a FileToken through m_handler. A test that needs fixed answers
// replaces the handler or fills m_script instead.
class FileOpsTest : public DeviceLayerTest {
protected:
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        ASSERT_EQ(m_dev.Open("fileops-test-device"), TSR_OK);
        // Installed only once the device is open. The lambda holds this, so a test can change
        // m_token at any time and the next command sees the change.
        m_dev.m_handler = [this](const Bytes& cmd) { return m_token.Handle(cmd); };
    }
    // The headers of the commands sent, as text, optionally only those of one INS.
    std::vector<std::string> Sent(int nIns = -1, size_t nBytes = 5) const
    {
        std::vector<std::string> out;
        // b[1] is the instruction byte, and a negative nIns takes every command. With nBytes at 7
        // the text also shows a two-byte file identifier in the data; std::min keeps a shorter
        // command from being read past its end.
        for (const Bytes& b : m_dev.m_vecSent)
            if (nIns < 0 || b[1] == nIns)
                out.push_back(ToHex(Bytes(b.begin(), b.begin() + std::min(nBytes, b.size()))));
        return out;
    }
    CScriptDevice m_dev;
    FileToken m_token;
};

// 300 bytes from 0x10 split into 128 at 0x10, 128 at 0x90 and 44 (0x2C) at 0x110.
TEST_F(FileOpsTest, ReadFileGoesIn128BytePiecesAndKeepsTheCallersOffset)
{
    m_token.files[0xEF31] = Fill(0x400, 0);
    u16 wFid = 0xEF31, wOffset = 0x10;
    u32 nLen = 300, nMode = FILE_TRANSFER_PLAIN;
    // The eight extra bytes of 0xEE are a guard: the first of them must still be there after the
    // read.
    Bytes out(300 + 8, 0xEE);
    ASSERT_EQ(m_dev.ReadFile(&wFid, &wOffset, out.data(), &nLen, &nMode), TSR_OK);
    // The length goes in as the bytes wanted and comes out as the bytes read, while the offset
    // must not be advanced by the pieces.
    EXPECT_EQ(nLen, 300u);
    EXPECT_EQ(wOffset, 0x10);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 300),
              Bytes(m_token.files[0xEF31].begin() + 0x10, m_token.files[0xEF31].begin() + 0x10 + 300));
    EXPECT_EQ(out[300], 0xEE);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"00 A4 00 00 02", "80 34 01 00 0A", "00 B0 00 10 80", "00 B0 00 90 80",
                                                "00 B0 01 10 2C"}));
}

TEST_F(FileOpsTest, EndOfFileAndShortAnswers)
{
    u16 wFid = 0xEF61, wOffset = 0;
    u32 nLen = 0, nMode = FILE_TRANSFER_PLAIN;
    Bytes out(512, 0xEE);

    // A whole piece answered with the end of file ends the read with what came before.
    m_token.files[0xEF61] = Fill(128, 1);
    // 300 bytes are asked of a 128-byte file. The first piece is whole, the second at offset 0x80
    // gets 6B00, and the call succeeds with 128; the third piece is never sent.
    nLen = 300;
    ASSERT_EQ(m_dev.ReadFile(&wFid, &wOffset, out.data(), &nLen, &nMode), TSR_OK);
    EXPECT_EQ(nLen, 128u);
    EXPECT_EQ(Sent(0xB0).back(), "00 B0 00 80 80");

    // The last, shorter piece answered with the end of file is a failure.
    m_dev.m_vecSent.clear();
    wOffset = 128;
    nLen = 40;
    // 40 bytes make a single piece below 128, so the 6B00 is not taken as a normal end. The status
    // word comes back in the low half of the error: 0xC0000000 with 6B00.
    EXPECT_EQ(m_dev.ReadFile(&wFid, &wOffset, out.data(), &nLen, &nMode), 0xC0006B00u);

    // A token that answers short pieces: the data still come out contiguous.
    m_token.files[0xEF61] = Fill(300, 7);
    // With at most 100 bytes per answer, the next offset must advance by what was received.
    // Advancing by the 128 asked would leave a gap of 28 bytes.
    m_token.nMaxRead = 100;
    wOffset = 0;
    nLen = 300;
    std::fill(out.begin(), out.end(), 0xEE);
    ASSERT_EQ(m_dev.ReadFile(&wFid, &wOffset, out.data(), &nLen, &nMode), TSR_OK);
    EXPECT_EQ(nLen, 300u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 300), m_token.files[0xEF61]);

    // A token that answers more than was asked for is refused, never copied past the piece.
    m_token.nMaxRead = 256;
    // 20 bytes are asked and 24 answered. The untouched out[0] shows that the length is checked
    // before anything is copied, not just cut down.
    m_token.nOverRead = 4;
    nLen = 20;
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(m_dev.ReadFile(&wFid, &wOffset, out.data(), &nLen, &nMode), TSR_DATA_ERROR);
    EXPECT_EQ(out[0], 0xEE);
}

TEST_F(FileOpsTest, ReadFileFailuresAndModes)
{
    m_token.files[0xEF02] = Fill(0x424, 3);
    Bytes out(256);
    u16 wFid = 0xEF02, wOffset = 0;
    u32 nLen = 16, nMode = FILE_TRANSFER_PLAIN;

    // The token has no such file, so the failure comes from SELECT and its 6A82 reaches the
    // caller.
    u16 wMissing = 0xEF05;
    EXPECT_EQ(m_dev.ReadFile(&wMissing, &wOffset, out.data(), &nLen, &nMode), 0xC0006A82u);

    // An unknown transfer mode ends in TSR_FAIL without a READ BINARY. The length is set again
    // because ReadFile writes through the same pointer.
    nMode = 3;
    nLen = 16;
    m_dev.m_vecSent.clear();
    EXPECT_EQ(m_dev.ReadFile(&wFid, &wOffset, out.data(), &nLen, &nMode), TSR_FAIL);
    EXPECT_TRUE(Sent(0xB0).empty());

    // Offsets are 16 bits: a read that would run past 0xFFFF is refused before sending.
    nMode = FILE_TRANSFER_PLAIN;
    // 0xFFF0 + 0x20 is 0x10010, which would wrap to 0x0010 in 16 bits. Not even the SELECT may go
    // out.
    wOffset = 0xFFF0;
    nLen = 0x20;
    m_dev.m_vecSent.clear();
    EXPECT_EQ(m_dev.ReadFile(&wFid, &wOffset, out.data(), &nLen, &nMode), TSR_DATA_LEN);
    EXPECT_TRUE(m_dev.m_vecSent.empty());
}

TEST_F(FileOpsTest, WriteFileChecksTheRoomAndGoesInPieces)
{
    m_token.files[0xEF21] = Bytes(0x400, 0);
    // 0x3FA + 10 is 0x404, four bytes past the end of the file, so no UPDATE BINARY may be sent,
    // not even for the part that would fit.
    u16 wFid = 0xEF21, wOffset = 0x3FA;
    u32 nLen = 10, nMode = FILE_TRANSFER_PLAIN;
    const Bytes data = Fill(300, 0x20);
    EXPECT_EQ(m_dev.WriteFile(&wFid, &wOffset, data.data(), &nLen, &nMode), TSR_DATA_LEN);
    EXPECT_TRUE(Sent(0xD6).empty());

    // 300 bytes from 5 go as 128 at 0x05, 128 at 0x85 and 44 at 0x105.
    wOffset = 5;
    nLen = 300;
    ASSERT_EQ(m_dev.WriteFile(&wFid, &wOffset, data.data(), &nLen, &nMode), TSR_OK);
    EXPECT_EQ(wOffset, 5);
    EXPECT_EQ(nLen, 300u);
    EXPECT_EQ(Sent(0xD6), (std::vector<std::string>{"00 D6 00 05 80", "00 D6 00 85 80", "00 D6 01 05 2C"}));
    EXPECT_EQ(Bytes(m_token.files[0xEF21].begin() + 5, m_token.files[0xEF21].begin() + 305), data);
    // The bytes just before and just after the written range, 4 and 305, must keep their zeros.
    EXPECT_EQ(m_token.files[0xEF21][4], 0);
    EXPECT_EQ(m_token.files[0xEF21][305], 0);

    // Exactly to the end of the file.
    wOffset = 0x3F6;
    nLen = 10;
    EXPECT_EQ(m_dev.WriteFile(&wFid, &wOffset, data.data(), &nLen, &nMode), TSR_OK);

    nMode = 0;
    EXPECT_EQ(m_dev.WriteFile(&wFid, &wOffset, data.data(), &nLen, &nMode), TSR_FAIL);
    nMode = FILE_TRANSFER_PLAIN;
    // The mode is valid again here, so the null data pointer is the only thing wrong.
    EXPECT_EQ(m_dev.WriteFile(&wFid, &wOffset, nullptr, &nLen, &nMode), TSR_INVALID_PARAM);
}

TEST_F(FileOpsTest, CreateFileTemplates)
{
    // Every command is accepted, because only the bytes built by the device matter here.
    m_dev.m_handler = [](const Bytes&) { return Answer::Ok(); };
    const struct {
        u32 nClass;
        const char* szCommand;
    } cases[] = {
        {0, "80 E0 00 00 17 3F 00 2F 00 F0 F0 00 00 FF 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31"},
        {1, "80 E0 01 00 0E 3F 00 2F 00 F0 F0 00 00 FF 51 58 4B 45 59"},
        {2, "80 E0 02 00 0B 00 3F 00 2F 00 F0 F0 00 00 A1 00"},
        {3, "80 E0 02 00 0E 04 3F 00 2F 00 F0 F0 00 00 FF 00 A2 00 A3"},
        {4, "80 E0 02 00 0B 01 3F 00 2F 00 F0 F0 00 00 A1 00"},
        {5, "80 E0 02 00 0B 02 3F 00 2F 00 F0 F0 00 00 A1 00"},
        {6, "80 E0 02 00 0B 03 3F 00 2F 00 F0 F0 00 00 A1 00"},
        {7, "80 E0 02 00 0B 1E 3F 00 2F 00 F0 F0 00 00 FF 00"},
    };
    for (const auto& c : cases) {
        m_dev.m_vecSent.clear();
        // The three last values differ so that the expected bytes show which one a class uses:
        // classes 2, 4, 5 and 6 send A1, class 3 sends A2 and A3, and classes 0, 1 and 7 send none
        // of them.
        CreateFileInfo info = {c.nClass, 0x2F00, {0xF0, 0xF0, 0x00, 0x00}, {0xA1, 0xA2, 0xA3}};
        u16 wFid = 0x3F00;
        ASSERT_EQ(m_dev._CreateFile(&wFid, &info), TSR_OK);
        ASSERT_EQ(m_dev.m_vecSent.size(), 1u);
        EXPECT_EQ(ToHex(m_dev.m_vecSent[0]), ToHex(Hex(c.szCommand))) << "class " << c.nClass;
        // Checks the table as well as the device: for class 0, Lc is 0x17 = 23 and the command has
        // 28 bytes.
        EXPECT_EQ(m_dev.m_vecSent[0][4] + 5u, m_dev.m_vecSent[0].size()) << "Lc of class " << c.nClass;
    }
    m_dev.m_vecSent.clear();
    // Class 8 is one past the last known template and must be refused before anything is sent.
    CreateFileInfo bad = {8, 0x100, {0, 0, 0, 0}, {0, 0, 0}};
    u16 wFid = 0xEF10;
    EXPECT_EQ(m_dev._CreateFile(&wFid, &bad), TSR_INVALID_HANDLE);
    EXPECT_TRUE(m_dev.m_vecSent.empty());

    // The binary file of kind 1.
    u32 nKind = 1, nSize = 0x123;
    ASSERT_EQ(m_dev.CreateFile(&nKind, &wFid, &nSize, nullptr, nullptr), TSR_OK);
    EXPECT_EQ(ToHex(m_dev.m_vecSent.back()), ToHex(Hex("80 E0 02 00 0B 00 EF 10 01 23 F0 F0 00 00 FF 00")));
    m_dev.m_vecSent.clear();
    nKind = 2;
    EXPECT_EQ(m_dev.CreateFile(&nKind, &wFid, &nSize, nullptr, nullptr), TSR_INVALID_PARAM);
    nKind = 1;
    // One more than the two-byte size field can hold; cut to 16 bits it would ask for an empty
    // file.
    nSize = 0x10000;
    EXPECT_EQ(m_dev.CreateFile(&nKind, &wFid, &nSize, nullptr, nullptr), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());

    // An existing file comes back as the card said it.
    m_dev.m_handler = [](const Bytes&) { return Answer::Sw(0x6A89); };
    nSize = 0x100;
    EXPECT_EQ(m_dev.CreateFile(&nKind, &wFid, &nSize, nullptr, nullptr), 0xC0006A89u);
}

TEST_F(FileOpsTest, DeleteCurrentDirectoryAndFileInfo)
{
    // The scripted answers are used up in order, one per command: the first delete succeeds, the
    // second finds no file.
    m_dev.m_script = {Answer::Ok(), Answer::Sw(0x6A82)};
    u16 wFid = 0xEF12;
    EXPECT_EQ(m_dev.DeleteFile(&wFid), TSR_OK);
    EXPECT_EQ(m_dev.DeleteFileByFID(0xEF13), 0xC0006A82u);
    EXPECT_EQ(Sent(-1, 7), (std::vector<std::string>{"80 EE 00 01 02 EF 12", "80 EE 00 01 02 EF 13"}));

    m_dev.m_vecSent.clear();
    // The identifier is read high byte first, and a one-byte answer is an error although its
    // status is good.
    m_dev.m_script = {Answer::Ok(Hex("4F 02")), Answer::Ok(Hex("4F"))};
    u16 wDF = 0;
    ASSERT_EQ(m_dev.GetCurrentDFFid(&wDF), TSR_OK);
    EXPECT_EQ(wDF, 0x4F02);
    EXPECT_EQ(m_dev.GetCurrentDFFid(&wDF), TSR_DATA_ERROR);
    EXPECT_EQ(Sent().front(), "80 A6 00 00 02");

    // Selectors 0 to 2 go into P1 as they are; 5 shows that an unknown one falls back to 0.
    const struct {
        u32 nSelector;
        const char* szHeader;
    } selectors[] = {{0, "80 34 00 00 0A"}, {1, "80 34 01 00 0A"}, {2, "80 34 02 00 0A"}, {5, "80 34 00 00 0A"}};
    for (const auto& c : selectors) {
        m_dev.m_vecSent.clear();
        m_dev.m_script = {Answer::Ok(Hex("12 34 04 00 AB CD 01 02 03 04"))};
        FileInfoRecord info;
        u32 nSelector = c.nSelector;
        ASSERT_EQ(m_dev.GetFileInfo(&info, &nSelector), TSR_OK);
        EXPECT_EQ(Sent().front(), c.szHeader);
        // The unary plus hands the macro a promoted copy of the field instead of a reference to
        // it.
        EXPECT_EQ(+info.wFirst, 0x1234);
        EXPECT_EQ(+info.wFileSize, 0x400);
        EXPECT_EQ(+info.wThird, 0xABCD);
        EXPECT_EQ(ToHex(Bytes(info.byRest, info.byRest + 4)), "01 02 03 04");
    }
    FileInfoRecord info;
    // A known pattern in the whole record lets the last check show that neither the nine-byte
    // answer nor the refused command wrote to it.
    std::memset(&info, 0x5A, sizeof(info));
    u32 nSelector = 1;
    m_dev.m_script = {Answer::Ok(Hex("12 34 04 00 AB CD 01 02 03"))};
    EXPECT_EQ(m_dev.GetFileInfo(&info, &nSelector), TSR_DATA_ERROR);
    m_dev.m_script = {Answer::Sw(0x6986)};
    EXPECT_EQ(m_dev.GetFileInfo(&info, &nSelector), 0xC0006986u);
    EXPECT_EQ(+info.wFileSize, 0x5A5A) << "unchanged on failure";
}

TEST_F(FileOpsTest, SelectingADirectoryWithControlInformationForgetsTheLogin)
{
    ASSERT_NE(g_pPinCache, nullptr);
    const std::string strSerial = "0102030405060708";
    // An ASSERT inside a lambda leaves only the lambda, so the test checks hasLogin() itself after
    // the first call.
    auto setLogin = [&] {
        u32 nKeyLen = static_cast<u32>(strSerial.size()), nItem = PIN_CACHE_ITEM_LOGIN;
        const u8 byLogin = 1;
        ASSERT_EQ(g_pPinCache->SetInfo(strSerial.c_str(), &nKeyLen, &byLogin, &nItem), TSR_OK);
    };
    // byLogin starts at 0, so a missing entry and a cleared flag both count as no login.
    auto hasLogin = [&] {
        u32 nKeyLen = static_cast<u32>(strSerial.size()), nItem = PIN_CACHE_ITEM_LOGIN;
        u8 byLogin = 0;
        return g_pPinCache->GetInfo(strSerial.c_str(), &nKeyLen, &byLogin, &nItem) == TSR_OK && byLogin == 1;
    };
    // The eight bytes after 03 08 are the serial number; as hexadecimal text they are the key
    // under which the login was stored.
    const Answer serial = Answer::Ok(Hex("03 08 01 02 03 04 05 06 07 08"));

    setLogin();
    ASSERT_TRUE(hasLogin());
    // The SELECT answer carries data, so the device goes on to read the serial number and uses it
    // to find the cache entry to clear.
    m_dev.m_script = {Answer::Ok(Hex("6F 15 84 0E 31 50 41 59")), serial};
    u16 wMF = FID_MASTER_FILE;
    ASSERT_EQ(m_dev.SelectFile(&wMF), TSR_OK);
    EXPECT_EQ(Sent(-1, 7), (std::vector<std::string>{"00 A4 00 00 02 3F 00", "80 32 00 00 31"}));
    EXPECT_FALSE(hasLogin());

    // Without control information the login stays, and no serial number is asked.
    setLogin();
    m_dev.m_vecSent.clear();
    m_dev.m_script = {Answer::Ok()};
    ASSERT_EQ(m_dev.SelectFile(&wMF), TSR_OK);
    EXPECT_EQ(m_dev.m_vecSent.size(), 1u);
    EXPECT_TRUE(hasLogin());

    // Two bytes are not control information either; a failing serial read changes nothing.
    m_dev.m_script = {Answer::Ok(Hex("6F 00"))};
    ASSERT_EQ(m_dev.SelectFile(&wMF), TSR_OK);
    m_dev.m_script = {Answer::Ok(Hex("6F 15 84")), Answer::Sw(0x6D00)};
    ASSERT_EQ(m_dev.SelectFile(&wMF), TSR_OK);
    EXPECT_TRUE(hasLogin());

    m_dev.m_script = {Answer::Sw(0x6A82)};
    EXPECT_EQ(m_dev.SelectFile(&wMF), 0xC0006A82u);
    // The cache is global and outlives this fixture, so the entry is taken out for the tests that
    // follow.
    u32 nKeyLen = static_cast<u32>(strSerial.size());
    g_pPinCache->RemoveInfo(strSerial.c_str(), &nKeyLen);
}

TEST_F(FileOpsTest, WholeFileReadAndZeroFill)
{
    m_token.files[0xEF41] = Fill(300, 0x30);
    u16 wFid = 0xEF41;
    // _ReadWholeFile takes no identifier and works on the current file, so the SELECT has to come
    // first.
    ASSERT_EQ(m_dev._SelectFile(&wFid), TSR_OK);
    u8* pBuf = nullptr;
    u32 nLen = 0;
    ASSERT_EQ(m_dev._ReadWholeFile(&pBuf, &nLen), TSR_OK);
    ASSERT_NE(pBuf, nullptr);
    EXPECT_EQ(Bytes(pBuf, pBuf + nLen), m_token.files[0xEF41]);
    // The buffer is allocated by the device and has to go back through its own FreeBuffer.
    m_dev.FreeBuffer(pBuf);

    m_dev.m_vecSent.clear();
    ASSERT_EQ(m_dev._ZeroBinary(0xEF41, 200), TSR_OK);
    // 200 bytes are 128 and 72 (0x48).
    EXPECT_EQ(Sent(0xD6), (std::vector<std::string>{"00 D6 00 00 80", "00 D6 00 80 48"}));
    EXPECT_EQ(Bytes(m_token.files[0xEF41].begin(), m_token.files[0xEF41].begin() + 200), Bytes(200, 0));
    // The first byte after the zeroed range keeps its fill value: 0x30 + 200 is 248, which still
    // fits a byte.
    EXPECT_EQ(m_token.files[0xEF41][200], 0x30 + 200);
    // One byte more than the 300 of the file.
    EXPECT_EQ(m_dev._ZeroBinary(0xEF41, 301), TSR_DATA_LEN);
}

}  // namespace
