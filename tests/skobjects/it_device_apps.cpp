// The device object and the application list on the virtual token in a PC/SC reader:
// connection, the cache records it builds (or finds), the formatting variants, and the
// creation, opening, enumeration and deletion of applications, all sixteen of them.
#include <algorithm>
#include <cstring>
#include <functional>

#include "it_skobjects_util.h"

using namespace sktest;

namespace {

// Directory ID of the application in record 0 of the list. The application in record i gets kApp0
// + i, so an expected ID can be worked out from the record a creation takes.
const u16 kApp0 = 0x4F02;

// The helpers look at a result from two sides: the cache records kept under the token's serial
// number, and the files on the virtual token itself. A test can so tell a stale cache from a wrong
// token.
class DeviceAppTest : public SkObjTest {
protected:
    // Gives the validity item of the device record. 0xEE stands for a missing cache or a failed
    // look-up, so that neither can pass for a real 0 or 1.
    u32 DevValid()
    {
        u32 n = sizeof(kSerial) - 1, nItem = DEV_CACHE_ITEM_VALID, v = 0xEE;
        return g_pDevInfoCache != nullptr && g_pDevInfoCache->GetInfo(kSerial, &n, &v, &nItem) == TSR_OK ? v : 0xEE;
    }
    // FindOffset answers 1 for a hit. A cache that was never opened counts as having no record,
    // which lets the blank-card test use the same check.
    bool HasRecord(ICache* p)
    {
        u32 off = 0;
        return p != nullptr && p->FindOffset(kSerial, sizeof(kSerial) - 1, &off) == 1;
    }
    std::vector<std::string> Enum(CSKeyDevice* pDev)
    {
        // The first call, without a buffer, asks for the size; the second passes that size in as
        // the capacity and gets the used length back in the same variable. An empty list still
        // needs one byte, so the buffer is never empty after a successful query.
        u32 n = 0;
        EXPECT_EQ(pDev->EnumApplication(nullptr, &n), 0u);
        std::vector<char> buf(n);
        EXPECT_EQ(pDev->EnumApplication(buf.data(), &n), 0u);
        return SplitList(buf.data(), n);
    }
    // Reads the application list from the token's master file, past the device object and its
    // cache, to show what was really written.
    std::vector<uint8_t> AppInfo(vtoken::CVirtualToken& t) { return Content(t, {FID_MASTER_FILE, 0x000A}); }
};

TEST_F(DeviceAppTest, ConnectByReaderNameBuildsTheRecordsOnce)
{
    vtoken::CVirtualToken& t = AddToken();
    CSKeyDevice* pDev = Connect();
    ASSERT_NE(pDev, nullptr);
    EXPECT_EQ(std::string(pDev->GetSN()), kSerial);
    EXPECT_EQ(pDev->GetDevInit(), 1u);
    EXPECT_EQ(pDev->GetState(), 0);
    EXPECT_EQ(pDev->GetDevName(), vtoken::CVtPcscDouble::MakerReaderName(0));
    EXPECT_EQ(DevValid(), 1u);
    EXPECT_TRUE(HasRecord(g_pFormatInfoCache));
    EXPECT_TRUE(HasRecord(g_pTokenSessionKeyCache));
    EXPECT_NE(pDev->DevCacheOffset(), CACHE_INVALID_OFFSET);
    EXPECT_GT(t.CountCommands(0xB0, 0x000A), 0u);  // AppInfo read
    // Kept as the reference for the forced refresh below, which must destroy just as many session
    // keys as the first connection did.
    const size_t nDestroy = t.CountCommands(0xA0);
    EXPECT_EQ(nDestroy, 3u);

    // A second connection finds the records complete: no AppInfo read, no session key
    // destroyed.
    t.ClearApduLog();
    CSKeyDevice* pDev2 = Connect();
    ASSERT_NE(pDev2, nullptr);
    EXPECT_EQ(t.CountCommands(0xB0, 0x000A), 0u);
    EXPECT_EQ(t.CountCommands(0xA0), 0u);

    // A forced refresh (after formatting) rebuilds all three.
    t.ClearApduLog();
    EXPECT_EQ(pDev2->UpdateAllShareMem(1), 0u);
    EXPECT_GT(t.CountCommands(0xB0, 0x000A), 0u);
    // File 0x0001 is the format record. Together with the AppInfo read and the key destructions
    // this shows each of the three cache records being made anew from the token.
    EXPECT_GT(t.CountCommands(0xB0, 0x0001), 0u);
    EXPECT_EQ(t.CountCommands(0xA0), nDestroy);
}

TEST_F(DeviceAppTest, ConnectByShortNameUsesTheTablesDevicePath)
{
    std::string strShort;
    vtoken::CVirtualToken& t = AddUdkToken(&strShort);
    // Only the 13 characters of the prefix are compared; what follows them is left open.
    EXPECT_EQ(strShort.compare(0, 13, "TESSARIN_UKEY"), 0);
    CSKeyDevice* pDev = Connect(strShort);
    ASSERT_NE(pDev, nullptr);
    // The object carries the device path from the table, not the short name that was passed to
    // Connect.
    EXPECT_EQ(pDev->GetDevName(), m_vecShortPaths[0]);
    EXPECT_EQ(pDev->GetDevInit(), 1u);
    EXPECT_GT(t.CountCommands(0xB0, 0x000A), 0u);
    // A name that no entry holds is tried as it stands and is not a present token.
    Connect("TESSARIN_UKEY7", TSR_DEVICE_REMOVED);
}

TEST_F(DeviceAppTest, FormattingVariantsDecideTheInitialisedFlag)
{
    struct Case {
        const char* szName;
        // The rows show the bits: 0x03 lacks 0x04, the SKF bit, and leaves the device
        // uninitialised, while 0x06 lacks 0x01, the PKCS#11 bit, and makes no difference here. In
        // the last row the second formatted byte is set, but it does not make up for the first
        // being 0.
        uint8_t byMask;
        uint8_t byFormatted, byFormatted2;
        u32 bDevInit;
        bool bFormatRecord;
    } cases[] = {
        {"all interfaces", 0x07, 1, 0, 1, true},
        {"no SKF bit", 0x03, 1, 0, 0, false},
        {"no PKCS#11 bit", 0x06, 1, 0, 1, true},
        {"unusable FormatInfo", 0x07, 0, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        // The fixture is taken down and set up by hand because the cases share one serial number:
        // a cache record left by one case would otherwise answer for the next.
        TearDown();
        m_vecTokens.clear();
        SetUp();
        vtoken::SVtFormatParams p = Params();
        p.m_byInterfaceMask = c.byMask;
        p.m_byFormatted = c.byFormatted;
        p.m_byFormatted2 = c.byFormatted2;
        AddToken(&p);
        CSKeyDevice* pDev = Connect();
        ASSERT_NE(pDev, nullptr);
        EXPECT_EQ(pDev->GetDevInit(), c.bDevInit);
        EXPECT_EQ(HasRecord(g_pFormatInfoCache), c.bFormatRecord);
        u32 bNeedInit = 1;
        CSKeyDevice* pOut = nullptr;
        // With bNeedInit set, the manager refuses an uninitialised device, although connecting to
        // it worked.
        EXPECT_EQ(CKeyObjectManager::GetInstance()->CheckAndInitDeviceObject(pDev->GetHandle(), &pOut, bNeedInit),
                  c.bDevInit != 0 ? 0u : TSR_SAR_NOTINITIALIZEERR);
        // A filled pOut is a reference the caller has to give back. It starts as null, so a
        // refusal that leaves it alone needs no release.
        if (pOut != nullptr)
            pOut->Release();
        m_pcsc.RemoveReader(vtoken::CVtPcscDouble::MakerReaderName(0));
    }
}

TEST_F(DeviceAppTest, BlankCardConnectsUninitialisedWithoutRecords)
{
    // Has to be set before the token is added, so that the connection meets a card without any
    // formatting.
    m_bBlank = true;
    AddToken();
    CSKeyDevice* pDev = Connect();
    ASSERT_NE(pDev, nullptr);
    EXPECT_EQ(pDev->GetDevInit(), 0u);
    EXPECT_FALSE(HasRecord(g_pDevInfoCache));
    EXPECT_FALSE(HasRecord(g_pFormatInfoCache));
    EXPECT_FALSE(HasRecord(g_pTokenSessionKeyCache));
}

TEST_F(DeviceAppTest, IncompleteOrMovedRecordIsRebuiltAndTheReadRetried)
{
    vtoken::CVirtualToken& t = AddToken();
    CSKeyDevice* pDev = Connect();
    ASSERT_NE(pDev, nullptr);
    ASSERT_NE(CreateApp(pDev, "app"), nullptr);
    // Another process marks the record incomplete.
    u32 n = sizeof(kSerial) - 1, nItem = DEV_CACHE_ITEM_VALID, v = 0;
    // Only the validity item is set to 0; the rest of the record stays. The enumeration must
    // notice this and rebuild the record, which the check for DevValid() of 1 confirms.
    ASSERT_EQ(g_pDevInfoCache->SetInfo(kSerial, &n, &v, &nItem), TSR_OK);
    t.ClearApduLog();
    EXPECT_EQ(Enum(pDev), std::vector<std::string>{"app"});
    EXPECT_NE(OpenApp(pDev, "app"), nullptr);
    EXPECT_EQ(DevValid(), 1u);
    // The record is removed and made again at another offset.
    const u32 nOld = pDev->DevCacheOffset();
    n = sizeof(kSerial) - 1;
    g_pDevInfoCache->RemoveInfo(kSerial, &n);
    n = 6;
    u32 dummy = 1;
    nItem = DEV_CACHE_ITEM_VALID;
    // The foreign record is written while the device's own is gone, so it can take the freed
    // place. The rebuilt record then lies elsewhere, and the offset remembered in pDev has to be
    // found again.
    ASSERT_EQ(g_pDevInfoCache->SetInfo("OTHERS", &n, &dummy, &nItem), TSR_OK);
    EXPECT_NE(OpenApp(pDev, "app"), nullptr);
    EXPECT_NE(pDev->DevCacheOffset(), nOld);
}

TEST_F(DeviceAppTest, CreateOpenEnumerateDelete)
{
    vtoken::CVirtualToken& t = AddToken();
    CSKeyDevice* pDev = Connect();
    ASSERT_NE(pDev, nullptr);
    EXPECT_EQ(Enum(pDev), std::vector<std::string>{});
    u32 nSize = 0;
    EXPECT_EQ(pDev->EnumApplication(nullptr, &nSize), 0u);
    // The list is a run of zero-terminated names closed by one more zero, so an empty list is that
    // single byte.
    EXPECT_EQ(nSize, 1u);

    // The empty name equals the name field of an all-zero record.
    CreateApp(pDev, "", TSR_FILE_EXISTS);
    CSKeyApplication* pApp = CreateApp(pDev, "first");
    ASSERT_NE(pApp, nullptr);
    EXPECT_EQ(pApp->GetAppID(), kApp0);
    EXPECT_EQ(pApp->IsNotify(), 1u);  // model 2: record 0
    EXPECT_TRUE(Exists(t, {FID_MASTER_FILE, kApp0, 0x5E00}));
    // The 0xFF bytes are put there by a write during creation, the same write that the rollback
    // test makes fail.
    EXPECT_EQ(Content(t, {FID_MASTER_FILE, kApp0, 0x5E00}), std::vector<uint8_t>(704, 0xFF));
    CreateApp(pDev, "first", TSR_FILE_EXISTS);
    CSKeyApplication* pApp2 = CreateApp(pDev, "second");
    ASSERT_NE(pApp2, nullptr);
    EXPECT_EQ(pApp2->IsNotify(), 0u);
    EXPECT_EQ(Enum(pDev), (std::vector<std::string>{"first", "second"}));

    // Case and prefix: not found.
    OpenApp(pDev, "First", TSR_INVALID_PARAM);
    OpenApp(pDev, "firs", TSR_INVALID_PARAM);
    OpenApp(pDev, "firstx", TSR_INVALID_PARAM);
    CSKeyApplication* pOpen = OpenApp(pDev, "second");
    ASSERT_NE(pOpen, nullptr);
    EXPECT_EQ(pOpen->GetAppID(), kApp0 + 1);
    // Opening also selects: the token's current directory is now that of the second application.
    EXPECT_EQ(t.CurrentDFPath(), (std::vector<uint16_t>{FID_MASTER_FILE, static_cast<u16>(kApp0 + 1)}));

    // A buffer too small leaves the size.
    char buf[8];
    // "first" and "second" need 6 + 7 + 1 = 14 bytes. The size passed in stays at 5 and is not
    // replaced by the 14 needed; only a call without a buffer tells the size.
    nSize = 5;
    EXPECT_EQ(pDev->EnumApplication(buf, &nSize), TSR_BUFFER_TOO_SMALL);
    EXPECT_EQ(nSize, 5u);

    EXPECT_EQ(pDev->DeleteApplication("first"), 0u);
    EXPECT_FALSE(Exists(t, {FID_MASTER_FILE, kApp0}));
    std::vector<uint8_t> info = AppInfo(t);
    // A record has 44 bytes, and a deleted one is filled with 0xFF, not zeros. Both patterns
    // therefore mean a free record.
    EXPECT_EQ(std::vector<uint8_t>(info.begin(), info.begin() + 44), std::vector<uint8_t>(44, 0xFF));
    EXPECT_EQ(Enum(pDev), std::vector<std::string>{"second"});
    EXPECT_EQ(pDev->DeleteApplication("first"), TSR_INVALID_PARAM);
    // The freed record is taken again.
    CSKeyApplication* pAgain = CreateApp(pDev, "third");
    ASSERT_NE(pAgain, nullptr);
    // The ID follows from the record and not from a running count: "third" takes record 0 and so
    // gets the ID that "first" had.
    EXPECT_EQ(pAgain->GetAppID(), kApp0);
}

TEST_F(DeviceAppTest, SixteenApplicationsAndTheSeventeenthRefused)
{
    vtoken::SVtFormatParams p = Params();
    // With this divisor all sixteen creations below find room, so the refusal of the seventeenth
    // comes from the full list and not from a lack of space.
    p.m_nAppDivisor = 17;
    vtoken::CVirtualToken& t = AddToken(&p);
    CSKeyDevice* pDev = Connect();
    ASSERT_NE(pDev, nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) {
        names.push_back("app" + std::to_string(i));
        ASSERT_NE(CreateApp(pDev, names.back()), nullptr) << i;
    }
    // The code here reports that the list has no free record; no caller's buffer is involved.
    CreateApp(pDev, "app16", TSR_BUFFER_TOO_SMALL);
    EXPECT_EQ(Enum(pDev), names);
    // Applications 5 to 16 are opened and deleted through the token's list.
    for (int i : {4, 9, 15}) {
        CSKeyApplication* pApp = OpenApp(pDev, names[i]);
        ASSERT_NE(pApp, nullptr) << i;
        // Indexes 4, 9 and 15 give 0x4F06, 0x4F0B and 0x4F11.
        EXPECT_EQ(pApp->GetAppID(), kApp0 + i);
    }
    EXPECT_EQ(pDev->DeleteApplication("app15"), 0u);
    EXPECT_FALSE(Exists(t, {FID_MASTER_FILE, static_cast<u16>(kApp0 + 15)}));
    names.pop_back();
    EXPECT_EQ(Enum(pDev), names);
    // Record 1 freed while records beyond 4 are used: enumeration still lists them all.
    EXPECT_EQ(pDev->DeleteApplication("app1"), 0u);
    // The expected names stay in record order, so a freed record only closes the gap in the list.
    names.erase(names.begin() + 1);
    EXPECT_EQ(Enum(pDev), names);
}

// The cached four records are the whole list while none lay beyond them when the list was
// last read whole and they are unchanged since: then enumeration (and the look-up of a
// missing name) sends no command and leaves the token's directory as it was.
TEST_F(DeviceAppTest, EnumerationFromTheCacheWhenItHoldsTheWholeList)
{
    vtoken::CVirtualToken& t = AddToken();
    CSKeyDevice* pDev = Connect();
    ASSERT_NE(pDev, nullptr);
    std::vector<std::string> names;
    // Four applications fill records 0 to 3, exactly what the cache can hold.
    for (int i = 0; i < 4; ++i) {
        names.push_back("app" + std::to_string(i));
        ASSERT_NE(CreateApp(pDev, names.back()), nullptr) << i;
    }
    ASSERT_NE(OpenApp(pDev, "app2"), nullptr);
    // The steps build on each other: names, token and cache carry over, so their order must stay.
    // Each one makes its change and then says whether the next enumeration may be answered without
    // the token.
    struct SStep {
        const char* m_pszWhat;
        std::function<void()> m_fnChange;
        bool m_bFromCache;
    };
    u32 nLen = sizeof(kSerial) - 1, nItem = DEV_CACHE_ITEM_APPS;
    const std::vector<SStep> steps = {
        {"four applications", [] {}, true},
        {"a fifth",
         [&] {
             // This one goes into record 4, the first that the cache does not hold.
             names.push_back("app4");
             CreateApp(pDev, "app4");
         },
         false},
        {"record 1 freed, one beyond the fourth",
         [&] {
             // Four names are left, but app4 still sits in record 4. What counts is where the
             // records lie, not how many there are.
             EXPECT_EQ(pDev->DeleteApplication("app1"), 0u);
             names.erase(names.begin() + 1);
         },
         false},
        {"the one beyond deleted",
         [&] {
             // app0, app2 and app3 remain, all within records 0 to 3, so the cache is the whole
             // list again.
             EXPECT_EQ(pDev->DeleteApplication("app4"), 0u);
             names.pop_back();
         },
         true},
        {"records 0 to 3 rewritten by another module",
         [&] {
             u8 head[DEV_CACHE_APPS_LEN];
             ASSERT_EQ(g_pDevInfoCache->GetInfo(kSerial, &nLen, head, &nItem), TSR_OK);
             // Record 1 is already free, so zeroing it changes no name. The differing bytes alone
             // must send the next enumeration to the token.
             std::memset(head + 44, 0, 44);
             ASSERT_EQ(g_pDevInfoCache->SetInfo(kSerial, &nLen, head, &nItem), TSR_OK);
         },
         false},
        {"read whole again", [] {}, true},
        {"the record removed", [&] { EXPECT_EQ(g_pDevInfoCache->RemoveInfo(kSerial, &nLen), 1u); }, false},
    };
    for (const SStep& step : steps) {
        step.m_fnChange();
        // Cleared after the change, so that the commands of the change itself are not counted
        // against the enumeration.
        t.ClearApduLog();
        const std::vector<uint16_t> dir = t.CurrentDFPath();
        EXPECT_EQ(Enum(pDev), names) << step.m_pszWhat;
        if (step.m_bFromCache) {
            EXPECT_EQ(t.CountCommands(), 0u) << step.m_pszWhat;
            EXPECT_EQ(t.CurrentDFPath(), dir) << step.m_pszWhat;
            OpenApp(pDev, "missing", TSR_INVALID_PARAM);
            EXPECT_EQ(t.CountCommands(), 0u) << step.m_pszWhat;
        } else {
            EXPECT_NE(t.CountCommands(), 0u) << step.m_pszWhat;
        }
    }
}

TEST_F(DeviceAppTest, RollbackAfterAnInjectedFailureLeavesNothing)
{
    struct Case {
        const char* szName;
        vtoken::SVtFaultRule rule;
    } cases[] = {
        // The application's CONFIGFILE cannot be written (step 12).
        {"CONFIGFILE write", vtoken::SVtFaultRule::ForInsOnEF(0x00, 0xD6, 0x5E00, 0x6581)},
        // The application list cannot be written (step 8).
        {"AppInfo write", vtoken::SVtFaultRule::ForInsOnEF(0x00, 0xD6, 0x000A, 0x6581)},
        // The directory cannot be created (step 9).
        {"CreateApp", vtoken::SVtFaultRule::ForIns(0x80, 0xE0, 0x6A84)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        TearDown();
        m_vecTokens.clear();
        SetUp();
        vtoken::CVirtualToken& t = AddToken();
        CSKeyDevice* pDev = Connect();
        ASSERT_NE(pDev, nullptr);
        const std::vector<uint8_t> before = AppInfo(t);
        t.AddFault(c.rule);
        // The caller must get the card's own status word from the failing step, not an error from
        // the clean-up that follows it.
        CSKeyApplication* pApp = CreateApp(pDev, "broken", CARD_SW(c.rule.m_wSW));
        EXPECT_EQ(pApp, nullptr);
        EXPECT_FALSE(Exists(t, {FID_MASTER_FILE, kApp0}));
        std::vector<uint8_t> after = AppInfo(t);
        // Covers record 0, the one this creation would take. It may be left untouched at zero or
        // wiped to 0xFF, depending on the step that failed; mapping 0xFF to 0 lets one comparison
        // serve all cases.
        for (size_t i = 0; i < 44; ++i)
            after[i] = after[i] == 0xFF ? 0 : after[i];  // a wiped record is all 0xFF
        EXPECT_EQ(after, before);
        EXPECT_EQ(Enum(pDev), std::vector<std::string>{});
        m_pcsc.RemoveReader(vtoken::CVtPcscDouble::MakerReaderName(0));
    }
}

TEST_F(DeviceAppTest, NotifyModelWithANameAndDeletionStamps)
{
    vtoken::SVtFormatParams p = Params();
    // Under this model the name decides: "other" takes record 0 and is not notified, while "named"
    // in record 1 is. The match is case-sensitive, as the check with "Named" shows.
    p.m_byAppModel = COMMON_MODEL_CONFIG;
    p.m_strAppName = "named";
    AddToken(&p);
    CSKeyDevice* pDev = Connect();
    ASSERT_NE(pDev, nullptr);
    EXPECT_EQ(CreateApp(pDev, "other")->IsNotify(), 0u);
    EXPECT_EQ(CreateApp(pDev, "named")->IsNotify(), 1u);
    EXPECT_FALSE(pDev->IsNotifyApplication("Named", 1));
    CPKCSObjectChangeEventShareMemory* pTable = CPKCSObjectChangeEventShareMemory::GetInstance();
    u32 v = 0;
    // No stamp exists for this serial number yet. Deleting "other" must not make one; deleting the
    // notify application must.
    EXPECT_FALSE(pTable->GetValue(kSerial, &v));
    EXPECT_EQ(pDev->DeleteApplication("other"), 0u);
    EXPECT_FALSE(pTable->GetValue(kSerial, &v));
    EXPECT_EQ(pDev->DeleteApplication("named"), 0u);
    EXPECT_TRUE(pTable->GetValue(kSerial, &v));
}

// A format record that carries master-file key material (as the cache may hold it): the
// device object keeps the fields it reads, not the key.
TEST_F(DeviceAppTest, TheDeviceObjectKeepsNoMasterFileKeyMaterial)
{
    vtoken::CVirtualToken& t = AddToken();
    std::vector<uint8_t> fi = Content(t, {FID_MASTER_FILE, 0x0001});
    fi.resize(SK_FORMATINFO_LEN);
    std::vector<uint8_t> key(32);
    // The bytes start A5, A2, AB and do not repeat, so a match inside the object would hardly be
    // chance.
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
    std::copy(key.begin(), key.end(), fi.begin() + 0x34);
    // Marks the record as complete, so that the connection takes it from the cache and does not
    // read file 0x0001 over it.
    fi[SK_FI_VALIDATED] = 1;
    ICache* pCache = OpenFormatInfoCache();
    ASSERT_NE(pCache, nullptr);
    u32 n = sizeof(kSerial) - 1;
    // Has to be stored before Connect, which is what looks for the record.
    ASSERT_EQ(pCache->SetInfo(kSerial, &n, fi.data()), 0u);
    t.ClearApduLog();
    CSKeyDevice* pDev = Connect();
    ASSERT_NE(pDev, nullptr);
    EXPECT_EQ(t.CountCommands(0xB0, 0x0001), 0u) << "the format record came from the cache";
    const uint8_t* pObj = reinterpret_cast<const uint8_t*>(pDev);
    // Searches the bytes of the object itself; memory it only points to is not covered. Getting
    // the end pointer back means the key was not found.
    EXPECT_EQ(std::search(pObj, pObj + sizeof(CSKeyDevice), key.begin(), key.end()), pObj + sizeof(CSKeyDevice));
    // The head must still match the cached record, which shows that the object did take its fields
    // from it.
    EXPECT_EQ(std::memcmp(pDev->GetFormatInfoHead().ab, fi.data(), SK_FI_HEAD_LEN), 0);
}

}  // namespace
