// The SD-card transport over the drives double and the token's side of the sector
// protocol: which drives are listed (one table), the multi-string and its sizes, the
// polling schedule in virtual time (busy tokens, one that never answers, foreign sectors
// and the reload request, failed reads), hostile answer lengths, the channel's life, the
// token command suite, and the token's table of APDU lengths checked against what the host
// sends.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "test_device_ccid_util.h"
#include "vtoken/sd/VtDrivesDouble.h"
#include "vtoken/usb/VtScsiDouble.h"

#include "it_suite_util.h"
#include "support/TestSupport.h"
#include "support/VirtualClock.h"

#include "common/log/Logger.h"

#include "cspp11/TSKeyMgr/CDevSD.h"

using namespace devtest;
using vtoken::CVtDrivesDouble;
using vtoken::CVtSdChannel;
using vtoken::SVtSdOptions;

namespace {

const uint64_t kMiB = 1024 * 1024;

// A placeholder file's first two sectors with the given signature and comm offset.
Bytes PlaceholderBytes(bool bGoodSignature, size_t nSize = 4096, uint32_t nCommOffset = 0x1000)
{
    Bytes v(nSize, 0);
    std::memcpy(v.data() + 512, vtoken::kVtSdPlaceholderSig, 16);
    if (!bGoodSignature)
        v[512] ^= 1;
    for (int i = 0; i < 4; ++i)
        v[512 + 16 + i] = static_cast<uint8_t>(nCommOffset >> (8 * i));
    return v;
}

class SdTest : public DeviceLayerTest {
protected:
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        for (u32 type : {DEV_TYPE_UDK_DISK, DEV_TYPE_UDK_CDROM, DEV_TYPE_HID, DEV_TYPE_CCID, DEV_TYPE_SD})
            SetDevTransportForTests(type, nullptr, nullptr);
        plat::SetDrivesForTests(&m_drives);
        plat::SetPcscForTests(&m_pcsc);
        plat::SetScsiForTests(&m_scsi);
    }
    void TearDown() override
    {
        for (IDevice* pDev : m_vecOpen)
            pDev->Release();
        m_vecOpen.clear();
        EXPECT_EQ(m_drives.OpenFiles(), 0u);
        EXPECT_TRUE(m_drives.Violations().empty());
        for (auto& ch : m_vecChannels)
            EXPECT_TRUE(ch->Violations().empty()) << ch->Violations().front();
        DeviceLayerTest::TearDown();
        plat::SetDrivesForTests(nullptr);
        plat::SetPcscForTests(nullptr);
        plat::SetScsiForTests(nullptr);
    }
    // A removable 8 MiB drive whose placeholder is served by a channel to the card.
    CVtSdChannel& AddChannelDrive(char cLetter, vtoken::IVtCard* pCard, const SVtSdOptions& opt = SVtSdOptions(),
                                  uint64_t nSize = 8 * kMiB)
    {
        m_vecChannels.emplace_back(new CVtSdChannel(pCard, opt));
        m_drives.AddDrive(cLetter, plat::DRIVE_TYPE_REMOVABLE, nSize);
        m_drives.PutChannel(cLetter, SD_PLACEHOLDER_NAME, m_vecChannels.back().get());
        return *m_vecChannels.back();
    }
    IDevice* Create(const std::string& strName, TSRV expectRv = TSR_OK)
    {
        IDevice* pDev = nullptr;
        EXPECT_EQ(IDevice::CreateIDevice(strName.c_str(), 0, &pDev), expectRv) << strName;
        if (pDev != nullptr)
            m_vecOpen.push_back(pDev);
        return pDev;
    }
    TSRV Raw(IDevice* pDev, const Bytes& cmd, Bytes* pResp, u32 nRoom = 256)
    {
        pResp->assign(nRoom, 0xEE);
        u32 nCmd = static_cast<u32>(cmd.size()), nResp = nRoom;
        TSRV rv = static_cast<CDevice*>(pDev)->__SendAPDU(cmd.data(), &nCmd, pResp->data(), &nResp);
        pResp->resize(rv == TSR_OK || IS_CARD_SW(rv) ? nResp : nRoom);
        return rv;
    }
    std::vector<std::string> List(TSRV expectRv = TSR_OK)
    {
        char buf[260];
        u32 nSize = sizeof(buf), nCount = 0;
        EXPECT_EQ(CDevSD::EnumDevice(buf, &nSize, &nCount), expectRv);
        std::vector<std::string> out;
        for (u32 i = 0; i < nCount; ++i)
            out.emplace_back(buf + 3 * i);
        return out;
    }

    testsupport::CVirtualClockScope m_clock;
    CVtDrivesDouble m_drives;
    vtoken::CVtPcscDouble m_pcsc;
    vtoken::CVtScsiDouble m_scsi;
    std::vector<std::unique_ptr<CVtSdChannel>> m_vecChannels;
    std::vector<IDevice*> m_vecOpen;
};

TEST_F(SdTest, WhichDrivesAreListed)
{
    CFixedCard card;
    struct {
        char m_cLetter;
        uint32_t m_nType;
        uint64_t m_nSize;
        int m_nFile;  // 0 channel, 1 bad signature, 2 short file, 3 none
        TSRV m_rvCheck;
        bool m_bListed;
    } cases[] = {
        {'A', plat::DRIVE_TYPE_REMOVABLE, 8 * kMiB, 0, TSR_OK, false},
        {'B', plat::DRIVE_TYPE_REMOVABLE, 8 * kMiB, 0, TSR_OK, false},
        {'D', plat::DRIVE_TYPE_FIXED, 8 * kMiB, 0, TSR_OK, false},
        {'E', plat::DRIVE_TYPE_REMOVABLE, 8 * kMiB, 0, TSR_OK, true},
        {'F', plat::DRIVE_TYPE_REMOVABLE, 4 * kMiB, 0, TSR_OK, false},
        {'G', plat::DRIVE_TYPE_REMOVABLE, 5 * kMiB, 0, TSR_OK, true},
        {'H', plat::DRIVE_TYPE_REMOVABLE, 8 * kMiB, 1, TSR_SD_BAD_PLACEHOLDER, false},
        {'I', plat::DRIVE_TYPE_REMOVABLE, 8 * kMiB, 2, TSR_RECV_FAILED, false},
        {'J', plat::DRIVE_TYPE_REMOVABLE, 8 * kMiB, 3, TSR_FILE_NOT_FOUND, false},
        {'K', plat::DRIVE_TYPE_NO_ROOT, 8 * kMiB, 0, TSR_OK, false},
    };
    std::vector<std::string> want;
    for (const auto& c : cases) {
        if (c.m_nFile == 0) {
            AddChannelDrive(c.m_cLetter, &card, SVtSdOptions(), c.m_nSize);
            m_drives.AddDrive(c.m_cLetter, c.m_nType, c.m_nSize);
        } else {
            m_drives.AddDrive(c.m_cLetter, c.m_nType, c.m_nSize);
            if (c.m_nFile != 3)
                m_drives.PutFile(c.m_cLetter, SD_PLACEHOLDER_NAME,
                                 PlaceholderBytes(c.m_nFile != 1, c.m_nFile == 2 ? 700 : 4096));
        }
        const char szDrive[3] = {c.m_cLetter, ':', 0};
        u32 nOffset = 0;
        EXPECT_EQ(CheckPHFileAndLoadCommOffset(szDrive, &nOffset, nullptr, nullptr), c.m_rvCheck) << szDrive;
        if (c.m_bListed)
            want.push_back(szDrive);
    }
    EXPECT_EQ(List(), want);

    // The names of the check: "E:" and "E:\"; anything else is refused.
    u32 nOffset = 0;
    u64 a = 0, b = 0;
    EXPECT_EQ(CheckPHFileAndLoadCommOffset("E:\\", &nOffset, &a, &b), TSR_OK);
    EXPECT_EQ(nOffset, 0x1000u);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    for (const char* bad : {"E", "E:\\x", "", "E:/"})
        EXPECT_NE(CheckPHFileAndLoadCommOffset(bad, &nOffset, nullptr, nullptr), TSR_OK) << bad;
    EXPECT_EQ(CheckPHFileAndLoadCommOffset("E", &nOffset, nullptr, nullptr), TSR_INVALID_PARAM);

    // Through the device layer: the usual mask reaches the SD transport.
    DeviceEnumRecord recs[12];
    u32 nMask = DEV_ENUM_MASK, nCount = 12;
    ASSERT_EQ(IDevice::EnumDevice(&nMask, recs, nullptr, &nCount), TSR_OK);
    ASSERT_EQ(nCount, 2u);
    EXPECT_STREQ(recs[0].szName, "E:");
    EXPECT_EQ(+recs[1].ulType, DEV_TYPE_SD);
}

TEST_F(SdTest, TheMultiStringAndItsSizes)
{
    char buf[260];
    u32 nSize = sizeof(buf), nCount = 99;
    // No drive: two NULs.
    std::memset(buf, 'x', sizeof(buf));
    ASSERT_EQ(CDevSD::EnumDevice(buf, &nSize, &nCount), TSR_OK);
    EXPECT_EQ(nSize, 2u);
    EXPECT_EQ(nCount, 0u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 0);
    nSize = 1;
    EXPECT_EQ(CDevSD::EnumDevice(buf, &nSize, &nCount), TSR_BUFFER_TOO_SMALL);

    CFixedCard card;
    AddChannelDrive('E', &card);
    AddChannelDrive('F', &card);
    nSize = sizeof(buf);
    ASSERT_EQ(CDevSD::EnumDevice(buf, &nSize, &nCount), TSR_OK);
    EXPECT_EQ(nSize, 7u);
    EXPECT_EQ(nCount, 2u);
    EXPECT_EQ(std::string(buf, 7), std::string("E:\0F:\0\0", 7));
    // Counting and sizing only.
    nSize = 0;
    ASSERT_EQ(CDevSD::EnumDevice(nullptr, &nSize, nullptr), TSR_OK);
    EXPECT_EQ(nSize, 7u);
    for (u32 nRoom : {3u, 6u}) {
        nSize = nRoom;
        EXPECT_EQ(CDevSD::EnumDevice(buf, &nSize, &nCount), TSR_BUFFER_TOO_SMALL) << nRoom;
    }
    EXPECT_EQ(CDevSD::EnumDevice(buf, nullptr, &nCount), TSR_INVALID_PARAM);
    nSize = sizeof(buf);
    EXPECT_EQ(CDevSD::EnumDevice(buf, &nSize, nullptr), TSR_INVALID_PARAM);
    m_drives.FailList(true);
    EXPECT_EQ(CDevSD::EnumDevice(buf, &nSize, &nCount), TSR_SD_DRIVE_LIST);
}

// The sleeps before the passes of an exchange that reads nPasses sectors.
std::vector<uint32_t> PassSleeps(uint32_t nPasses)
{
    std::vector<uint32_t> v;
    for (uint32_t p = 0; p < nPasses; ++p) {
        const uint32_t s = p < 10 ? std::vector<uint32_t>{0, 0, 0, 100, 100, 100, 100, 200, 200, 500}[p] : 500;
        if (s != 0)
            v.push_back(s);
    }
    return v;
}

TEST_F(SdTest, TheExchangeScheduleInVirtualTime)
{
    CFixedCard card;
    card.m_answer.m_vecData = Hex("01 02 03 04");
    card.m_answer.m_wSW = 0x6A82;
    CVtSdChannel& ch = AddChannelDrive('E', &card);
    ASSERT_EQ(List(), std::vector<std::string>{"E:"});
    IDevice* pDev = Create("E:");
    ASSERT_NE(pDev, nullptr);
    Bytes resp;
    for (uint32_t nBusy : {0u, 3u, 10u, 106u}) {
        SCOPED_TRACE(nBusy);
        SVtSdOptions opt = ch.GetOptions();
        opt.m_nBusyReads = nBusy;
        ch.SetOptions(opt);
        m_clock.Clock().Clear();
        const uint32_t nReads = ch.CommReads();
        EXPECT_EQ(Raw(pDev, Hex("00 B0 00 00 04"), &resp), 0xC0006A82u);
        EXPECT_EQ(ToHex(resp), "01 02 03 04");
        EXPECT_EQ(ch.CommReads() - nReads, nBusy + 1);
        EXPECT_EQ(m_clock.Clock().Sleeps(), PassSleeps(nBusy + 1));
    }
    // Never answering: exactly 107 reads, about 50 s of virtual sleep.
    SVtSdOptions opt = ch.GetOptions();
    opt.m_bNeverAnswer = true;
    ch.SetOptions(opt);
    m_clock.Clock().Clear();
    const uint32_t nReads = ch.CommReads();
    EXPECT_EQ(Raw(pDev, Hex("00 B0 00 00 04"), &resp), TSR_RECV_FAILED);
    EXPECT_EQ(ch.CommReads() - nReads, 107u);
    EXPECT_EQ(m_clock.Clock().Sleeps(), PassSleeps(107));
    EXPECT_EQ(m_clock.Clock().SleptMs(), 49800u);
}

TEST_F(SdTest, ForeignSectorsTheReloadAndFailedReads)
{
    CFixedCard card;
    card.m_answer.m_vecData = Hex("AA");
    SVtSdOptions opt;
    opt.m_bEcho = true;
    CVtSdChannel& ch = AddChannelDrive('E', &card, opt);
    List();
    IDevice* pDev = Create("E:");
    ASSERT_NE(pDev, nullptr);
    Bytes resp;
    ASSERT_EQ(Raw(pDev, Hex("00 84 00 00 01"), &resp), TSR_OK);
    EXPECT_EQ(ToHex(resp), "AA");
    EXPECT_EQ(ch.Reloads(), 1u);
    EXPECT_EQ(ch.CommReads(), 2u) << "the foreign sector, then the response after the reload";
    std::vector<Bytes> written = ch.WrittenSectors();
    ASSERT_EQ(written.size(), 2u);
    Bytes reload(512, 0);
    std::memcpy(reload.data(), vtoken::kVtSdCommandSig, 16);
    reload[20] = 0xE1;
    EXPECT_EQ(ToHex(written[1]), ToHex(reload)) << "the exact reload bytes";
    // The command sector: signature, 01 80 00 00, the APDU, zeros.
    Bytes command(512, 0);
    std::memcpy(command.data(), vtoken::kVtSdCommandSig, 16);
    command[16] = 0x01;
    command[17] = 0x80;
    const Bytes apdu = Hex("00 84 00 00 01");
    std::copy(apdu.begin(), apdu.end(), command.begin() + 20);
    EXPECT_EQ(ToHex(written[0]), ToHex(command));

    // A token that ignores the reload: five attempts, four reloads, then a failure.
    opt.m_bIgnoreReload = true;
    ch.SetOptions(opt);
    EXPECT_EQ(Raw(pDev, Hex("00 84 00 00 01"), &resp), TSR_RECV_FAILED);
    EXPECT_EQ(ch.Reloads(), 5u);

    // Failed reads are tried again without a reload; five of them end the exchange.
    opt = SVtSdOptions();
    ch.SetOptions(opt);
    m_drives.FailReads(4);
    EXPECT_EQ(Raw(pDev, Hex("00 84 00 00 01"), &resp), TSR_OK);
    EXPECT_EQ(ch.Reloads(), 5u);
    m_drives.FailReads(5);
    EXPECT_EQ(Raw(pDev, Hex("00 84 00 00 01"), &resp), TSR_RECV_FAILED);
    m_drives.FailReads(0);
    // A failed write of the command sector.
    m_drives.FailWrites(1);
    EXPECT_EQ(Raw(pDev, Hex("00 84 00 00 01"), &resp), TSR_SEND_FAILED);
}

TEST_F(SdTest, HostileLengthsRoomAndTheChannelsLife)
{
    CFixedCard card;
    card.m_answer.m_vecData = Hex("01 02 03 04");
    CVtSdChannel& ch = AddChannelDrive('E', &card);

    // Before any enumeration the channel is not ready.
    CDevSD::ResetForTests();
    CDevSD early;
    EXPECT_EQ(early.__OpenDevice("E:"), TSR_SD_NOT_READY);
    List();
    EXPECT_EQ(early.__OpenDevice("E:\\0123456789012345678"), TSR_INVALID_PARAM);
    EXPECT_EQ(early.__OpenDevice(""), TSR_INVALID_PARAM);
    EXPECT_EQ(early.__OpenDevice("Q:"), TSR_FILE_NOT_FOUND);

    IDevice* pDev = Create("E:");
    ASSERT_NE(pDev, nullptr);
    u32 nType = 0;
    ASSERT_EQ(pDev->GetDevType(&nType), TSR_OK);
    EXPECT_EQ(nType, DEV_TYPE_SD);
    Bytes resp;
    EXPECT_EQ(Raw(pDev, Hex("00 B0 00 00 04"), &resp, 3), TSR_BUFFER_TOO_SMALL);
    for (uint32_t nLen : {489u, 490u, 0xFFFFu}) {
        SVtSdOptions opt;
        opt.m_nHostileLength = nLen;
        ch.SetOptions(opt);
        EXPECT_EQ(Raw(pDev, Hex("00 B0 00 00 04"), &resp, 512), TSR_RECV_FAILED) << nLen;
        EXPECT_EQ(resp, Bytes(512, 0xEE));
    }
    SVtSdOptions opt;
    opt.m_nHostileLength = 488;
    ch.SetOptions(opt);
    EXPECT_EQ(Raw(pDev, Hex("00 B0 00 00 04"), &resp, 512), 0xC000A5A5u) << "the sector's last two bytes";
    EXPECT_EQ(resp.size(), 488u);
    ch.SetOptions(SVtSdOptions());

    // The longest command fits the sector; the bytes after a short one are zero again.
    Bytes cmd = Hex("00 D6 00 00 FF");
    cmd.resize(5 + 255, 0x77);
    EXPECT_EQ(Raw(pDev, cmd, &resp), TSR_OK);
    EXPECT_EQ(Raw(pDev, Hex("00 B0 00 00 04"), &resp), TSR_OK);
    cmd.resize(493, 0x77);
    EXPECT_EQ(Raw(pDev, cmd, &resp), TSR_INVALID_PARAM);
    EXPECT_EQ(Raw(pDev, Hex("00 B0 00 00"), &resp), TSR_INVALID_PARAM);

    // After the close the object's exchanges find no open record.
    static_cast<CDevice*>(pDev)->__CloseDevice();
    EXPECT_EQ(Raw(pDev, Hex("00 B0 00 00 04"), &resp), TSR_INVALID_HANDLE);
    CDevSD never;
    EXPECT_EQ(Raw(&never, Hex("00 B0 00 00 04"), &resp), TSR_INVALID_PARAM);
}

TEST_F(SdTest, TheTokenCommandSuite)
{
    vtoken::CVirtualToken token;
    ASSERT_EQ(vtoken::VtFormatToken(token, vtoken::SVtFormatParams()), TSR_OK);
    vtoken::SVtOptions opt = token.GetOptions();
    opt.m_nMaxAnswerData = vtoken::VT_SD_MAX_ANSWER_DATA;
    token.SetOptions(opt);
    SVtSdOptions sd;
    sd.m_nCommOffset = 0x3E00;
    sd.m_nBusyReads = 2;
    AddChannelDrive('E', &token, sd);
    IDevice* pDev = Create("E:");
    ASSERT_NE(pDev, nullptr);
    suitetest::SSuiteRecord rec;
    EXPECT_EQ(suitetest::RunTokenSuite(pDev, &rec), "");
    EXPECT_EQ(suitetest::CheckTokenSuite(token, rec), "");
}

// The token tells an APDU's length from the command itself: its table must agree with
// every command the host sends. The suite's commands, logged raw by a token behind
// another transport, each padded with the zeros of the command sector.
TEST_F(SdTest, TheTokensLengthTableAgreesWithTheHostsCommands)
{
    vtoken::CVirtualToken token;
    ASSERT_EQ(vtoken::VtFormatToken(token, vtoken::SVtFormatParams()), TSR_OK);
    vtoken::SVtOptions opt = token.GetOptions();
    opt.m_bRawApduLog = true;
    token.SetOptions(opt);
    const std::string strPath =
        "\\\\?\\usbstor#cdrom&ven_tessarin&prod_tessarin_key#sg1#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
    m_scsi.AddDevice(strPath, plat::SCSI_CLASS_CDROM, &token);
    IDevice* pDev = Create(strPath);
    ASSERT_NE(pDev, nullptr);
    suitetest::SSuiteRecord rec;
    ASSERT_EQ(suitetest::RunTokenSuite(pDev, &rec), "");
    size_t nChecked = 0;
    for (const vtoken::SVtApduLogEntry& e : token.GetApduLog()) {
        Bytes area(vtoken::VT_SD_MAX_APDU, 0);
        std::copy(e.m_vecCommand.begin(), e.m_vecCommand.end(), area.begin());
        // A secret command is logged without its data: its length is its header and P3 data bytes.
        const size_t nWant = e.m_bRedacted ? 5u + e.m_vecCommand[4] : e.m_vecCommand.size();
        EXPECT_EQ(vtoken::VtSdCommandLength(area.data(), area.size()), nWant)
            << ToHex(Bytes(e.m_vecCommand.begin(), e.m_vecCommand.begin() + 5));
        ++nChecked;
    }
    EXPECT_GT(nChecked, 30u);
}

// The channel's comm offset comes from the placeholder file: only a whole sector past the
// descriptor and inside the file is written to; any other is a device error of the drive,
// which is still listed.
TEST_F(SdTest, TheCommOffsetMustLieInsideTheFilePastTheDescriptor)
{
    CFixedCard card;
    card.m_answer.m_vecData = Hex("01 02");
    struct {
        uint32_t m_nOffset;
        uint64_t m_nFileSize;
        TSRV m_rv;
    } cases[] = {
        {0, 64 * 1024, TSR_DEVICE_ERROR},            // the file's first sector
        {512, 64 * 1024, TSR_DEVICE_ERROR},          // the descriptor
        {1000, 64 * 1024, TSR_DEVICE_ERROR},         // not a sector boundary
        {0x1100, 64 * 1024, TSR_DEVICE_ERROR},       // not a sector boundary
        {0xFFFFFE00u, 64 * 1024, TSR_DEVICE_ERROR},  // far beyond the file's end
        {64 * 1024, 64 * 1024, TSR_DEVICE_ERROR},    // just past the end
        {1024, 64 * 1024, TSR_OK},
        {64 * 1024 - 512, 64 * 1024, TSR_OK},
        {0x1000, 0x1200, TSR_OK},
    };
    char cLetter = 'E';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_nOffset);
        // A refused offset in a plain file (the token's side serves only sound ones).
        const std::string strDrive = std::string(1, cLetter) + ":";
        if (c.m_rv != TSR_OK) {
            m_drives.AddDrive(cLetter, plat::DRIVE_TYPE_REMOVABLE, 8 * kMiB);
            m_drives.PutFile(cLetter, SD_PLACEHOLDER_NAME, PlaceholderBytes(true, c.m_nFileSize, c.m_nOffset));
        } else {
            SVtSdOptions opt;
            opt.m_nCommOffset = c.m_nOffset;
            opt.m_nFileSize = c.m_nFileSize;
            AddChannelDrive(cLetter, &card, opt);
        }
        ++cLetter;
        const std::vector<std::string> vecListed = List();
        EXPECT_NE(std::find(vecListed.begin(), vecListed.end(), strDrive), vecListed.end());
        u32 nOffset = 0x5A5A5A5A;
        EXPECT_EQ(CheckPHFileAndLoadCommOffset(strDrive.c_str(), &nOffset, nullptr, nullptr), c.m_rv);
        EXPECT_EQ(nOffset, c.m_rv == TSR_OK ? c.m_nOffset : 0x5A5A5A5Au);
        IDevice* pDev = Create(strDrive, c.m_rv);
        if (c.m_rv != TSR_OK) {
            EXPECT_EQ(pDev, nullptr);
            continue;
        }
        ASSERT_NE(pDev, nullptr);
        Bytes resp;
        EXPECT_EQ(Raw(pDev, Hex("00 84 00 00 02"), &resp), TSR_OK);
        EXPECT_EQ(ToHex(resp), "01 02");
    }
}

// An answer longer than the caller's room is logged with the response sector's header
// only: the data after the length field are the token's answer.
TEST_F(SdTest, TheBufferTooSmallLineCarriesNoAnswerData)
{
    CFixedCard card;
    card.m_answer.m_vecData = Fill(10, 0x5C);
    AddChannelDrive('E', &card);
    IDevice* pDev = Create("E:");
    ASSERT_NE(pDev, nullptr);

    testsupport::TempDir dir;
    CLogManager::DeleteInstance();
    CLogManager::GetInstance()->Init(dir.Path().c_str(), "SD", 0, 2, TS_LOG_DBG, false);
    Bytes resp;
    EXPECT_EQ(Raw(pDev, Hex("00 B0 00 00 0A"), &resp, 4), TSR_BUFFER_TOO_SMALL);
    CLogManager::DeleteInstance();

    const std::string strLog = testsupport::ReadFolderText(dir.Path());
    // The signature, the state, three bytes and the length 00 0A; no answer byte.
    const std::string strHeader =
        ToHex(Cat(Bytes(vtoken::kVtSdResponseSig, vtoken::kVtSdResponseSig + 16), Hex("00 00 00 00 00 0A")));
    const size_t nAt = strLog.find("BuffTooSmall-32:");
    ASSERT_NE(nAt, std::string::npos) << strLog;
    const std::string strLine = strLog.substr(nAt, strLog.find('\n', nAt) - nAt);
    EXPECT_NE(strLine.find(strHeader.substr(0, 3 * 16 - 1)), std::string::npos) << strLine;
    EXPECT_EQ(strLine.find("5C"), std::string::npos) << strLine;
    EXPECT_NE(strLine.find("00 0A"), std::string::npos) << strLine;
}

// A drives service that notes the buffers of the sector transfers, so that a test can look
// at the channel's sector buffer once the exchange is over.
class CSectorWatchDrives : public CVtDrivesDouble {
public:
    uint32_t Read(plat::SECTOR_FILE f, void* buf, uint32_t len) override
    {
        m_watch.Note(buf, len);
        return CVtDrivesDouble::Read(f, buf, len);
    }
    uint32_t Write(plat::SECTOR_FILE f, const void* buf, uint32_t len) override
    {
        m_watch.Note(buf, len);
        return CVtDrivesDouble::Write(f, buf, len);
    }
    CBufferWatch m_watch;
};

TEST_F(SdTest, TheSectorBufferIsWipedOnEveryReturn)
{
    const uint8_t kSecret = 0xB6;  // never in a log line's text
    CSectorWatchDrives drives;
    plat::SetDrivesForTests(&drives);
    CFixedCard card;
    CVtSdChannel ch(&card, SVtSdOptions());
    drives.AddDrive('E', plat::DRIVE_TYPE_REMOVABLE, 8 * kMiB);
    drives.PutChannel('E', SD_PLACEHOLDER_NAME, &ch);
    List();
    IDevice* pDev = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice("E:", 0, &pDev), TSR_OK);

    struct {
        const char* m_pszName;
        uint32_t m_nRoom;
        uint16_t m_wSW;
        uint32_t m_nHostile, m_nFailReads, m_nFailWrites;
        bool m_bNever;
        TSRV m_rv;
    } cases[] = {
        {"answer copied", 64, 0x9000, 0, 0, 0, false, TSR_OK},
        {"status word", 64, 0x6A82, 0, 0, 0, false, 0xC0006A82u},
        {"room too small", 8, 0x9000, 0, 0, 0, false, TSR_BUFFER_TOO_SMALL},
        {"length beyond the sector", 64, 0x9000, 489, 0, 0, false, TSR_RECV_FAILED},
        {"command sector not written", 64, 0x9000, 0, 0, 1, false, TSR_SEND_FAILED},
        {"no response sector", 64, 0x9000, 0, 5, 0, false, TSR_RECV_FAILED},
        {"never answers", 64, 0x9000, 0, 0, 0, true, TSR_RECV_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_pszName);
        card.m_answer.m_vecData = Bytes(40, kSecret);
        card.m_answer.m_wSW = c.m_wSW;
        SVtSdOptions opt;
        opt.m_nHostileLength = c.m_nHostile;
        opt.m_bNeverAnswer = c.m_bNever;
        ch.SetOptions(opt);
        drives.FailReads(c.m_nFailReads);
        drives.FailWrites(c.m_nFailWrites);
        drives.m_watch.Clear();
        Bytes cmd = Hex("00 D6 00 00 20");
        cmd.resize(37, kSecret);
        Bytes resp(64);
        u32 nCmd = static_cast<u32>(cmd.size()), nResp = c.m_nRoom;
        const TSRV rv = static_cast<CDevice*>(pDev)->__SendAPDU(cmd.data(), &nCmd, resp.data(), &nResp);
        EXPECT_EQ(rv, c.m_rv);
        EXPECT_FALSE(drives.m_watch.Empty());
        EXPECT_EQ(drives.m_watch.BytesLeft(kSecret), 0u);
        if (rv != TSR_OK && !IS_CARD_SW(rv))
            ch.AbandonExchange();
    }
    drives.FailReads(0);
    drives.FailWrites(0);
    pDev->Release();
    EXPECT_EQ(drives.OpenFiles(), 0u);
    plat::SetDrivesForTests(&m_drives);
}

// The usual mask over the real doubles of all three transports: a CD-ROM-class token, a
// reader with a card and an SD card, in that order, with their indexes and types; each is
// created by its name and answers. A failing SD listing leaves the others listed.
TEST_F(SdTest, TheUsualMaskListsAllThreeTransportsInOrder)
{
    CFixedCard cdCard, readerCard, sdCard;
    cdCard.m_answer.m_vecData = Hex("02");
    readerCard.m_answer.m_vecData = Hex("08");
    sdCard.m_answer.m_vecData = Hex("10");
    const std::string strCdrom =
        "\\\\?\\usbstor#cdrom&ven_tessarin&prod_tessarin_key#sg1#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
    m_scsi.AddDevice(strCdrom, plat::SCSI_CLASS_CDROM, &cdCard);
    m_scsi.AddDevice("\\\\?\\usbstor#disk&ven_tessarin&prod_usb_key#sg2#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
                     plat::SCSI_CLASS_DISK, &cdCard);
    const std::string strReader = vtoken::CVtPcscDouble::MakerReaderName(0);
    ASSERT_TRUE(m_pcsc.AddReader(strReader, &readerCard));
    AddChannelDrive('E', &sdCard);

    DeviceEnumRecord recs[12];
    u32 nMask = DEV_ENUM_MASK, nCount = 12;
    ASSERT_EQ(IDevice::EnumDevice(&nMask, recs, nullptr, &nCount), TSR_OK);
    ASSERT_EQ(nCount, 3u);
    const struct {
        std::string m_strName;
        u32 m_nType;
        const char* m_pszAnswer;
    } want[] = {{strCdrom, DEV_TYPE_UDK_CDROM, "02"}, {strReader, DEV_TYPE_CCID, "08"}, {"E:", DEV_TYPE_SD, "10"}};
    for (u32 i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recs[i].szName, want[i].m_strName);
        EXPECT_EQ(+recs[i].ulType, want[i].m_nType);
        EXPECT_EQ(+recs[i].ulIndex, i);
    }

    // Into names: the same order, and each name is created as its transport's device.
    char names[12][TS_DEV_NAME_LEN] = {};
    nCount = 12;
    ASSERT_EQ(IDevice::EnumDevice(&nMask, nullptr, names, &nCount), TSR_OK);
    ASSERT_EQ(nCount, 3u);
    for (u32 i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(names[i], want[i].m_strName);
        IDevice* pDev = Create(names[i]);
        ASSERT_NE(pDev, nullptr);
        u32 nType = 0;
        ASSERT_EQ(pDev->GetDevType(&nType), TSR_OK);
        EXPECT_EQ(nType, want[i].m_nType);
        Bytes resp;
        EXPECT_EQ(Raw(pDev, Hex("00 84 00 00 01"), &resp), TSR_OK);
        EXPECT_EQ(ToHex(resp), want[i].m_pszAnswer);
    }

    // The SD listing fails: the result is its code, the others stay listed.
    m_drives.FailList(true);
    nCount = 12;
    EXPECT_EQ(IDevice::EnumDevice(&nMask, recs, nullptr, &nCount), TSR_SD_DRIVE_LIST);
    ASSERT_EQ(nCount, 2u);
    EXPECT_EQ(recs[0].szName, strCdrom);
    EXPECT_EQ(recs[1].szName, strReader);
    EXPECT_EQ(+recs[1].ulIndex, 1u);
    m_drives.FailList(false);
}

}  // namespace
