// The caches across processes: the login record written by one process is read by
// another while the mapping holds only its enciphered form; later openers never wipe a
// mapping; session-key slot entries of another process; the cache lock excludes other
// processes and survives a holder that ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/PlatTime.h"
#include "support/TestSupport.h"
#include "test_cache_util.h"

namespace {

using cachetest::CRawCache;

const std::string kSerialA = "0123456789ABCDEF";
const std::string kSerialB = "00112233445566778899AABBCCDDEEFF";

std::string Hex(uint32_t n)
{
    char sz[16];
    std::snprintf(sz, sizeof(sz), "%08X", n);
    return sz;
}

// Reads commands from the parent and answers each with one line.
//   pinset SERIAL V   -> "ok" or "err CODE"  (login flag)
//   pinget SERIAL     -> the flag or "err CODE"
//   dfset SERIAL DF   -> "ok" or "err CODE"  (current directory, decimal)
//   dfget SERIAL      -> the directory or "err CODE"
//   claim SERIAL I    -> "ok" or "err CODE": entry I becomes this process's (tag 0x5151)
//   lock / unlock     -> "locked" / "unlocked"
//   exit              -> ends at once, without releasing anything it holds
SKF_CHILD_SCENARIO(cache_peer)
{
    (void)args;
    cachetest::UseTestKdfConstants();
    ICache* pPin = cachetest::Create(CACHE_KIND_PIN);
    ICache* pDev = cachetest::Create(CACHE_KIND_DEV);
    ICache* pKeys = cachetest::Create(CACHE_KIND_SESSIONKEY);
    if (pPin == nullptr || pDev == nullptr || pKeys == nullptr) {
        testsupport::ChildSend("open failed");
        return 1;
    }
    testsupport::ChildSend("ready");
    std::string strLine;
    while (testsupport::ChildReadLine(&strLine)) {
        std::istringstream in(strLine);
        std::string strCmd, strKey;
        uint32_t nArg = 0;
        in >> strCmd >> strKey >> nArg;
        uint32_t nLen = static_cast<uint32_t>(strKey.size());
        if (strCmd == "pinset" || strCmd == "pinget") {
            uint32_t nItem = PIN_CACHE_ITEM_LOGIN;
            uint8_t byFlag = static_cast<uint8_t>(nArg);
            const TSRV rv = strCmd == "pinset" ? pPin->SetInfo(strKey.data(), &nLen, &byFlag, &nItem)
                                               : pPin->GetInfo(strKey.data(), &nLen, &byFlag, &nItem);
            testsupport::ChildSend(rv != TSR_OK         ? "err " + Hex(rv)
                                   : strCmd == "pinset" ? "ok"
                                                        : std::to_string(byFlag));
        } else if (strCmd == "dfset" || strCmd == "dfget") {
            uint32_t nItem = DEV_CACHE_ITEM_CUR_DF;
            uint16_t wDF = static_cast<uint16_t>(nArg);
            const TSRV rv = strCmd == "dfset" ? pDev->SetInfo(strKey.data(), &nLen, &wDF, &nItem)
                                              : pDev->GetInfo(strKey.data(), &nLen, &wDF, &nItem);
            testsupport::ChildSend(rv != TSR_OK ? "err " + Hex(rv) : strCmd == "dfset" ? "ok" : std::to_string(wDF));
        } else if (strCmd == "claim") {
            uint32_t nOffset = 0;
            TSRV rv = TSR_CACHE_RECORD;
            if (pKeys->FindOffset(strKey.data(), nLen, &nOffset) == 1) {
                const SessionKeySlotEntry mine = {
                    plat::ProcessId(), 0x5151, 0x20 + nArg, SESSION_KEY_STATE_INIT, {0, 0, 0}};
                rv = pKeys->UpdateInfo(strKey.data(), &nLen, nOffset, CACHE_UPDATE_OVERWRITE, &mine, 0, 0, nArg);
            }
            testsupport::ChildSend(rv == TSR_OK ? "ok" : "err " + Hex(rv));
        } else if (strCmd == "lock") {
            testsupport::ChildSend(pDev->Lock() == TSR_OK ? "locked" : "lock failed");
        } else if (strCmd == "unlock") {
            pDev->Unlock();
            testsupport::ChildSend("unlocked");
        } else if (strCmd == "exit") {
            std::_Exit(0);  // no clean-up of any kind, as when a process is ended
        } else {
            testsupport::ChildSend("unknown " + strCmd);
        }
    }
    pKeys->Release();
    pDev->Release();
    pPin->Release();
    return 0;
}

class CacheMp : public ::testing::Test {
protected:
    void SetUp() override
    {
        cachetest::RemoveCacheObjects();
        cachetest::UseTestKdfConstants();
    }
    void TearDown() override
    {
        for (ICache* pCache : m_vecCaches)
            pCache->Release();
        m_vecCaches.clear();
        cachetest::RemoveCacheObjects();
        CSettings::Release();
    }
    ICache* Open(uint32_t nKind)
    {
        ICache* pCache = cachetest::Create(nKind);
        if (pCache != nullptr)
            m_vecCaches.push_back(pCache);
        return pCache;
    }
    static bool StartPeer(testsupport::Child& child) { return child.Start("cache_peer") && child.Expect("ready"); }
    static std::string Ask(testsupport::Child& child, const std::string& strCmd)
    {
        std::string strLine;
        if (!child.Send(strCmd) || !child.ReadLine(&strLine))
            return "<no answer>";
        return strLine;
    }

    std::vector<ICache*> m_vecCaches;
};

// The value bytes of the record at the offset are the enciphered form of a fresh login
// value with the flag, computed independently.
void ExpectEncipheredLogin(CRawCache& raw, uint32_t nOffset, const std::string& strSerial, uint8_t byFlag)
{
    std::vector<uint8_t> plain(CACHE_VALUE_SIZE, 0);
    plain[17] = byFlag;
    const std::vector<uint8_t> stored = cachetest::StoredValue(raw, nOffset);
    EXPECT_NE(stored, plain);
    const std::vector<uint8_t> key = cachetest::ReferenceRecordKey(strSerial, cachetest::TestKdfConstants());
    EXPECT_EQ(stored, cachetest::Reference3DesCbc(key, plain, true)) << strSerial;
}

TEST_F(CacheMp, ALoginRecordOfOneProcessIsReadByAnother)
{
    ICache* pPin = Open(CACHE_KIND_PIN);
    ASSERT_NE(pPin, nullptr);
    testsupport::Child child;
    ASSERT_TRUE(StartPeer(child));
    CRawCache raw(CACHE_NAME_PIN);
    ASSERT_TRUE(raw.Ok());

    uint32_t nLen = 16, nItem = PIN_CACHE_ITEM_LOGIN;
    uint8_t byFlag = 1;
    ASSERT_EQ(pPin->SetInfo(kSerialA.data(), &nLen, &byFlag, &nItem), TSR_OK);
    ExpectEncipheredLogin(raw, 8, kSerialA, 1);
    EXPECT_EQ(Ask(child, "pinget " + kSerialA), "1");

    EXPECT_EQ(Ask(child, "pinset " + kSerialB + " 1"), "ok");
    nLen = 32;
    byFlag = 0;
    EXPECT_EQ(pPin->GetInfo(kSerialB.data(), &nLen, &byFlag, &nItem), TSR_OK);
    EXPECT_EQ(byFlag, 1);
    ExpectEncipheredLogin(raw, 8 + CACHE_RECORD_SIZE, kSerialB, 1);

    // A removal in one process is a logout in the other.
    ASSERT_EQ(pPin->RemoveInfo(kSerialB.data(), &nLen), 1u);
    EXPECT_EQ(Ask(child, "pinget " + kSerialB), "err " + Hex(TSR_INVALID_PARAM));

    child.Send("exit");
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(CacheMp, LaterOpenersNeverWipeTheMapping)
{
    // The child creates the mappings; this process opens them afterwards.
    testsupport::Child first;
    ASSERT_TRUE(StartPeer(first));
    EXPECT_EQ(Ask(first, "dfset " + kSerialA + " 57089"), "ok");  // 0xDF01

    ICache* pDev = Open(CACHE_KIND_DEV);
    ASSERT_NE(pDev, nullptr);
    uint32_t nLen = 16, nItem = DEV_CACHE_ITEM_CUR_DF;
    uint16_t wDF = 0;
    EXPECT_EQ(pDev->GetInfo(kSerialA.data(), &nLen, &wDF, &nItem), TSR_OK);
    EXPECT_EQ(wDF, 0xDF01);
    wDF = 0x3F00;
    nLen = 32;
    ASSERT_EQ(pDev->SetInfo(kSerialB.data(), &nLen, &wDF, &nItem), TSR_OK);

    // A third process opens while both hold it.
    testsupport::Child second;
    ASSERT_TRUE(StartPeer(second));
    EXPECT_EQ(Ask(second, "dfget " + kSerialA), "57089");
    EXPECT_EQ(Ask(second, "dfget " + kSerialB), "16128");
    EXPECT_EQ(Ask(first, "dfget " + kSerialB), "16128");

    first.Send("exit");
    second.Send("exit");
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    nLen = 16;
    EXPECT_EQ(pDev->GetInfo(kSerialA.data(), &nLen, &wDF, &nItem), TSR_OK)
        << "the records outlive the process that wrote them while the mapping is held";
    EXPECT_EQ(wDF, 0xDF01);
}

TEST_F(CacheMp, ASlotEntryOfAnotherProcessIsNotChanged)
{
    ICache* pKeys = Open(CACHE_KIND_SESSIONKEY);
    ASSERT_NE(pKeys, nullptr);
    SessionKeySlotEntry slots[3] = {};
    uint32_t nLen = 16;
    ASSERT_EQ(pKeys->SetInfo(kSerialA.data(), &nLen, slots), TSR_OK);
    testsupport::Child child;
    ASSERT_TRUE(StartPeer(child));
    EXPECT_EQ(Ask(child, "claim " + kSerialA + " 2"), "ok");

    uint32_t nOffset = 0;
    ASSERT_EQ(pKeys->FindOffset(kSerialA.data(), nLen, &nOffset), 1u);
    ASSERT_EQ(pKeys->GetInfoEx(kSerialA.data(), &nLen, nOffset, slots), TSR_OK);
    EXPECT_EQ(slots[2].dwProcessId, child.Pid());
    EXPECT_EQ(slots[2].dwKeyHandle, 0x22u);

    SessionKeySlotEntry mine = {plat::ProcessId(), 0x5151, 0x22, SESSION_KEY_STATE_UPDATE, {0, 0, 0}};
    EXPECT_EQ(pKeys->UpdateInfo(kSerialA.data(), &nLen, nOffset, CACHE_UPDATE_COMPARE, &mine,
                                CACHE_CMP_PROCESS_ID | CACHE_CMP_OWNER_TAG, CACHE_SET_STATE, 2),
              TSR_CACHE_RECORD);
    ASSERT_EQ(pKeys->GetInfoEx(kSerialA.data(), &nLen, nOffset, slots), TSR_OK);
    EXPECT_EQ(slots[2].byState, SESSION_KEY_STATE_INIT);

    child.Send("exit");
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(CacheMp, TheCacheLockExcludesOtherProcessesAndSurvivesAHolderThatEnds)
{
    ICache* pDev = Open(CACHE_KIND_DEV);
    ICache* pFormat = Open(CACHE_KIND_FORMATINFO);
    ASSERT_TRUE(pDev && pFormat);
    testsupport::Child child;
    ASSERT_TRUE(StartPeer(child));

    // Held through one cache object, nested: another process waits for the outermost unlock.
    ASSERT_EQ(pFormat->Lock(), TSR_OK);
    ASSERT_EQ(pFormat->Lock(), TSR_OK);
    ASSERT_TRUE(child.Send("dfget " + kSerialA));
    pFormat->Unlock();
    std::string strLine;
    EXPECT_FALSE(child.ReadLine(&strLine, 300)) << "the other process got in: " << strLine;
    pFormat->Unlock();
    EXPECT_TRUE(child.ReadLine(&strLine));
    EXPECT_EQ(strLine, "err " + Hex(TSR_INVALID_PARAM));

    EXPECT_EQ(Ask(child, "lock"), "locked");
    child.Send("exit");  // ends while holding the cache mutex
    ASSERT_EQ(child.Wait(), 0);

    ASSERT_EQ(pDev->Lock(), TSR_OK) << "an abandoned cache mutex counts as taken";
    uint32_t nLen = 16, nItem = DEV_CACHE_ITEM_CUR_DF;
    const uint16_t wDF = 0xDF04;
    EXPECT_EQ(pDev->SetInfo(kSerialA.data(), &nLen, &wDF, &nItem), TSR_OK);
    pDev->Unlock();

    testsupport::Child next;
    ASSERT_TRUE(StartPeer(next));
    EXPECT_EQ(Ask(next, "dfget " + kSerialA), "57092");
    next.Send("exit");
    EXPECT_EQ(next.Wait(), 0);
}

}  // namespace
