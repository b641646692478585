// The cross-process caches in one process: the record table (find, remove, reuse, keys),
// each kind's values and items, offsets kept from earlier, damaged headers and records
// written by someone else, a full table, the login record's encipherment (checked with
// OpenSSL) and the nesting of the cache lock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "skf_formatinfo.h"
#include "test_cache_util.h"

namespace {

using cachetest::CRawCache;

// Two keys of 16 characters with different contents. Most tests use A as the token under test and
// B as the second token that must stay apart from it.
const std::string kSerialA = "0123456789ABCDEF";
const std::string kSerialB = "FEDCBA9876543210";
const std::string kSerialC = "00112233445566778899AABBCCDDEEFF";  // fills the key field

// Fixture for tests that share named mappings with whatever ran before. SetUp starts from no cache
// objects and TearDown releases each cache opened through Open before the objects are removed
// again, so a test may expect a record count of 0 right after its first open.
class CacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Removal comes before anything is opened. Records left by an earlier run would otherwise
        // survive, since opening an existing mapping keeps its contents, and offsets such as 8 for
        // the first record would no longer hold.
        cachetest::RemoveCacheObjects();
        cachetest::UseTestKdfConstants();
    }
    // The caches are released first, then the vector is emptied so that no released pointer stays
    // behind, and only then are the shared objects removed.
    void TearDown() override
    {
        for (ICache* pCache : m_vecCaches)
            pCache->Release();
        m_vecCaches.clear();
        cachetest::RemoveCacheObjects();
        CSettings::Release();
    }
    // Returns the new cache and also records it for release in TearDown, so a test must not call
    // Release on it. A failed open returns null and is not recorded; callers assert on the result
    // before using it.
    ICache* Open(uint32_t nKind)
    {
        ICache* pCache = cachetest::Create(nKind);
        if (pCache != nullptr)
            m_vecCaches.push_back(pCache);
        return pCache;
    }

    // Holds one reference for each successful open. A cache obtained in another way has to be
    // pushed here by the test itself, or nothing releases it.
    std::vector<ICache*> m_vecCaches;
};

// The cache interface takes key length and item number through pointers. This helper passes the
// addresses of its own copies, which lets tests write constants and keeps one call from
// influencing the next.
TSRV SetDev(ICache* pCache, const std::string& strKey, uint32_t nItem, const void* pIn)
{
    uint32_t nLen = static_cast<uint32_t>(strKey.size());
    return pCache->SetInfo(strKey.data(), &nLen, pIn, &nItem);
}

TSRV GetDev(ICache* pCache, const std::string& strKey, uint32_t nItem, void* pOut)
{
    uint32_t nLen = static_cast<uint32_t>(strKey.size());
    return pCache->GetInfo(strKey.data(), &nLen, pOut, &nItem);
}

// Reads through an offset the caller kept, where GetDev looks the record up by key. The key is
// still passed, because the cache checks that the record at that offset carries it.
TSRV GetDevAt(ICache* pCache, const std::string& strKey, uint32_t nOffset, uint32_t nItem, void* pOut)
{
    uint32_t nLen = static_cast<uint32_t>(strKey.size());
    return pCache->GetInfoEx(strKey.data(), &nLen, nOffset, pOut, &nItem);
}

// Drops the found/not-found result and returns just the offset. For an absent key that is
// CACHE_INVALID_OFFSET, which FindOffset stores itself; the initial 0 could not be mistaken for a
// record either, as the first one starts at 8.
uint32_t Offset(ICache* pCache, const std::string& strKey)
{
    uint32_t nOffset = 0;
    pCache->FindOffset(strKey.data(), static_cast<uint32_t>(strKey.size()), &nOffset);
    return nOffset;
}

// Returns the number of records removed: 1 when the key was present, 0 when it was not or could
// not be used.
uint32_t Remove(ICache* pCache, const std::string& strKey)
{
    uint32_t nLen = static_cast<uint32_t>(strKey.size());
    return pCache->RemoveInfo(strKey.data(), &nLen);
}

// ---- Opening -----------------------------------------------------------------------------

TEST_F(CacheTest, CreateCacheRefusesUnknownKindsAndNames)
{
    uint32_t nKind = 0;
    EXPECT_EQ(ICache::CreateCache(CACHE_NAME_DEV, &nKind), nullptr);
    nKind = 5;
    EXPECT_EQ(ICache::CreateCache(CACHE_NAME_DEV, &nKind), nullptr);
    // The kind is made valid again so that the next two calls each have a single bad argument, and
    // a null result can come from that argument alone.
    nKind = CACHE_KIND_DEV;
    EXPECT_EQ(ICache::CreateCache(nullptr, &nKind), nullptr);
    EXPECT_EQ(ICache::CreateCache(CACHE_NAME_DEV, nullptr), nullptr);
    EXPECT_EQ(CacheMappingName(0), nullptr);

    ICache* pLazy = nullptr;
    ASSERT_NE(OpenCacheOnce(&pLazy, CACHE_KIND_FORMATINFO), nullptr);
    ICache* pFirst = pLazy;
    // The opened cache lives in the caller's pointer variable. A second call finds it non-null and
    // returns the same object, which is why it is pushed for release once and not twice.
    EXPECT_EQ(OpenCacheOnce(&pLazy, CACHE_KIND_FORMATINFO), pFirst) << "opened once, then kept";
    m_vecCaches.push_back(pLazy);
    ICache* pNone = nullptr;
    // A failed open must leave the caller's variable null, because a non-null value there would be
    // taken as an already opened cache by the next call.
    EXPECT_EQ(OpenCacheOnce(&pNone, 9), nullptr);
    EXPECT_EQ(pNone, nullptr);
}

TEST_F(CacheTest, ASecondOpenOfAnExistingMappingKeepsItsRecords)
{
    ICache* pFirst = Open(CACHE_KIND_DEV);
    ASSERT_NE(pFirst, nullptr);
    const uint16_t wDF = 0xDF01;
    ASSERT_EQ(SetDev(pFirst, kSerialA, DEV_CACHE_ITEM_CUR_DF, &wDF), TSR_OK);

    ICache* pSecond = Open(CACHE_KIND_DEV);
    ASSERT_NE(pSecond, nullptr);
    uint16_t wRead = 0;
    // DEV_CACHE_ITEM_VALID was not set for this record, yet the read by key succeeds. The
    // completeness check applies to reads by offset through GetInfoEx, not to GetInfo.
    EXPECT_EQ(GetDev(pSecond, kSerialA, DEV_CACHE_ITEM_CUR_DF, &wRead), TSR_OK);
    EXPECT_EQ(wRead, wDF);
}

// ---- The record table ----------------------------------------------------------------------

TEST_F(CacheTest, RecordsAreFoundRemovedAndReused)
{
    ICache* pCache = Open(CACHE_KIND_DEV);
    ASSERT_NE(pCache, nullptr);
    // A direct view of the mapping's bytes, opened by name. Checks made through it do not depend
    // on the lookup code being tested. It is opened after the cache, which has the mapping in
    // place by then.
    CRawCache raw(CACHE_NAME_DEV);
    ASSERT_TRUE(raw.Ok());
    EXPECT_EQ(raw.Count(), 0u);
    EXPECT_EQ(raw.Size(), 0u);

    uint32_t nOffset = 0;
    EXPECT_EQ(pCache->FindOffset(kSerialA.data(), 16, &nOffset), 0u);
    // The variable started at 0, so this shows that a failed search writes the invalid marker and
    // does not leave the caller's old value standing.
    EXPECT_EQ(nOffset, CACHE_INVALID_OFFSET);

    const uint32_t nValid = 1;
    ASSERT_EQ(SetDev(pCache, kSerialA, DEV_CACHE_ITEM_VALID, &nValid), TSR_OK);
    EXPECT_EQ(raw.Count(), 1u);
    // The header's second word holds the size of one record, not the total in use: it becomes 545
    // with the first record and the lookups below do not scale with it.
    EXPECT_EQ(raw.Size(), CACHE_RECORD_SIZE);
    EXPECT_EQ(std::string(raw.Record(0)->szKey, 16), kSerialA);
    EXPECT_EQ(raw.Record(0)->byKeyLen, 16);
    EXPECT_EQ(pCache->FindOffset(kSerialA.data(), 16, &nOffset), 1u);
    // The header is two 32-bit words, the count at 0 and the record size at 4, so record 0 begins
    // at byte 8. Record n begins at 8 + n * 545.
    EXPECT_EQ(nOffset, 8u);

    // Keys match on their whole length only.
    EXPECT_EQ(pCache->FindOffset(kSerialA.data(), 15, &nOffset), 0u);
    // Together with the 15-character search above this covers both directions: a prefix of a
    // stored key and a longer key that starts with it. Comparing only the shorter length would
    // match both.
    EXPECT_EQ(pCache->FindOffset("0123456789ABCDEF0", 17, &nOffset), 0u);

    ASSERT_EQ(SetDev(pCache, kSerialB, DEV_CACHE_ITEM_VALID, &nValid), TSR_OK);
    // Record 1 lies at 8 + 545 = 553.
    EXPECT_EQ(Offset(pCache, kSerialB), 8u + CACHE_RECORD_SIZE);
    EXPECT_EQ(raw.Count(), 2u);

    EXPECT_EQ(Remove(pCache, kSerialA), 1u);
    // Removal zeroes the whole record, key, length and value. The zero key length is what marks
    // the place as free, and no value of the old token is left for the next one.
    EXPECT_TRUE(raw.AllZero(8, CACHE_RECORD_SIZE));
    EXPECT_EQ(Remove(pCache, kSerialA), 0u);
    EXPECT_EQ(Offset(pCache, kSerialA), CACHE_INVALID_OFFSET);

    // The freed record is the next addition's place; the count does not move.
    ASSERT_EQ(SetDev(pCache, kSerialC, DEV_CACHE_ITEM_VALID, &nValid), TSR_OK);
    EXPECT_EQ(Offset(pCache, kSerialC), 8u);
    EXPECT_EQ(raw.Count(), 2u);
    // With 32 characters there is no room for a terminator in szKey, and the length byte follows
    // directly at record byte 32. Code that reads the key has to use byKeyLen and must not treat
    // the field as a C string.
    EXPECT_EQ(raw.Record(0)->byKeyLen, 32) << "a 32-character serial fills the key field";

    EXPECT_EQ(pCache->Clear(), TSR_OK);
    // Clear wipes the header as well as the records, so both count and record size are 0 again, as
    // in a new mapping.
    EXPECT_TRUE(raw.AllZero(0, CACHE_MAPPING_SIZE));
}

// A read by key first makes sure there is a place for the key, so a miss can raise the count from
// 0 to 1. The reserved record stays without a key, and the second miss takes the same place.
// Repeated misses therefore do not fill the table.
TEST_F(CacheTest, ReadingAnAbsentKeyReservesOneFreeRecordOnly)
{
    ICache* pCache = Open(CACHE_KIND_DEV);
    ASSERT_NE(pCache, nullptr);
    CRawCache raw(CACHE_NAME_DEV);
    uint32_t nValue = 0;
    EXPECT_EQ(GetDev(pCache, kSerialA, DEV_CACHE_ITEM_VALID, &nValue), TSR_INVALID_PARAM);
    EXPECT_EQ(raw.Count(), 1u);
    EXPECT_EQ(GetDev(pCache, kSerialB, DEV_CACHE_ITEM_VALID, &nValue), TSR_INVALID_PARAM);
    EXPECT_EQ(raw.Count(), 1u) << "the free record is reused";
    // The reserved place was not labelled with the key that was asked for, so a later search does
    // not report a record that has no data.
    EXPECT_EQ(Offset(pCache, kSerialA), CACHE_INVALID_OFFSET);
}

TEST_F(CacheTest, UnusableKeysAndArgumentsAreRefused)
{
    ICache* pCache = Open(CACHE_KIND_DEV);
    ASSERT_NE(pCache, nullptr);
    CRawCache raw(CACHE_NAME_DEV);
    const uint32_t nValid = 1;
    uint32_t nItem = DEV_CACHE_ITEM_VALID;
    const std::string strLong(33, 'A');
    // Each pair breaks one rule: a null key, an empty key, a key one character over the 32-byte
    // field, and a length of 0xFFFFFFFF. The last must be refused before the key is read, as the
    // buffer behind it has just 33 characters.
    struct {
        const char* szKey;
        uint32_t nLen;
    } cases[] = {{nullptr, 16}, {kSerialA.data(), 0}, {strLong.data(), 33}, {strLong.data(), 0xFFFFFFFFu}};
    for (auto& c : cases) {
        uint32_t nLen = c.nLen;
        EXPECT_EQ(pCache->SetInfo(c.szKey, &nLen, &nValid, &nItem), TSR_INVALID_PARAM) << c.nLen;
        uint32_t nOut = 0;
        EXPECT_EQ(pCache->GetInfo(c.szKey, &nLen, &nOut, &nItem), TSR_INVALID_PARAM) << c.nLen;
        EXPECT_EQ(pCache->RemoveInfo(c.szKey, &nLen), 0u);
        // Starts at 0 so that the check below can tell a written CACHE_INVALID_OFFSET from a
        // variable that was left alone.
        uint32_t nOffset = 0;
        EXPECT_EQ(pCache->FindOffset(c.szKey, c.nLen, &nOffset), 0u);
        EXPECT_EQ(nOffset, CACHE_INVALID_OFFSET);
    }
    uint32_t nLen = 16;
    // From here each call has exactly one null argument and is otherwise valid, so each check is
    // tested by itself.
    EXPECT_EQ(pCache->SetInfo(kSerialA.data(), nullptr, &nValid, &nItem), TSR_INVALID_PARAM);
    EXPECT_EQ(pCache->SetInfo(kSerialA.data(), &nLen, nullptr, &nItem), TSR_INVALID_PARAM);
    EXPECT_EQ(pCache->SetInfo(kSerialA.data(), &nLen, &nValid, nullptr), TSR_INVALID_PARAM);
    EXPECT_EQ(pCache->GetInfo(kSerialA.data(), &nLen, nullptr, &nItem), TSR_INVALID_PARAM);
    // The argument checks have to come before the reservation of a record. If a refused read or
    // write reserved a place first, the count would be 1 here.
    EXPECT_EQ(raw.Count(), 0u) << "refused calls write nothing";
}

// ---- Device information ----------------------------------------------------------------------

TEST_F(CacheTest, DeviceItemsLieAtTheirPlacesInTheValue)
{
    ICache* pCache = Open(CACHE_KIND_DEV);
    ASSERT_NE(pCache, nullptr);
    CRawCache raw(CACHE_NAME_DEV);

    // The values differ in every byte so that a wrong offset or byte order shows up in the
    // comparisons below.
    const uint32_t nValid = 1, nSessions = 0x11223344, nRW = 0x55667788;
    const uint16_t wDF = 0x3F00;
    uint8_t abItem12[DEV_CACHE_ITEM12_LEN], abApps[DEV_CACHE_APPS_LEN];
    for (size_t i = 0; i < sizeof(abItem12); ++i)
        abItem12[i] = static_cast<uint8_t>(0xA0 + i);
    for (size_t i = 0; i < sizeof(abApps); ++i)
        abApps[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(SetDev(pCache, kSerialA, DEV_CACHE_ITEM_VALID, &nValid), TSR_OK);
    ASSERT_EQ(SetDev(pCache, kSerialA, DEV_CACHE_ITEM_CUR_DF, &wDF), TSR_OK);
    ASSERT_EQ(SetDev(pCache, kSerialA, DEV_CACHE_ITEM_SESSIONS, &nSessions), TSR_OK);
    ASSERT_EQ(SetDev(pCache, kSerialA, DEV_CACHE_ITEM_RW_SESSIONS, &nRW), TSR_OK);
    ASSERT_EQ(SetDev(pCache, kSerialA, DEV_CACHE_ITEM_12, abItem12), TSR_OK);
    ASSERT_EQ(SetDev(pCache, kSerialA, DEV_CACHE_ITEM_APPS, abApps), TSR_OK);

    // The value starts 33 bytes into the record, after the 32-byte key and its length byte. In it,
    // VALID is at 0, the current DF at 4, the two session counts at 8 and 12, item 12 at 16 and
    // the application data at 56.
    const uint8_t* pValue = raw.Record(0)->abValue;
    EXPECT_EQ(raw.LE32(8 + 33 + 0), 1u);
    // The 16-bit DF is stored with its low byte first: 0x3F00 becomes 00 3F.
    EXPECT_EQ(pValue[4], 0x00);
    EXPECT_EQ(pValue[5], 0x3F);
    EXPECT_EQ(raw.LE32(8 + 33 + 8), nSessions);
    EXPECT_EQ(raw.LE32(8 + 33 + 12), nRW);
    EXPECT_EQ(std::memcmp(pValue + 16, abItem12, sizeof(abItem12)), 0);
    EXPECT_EQ(std::memcmp(pValue + 56, abApps, sizeof(abApps)), 0);
    // The device items end before byte 232 of the value; the remaining 280 bytes up to 512 stay
    // zero. Other processes read the same layout, so an item that moves or grows changes what they
    // see.
    EXPECT_TRUE(raw.AllZero(8 + 33 + 232, 280));

    uint32_t nOut = 0;
    uint16_t wOut = 0;
    uint8_t abOut[DEV_CACHE_APPS_LEN];
    EXPECT_EQ(GetDev(pCache, kSerialA, DEV_CACHE_ITEM_RW_SESSIONS, &nOut), TSR_OK);
    EXPECT_EQ(nOut, nRW);
    EXPECT_EQ(GetDev(pCache, kSerialA, DEV_CACHE_ITEM_CUR_DF, &wOut), TSR_OK);
    EXPECT_EQ(wOut, wDF);
    EXPECT_EQ(GetDev(pCache, kSerialA, DEV_CACHE_ITEM_APPS, abOut), TSR_OK);
    EXPECT_EQ(std::memcmp(abOut, abApps, sizeof(abApps)), 0);

    // Items the record does not have: refused, and nothing is written.
    for (uint32_t nItem : {0u, 1u, 7u, 14u, 0xFFFFFFFFu}) {
        EXPECT_EQ(GetDev(pCache, kSerialA, nItem, abOut), TSR_INVALID_PARAM) << nItem;
        // The write uses serial B, which has no record yet. If the item number were checked after
        // the reservation, the count tested below would be 2 instead of 1.
        EXPECT_EQ(SetDev(pCache, kSerialB, nItem, abApps), TSR_INVALID_PARAM) << nItem;
        EXPECT_EQ(GetDevAt(pCache, kSerialA, 8, nItem, abOut), TSR_INVALID_PARAM) << nItem;
    }
    EXPECT_EQ(raw.Count(), 1u);
}

// DEV_CACHE_ITEM_VALID acts as the completion flag of a device record. Through an offset it can be
// read at any time, while the other item tried here is refused with its own error code until the
// flag is set. A process that fills a record should therefore write this item last.
TEST_F(CacheTest, DeviceItemsByOffsetNeedACompletedRecord)
{
    ICache* pCache = Open(CACHE_KIND_DEV);
    ASSERT_NE(pCache, nullptr);
    const uint16_t wDF = 0xDF02;
    ASSERT_EQ(SetDev(pCache, kSerialA, DEV_CACHE_ITEM_CUR_DF, &wDF), TSR_OK);
    const uint32_t nOffset = Offset(pCache, kSerialA);
    ASSERT_EQ(nOffset, 8u);

    // Preset to a value other than 0, so that reading 0 proves the call stored the flag and did
    // not just return success.
    uint32_t nValid = 0xFFFF;
    uint16_t wOut = 0;
    EXPECT_EQ(GetDevAt(pCache, kSerialA, nOffset, DEV_CACHE_ITEM_VALID, &nValid), TSR_OK);
    EXPECT_EQ(nValid, 0u);
    EXPECT_EQ(GetDevAt(pCache, kSerialA, nOffset, DEV_CACHE_ITEM_CUR_DF, &wOut), TSR_KEY_OPERATION_NOT_INITIALIZED);

    nValid = 1;
    ASSERT_EQ(SetDev(pCache, kSerialA, DEV_CACHE_ITEM_VALID, &nValid), TSR_OK);
    EXPECT_EQ(GetDevAt(pCache, kSerialA, nOffset, DEV_CACHE_ITEM_CUR_DF, &wOut), TSR_OK);
    EXPECT_EQ(wOut, wDF);
    EXPECT_EQ(GetDevAt(pCache, kSerialA, CACHE_INVALID_OFFSET, DEV_CACHE_ITEM_CUR_DF, &wOut), TSR_INVALID_PARAM);
}

// ---- Offsets kept from earlier ---------------------------------------------------------------

TEST_F(CacheTest, AStaleOffsetDoesNotReachAnotherTokensRecord)
{
    // Offsets are kept by callers as a shortcut past the key search, but a record can be removed
    // and given to another token in between. The test builds that situation in two kinds and
    // checks that each access by offset compares the key in the record first.
    ICache* pDev = Open(CACHE_KIND_DEV);
    ICache* pKeys = Open(CACHE_KIND_SESSIONKEY);
    ASSERT_NE(pDev, nullptr);
    ASSERT_NE(pKeys, nullptr);
    CRawCache rawKeys(CACHE_NAME_SESSIONKEY);

    const uint32_t nValid = 1;
    const uint16_t wDFA = 0xDF01, wDFB = 0xDF02;
    ASSERT_EQ(SetDev(pDev, kSerialA, DEV_CACHE_ITEM_VALID, &nValid), TSR_OK);
    ASSERT_EQ(SetDev(pDev, kSerialA, DEV_CACHE_ITEM_CUR_DF, &wDFA), TSR_OK);
    const uint32_t nKeptDev = Offset(pDev, kSerialA);

    SessionKeySlotEntry slots[3] = {};
    uint32_t nLen = 16;
    ASSERT_EQ(pKeys->SetInfo(kSerialA.data(), &nLen, slots), TSR_OK);
    const uint32_t nKeptKeys = Offset(pKeys, kSerialA);
    ASSERT_EQ(nKeptKeys, 8u);

    // Token A goes away and token B takes its records.
    ASSERT_EQ(Remove(pDev, kSerialA), 1u);
    ASSERT_EQ(Remove(pKeys, kSerialA), 1u);
    uint32_t nOut = 0;
    uint16_t wOut = 0;
    // After removal the place is all zeros. The offset is still on a record boundary and within
    // the count, so it is the missing key that causes the refusal.
    EXPECT_EQ(GetDevAt(pDev, kSerialA, nKeptDev, DEV_CACHE_ITEM_VALID, &nOut), TSR_INVALID_PARAM) << "removed";
    ASSERT_EQ(SetDev(pDev, kSerialB, DEV_CACHE_ITEM_VALID, &nValid), TSR_OK);
    ASSERT_EQ(SetDev(pDev, kSerialB, DEV_CACHE_ITEM_CUR_DF, &wDFB), TSR_OK);
    slots[0].dwProcessId = 4242;
    slots[0].dwKeyHandle = 7;
    slots[0].byState = SESSION_KEY_STATE_UPDATE;
    ASSERT_EQ(pKeys->SetInfo(kSerialB.data(), &nLen, slots), TSR_OK);
    // B must have landed in exactly the place A had. Without this the refusals below could come
    // from an unused offset and would prove nothing about reuse.
    ASSERT_EQ(Offset(pDev, kSerialB), nKeptDev);
    ASSERT_EQ(Offset(pKeys, kSerialB), nKeptKeys);

    EXPECT_EQ(GetDevAt(pDev, kSerialA, nKeptDev, DEV_CACHE_ITEM_CUR_DF, &wOut), TSR_INVALID_PARAM);
    // wOut was 0 before the call, so this also shows that a refused read leaves the output buffer
    // untouched.
    EXPECT_EQ(wOut, 0) << "token B's directory read through token A's old offset";
    EXPECT_EQ(GetDevAt(pDev, kSerialB, nKeptDev, DEV_CACHE_ITEM_CUR_DF, &wOut), TSR_OK);
    EXPECT_EQ(wOut, wDFB);

    SessionKeySlotEntry out[3] = {};
    EXPECT_EQ(pKeys->GetInfoEx(kSerialA.data(), &nLen, nKeptKeys, out), TSR_INVALID_PARAM);
    // A copy of B's complete record, key included, taken before the two update attempts and
    // compared afterwards.
    std::vector<uint8_t> before(rawKeys.Data() + 8, rawKeys.Data() + 8 + CACHE_RECORD_SIZE);
    // The same mismatch has two results: GetInfoEx reports TSR_INVALID_PARAM, UpdateInfo reports
    // TSR_CACHE_RECORD. Callers that branch on the code must not treat them alike.
    SessionKeySlotEntry mine = {1, 2, 3, SESSION_KEY_STATE_INIT, {0, 0, 0}};
    EXPECT_EQ(pKeys->UpdateInfo(kSerialA.data(), &nLen, nKeptKeys, CACHE_UPDATE_OVERWRITE, &mine, 0, 0, 0),
              TSR_CACHE_RECORD);
    // These two fields now equal those in B's slot 0, so the requested comparison would succeed
    // and change the state from UPDATE to INIT. The key check alone stops it.
    mine.dwProcessId = 4242;
    mine.dwKeyHandle = 7;
    EXPECT_EQ(pKeys->UpdateInfo(kSerialA.data(), &nLen, nKeptKeys, CACHE_UPDATE_COMPARE, &mine,
                                CACHE_CMP_PROCESS_ID | CACHE_CMP_KEY_HANDLE, CACHE_SET_STATE, 0),
              TSR_CACHE_RECORD);
    EXPECT_EQ(std::vector<uint8_t>(rawKeys.Data() + 8, rawKeys.Data() + 8 + CACHE_RECORD_SIZE), before)
        << "token B's slot entries changed through token A's old offset";
}

// An offset is accepted only if it is 8 + n * 545 with n below the count. One record exists here,
// so 8 is the single good offset, and every value in the list has to fail for both reading and
// updating.
TEST_F(CacheTest, OffsetsThatAreNotARecordsAreRefused)
{
    ICache* pKeys = Open(CACHE_KIND_SESSIONKEY);
    ASSERT_NE(pKeys, nullptr);
    SessionKeySlotEntry slots[3] = {};
    uint32_t nLen = 16;
    ASSERT_EQ(pKeys->SetInfo(kSerialA.data(), &nLen, slots), TSR_OK);
    const SessionKeySlotEntry entry = {1, 2, 3, 1, {0, 0, 0}};
    // Inside the record, past the count, past the last record, past the mapping.
    for (uint32_t nOffset : {0u, 7u, 9u, 8u + CACHE_RECORD_SIZE, 8u + 1922u * CACHE_RECORD_SIZE, 0x100000u - 545u,
                             0x100000u, 0xFFFFFFF0u}) {
        EXPECT_EQ(pKeys->GetInfoEx(kSerialA.data(), &nLen, nOffset, slots), TSR_INVALID_PARAM) << nOffset;
        EXPECT_EQ(pKeys->UpdateInfo(kSerialA.data(), &nLen, nOffset, CACHE_UPDATE_OVERWRITE, &entry, 0, 0, 0),
                  TSR_CACHE_RECORD)
            << nOffset;
    }
}

// ---- Session-key slot owners -------------------------------------------------------------------

TEST_F(CacheTest, SlotEntriesChangeOnlyForTheirOwner)
{
    ICache* pKeys = Open(CACHE_KIND_SESSIONKEY);
    ASSERT_NE(pKeys, nullptr);
    CRawCache raw(CACHE_NAME_SESSIONKEY);
    uint32_t nLen = 16;
    SessionKeySlotEntry slots[3] = {};
    ASSERT_EQ(pKeys->SetInfo(kSerialA.data(), &nLen, slots), TSR_OK);
    const uint32_t nOffset = Offset(pKeys, kSerialA);

    // The reserved bytes are set to 9 so that a later check can see whether a compare operation
    // rewrites parts of the entry it should leave alone.
    const SessionKeySlotEntry owner = {100, 0xCAFE, 5, SESSION_KEY_STATE_INIT, {9, 9, 9}};
    ASSERT_EQ(pKeys->UpdateInfo(kSerialA.data(), &nLen, nOffset, CACHE_UPDATE_OVERWRITE, &owner, 0, 0, 1), TSR_OK);
    // The entries are 16 bytes each and lie one after another from the start of the value, so
    // entry 1 is at 16 and entry 2 at 32.
    EXPECT_EQ(std::memcmp(raw.Record(0)->abValue + 16, &owner, 16), 0);
    EXPECT_TRUE(raw.AllZero(8 + 33, 16)) << "entry 0 untouched";
    EXPECT_TRUE(raw.AllZero(8 + 33 + 32, 16)) << "entry 2 untouched";

    // The cases run in order on one entry, and each starts from the state the previous one left.
    // Only fields named in nCompare count: the fourth and fifth pass with handle 6 against a
    // stored 5 because process and tag are compared. The fourth has no set flag and leaves state
    // 1; the fifth moves it to 2. Index 3 is past the three entries and has its own error code.
    struct {
        uint32_t nPid, nTag, nHandle;
        uint32_t nCompare;
        uint8_t bySet;
        uint32_t nIndex;
        TSRV rv;
        uint8_t byStateAfter;
    } cases[] = {
        {101, 0xCAFE, 5, CACHE_CMP_PROCESS_ID | CACHE_CMP_OWNER_TAG, CACHE_SET_STATE, 1, TSR_CACHE_RECORD, 1},
        {100, 0xBEEF, 5, CACHE_CMP_PROCESS_ID | CACHE_CMP_OWNER_TAG, CACHE_SET_STATE, 1, TSR_CACHE_RECORD, 1},
        {100, 0xCAFE, 6, CACHE_CMP_KEY_HANDLE, CACHE_SET_STATE, 1, TSR_CACHE_RECORD, 1},
        {100, 0xCAFE, 6, CACHE_CMP_PROCESS_ID | CACHE_CMP_OWNER_TAG, 0, 1, TSR_OK, 1},  // equal, no set
        {100, 0xCAFE, 6, CACHE_CMP_PROCESS_ID | CACHE_CMP_OWNER_TAG, CACHE_SET_STATE, 1, TSR_OK, 2},
        {1, 1, 1, 0, CACHE_SET_STATE, 1, TSR_OK, 2},  // nothing compared: state still set (to the input's)
        {100, 0xCAFE, 5, CACHE_CMP_PROCESS_ID, CACHE_SET_STATE, 3, TSR_KEY_UNUSABLE, 2},
    };
    // The stored entry starts in the INIT state, 1, so a successful set is visible as a change to
    // 2.
    uint8_t byState = SESSION_KEY_STATE_UPDATE;
    for (auto& c : cases) {
        SessionKeySlotEntry probe = {c.nPid, c.nTag, c.nHandle, byState, {0, 0, 0}};
        EXPECT_EQ(pKeys->UpdateInfo(kSerialA.data(), &nLen, nOffset, CACHE_UPDATE_COMPARE, &probe, c.nCompare, c.bySet,
                                    c.nIndex),
                  c.rv)
            << c.nPid << " " << c.nCompare << " " << c.nIndex;
        // Entry 1 starts at value byte 16, and its state byte follows three 32-bit fields, hence
        // 16 + 12 = 28.
        EXPECT_EQ(raw.Record(0)->abValue[16 + 12], c.byStateAfter);
    }
    SessionKeySlotEntry out[3];
    ASSERT_EQ(pKeys->GetInfoEx(kSerialA.data(), &nLen, nOffset, out), TSR_OK);
    EXPECT_EQ(out[1].dwProcessId, 100u);
    EXPECT_EQ(out[1].dwKeyHandle, 5u) << "compare never writes the other fields";
    EXPECT_EQ(out[1].abReserved[0], 9);

    SessionKeySlotEntry probe = owner;
    // Operation codes other than overwrite and compare are refused with TSR_INVALID_PARAM,
    // although key, offset and entry are all good.
    for (uint32_t nOp : {0u, 1u, 4u})
        EXPECT_EQ(pKeys->UpdateInfo(kSerialA.data(), &nLen, nOffset, nOp, &probe, 0, 0, 0), TSR_INVALID_PARAM);
    EXPECT_EQ(pKeys->UpdateInfo(kSerialA.data(), &nLen, nOffset, CACHE_UPDATE_OVERWRITE, nullptr, 0, 0, 0),
              TSR_INVALID_PARAM);
    EXPECT_EQ(pKeys->UpdateInfo(kSerialA.data(), &nLen, CACHE_INVALID_OFFSET, CACHE_UPDATE_OVERWRITE, &probe, 0, 0, 0),
              TSR_INVALID_PARAM);
}

TEST_F(CacheTest, TheCipherUserLivesAfterTheSlotEntriesOfItsRecord)
{
    ICache* pKeys = Open(CACHE_KIND_SESSIONKEY);
    ICache* pDev = Open(CACHE_KIND_DEV);
    ASSERT_TRUE(pKeys && pDev);
    CRawCache raw(CACHE_NAME_SESSIONKEY);
    uint32_t nLen = 16;
    SessionKeySlotEntry slots[3] = {};
    ASSERT_EQ(pKeys->SetInfo(kSerialA.data(), &nLen, slots), TSR_OK);
    const uint32_t nOffset = Offset(pKeys, kSerialA);
    const SessionKeySlotEntry user = {7, 42, 2, SESSION_KEY_STATE_INIT, {0, 0, 0}};
    ASSERT_EQ(pKeys->SetCipherUser(kSerialA.data(), &nLen, nOffset, &user), TSR_OK);
    // The cipher user has the same 16-byte form as a slot entry and sits right behind the three of
    // them, at 3 * 16 = 48.
    EXPECT_EQ(std::memcmp(raw.Record(0)->abValue + 48, &user, 16), 0);
    EXPECT_TRUE(raw.AllZero(8 + 33, 48)) << "the slot entries untouched";
    // Writing the three entries keeps it.
    slots[1].byState = SESSION_KEY_STATE_IDLE;
    // SetInfo for this kind replaces the first 48 bytes of the value, not all 512. Zeroing the
    // rest would lose the cipher user whenever the slots are rewritten.
    ASSERT_EQ(pKeys->SetInfo(kSerialA.data(), &nLen, slots), TSR_OK);
    SessionKeySlotEntry out = {};
    ASSERT_EQ(pKeys->GetCipherUser(kSerialA.data(), &nLen, nOffset, &out), TSR_OK);
    EXPECT_EQ(std::memcmp(&out, &user, 16), 0);
    // A record that no longer carries the key, and the kinds without it.
    uint32_t nOther = 16;
    // Key and offset are both well formed but do not belong together, which gives
    // TSR_CACHE_RECORD. An invalid-offset marker, two lines on, is an argument error instead.
    EXPECT_EQ(pKeys->GetCipherUser(kSerialB.data(), &nOther, nOffset, &out), TSR_CACHE_RECORD);
    EXPECT_EQ(pKeys->SetCipherUser(kSerialB.data(), &nOther, nOffset, &user), TSR_CACHE_RECORD);
    EXPECT_EQ(pKeys->SetCipherUser(kSerialA.data(), &nLen, CACHE_INVALID_OFFSET, &user), TSR_INVALID_PARAM);
    // The device cache holds no record at all here, so TSR_NOT_SUPPORTED shows that the kind is
    // judged before any record is looked up.
    EXPECT_EQ(pDev->GetCipherUser(kSerialA.data(), &nLen, nOffset, &out), TSR_NOT_SUPPORTED);
    EXPECT_EQ(pDev->SetCipherUser(kSerialA.data(), &nLen, nOffset, &user), TSR_NOT_SUPPORTED);
    EXPECT_EQ(pKeys->RemoveInfo(kSerialA.data(), &nLen), 1u);
    // The removed record is zeroed, so the kept offset no longer matches the key and the old
    // cipher user cannot be read.
    EXPECT_EQ(pKeys->GetCipherUser(kSerialA.data(), &nLen, nOffset, &out), TSR_CACHE_RECORD);
}

TEST_F(CacheTest, OperationsAKindDoesNotHaveAreNotSupported)
{
    ICache* pDev = Open(CACHE_KIND_DEV);
    ICache* pPin = Open(CACHE_KIND_PIN);
    ICache* pFormat = Open(CACHE_KIND_FORMATINFO);
    ASSERT_TRUE(pDev && pPin && pFormat);
    uint32_t nLen = 16, nItem = 8;
    uint8_t abOut[FORMATINFO_LEN];
    const SessionKeySlotEntry entry = {};
    EXPECT_EQ(pPin->GetInfoEx(kSerialA.data(), &nLen, 8, abOut, &nItem), TSR_NOT_SUPPORTED);
    EXPECT_EQ(pFormat->GetInfoEx(kSerialA.data(), &nLen, 8, abOut, &nItem), TSR_NOT_SUPPORTED);
    // Only the session-key kind has slot entries. The other three refuse the update outright, even
    // with good arguments and an empty table.
    for (ICache* pCache : {pDev, pPin, pFormat})
        EXPECT_EQ(pCache->UpdateInfo(kSerialA.data(), &nLen, 8, CACHE_UPDATE_OVERWRITE, &entry, 0, 0, 0),
                  TSR_NOT_SUPPORTED);
}

TEST_F(CacheTest, FormatInformationIsKeptWhole)
{
    ICache* pFormat = Open(CACHE_KIND_FORMATINFO);
    ASSERT_NE(pFormat, nullptr);
    CRawCache raw(CACHE_NAME_FORMATINFO);
    FormatInfo info;
    // The structure is later compared with memcmp, so any padding bytes need a defined value too.
    std::memset(&info, 0, sizeof(info));
    info.byFormatted = 1;
    info.byInterfaceMask = FORMATINFO_IF_PKCS11 | FORMATINFO_IF_SKF;
    std::strcpy(info.szLabel, "Token label");
    info.ulAppSize = 0x12345;
    uint32_t nLen = 32;
    ASSERT_EQ(pFormat->SetInfo(kSerialC.data(), &nLen, &info), TSR_OK);
    EXPECT_EQ(std::memcmp(raw.Record(0)->abValue, &info, sizeof(info)), 0);
    // The structure is stored as it is at the start of the value, without item numbers, and the
    // rest of the 512 bytes stays zero.
    EXPECT_TRUE(raw.AllZero(8 + 33 + FORMATINFO_LEN, CACHE_VALUE_SIZE - FORMATINFO_LEN));

    FormatInfo out;
    ASSERT_EQ(pFormat->GetInfo(kSerialC.data(), &nLen, &out), TSR_OK);
    EXPECT_EQ(std::memcmp(&out, &info, sizeof(info)), 0);
    nLen = 16;
    EXPECT_EQ(pFormat->GetInfo(kSerialA.data(), &nLen, &out), TSR_INVALID_PARAM);
}

// ---- Damaged mappings -------------------------------------------------------------------------

TEST_F(CacheTest, DamagedHeadersAreBoundedAndRecordsStillFound)
{
    ICache* pDev = Open(CACHE_KIND_DEV);
    ASSERT_NE(pDev, nullptr);
    CRawCache raw(CACHE_NAME_DEV);
    const uint32_t nValid = 1;
    ASSERT_EQ(SetDev(pDev, kSerialA, DEV_CACHE_ITEM_VALID, &nValid), TSR_OK);
    ASSERT_EQ(SetDev(pDev, kSerialB, DEV_CACHE_ITEM_VALID, &nValid), TSR_OK);

    // The stored record size is not used to step through the table; the fixed 545 is, so both
    // tokens are found whatever the size says. A count above the 1923 records that fit is limited
    // to that number. The last case has a plausible but small count of 1, which hides record 1,
    // and so token B.
    struct {
        uint32_t nCount, nSize;
        bool bBFound;
    } cases[] = {
        {2, 0, true},           {2, 1, true},      {2, 544, true},  {2, 0xFFFFFFFFu, true}, {0xFFFFFFFFu, 545, true},
        {0x80000000u, 0, true}, {1924, 545, true}, {1, 545, false},
    };
    for (auto& c : cases) {
        raw.PutLE32(0, c.nCount);
        raw.PutLE32(4, c.nSize);
        uint32_t nOut = 0;
        EXPECT_EQ(GetDev(pDev, kSerialA, DEV_CACHE_ITEM_VALID, &nOut), TSR_OK) << c.nCount << "/" << c.nSize;
        EXPECT_EQ(Offset(pDev, kSerialB), c.bBFound ? 8u + CACHE_RECORD_SIZE : CACHE_INVALID_OFFSET)
            << c.nCount << "/" << c.nSize;
        EXPECT_EQ(Offset(pDev, kSerialC), CACHE_INVALID_OFFSET);
        EXPECT_EQ(GetDevAt(pDev, kSerialA, 8, DEV_CACHE_ITEM_VALID, &nOut), TSR_OK);
    }

    // A huge count: an addition takes a free record inside the mapping and does not move
    // the count further.
    raw.PutLE32(0, 0xFFFFFFFFu);
    raw.PutLE32(4, 7);
    ASSERT_EQ(SetDev(pDev, kSerialC, DEV_CACHE_ITEM_VALID, &nValid), TSR_OK);
    // Records 0 and 1 are taken, so the free place is record 2 at 8 + 1090 = 1098. It already lies
    // within the claimed count, and counting it again would wrap 0xFFFFFFFF to 0.
    EXPECT_EQ(Offset(pDev, kSerialC), 8u + 2 * CACHE_RECORD_SIZE);
    EXPECT_EQ(raw.Count(), 0xFFFFFFFFu);

    // A small count with a wrong size: record 2 (token C) is beyond the count. The next
    // reservation puts a new record there, in the record grid, from zeros, and repairs the
    // header.
    raw.PutLE32(0, 2);
    raw.PutLE32(4, 3);
    EXPECT_EQ(Offset(pDev, kSerialC), CACHE_INVALID_OFFSET);
    const std::string strD = "D00000000000000D";
    uint32_t nOut = 0xFFFF;
    // The miss reserves a place. Both counted records are in use, so the table grows to 3 and the
    // header gets the correct record size again. The place is computed from the fixed 545, not
    // from the stored 3.
    EXPECT_EQ(GetDev(pDev, strD, DEV_CACHE_ITEM_VALID, &nOut), TSR_INVALID_PARAM);
    EXPECT_EQ(raw.Count(), 3u);
    EXPECT_EQ(raw.Size(), CACHE_RECORD_SIZE);
    EXPECT_EQ(Offset(pDev, kSerialC), CACHE_INVALID_OFFSET) << "an uncounted record's old bytes came back";
    const uint16_t wDF = 0xDF03;
    ASSERT_EQ(SetDev(pDev, strD, DEV_CACHE_ITEM_CUR_DF, &wDF), TSR_OK);
    EXPECT_EQ(Offset(pDev, strD), 8u + 2 * CACHE_RECORD_SIZE);
    // The flag was not set for token D. Reading 0 shows that the reserved record was cleared,
    // since token C had left a 1 at this spot.
    EXPECT_EQ(GetDev(pDev, strD, DEV_CACHE_ITEM_VALID, &nOut), TSR_OK);
    EXPECT_EQ(nOut, 0u);
}

// A record written by someone else may have an impossible key length or leftovers behind its key.
// The first must never match and counts as free; the second is usable, because only the first
// byKeyLen bytes are compared.
TEST_F(CacheTest, DamagedRecordsAreNeverMatchedAndAreReused)
{
    ICache* pDev = Open(CACHE_KIND_DEV);
    ASSERT_NE(pDev, nullptr);
    CRawCache raw(CACHE_NAME_DEV);
    // Record 0: a key length larger than the key field; record 1: token A, whose stored key
    // continues past its length.
    raw.PutLE32(0, 2);
    raw.PutLE32(4, CACHE_RECORD_SIZE);
    raw.PutRecord(0, std::string(32, 'Z'));
    raw.Record(0)->byKeyLen = 200;
    raw.PutRecord(1, kSerialA + "GARBAGE");
    raw.Record(1)->byKeyLen = 16;
    // The VALID item of record 1, written straight into the mapping: 33 bytes into the record at
    // 553.
    raw.PutLE32(8 + CACHE_RECORD_SIZE + 33, 1);

    uint32_t nLen = 200;
    uint32_t nOffset = 0;
    // The search key agrees with the stored length of 200. If the stored length were trusted, the
    // comparison would run past the 32-byte key field into the value.
    EXPECT_EQ(pDev->FindOffset(std::string(200, 'Z').data(), 200, &nOffset), 0u);
    EXPECT_EQ(pDev->FindOffset(std::string(32, 'Z').data(), 32, &nOffset), 0u);
    EXPECT_EQ(Offset(pDev, kSerialA), 8u + CACHE_RECORD_SIZE);
    uint32_t nValue = 0;
    EXPECT_EQ(GetDev(pDev, kSerialA, DEV_CACHE_ITEM_VALID, &nValue), TSR_OK);
    EXPECT_EQ(nValue, 1u);
    nLen = 32;
    uint32_t nItem = DEV_CACHE_ITEM_VALID;
    EXPECT_EQ(pDev->GetInfoEx(std::string(32, 'Z').data(), &nLen, 8, &nValue, &nItem), TSR_INVALID_PARAM);

    const uint32_t nValid = 1;
    ASSERT_EQ(SetDev(pDev, kSerialB, DEV_CACHE_ITEM_VALID, &nValid), TSR_OK);
    EXPECT_EQ(Offset(pDev, kSerialB), 8u) << "the damaged record is the free place";
    // Serial B fills 16 of the 32 key bytes. The other 16 held the letter Z before, so zeros show
    // that the whole record was cleared and not just overwritten by the new key.
    EXPECT_TRUE(raw.AllZero(8 + 16, 16)) << "rewritten whole";
    EXPECT_EQ(raw.Count(), 2u);
}

// ---- A full table -------------------------------------------------------------------------

std::string NumberedSerial(uint32_t n)
{
    char sz[17];
    std::snprintf(sz, sizeof(sz), "%016X", n);
    return sz;
}

TEST_F(CacheTest, AFullTableRefusesAdditionsWithoutGrowing)
{
    ICache* pKeys = Open(CACHE_KIND_SESSIONKEY);
    ICache* pFormat = Open(CACHE_KIND_FORMATINFO);
    ASSERT_TRUE(pKeys && pFormat);
    CRawCache raw(CACHE_NAME_SESSIONKEY);
    SessionKeySlotEntry slots[3] = {};
    uint32_t nLen = 16;
    // Each record carries its own index as key handle in slot 0, so the check at the end can tell
    // whether a record was overwritten by a neighbour.
    for (uint32_t i = 0; i < CACHE_MAX_RECORDS; ++i) {
        slots[0].dwKeyHandle = i;
        const std::string strKey = NumberedSerial(i);
        ASSERT_EQ(pKeys->SetInfo(strKey.data(), &nLen, slots), TSR_OK) << i;
    }
    EXPECT_EQ(raw.Count(), CACHE_MAX_RECORDS);
    // 1923 records of 545 bytes after the 8-byte header end at 1048043. One more would end at
    // 1048588, past the 1048576 bytes of the mapping.
    EXPECT_EQ(Offset(pKeys, NumberedSerial(CACHE_MAX_RECORDS - 1)), 8u + 1922u * CACHE_RECORD_SIZE);

    // 99999 is beyond every number used to fill the table, so this key is certainly new.
    const std::string strNew = NumberedSerial(99999);
    // Several rounds, because a refused addition that still raised the count would go unnoticed in
    // its return code and add up from call to call.
    for (int nTry = 0; nTry < 3; ++nTry) {
        EXPECT_EQ(pKeys->SetInfo(strNew.data(), &nLen, slots), TSR_CACHE_RECORD);
        EXPECT_EQ(pKeys->GetInfo(strNew.data(), &nLen, slots), TSR_INVALID_PARAM);
        EXPECT_EQ(raw.Count(), CACHE_MAX_RECORDS) << "a full table keeps its count";
    }
    // Also when the header claims more records than fit.
    raw.PutLE32(0, 0xFFFFFFFFu);
    EXPECT_EQ(pKeys->SetInfo(strNew.data(), &nLen, slots), TSR_CACHE_RECORD);
    EXPECT_EQ(raw.Count(), 0xFFFFFFFFu);
    raw.PutLE32(0, CACHE_MAX_RECORDS);
    // The 533 bytes left behind the last whole record are too few for another one. They must still
    // be zero after the refused additions.
    EXPECT_TRUE(raw.AllZero(8 + CACHE_MAX_RECORDS * CACHE_RECORD_SIZE,
                            CACHE_MAPPING_SIZE - 8 - CACHE_MAX_RECORDS * CACHE_RECORD_SIZE));

    // Format information reports the same refusal as a bad argument.
    {
        CRawCache rawFormat(CACHE_NAME_FORMATINFO);
        // Copying the full session-key mapping fills this table without another 1923 additions. It
        // works because the kinds share the header and the record layout; only the use of the
        // value differs.
        std::memcpy(rawFormat.Data(), raw.Data(), CACHE_MAPPING_SIZE);
        FormatInfo info = {};
        EXPECT_EQ(pFormat->SetInfo(strNew.data(), &nLen, &info), TSR_INVALID_PARAM);
        EXPECT_EQ(rawFormat.Count(), CACHE_MAX_RECORDS);
    }

    // A freed record makes room again.
    const std::string strGone = NumberedSerial(1000);
    ASSERT_EQ(pKeys->RemoveInfo(strGone.data(), &nLen), 1u);
    EXPECT_EQ(pKeys->SetInfo(strNew.data(), &nLen, slots), TSR_OK);
    // The new key goes into the freed place in the middle, 8 + 1000 * 545 = 545008, and the count
    // does not need to move.
    EXPECT_EQ(Offset(pKeys, strNew), 8u + 1000u * CACHE_RECORD_SIZE);
    SessionKeySlotEntry out[3];
    const std::string strLast = NumberedSerial(CACHE_MAX_RECORDS - 1);
    ASSERT_EQ(pKeys->GetInfo(strLast.data(), &nLen, out), TSR_OK);
    EXPECT_EQ(out[0].dwKeyHandle, CACHE_MAX_RECORDS - 1);
}

// ---- The login cache ------------------------------------------------------------------------

class PinCacheTest : public CacheTest {
protected:
    // The base SetUp has to run first: it removes old cache objects and puts the test derivation
    // constants in place before the login cache is opened.
    void SetUp() override
    {
        CacheTest::SetUp();
        m_pPin = Open(CACHE_KIND_PIN);
        ASSERT_NE(m_pPin, nullptr);
    }
    TSRV Set(const std::string& strKey, uint32_t nItem, const void* pIn)
    {
        uint32_t nLen = static_cast<uint32_t>(strKey.size());
        return m_pPin->SetInfo(strKey.data(), &nLen, pIn, &nItem);
    }
    TSRV Get(const std::string& strKey, uint32_t nItem, void* pOut)
    {
        uint32_t nLen = static_cast<uint32_t>(strKey.size());
        return m_pPin->GetInfo(strKey.data(), &nLen, pOut, &nItem);
    }
    // Borrowed from the base fixture: Open recorded the cache for release, so this pointer must
    // not be released here.
    ICache* m_pPin = nullptr;
};

// Compares the stored bytes with a reference encipherment of the expected 512-byte value, made
// with a key derived from the serial. This fixes the format that other processes depend on, which
// a mere write and read back through the same code could not do.
TEST_F(PinCacheTest, TheLoginValueIsStoredEncipheredUnderTheSerialsKey)
{
    CRawCache raw(CACHE_NAME_PIN);
    const uint8_t byLogin = 1;
    ASSERT_EQ(Set(kSerialA, PIN_CACHE_ITEM_LOGIN, &byLogin), TSR_OK);
    ASSERT_EQ(Set(kSerialC, PIN_CACHE_ITEM_LOGIN, &byLogin), TSR_OK);

    // Key and key length stay plain.
    EXPECT_EQ(std::string(raw.Record(0)->szKey, 16), kSerialA);
    EXPECT_EQ(raw.Record(0)->byKeyLen, 16);

    std::vector<uint8_t> plain(CACHE_VALUE_SIZE, 0);
    // The login state is byte 17 of the value; all other bytes of a new record are zero before
    // encipherment.
    plain[17] = 1;
    const std::vector<uint8_t> constants = cachetest::TestKdfConstants();
    for (uint32_t i = 0; i < 2; ++i) {
        const std::string& strKey = i == 0 ? kSerialA : kSerialC;
        const std::vector<uint8_t> stored = cachetest::StoredValue(raw, 8 + i * CACHE_RECORD_SIZE);
        EXPECT_NE(stored, plain);
        const std::vector<uint8_t> key = cachetest::ReferenceRecordKey(strKey, constants);
        EXPECT_EQ(stored, cachetest::Reference3DesCbc(key, plain, true)) << strKey;
    }
    // The plain values are identical, so the difference comes from the key alone. It also means
    // that an enciphered value copied into another token's record does not decipher to the same
    // content.
    EXPECT_NE(cachetest::StoredValue(raw, 8), cachetest::StoredValue(raw, 8 + CACHE_RECORD_SIZE))
        << "one value under two serials must differ";

    uint8_t byOut = 0;
    EXPECT_EQ(Get(kSerialA, PIN_CACHE_ITEM_LOGIN, &byOut), TSR_OK);
    EXPECT_EQ(byOut, 1);
}

TEST_F(PinCacheTest, ARecordEncipheredElsewhereIsRead)
{
    // What another module writes with the same derivation and cipher reads back here.
    CRawCache raw(CACHE_NAME_PIN);
    std::vector<uint8_t> plain(CACHE_VALUE_SIZE);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i * 7);
    // The pattern would put 17 * 7 = 119 here, so the login byte is set separately to a value the
    // test can recognise.
    plain[17] = 1;
    const std::vector<uint8_t> key = cachetest::ReferenceRecordKey(kSerialB, cachetest::TestKdfConstants());
    const std::vector<uint8_t> stored = cachetest::Reference3DesCbc(key, plain, true);
    // Header, key and value are put in place by hand, so the cache under test takes no part in
    // writing this record.
    raw.PutLE32(0, 1);
    raw.PutLE32(4, CACHE_RECORD_SIZE);
    raw.PutRecord(0, kSerialB);
    std::memcpy(raw.Record(0)->abValue, stored.data(), stored.size());

    uint8_t abRecord[PIN_CACHE_RECORD_LEN];
    uint8_t byLogin = 0;
    ASSERT_EQ(Get(kSerialB, PIN_CACHE_ITEM_RECORD, abRecord), TSR_OK);
    EXPECT_EQ(std::memcmp(abRecord, plain.data(), sizeof(abRecord)), 0);
    ASSERT_EQ(Get(kSerialB, PIN_CACHE_ITEM_LOGIN, &byLogin), TSR_OK);
    EXPECT_EQ(byLogin, 1);

    // Changing one item keeps the other bytes of the value.
    const uint8_t byZero = 0;
    ASSERT_EQ(Set(kSerialB, PIN_CACHE_ITEM_LOGIN, &byZero), TSR_OK);
    plain[17] = 0;
    // Deciphered before comparing, because in CBC mode a change of byte 17 alters the cipher block
    // that holds it and all blocks after it. In plain form, exactly one byte may differ from what
    // was stored.
    EXPECT_EQ(cachetest::Reference3DesCbc(key, cachetest::StoredValue(raw, 8), false), plain);
}

TEST_F(PinCacheTest, ItemsKeysAndRemoval)
{
    CRawCache raw(CACHE_NAME_PIN);
    uint8_t abRecord[PIN_CACHE_RECORD_LEN];
    for (size_t i = 0; i < sizeof(abRecord); ++i)
        abRecord[i] = static_cast<uint8_t>(0x40 + i);
    const uint8_t byLogin = 1;
    ASSERT_EQ(Set(kSerialA, PIN_CACHE_ITEM_RECORD, abRecord), TSR_OK);
    // Written after the record item on purpose. If the two overlapped, byte 17 of the pattern,
    // 0x51, would now be 1 and the comparison below would fail.
    ASSERT_EQ(Set(kSerialA, PIN_CACHE_ITEM_LOGIN, &byLogin), TSR_OK);
    uint8_t abOut[PIN_CACHE_RECORD_LEN] = {};
    ASSERT_EQ(Get(kSerialA, PIN_CACHE_ITEM_RECORD, abOut), TSR_OK);
    EXPECT_EQ(std::memcmp(abOut, abRecord, sizeof(abRecord)), 0);

    // Items the value does not have, keys too short for the derivation, null buffers.
    for (uint32_t nItem : {0u, 2u, 9u, 17u}) {
        EXPECT_EQ(Set(kSerialB, nItem, abRecord), TSR_INVALID_PARAM);
        EXPECT_EQ(Get(kSerialA, nItem, abOut), TSR_INVALID_PARAM);
    }
    // The serial is the input of the key derivation, which needs at least 8 characters. Seven are
    // refused before a place is reserved, as the count of 1 below shows.
    EXPECT_EQ(Set("1234567", PIN_CACHE_ITEM_LOGIN, &byLogin), TSR_INVALID_PARAM);
    EXPECT_EQ(Set(kSerialB, PIN_CACHE_ITEM_LOGIN, nullptr), TSR_INVALID_PARAM);
    EXPECT_EQ(Get(kSerialA, PIN_CACHE_ITEM_LOGIN, nullptr), TSR_INVALID_PARAM);
    EXPECT_EQ(raw.Count(), 1u);
    ASSERT_EQ(Set("12345678", PIN_CACHE_ITEM_LOGIN, &byLogin), TSR_OK) << "8 characters are enough";

    EXPECT_EQ(Remove(m_pPin, kSerialA), 1u);
    EXPECT_TRUE(raw.AllZero(8, CACHE_RECORD_SIZE));
    EXPECT_EQ(Get(kSerialA, PIN_CACHE_ITEM_LOGIN, abOut), TSR_INVALID_PARAM);
}

// ---- The cache lock -------------------------------------------------------------------------

TEST_F(CacheTest, TheLockNestsPerThreadAndAcrossCacheObjects)
{
    ICache* pDev = Open(CACHE_KIND_DEV);
    ICache* pKeys = Open(CACHE_KIND_SESSIONKEY);
    ASSERT_TRUE(pDev && pKeys);
    // Taken twice by the same thread. Each Lock needs its own Unlock, and the mutex stays held
    // until the outer one is given back.
    ASSERT_EQ(pDev->Lock(), TSR_OK);
    ASSERT_EQ(pDev->Lock(), TSR_OK);
    // Operations of either object take the same mutex again inside the held lock.
    const uint32_t nValid = 1;
    EXPECT_EQ(SetDev(pDev, kSerialA, DEV_CACHE_ITEM_VALID, &nValid), TSR_OK);
    SessionKeySlotEntry slots[3] = {};
    uint32_t nLen = 16;
    // A different cache object, but the same lock. If nesting were tracked per object and the
    // mutex could not be taken again, this call would wait on its own thread for good.
    EXPECT_EQ(pKeys->SetInfo(kSerialA.data(), &nLen, slots), TSR_OK);
    EXPECT_EQ(pDev->Unlock(), TSR_OK);
    EXPECT_EQ(pDev->Unlock(), TSR_OK);
    EXPECT_EQ(pDev->Unlock(), TSR_OK) << "an unlock without a lock releases nothing";
    // The surplus unlock must not push the nesting depth below zero, or this Lock could return
    // without really holding the mutex.
    EXPECT_EQ(pDev->Lock(), TSR_OK);
    EXPECT_EQ(pDev->Unlock(), TSR_OK);
}

}  // namespace
