// Token formatting against the virtual token behind the smart-card service double: the
// commands it sends in their order, the record checks that send nothing, the refusals it
// tolerates, the cache clean-up on late failures, the application size, and the state it
// leaves compared with the card tests' hand-made formatting.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// First: the fixture's headers bring the system's on Windows (see IDevice.h).
#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"
#include "vtoken/fixture/VtFormatKey.h"
#include "vtoken/pcsc/VtPcscDouble.h"

#include "Production/FormatKey/FormatKey.h"
#include "common/log/Logger.h"
#include "common/settings/Settings.h"
#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "platform/PlatPcsc.h"
#include "support/TestBytes.h"
#include "support/TestSupport.h"

namespace {

using namespace vtoken;
typedef std::vector<uint8_t> Bytes;

using testsupport::ToHex;

const char kSerial[] = "5453565400000001";  // the virtual token's default serial number
const uint32_t kMFFiles = 0x700;            // key file, application list, format information
const uint32_t kDefaultRoom = 0x10000 - kMFFiles;

// The commands of a format run as text: whole where they carry nothing secret or fresh,
// the header of an external authentication (its cryptogram is new each time), the
// header, key type and attributes of a WRITE KEY, and the header of an UPDATE BINARY
// followed by " ..." (as PlainWrite writes them).
std::vector<std::string> SentShort(const CVirtualToken& t)
{
    std::vector<std::string> out;
    for (const SVtApduLogEntry& e : t.GetApduLog()) {
        Bytes cmd = e.m_vecCommand;
        const uint8_t byIns = cmd.size() > 1 ? cmd[1] : 0;
        if (cmd.size() > 5 && byIns == 0x82)
            cmd.resize(5);
        if (cmd.size() > 10 && byIns == 0xD4)
            cmd.resize(10);
        if (cmd.size() > 5 && byIns == 0xD6)
            cmd.resize(5);
        out.push_back(ToHex(cmd) + (byIns == 0xD6 ? " ..." : ""));
    }
    return out;
}

void Append(std::vector<std::string>& v, const std::vector<std::string>& more)
{
    v.insert(v.end(), more.begin(), more.end());
}

// What the device's file write sends for nLen bytes from offset 0 of a file: its selection,
// the file information and pieces of 128 bytes (the data replaced by their count).
std::vector<std::string> PlainWrite(const std::string& strFid, uint32_t nLen)
{
    std::vector<std::string> v{"00 A4 00 00 02 " + strFid, "80 34 01 00 0A"};
    for (uint32_t nOff = 0; nOff < nLen; nOff += 128)
        v.push_back(ToHex(Bytes{0x00, 0xD6, static_cast<uint8_t>(nOff >> 8), static_cast<uint8_t>(nOff), 0x80}) +
                    " ...");
    return v;
}

const std::string kSelectMF = "00 A4 00 00 02 3F 00";
const std::string kGetSN = "80 32 00 00 31";
const std::string kChallenge = "00 84 00 00 08";
const std::string kErase = "80 0E 00 00 00";

// The label in its field, the divisor and key record 3F as the fixture's default record.
FormatInfo DefaultRecord()
{
    FormatInfo info;
    EXPECT_EQ(TSR_OK, VtFormatInfoOf(SVtFormatParams(), &info));
    return info;
}

std::string StoredLabel(const Bytes& c)
{
    const char* p = reinterpret_cast<const char*>(&c[0x54]);
    return std::string(p, strnlen(p, 32));
}

uint32_t Le32(const Bytes& v, size_t nAt)
{
    return static_cast<uint32_t>(v.at(nAt)) | (static_cast<uint32_t>(v.at(nAt + 1)) << 8) |
           (static_cast<uint32_t>(v.at(nAt + 2)) << 16) | (static_cast<uint32_t>(v.at(nAt + 3)) << 24);
}

// The master file as formatting leaves it, read through the inspection interface.
void ExpectFormatted(const CVirtualToken& t, const std::string& strLabel, uint32_t nAppSize)
{
    SVtFileView mf;
    ASSERT_TRUE(t.InspectFile({0x3F00}, &mf));
    EXPECT_EQ(VT_FILE_MF, mf.m_eKind);
    EXPECT_EQ((std::vector<uint16_t>{0x0000, 0x000A, 0x0001}), mf.m_vecChildren);
    std::vector<SVtKeyRecord> keys;
    ASSERT_TRUE(t.InspectKeys({0x3F00}, &keys));
    EXPECT_EQ(6u, keys.size());
    SVtFileView app;
    ASSERT_TRUE(t.InspectFile({0x3F00, 0x000A}, &app));
    EXPECT_EQ(Bytes(0x300, 0), app.m_vecContent);
    SVtFileView fi;
    ASSERT_TRUE(t.InspectFile({0x3F00, 0x0001}, &fi));
    ASSERT_EQ(256u, fi.m_vecContent.size());
    EXPECT_EQ(strLabel, StoredLabel(fi.m_vecContent));
    EXPECT_EQ(nAppSize, Le32(fi.m_vecContent, 0x94));
    EXPECT_EQ(strLabel, t.GetAttributes().m_strLabel);
}

// A virtual token in the first maker's reader of the service double, opened through the
// PC/SC transport, and the three caches that formatting cleans.
class FormatKeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TSKeyMgrInit();
        plat::SetPcscForTests(&m_pcsc);
        ASSERT_TRUE(m_pcsc.AddReader(CVtPcscDouble::MakerReaderName(0), &m_token));
        ASSERT_EQ(TSR_OK, IDevice::CreateIDevice(CVtPcscDouble::MakerReaderName(0).c_str(), 0, &m_pDev));
        for (uint32_t nKind : {CACHE_KIND_DEV, CACHE_KIND_SESSIONKEY, CACHE_KIND_FORMATINFO}) {
            uint32_t n = nKind;
            m_pCaches[nKind] = ICache::CreateCache(CacheMappingName(nKind), &n);
            ASSERT_NE(nullptr, m_pCaches[nKind]);
            m_pCaches[nKind]->Clear();
        }
        m_token.ClearApduLog();
        m_pcsc.ClearCallLog();
    }
    void TearDown() override
    {
        for (ICache*& p : m_pCaches) {
            if (p != nullptr)
                p->Release();
            p = nullptr;
        }
        if (m_pDev != nullptr)
            m_pDev->Release();
        TSKeyMgrFinal();
        plat::SetPcscForTests(nullptr);
    }

    // A record under the key in each of the three caches.
    void FillCaches(const std::string& strKey)
    {
        uint8_t byValue[CACHE_VALUE_SIZE];
        std::memset(byValue, 0x5A, sizeof(byValue));
        for (uint32_t nKind : {CACHE_KIND_SESSIONKEY, CACHE_KIND_FORMATINFO}) {
            uint32_t nLen = static_cast<uint32_t>(strKey.size());
            ASSERT_EQ(TSR_OK, m_pCaches[nKind]->SetInfo(strKey.c_str(), &nLen, byValue));
        }
        uint32_t nLen = static_cast<uint32_t>(strKey.size());
        uint32_t nItem = DEV_CACHE_ITEM_VALID, nValid = 1;
        ASSERT_EQ(TSR_OK, m_pCaches[CACHE_KIND_DEV]->SetInfo(strKey.c_str(), &nLen, &nValid, &nItem));
    }
    // How many of the three caches hold a record under the key.
    int CachedUnder(const std::string& strKey)
    {
        int n = 0;
        for (uint32_t nKind : {CACHE_KIND_DEV, CACHE_KIND_SESSIONKEY, CACHE_KIND_FORMATINFO}) {
            uint32_t nOffset = 0;
            n += static_cast<int>(
                m_pCaches[nKind]->FindOffset(strKey.c_str(), static_cast<uint32_t>(strKey.size()), &nOffset));
        }
        return n;
    }

    CVirtualToken m_token;
    CVtPcscDouble m_pcsc;
    IDevice* m_pDev = nullptr;
    ICache* m_pCaches[5] = {};
};

// The commands of a whole format run with the default record, as SentShort shows them.
// The answers to reset are reader requests that reach the card as a reset ("00 00 00 00
// 00"); each selection of a directory asks for the serial number (the device layer then
// forgets the login flag). With bEraseMF the master file is there when the erase of step
// 8 selects it, so that the authenticated erase follows.
std::vector<std::string> FormatSequence(bool bEraseMF)
{
    const std::string kReset = "00 00 00 00 00";
    std::vector<std::string> v{kReset,           kChallenge,
                               "00 82 00 01 10",  // clearing authentication
                               kErase,           kGetSN,     ToHex(testsupport::LabelCommand("Virtual Token")),
                               kReset,           kSelectMF};
    if (bEraseMF)
        Append(v, {kGetSN, kChallenge, "00 82 00 01 0C", kErase});
    Append(v, {"80 2A 00 00 08 FF FF FF FF FF FF FF FF",
               "80 E0 00 00 18 3F 00 3F 00 F1 F1 01 00 00 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31 00", kSelectMF,
               kGetSN, "80 E0 02 00 0B 1E 00 00 03 00 F0 F0 00 00 FF 00",
               // WRITE KEY: P2, the key's type and its four attribute bytes (record 3F:
               // 16 * 15 + 3).
               "80 D4 01 00 15 F9 F0 16 FF 12", "80 D4 01 01 15 F9 F0 32 AA 13", "80 D4 01 01 15 F7 F0 22 00 10",
               "80 D4 01 01 15 F8 F0 22 00 10", "80 D4 01 00 15 3F F0 32 FF F3", "80 D4 01 00 15 F6 F0 32 00 10",
               "80 E0 02 00 0B 00 00 0A 03 00 F0 33 02 00 FF 00", "00 A4 00 00 02 00 0A"});
    Append(v, PlainWrite("00 0A", 0x300));
    Append(v, {"80 E0 02 00 0B 00 00 01 01 00 F0 33 03 00 FF 00", "00 A4 00 00 02 00 01", "80 26 00 00 02"});
    Append(v, PlainWrite("00 01", 0x100));
    return v;
}

TEST_F(FormatKeyTest, SendsTheCommandsInTheirOrder)
{
    SVtOptions opt = m_token.GetOptions();
    opt.m_bRawApduLog = true;  // so that the key records' types and attributes can be read
    m_token.SetOptions(opt);
    FormatInfo info = DefaultRecord();
    // Caller's bytes that the token's copy does not get.
    std::memset(info.byReserved98, 0xA5, sizeof(info.byReserved98));
    const FormatInfo before = info;
    // A blank token: the erase of step 8 finds no master file.
    ASSERT_EQ(TSR_OK, FormatKey(m_pDev, &info));
    EXPECT_EQ(FormatSequence(false), SentShort(m_token));

    // A formatted token that refuses the first erase: the erase after the external
    // authentication (whose cryptogram and MAC the token checks) empties it.
    m_token.ClearApduLog();
    m_token.AddFault(SVtFaultRule::ForIns(0x80, 0x0E, 0x6982));
    FormatInfo again = before;
    ASSERT_EQ(TSR_OK, FormatKey(m_pDev, &again));
    EXPECT_EQ(FormatSequence(true), SentShort(m_token));

    // Record 3F holds the caller's key material.
    SVtKeyRecord key;
    ASSERT_TRUE(m_token.InspectKey({0x3F00}, 0x3F, 0x00, &key));
    EXPECT_EQ(Bytes(before.byMFKey, before.byMFKey + 16), key.m_vecKey);

    // The caller's record gets the application size and keeps everything else; the
    // token's copy has the key record's fields and the tail cleared.
    FormatInfo expectRecord = before;
    expectRecord.ulAppSize = kDefaultRoom - 32;
    EXPECT_EQ(0, std::memcmp(&expectRecord, &info, sizeof(info)));
    SVtFileView fi;
    ASSERT_TRUE(m_token.InspectFile({0x3F00, 0x0001}, &fi));
    Bytes expectFile(reinterpret_cast<const uint8_t*>(&expectRecord),
                     reinterpret_cast<const uint8_t*>(&expectRecord) + sizeof(expectRecord));
    std::fill(expectFile.begin() + 0x2C, expectFile.begin() + 0x54, 0);
    std::fill(expectFile.begin() + 0x98, expectFile.end(), 0);
    expectFile.resize(256, 0);
    EXPECT_EQ(expectFile, fi.m_vecContent);
    ExpectFormatted(m_token, "Virtual Token", kDefaultRoom - 32);
}

TEST_F(FormatKeyTest, RefusesABadRecordBeforeSendingAnything)
{
    struct {
        const char* m_szName;
        void (*m_pfnSpoil)(FormatInfo&);
    } const kCases[] = {
        {"application model 1 with the application directory",
         [](FormatInfo& i) {
             i.byCommonAppModel = 1;
             i.bySafeApp = 1;
         }},
        {"empty label", [](FormatInfo& i) { std::memset(i.szLabel, 0, sizeof(i.szLabel)); }},
        {"key length 0", [](FormatInfo& i) { i.ulMFKeyLen = 0; }},
        {"key length 33", [](FormatInfo& i) { i.ulMFKeyLen = 33; }},
        {"key length far out", [](FormatInfo& i) { i.ulMFKeyLen = 0xFFFFFFFF; }},
        {"divisor 0", [](FormatInfo& i) { i.ulAppSize = 0; }},
    };
    FillCaches(kSerial);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.m_szName);
        FormatInfo info = DefaultRecord();
        c.m_pfnSpoil(info);
        const FormatInfo before = info;
        EXPECT_EQ(TSR_INVALID_PARAM, FormatKey(m_pDev, &info));
        EXPECT_EQ(0, std::memcmp(&before, &info, sizeof(info)));
    }
    EXPECT_EQ(TSR_INVALID_PARAM, FormatKey(m_pDev, nullptr));
    FormatInfo good = DefaultRecord();
    EXPECT_EQ(TSR_INVALID_PARAM, FormatKey(nullptr, &good));
    EXPECT_TRUE(m_token.GetApduLog().empty());
    EXPECT_TRUE(m_pcsc.GetCallLog().empty());
    EXPECT_EQ(3, CachedUnder(kSerial));

    // Either flag alone is formatted; a label that fills its field has no terminator.
    FormatInfo info = DefaultRecord();
    info.bySafeApp = 1;
    std::memset(info.szLabel, 'L', sizeof(info.szLabel));
    info.ulMFKeyLen = 32;
    ASSERT_EQ(TSR_OK, FormatKey(m_pDev, &info));
    ExpectFormatted(m_token, std::string(32, 'L'), kDefaultRoom - 32);
    SVtKeyRecord key;
    ASSERT_TRUE(m_token.InspectKey({0x3F00}, 0x3F, 0x00, &key));
    EXPECT_EQ(32u, key.m_vecKey.size());
}

TEST_F(FormatKeyTest, FormatsWhenTheTokenRefusesTheToleratedSteps)
{
    struct {
        const char* m_szName;
        bool m_bFormatted;  // start from a formatted token instead of a blank one
        std::vector<SVtFaultRule> m_vecRules;
    } const kCases[] = {
        {"clearing authentication", false, {SVtFaultRule::ForHeader(0x00, 0x82, 0x00, 0x01, 0x6982)}},
        {"both erases", false, {SVtFaultRule::ForIns(0x80, 0x0E, 0x6985)}},
        {"every challenge", false, {SVtFaultRule::ForIns(0x00, 0x84, 0x6D00)}},
        {"the preparation of the master file", false, {SVtFaultRule::ForIns(0x80, 0x2A, 0x6D00)}},
        {"the preparation on a used token", true, {SVtFaultRule::ForIns(0x80, 0x2A, 0x6D00)}},
        {"clearing authentication and first erase, used token",
         true,
         {SVtFaultRule::ForHeader(0x00, 0x82, 0x00, 0x01, 0x6982), SVtFaultRule::ForIns(0x80, 0x0E, 0x6985)}},
    };
    const std::vector<uint8_t> vecBlank = m_token.SaveState();
    FormatInfo first = DefaultRecord();
    ASSERT_EQ(TSR_OK, FormatKey(m_pDev, &first));
    const std::vector<uint8_t> vecFormatted = m_token.SaveState();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.m_szName);
        ASSERT_EQ(TSR_OK, m_token.LoadState(c.m_bFormatted ? vecFormatted : vecBlank));
        m_token.ClearFaults();
        m_token.ClearApduLog();
        for (SVtFaultRule rule : c.m_vecRules) {
            // On a used token only the first command of the kind is refused, so that the
            // authenticated erase gets through.
            rule.m_nCount = c.m_bFormatted ? 1 : 0;
            m_token.AddFault(rule);
        }
        FormatInfo info = DefaultRecord();
        EXPECT_EQ(TSR_OK, FormatKey(m_pDev, &info));
        ExpectFormatted(m_token, "Virtual Token", kDefaultRoom - 32);
        size_t nRefused = 0;
        for (const SVtApduLogEntry& e : m_token.GetApduLog())
            nRefused += e.m_bInjected ? 1 : 0;
        EXPECT_LE(c.m_vecRules.size(), nRefused);
    }
}

TEST_F(FormatKeyTest, CleansTheCachesOnEveryExitAfterTheErase)
{
    struct {
        const char* m_szName;
        SVtFaultRule m_rule;
    } const kCases[] = {
        {"label", SVtFaultRule::ForIns(0x80, 0x30, 0x6985)},
        {"selection of the new master file", SVtFaultRule::ForHeader(0x00, 0xA4, 0x00, 0x00, 0x6A82, 2)},
        {"key file", SVtFaultRule::ForHeader(0x80, 0xE0, 0x02, 0x00, 0x6A89)},
        {"sixth key record", SVtFaultRule::ForIns(0x80, 0xD4, 0x6581, 6)},
        {"application list", SVtFaultRule::ForHeader(0x80, 0xE0, 0x02, 0x00, 0x6A84, 2)},
        {"room", SVtFaultRule::ForIns(0x80, 0x26, 0x6F00)},
        {"last piece of the format information", SVtFaultRule::ForIns(0x00, 0xD6, 0x6581, 8)},
    };
    const std::vector<uint8_t> vecBlank = m_token.SaveState();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.m_szName);
        ASSERT_EQ(TSR_OK, m_token.LoadState(vecBlank));
        m_token.ClearFaults();
        m_token.AddFault(c.m_rule);
        FillCaches(kSerial);
        FillCaches("OTHERTOKEN01");
        FormatInfo info = DefaultRecord();
        EXPECT_EQ(CARD_SW(c.m_rule.m_wSW), FormatKey(m_pDev, &info));
        EXPECT_EQ(0u, m_token.PendingFaults());
        EXPECT_EQ(0, CachedUnder(kSerial));
        EXPECT_EQ(3, CachedUnder("OTHERTOKEN01"));
    }

    // A token that does not tell its serial number: the device object's serial keys the
    // clean-up.
    ASSERT_EQ(TSR_OK, m_token.LoadState(vecBlank));
    m_token.ClearFaults();
    SVtFaultRule noSerial = SVtFaultRule::ForIns(0x80, 0x32, 0x6D00);
    noSerial.m_nCount = 0;
    m_token.AddFault(noSerial);
    m_token.AddFault(SVtFaultRule::ForIns(0x80, 0x26, 0x6F00));
    FillCaches("DEVICEOBJECT");
    FormatInfo info = DefaultRecord();
    EXPECT_EQ(CARD_SW(0x6F00), FormatKey(m_pDev, &info, "DEVICEOBJECT"));
    EXPECT_EQ(0, CachedUnder("DEVICEOBJECT"));

    // A failure before the erase leaves the caches alone.
    FillCaches(kSerial);
    m_pcsc.FailNext(VT_PCSC_RECONNECT, plat::PCSC_E_NO_SMARTCARD);
    m_token.ClearApduLog();
    info = DefaultRecord();
    EXPECT_NE(TSR_OK, FormatKey(m_pDev, &info));
    EXPECT_TRUE(m_token.GetApduLog().empty());
    EXPECT_EQ(3, CachedUnder(kSerial));
}

TEST_F(FormatKeyTest, ApplicationSizeFromTheRoom)
{
    struct {
        uint32_t m_nRoom;
        uint32_t m_nDivisor;
        TSRV m_rv;
        uint32_t m_nAppSize;
    } const kCases[] = {
        {40000, 1, TSR_OK, 39968},
        {40000, 4, TSR_OK, 9968},
        {0x20000, 2, TSR_OK, 0x10000 - 32},  // a four-byte room answer
        {33 * 7 + 6, 7, TSR_OK, 1},          // the smallest size
        {33 * 7 - 1, 7, TSR_INVALID_PARAM, 0},
        {32 * 4, 4, TSR_INVALID_PARAM, 0},
        {40000, 0xFFFFFFFF, TSR_INVALID_PARAM, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.m_nRoom) + " / " + std::to_string(c.m_nDivisor));
        CVirtualToken t;
        SVtDeviceAttributes a = t.GetAttributes();
        a.m_nCapacity = c.m_nRoom + kMFFiles;
        ASSERT_TRUE(t.SetAttributes(a));
        SVtFormatParams p;
        p.m_nAppDivisor = c.m_nDivisor;
        FormatInfo written;
        EXPECT_EQ(c.m_rv, VtFormatTokenWithFormatKey(t, p, &written));
        SVtFileView fi;
        ASSERT_TRUE(t.InspectFile({0x3F00, 0x0001}, &fi));
        if (c.m_rv == TSR_OK) {
            EXPECT_EQ(c.m_nAppSize, Le32(fi.m_vecContent, 0x94));
            EXPECT_EQ(c.m_nAppSize, written.ulAppSize);
        } else {
            EXPECT_EQ(Bytes(256, 0), fi.m_vecContent);  // nothing written
        }
    }
}

// The tests above the card's own format through FormatKey, the card's own tests by hand:
// both leave the same token.
TEST(FormatKeyFixture, LeavesTheSameTokenAsTheHandMadeFormatting)
{
    for (const SVtFormatParams& p : {SVtFormatParams(), [] {
                                         SVtFormatParams q;
                                         q.m_strLabel = std::string(32, 'Q');
                                         q.m_nAppDivisor = 3;
                                         q.m_byDevAuthRetry = 6;
                                         q.m_vecDevAuthKey = Bytes(24, 0x42);
                                         q.m_byAppModel = COMMON_MODEL_CONFIG;
                                         return q;
                                     }()}) {
        SCOPED_TRACE(p.m_strLabel);
        CVirtualToken byHand, byFormatKey;
        FormatInfo written1, written2;
        ASSERT_EQ(TSR_OK, VtFormatToken(byHand, p, &written1));
        ASSERT_EQ(TSR_OK, VtFormatTokenWithFormatKey(byFormatKey, p, &written2));
        EXPECT_EQ(0, std::memcmp(&written1, &written2, sizeof(written1)));
        // A reset clears what differs by chance or by the last command: the challenge, the
        // security state and the selection.
        byHand.Reset();
        byFormatKey.Reset();
        EXPECT_EQ(byHand.SaveState(), byFormatKey.SaveState());
        std::vector<SVtKeyRecord> k1, k2;
        ASSERT_TRUE(byHand.InspectKeys({0x3F00}, &k1));
        ASSERT_TRUE(byFormatKey.InspectKeys({0x3F00}, &k2));
        ASSERT_EQ(k1.size(), k2.size());
        for (size_t i = 0; i < k1.size(); ++i)
            EXPECT_EQ(k1[i].m_vecKey, k2[i].m_vecKey) << i;
    }
}

TEST_F(FormatKeyTest, LogsNoKeyOrPin)
{
    testsupport::TempDir dir;
    CLogManager::DeleteInstance();
    CLogManager::GetInstance()->Init(dir.Path().c_str(), "FMT", 0, 2, TS_LOG_DBG, false);
    FormatInfo info = DefaultRecord();
    ASSERT_EQ(TSR_OK, FormatKey(m_pDev, &info));
    std::vector<SVtKeyRecord> keys;
    ASSERT_TRUE(m_token.InspectKeys({0x3F00}, &keys));
    // Every step that logs, failing.
    for (uint8_t byIns : {0x82, 0x0E, 0xD4, 0x30}) {
        m_token.AddFault(SVtFaultRule::ForIns(byIns == 0x82 ? 0x00 : 0x80, byIns, 0x6985));
        info = DefaultRecord();
        FormatKey(m_pDev, &info);
    }
    CLogManager::DeleteInstance();

    std::vector<Bytes> secrets;
    for (const SVtKeyRecord& k : keys)
        secrets.push_back(k.m_vecKey);
    secrets.emplace_back(CSettings::DefaultPin1(), CSettings::DefaultPin1() + 8);
    secrets.emplace_back(CSettings::DefaultPin2(), CSettings::DefaultPin2() + 8);
    secrets.emplace_back(CSettings::KeyString(), CSettings::KeyString() + 16);
    std::string strLog = testsupport::ReadFolderText(dir.Path());
    ASSERT_NE(std::string::npos, strLog.find("First Erase MF failed! usrv = 0xc0006985"));
    for (char& ch : strLog)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const Bytes& b : secrets) {
        std::string strHex = ToHex(b), strPlain(b.begin(), b.end());
        std::string strPacked;
        for (char ch : strHex)
            if (ch != ' ')
                strPacked.push_back(ch);
        EXPECT_EQ(std::string::npos, strLog.find(strHex));
        EXPECT_EQ(std::string::npos, strLog.find(strPacked));
        for (char& ch : strPlain)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(std::string::npos, strLog.find(strPlain)) << strPlain;
    }
}

}  // namespace
