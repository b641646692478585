// Applications, containers and their files over a scripted token: the commands in order,
// the key records with their retry bytes and keys computed with OpenSSL, the tolerated
// and the rolled-back container failures, and what is refused before anything is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_secure_util.h"

using namespace smtest;

namespace {

class AppCmdTest : public SmTest {
protected:
    void SetUp() override
    {
        SmTest::SetUp();
        // GET FILE INFO describes a file of 0x800 bytes, whatever is selected.
        m_card.m_onOther = [](const Bytes& c) {
            return c[1] == 0x34 ? Answer::Ok(Hex("EF 21 08 00 00 00 F0 F0 00 00")) : Answer::Ok();
        };
    }
    // The sent commands as text, without challenges, serial-number queries and the
    // reads of file information.
    std::vector<std::string> Commands(bool bHeaderOnly = false)
    {
        std::vector<std::string> out;
        for (const Bytes& c : m_dev.m_vecSent) {
            if (c[1] == 0x84 || c[1] == 0x32 || c[1] == 0x34)
                continue;
            out.push_back(ToHex(bHeaderOnly ? Bytes(c.begin(), c.begin() + 5) : c));
        }
        return out;
    }
    std::vector<Bytes> WriteKeys() { return m_card.Sent(0x80, 0xD4); }
};

TEST_F(AppCmdTest, CreateAppSendsTheFileSetAndTheSevenKeyRecords)
{
    u16 wFid = 0x4F02;
    u32 nSize = 0x1800;
    ASSERT_EQ(m_dev.CreateApp(&wFid, &nSize, nullptr, nullptr, "admin-12", 10, "user-123", 6), TSR_OK);

    const std::vector<std::string> cmds = Commands(true);
    const std::vector<std::string> expected = {
        "80 E0 01 00 0E", "00 A4 00 00 02", "80 E0 02 00 0B",  // DF, key file
        "80 D4 01 00 15", "80 D4 01 01 15", "80 D4 01 01 15", "80 D4 01 00 15",
        "80 D4 01 00 15", "80 D4 01 00 15", "80 D4 01 00 15",  // records
        "80 E0 02 00 0B", "00 A4 00 00 02", "00 D6 00 00 20",  // EF60
        "80 E0 02 00 0B", "00 A4 00 00 02", "00 D6 00 00 80",  // EF02 ...
    };
    ASSERT_GE(cmds.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(cmds.back(), "80 C2 00 00 00") << "the security state is reset at the end";

    const std::vector<std::string> full = Commands();
    EXPECT_EQ(full[0], "80 E0 01 00 0E 4F 02 18 00 F0 F0 00 00 FF 51 58 4B 45 59");
    EXPECT_EQ(full[2], "80 E0 02 00 0B 1E 00 00 03 00 F0 F0 00 00 FF 00");
    EXPECT_EQ(full[10], "80 E0 02 00 0B 00 EF 60 00 20 F0 F0 03 00 FF 00");
    EXPECT_EQ(full[13], "80 E0 02 00 0B 00 EF 02 06 36 F0 F0 04 00 FF 00");
    // 1590 zero bytes in pieces of 128: twelve whole pieces and 54 bytes.
    size_t nEF02Pieces = 0;
    for (size_t i = 14; i < full.size(); ++i)
        if (full[i].compare(0, 5, "00 D6") == 0)
            ++nEF02Pieces;
    EXPECT_EQ(nEF02Pieces, 13u);

    const Bytes admin = PinKey("admin-12"), user = PinKey("user-123");
    const Bytes records[7] = {
        Cat(Hex("80 D4 01 00 15 39 F0 22 FF 12"), DerivedKey(KDF_SELECTOR_64)),
        Cat(Hex("80 D4 01 01 15 3A F0 55 AA 15"), admin),
        Cat(Hex("80 D4 01 01 15 3B F0 55 00 05"), admin),
        Cat(Hex("80 D4 01 00 15 3A F0 54 66 14"), user),
        Cat(Hex("80 D4 01 00 15 3B F0 54 FF 10"), user),
        Cat(Hex("80 D4 01 00 15 36 F0 22 FF 10"), TransferKey()),
        Cat(Hex("80 D4 01 00 15 38 33 33 FF 10"), admin),
    };
    const std::vector<Bytes> keys = WriteKeys();
    ASSERT_EQ(keys.size(), 7u);
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(ToHex(keys[i]), ToHex(records[i])) << "record " << i + 1;
}

TEST_F(AppCmdTest, CreateAppFailuresAndTheResetThatEndsEveryOne)
{
    struct Case {
        const char* szName;
        uint8_t byIns;
        int nNth;           // which command of that INS fails (1-based)
        size_t nWriteKeys;  // WRITE KEYs sent
    };
    const Case cases[] = {
        {"directory refused", 0xE0, 1, 0},      {"directory not selected", 0xA4, 1, 0},
        {"key file refused", 0xE0, 2, 0},       {"third key record refused", 0xD4, 3, 3},
        {"container file refused", 0xE0, 4, 7},
    };
    for (const Case& c : cases) {
        m_dev.m_vecSent.clear();
        m_card.m_queued.clear();
        for (int i = 1; i < c.nNth; ++i)
            m_card.Queue(c.byIns, 0x9000);
        m_card.Queue(c.byIns, 0x6A84);
        u16 wFid = 0x4F03;
        u32 nSize = 0x1000;
        EXPECT_EQ(m_dev.CreateApp(&wFid, &nSize, nullptr, nullptr, "admin-12", 5, "user-123", 5), 0xC0006A84u)
            << c.szName;
        EXPECT_EQ(WriteKeys().size(), c.nWriteKeys) << c.szName;
        EXPECT_EQ(Commands().back(), "80 C2 00 00 00") << c.szName;
    }

    // Retry counts that do not fit their nibble, sizes past 16 bits and missing PINs are
    // refused before anything is sent.
    m_dev.m_vecSent.clear();
    u16 wFid = 0x4F02;
    u32 nSize = 0x1000;
    EXPECT_EQ(m_dev.CreateApp(&wFid, &nSize, nullptr, nullptr, "admin-12", 16, "user-123", 5), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.CreateApp(&wFid, &nSize, nullptr, nullptr, "admin-12", 5, "user-123", 16), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.CreateApp(&wFid, &nSize, nullptr, nullptr, nullptr, 5, "user-123", 5), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.CreateAppFiles("admin-12", 5, nullptr, 5), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.CreateAppFiles("admin-12", 99, "user-123", 5), TSR_INVALID_PARAM);
    nSize = 0x10000;
    EXPECT_EQ(m_dev.CreateApp(&wFid, &nSize, nullptr, nullptr, "admin-12", 5, "user-123", 5), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());

    // Counts 0 and 15 are the ends of the nibble.
    m_card.m_queued.clear();
    ASSERT_EQ(m_dev.CreateAppFiles("admin-12", 15, "user-123", 0), TSR_OK);
    const std::vector<Bytes> keys = WriteKeys();
    ASSERT_EQ(keys.size(), 7u);
    EXPECT_EQ(keys[1][8], 0xFF);
    EXPECT_EQ(keys[3][8], 0x00);
}

TEST_F(AppCmdTest, ContainerCreationToleratesExistingFilesAndRollsBackOnNoRoom)
{
    // Container 2 whose public-key files exist: still zero-filled; the private-key files
    // EF15 and EF16 get a2 = 23 and 24; the certificate files go.
    m_card.Queue(0xE0, 0x6A89);
    m_card.Queue(0xE0, 0x6A89);
    ASSERT_EQ(m_dev.CreateContainer(2, 1), TSR_OK);
    std::vector<std::string> cmds = Commands();
    const std::vector<std::string> creates = {"80 E0 02 00 0B 00 EF 25 04 00 F0 F0 15 00 FF 00",
                                              "80 E0 02 00 0B 00 EF 26 04 00 F0 F0 16 00 FF 00",
                                              "80 E0 02 00 0E 04 EF 15 04 00 EF F2 17 F0 FF 00 F2 00 F2",
                                              "80 E0 02 00 0E 04 EF 16 04 00 EF F2 18 F0 FF 00 F2 00 F2"};
    std::vector<std::string> got;
    size_t nZeroPieces = 0;
    for (const std::string& s : cmds) {
        if (s.compare(0, 5, "80 E0") == 0)
            got.push_back(s);
        if (s.compare(0, 5, "00 D6") == 0)
            ++nZeroPieces;
    }
    EXPECT_EQ(got, creates);
    EXPECT_EQ(nZeroPieces, 16u) << "two files of 0x400 bytes in pieces of 128";
    EXPECT_EQ(std::vector<std::string>(cmds.end() - 2, cmds.end()),
              (std::vector<std::string>{"80 EE 00 01 02 EF 35", "80 EE 00 01 02 EF 36"}));

    // The second private-key file finds no room: every key file of the container and
    // the certificate files are deleted, and the token's status is the result.
    m_dev.m_vecSent.clear();
    for (int i = 0; i < 3; ++i)
        m_card.Queue(0xE0, 0x9000);
    m_card.Queue(0xE0, 0x6A84);
    EXPECT_EQ(m_dev.CreateContainer(2, 1), 0xC0006A84u);
    cmds = Commands();
    std::vector<std::string> deletes;
    for (const std::string& s : cmds)
        if (s.compare(0, 5, "80 EE") == 0)
            deletes.push_back(s);
    EXPECT_EQ(deletes,
              (std::vector<std::string>{"80 EE 00 01 02 EF 35", "80 EE 00 01 02 EF 36", "80 EE 00 01 02 EF 25",
                                        "80 EE 00 01 02 EF 26", "80 EE 00 01 02 EF 15", "80 EE 00 01 02 EF 16"}));

    // Deleting a container whose files are gone sends all four and returns the last
    // failure; indexes past the sixth container are refused.
    m_dev.m_vecSent.clear();
    m_card.m_onOther = [](const Bytes& c) { return c[1] == 0xEE ? Answer::Sw(0x6A82) : Answer::Ok(); };
    EXPECT_EQ(m_dev.DeleteContainer(2), 0xC0006A82u);
    EXPECT_EQ(Commands().size(), 4u);
    m_dev.m_vecSent.clear();
    EXPECT_EQ(m_dev.CreateContainer(6, 1), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.DeleteContainer(6), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());
}

TEST_F(AppCmdTest, CertificateAndDataFilesAndDeletions)
{
    ASSERT_EQ(m_dev.CreateCert(0xEF31, 0x300), TSR_OK);
    EXPECT_EQ(Commands()[0], "80 E0 02 00 0B 00 EF 31 03 00 F0 F0 01 00 FF 00");

    // The zero fill fails: the certificate file reports it, the data file does not.
    m_card.m_onOther = [](const Bytes& c) {
        if (c[1] == 0x34)
            return Answer::Ok(Hex("EF 61 01 00 00 00 F0 F0 01 00"));
        return c[1] == 0xD6 ? Answer::Sw(0x6581) : Answer::Ok();
    };
    EXPECT_EQ(m_dev.CreateCert(0xEF32, 0x100), 0xC0006581u);
    EXPECT_EQ(m_dev.CreateDataFile(0xEF61, 0x100), TSR_OK);
    // A size the file does not have: the fill is refused before writing.
    m_dev.m_vecSent.clear();
    EXPECT_EQ(m_dev.CreateCert(0xEF33, 0x200), TSR_DATA_LEN);
    EXPECT_TRUE(m_card.Sent(0x00, 0xD6).empty());
    m_card.Queue(0xE0, 0x6A89);
    EXPECT_EQ(m_dev.CreateDataFile(0xEF62, 0x100), 0xC0006A89u);
    m_dev.m_vecSent.clear();
    EXPECT_EQ(m_dev.CreateCert(0xEF33, 0x10000), TSR_INVALID_PARAM);
    EXPECT_EQ(m_dev.CreateDataFile(0xEF62, 0x10000), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());

    u16 wApp = 0x4F05;
    EXPECT_EQ(m_dev.DeleteApp(&wApp), TSR_OK);
    EXPECT_EQ(m_dev.DeleteCurrentApp(), TSR_OK);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"80 EE 00 00 02 4F 05", "80 EE 00 00 00"}));
}

TEST_F(AppCmdTest, TheTokensOwnLayout)
{
    u32 nKind = 0;
    u16 wFid = 0x4F09;
    u32 nSize = 0xF000;
    m_card.m_onOther = [](const Bytes& c) {
        return c[1] == 0x34 ? Answer::Ok(Hex("EF 01 0C 00 00 00 F0 F0 00 00")) : Answer::Ok();
    };
    ASSERT_EQ(m_dev.CreateFile(&nKind, &wFid, &nSize, nullptr, nullptr), TSR_OK);
    std::vector<std::string> creates;
    for (const std::string& s : Commands())
        if (s.compare(0, 5, "80 E0") == 0)
            creates.push_back(s);
    ASSERT_EQ(creates.size(), 2u + 2 + 12 + 6 + 24 + 12 + 12);
    EXPECT_EQ(creates[0], "80 E0 01 00 0E 4F 09 F0 00 F0 F0 00 00 FF 51 58 4B 45 59");
    EXPECT_EQ(creates[1], "80 E0 02 00 0B 1E 00 00 03 00 F0 F0 00 00 FF 00");
    EXPECT_EQ(creates[2], "80 E0 02 00 0B 00 EF 01 02 00 F0 F0 01 00 FF 00");
    EXPECT_EQ(creates[3], "80 E0 02 00 0B 00 EF 02 04 24 F0 F0 01 00 FF 00");
    EXPECT_EQ(creates[4], "80 E0 02 00 0B 00 EF 31 08 00 F0 F0 03 00 FF 00");
    EXPECT_EQ(creates[16], "80 E0 02 00 0B 00 EF 41 0C 00 F0 F0 0F 00 FF 00");
    EXPECT_EQ(creates[22], "80 E0 02 00 0B 00 EF 61 01 00 F0 F0 15 00 FF 00");
    EXPECT_EQ(creates[46], "80 E0 02 00 0B 00 EF 21 04 00 F0 F0 2D 00 FF 00");
    EXPECT_EQ(creates[57], "80 E0 02 00 0B 00 EF 2C 04 00 F0 F0 38 00 FF 00");
    EXPECT_EQ(creates[58], "80 E0 02 00 0E 04 EF 11 04 00 EF F2 39 30 FF 00 F0 00 FF");
    EXPECT_EQ(creates[69], "80 E0 02 00 0E 04 EF 1C 04 00 EF F2 44 30 FF 00 F0 00 FF");

    // The default PINs of the installation with 14 tries each.
    const std::vector<Bytes> keys = WriteKeys();
    ASSERT_EQ(keys.size(), 7u);
    EXPECT_EQ(ToHex(keys[1]), ToHex(Cat(Hex("80 D4 01 01 15 3A F0 55 EE 15"), PinKey(CSettings::DefaultPin1()))));
    EXPECT_EQ(ToHex(keys[3]), ToHex(Cat(Hex("80 D4 01 00 15 3A F0 54 EE 14"), PinKey(CSettings::DefaultPin2()))));

    // The first failure ends it.
    m_dev.m_vecSent.clear();
    m_card.Queue(0xE0, 0x9000);
    m_card.Queue(0xE0, 0x9000);
    m_card.Queue(0xE0, 0x9000);
    m_card.Queue(0xE0, 0x6A84);
    EXPECT_EQ(m_dev.CreateFile(&nKind, &wFid, &nSize, nullptr, nullptr), 0xC0006A84u);
    EXPECT_EQ(m_card.Sent(0x80, 0xE0).size(), 4u);
}

}  // namespace
