// The handle table as one table: every handle kind through every check, the duplicate
// insertion, both cascades, the collection by serial number, and a thread stress of
// look-ups and releases against closing, disconnecting and the collection, with a MAC that
// outlives its device.
#include <atomic>
#include <thread>

#include "gm/SKObjects/SKeyHash.h"
#include "gm/SKObjects/SKeyMAC.h"
#include "gm/SKObjects/SKeySymmKey.h"
#include "it_skobjects_util.h"

using namespace sktest;

namespace {

// The values index m_h and, except for K_DEVKEY, also name a check. A new kind has to go before
// K_COUNT and needs a handle in SetUp and a case in Check, whose default would otherwise take it
// for a MAC.
enum Kind { K_DEV, K_APP, K_CON, K_KEY, K_DEVKEY, K_HASH, K_MAC, K_COUNT };

// Fills the table with one object of each kind before each test. The parents differ on purpose:
// K_KEY is built on the container and the MAC on that key, while K_DEVKEY and the hash are built
// on the device, so the cascades have both sorts to deal with.
class HandleTest : public SkObjTest {
protected:
    void SetUp() override
    {
        SkObjTest::SetUp();
        vtoken::SVtFormatParams p = Params();
        p.m_nAppDivisor = 3;
        AddToken(&p);
        // Each object is built from the one before it, so a null has to stop SetUp here; the
        // container is created only after the login.
        m_pDev = Connect();
        ASSERT_NE(m_pDev, nullptr);
        m_pApp = CreateApp(m_pDev, "app");
        ASSERT_NE(m_pApp, nullptr);
        ASSERT_EQ(Login(m_pApp), 0u);
        m_pCon = CreateContainer(m_pApp, "con");
        ASSERT_NE(m_pCon, nullptr);
        m_h[K_DEV] = m_pDev->GetHandle();
        m_h[K_APP] = m_pApp->GetHandle();
        m_h[K_CON] = m_pCon->GetHandle();
        CSKeySymmKey* pKey = new CSKeySymmKey(m_pCon);
        m_h[K_KEY] = Register(pKey);
        CSKeySymmKey* pDevKey = new CSKeySymmKey(m_pDev);
        m_h[K_DEVKEY] = Register(pDevKey);
        m_h[K_HASH] = Register(new CSKeyHash(m_pDev));
        m_h[K_MAC] = Register(new CSKeyMAC(pKey));
    }

    // The result of the check of a kind on the handle; the object it handed out is
    // released by the holder.
    u32 Check(Kind check, u64 h)
    {
        CKeyObjectManager* m = CKeyObjectManager::GetInstance();
        switch (check) {
        case K_DEV: {
            CSKeyRef<CSKeyDevice> r;
            // The last argument 1 also demands an initialised device; with 0 that state does not
            // matter.
            return m->CheckAndInitDeviceObject(h, r.Out(), 1);
        }
        case K_APP: {
            CSKeyRef<CSKeyApplication> r;
            return m->CheckAndInitApplicationObject(h, r.Out());
        }
        case K_CON: {
            CSKeyRef<CSKeyContainer> r;
            return m->CheckAndInitContainerObject(h, r.Out());
        }
        case K_KEY:
        case K_DEVKEY: {
            CSKeyRef<CSKeySymmKey> r;
            return m->CheckAndInitSymmKeyObject(h, r.Out());
        }
        case K_HASH: {
            CSKeyRef<CSKeyHash> r;
            return m->CheckAndInitHashObject(h, r.Out());
        }
        default: {
            CSKeyRef<CSKeyMAC> r;
            return m->CheckAndInitMacObjec(h, r.Out());
        }
        }
    }
    // Both key kinds share the symmetric key check, so K_DEVKEY maps to K_KEY; every other kind is
    // its own check.
    static Kind CheckOf(int k) { return k == K_DEVKEY ? K_KEY : static_cast<Kind>(k); }

    CSKeyDevice* m_pDev = nullptr;
    CSKeyApplication* m_pApp = nullptr;
    CSKeyContainer* m_pCon = nullptr;
    // Written in SetUp and only read afterwards, so the stress threads can share it without a
    // lock.
    u64 m_h[K_COUNT] = {};
};

TEST_F(HandleTest, EveryKindThroughEveryCheck)
{
    // Baseline for the 48 look-ups below: 6 checks times 7 kinds, plus 6 on an unknown handle.
    const long nDevRefs = m_pDev->RefCount();
    for (int check = K_DEV; check <= K_MAC; ++check) {
        // CheckOf never yields K_DEVKEY, so a row for it would expect failures even for the two
        // key handles, which the key check accepts.
        if (check == K_DEVKEY)
            continue;
        for (int kind = K_DEV; kind < K_COUNT; ++kind) {
            SCOPED_TRACE(testing::Message() << "check " << check << " kind " << kind);
            EXPECT_EQ(Check(static_cast<Kind>(check), m_h[kind]),
                      CheckOf(kind) == check ? 0u : TSR_SAR_INVALIDHANDLEERR);
        }
        EXPECT_EQ(Check(static_cast<Kind>(check), 0x1234), TSR_SAR_INVALIDHANDLEERR);
    }
    EXPECT_EQ(m_pDev->RefCount(), nDevRefs) << "every reference a check handed out went back";

    // The token removed: every check of a kind answers SAR_DEVICE_REMOVED.
    m_pDev->SetState(-1);
    for (int kind = K_DEV; kind < K_COUNT; ++kind)
        EXPECT_EQ(Check(CheckOf(kind), m_h[kind]), TSR_SAR_DEVICE_REMOVED) << kind;
    // The device check hands out nothing then; the others hand the object out.
    CSKeyDevice* pOut = reinterpret_cast<CSKeyDevice*>(1);
    EXPECT_EQ(CKeyObjectManager::GetInstance()->CheckAndInitDeviceObject(m_h[K_DEV], &pOut, 0), TSR_SAR_DEVICE_REMOVED);
    // The non-null start value makes this prove that the output was cleared and not merely left
    // alone.
    EXPECT_EQ(pOut, nullptr);
    CSKeyRef<CSKeyApplication> app;
    EXPECT_EQ(CKeyObjectManager::GetInstance()->CheckAndInitApplicationObject(m_h[K_APP], app.Out()),
              TSR_SAR_DEVICE_REMOVED);
    EXPECT_EQ(app.Get(), m_pApp);
    // The failed check still handed out a reference, which must go back before the counts are
    // compared.
    app.Reset();
    EXPECT_EQ(m_pDev->RefCount(), nDevRefs);
    m_pDev->SetState(0);

    // Not initialised: only the device check that asks for it fails.
    m_pDev->SetDevInit(0);
    CSKeyRef<CSKeyDevice> d;
    EXPECT_EQ(CKeyObjectManager::GetInstance()->CheckAndInitDeviceObject(m_h[K_DEV], d.Out(), 1),
              TSR_SAR_NOTINITIALIZEERR);
    EXPECT_EQ(CKeyObjectManager::GetInstance()->CheckAndInitDeviceObject(m_h[K_DEV], d.Out(), 0), 0u);
    m_pDev->SetDevInit(1);

    // A closed application: its containers' check finds no device.
    m_pApp->AddRef();
    // The extra reference keeps the application alive through Close and the two checks after it.
    CSKeyRef<CSKeyApplication> keep(m_pApp);
    m_pApp->Close();
    EXPECT_EQ(Check(K_CON, m_h[K_CON]), TSR_SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Check(K_APP, m_h[K_APP]), TSR_SAR_INVALIDHANDLEERR);
}

TEST_F(HandleTest, ADuplicateInsertionChangesNothing)
{
    const long n = m_pDev->RefCount();
    EXPECT_EQ(CKeyObjectManager::GetInstance()->AddSKeyObject(m_pDev), TSR_SAR_UNKNOWNERR);
    // An equal count shows that the refused insertion neither kept a reference nor dropped one it
    // did not own.
    EXPECT_EQ(m_pDev->RefCount(), n);
    EXPECT_EQ(CKeyObjectManager::GetInstance()->DeleteSKObjectByHandle(0x77), TSR_SAR_INVALIDHANDLEERR);
}

TEST_F(HandleTest, DisconnectRemovesDependantsAndHashAndMacFailAfterwards)
{
    CKeyObjectManager* m = CKeyObjectManager::GetInstance();
    // Keep the MAC alive past the disconnection, as a caller in the middle of a call does.
    CSKeyRef<CSKeyMAC> mac;
    ASSERT_EQ(m->CheckAndInitMacObjec(m_h[K_MAC], mac.Out()), 0u);
    IDevice* pIDev = m_pDev->GetIDevice();
    EXPECT_EQ(m->DeletDeviceObject(m_h[K_DEV]), 0u);
    EXPECT_EQ(m_pDev->Disconnect(), 0u);
    EXPECT_EQ(m_pDev->Disconnect(), 0x0A00000Du);
    for (int kind : {K_DEV, K_APP, K_CON, K_KEY, K_DEVKEY})
        EXPECT_EQ(Check(CheckOf(kind), m_h[kind]), TSR_SAR_INVALIDHANDLEERR) << kind;
    // The hash and the MAC stay in the table, so their handles are still found and the answer
    // names the removed device, not an invalid handle as for the five above.
    EXPECT_EQ(Check(K_HASH, m_h[K_HASH]), TSR_SAR_DEVICE_REMOVED);
    EXPECT_EQ(Check(K_MAC, m_h[K_MAC]), TSR_SAR_DEVICE_REMOVED);
    // The device the MAC reaches is still the open one, not a released one.
    CSKeyDevice* pDev = mac->RelatedDevice();
    ASSERT_NE(pDev, nullptr);
    EXPECT_EQ(pDev->GetIDevice(), pIDev);
    u32 type = 0;
    // Two calls through the interface show that it still works, which equal pointers alone would
    // not.
    EXPECT_EQ(pDev->GetIDevice()->GetDevType(&type), TSR_OK);
    u8 rnd[8];
    u8 n = 8;
    EXPECT_EQ(pDev->GetIDevice()->GetChallenge(rnd, &n), TSR_OK);
    EXPECT_EQ(m->Count(), 2u);  // the hash and the MAC
}

TEST_F(HandleTest, ClosingAnApplicationKeepsTheContainersOfOthers)
{
    // A second application on the same device gives the cascade something that it must leave
    // alone.
    CSKeyApplication* pOther = CreateApp(m_pDev, "other");
    ASSERT_NE(pOther, nullptr);
    ASSERT_EQ(Login(pOther), 0u);
    CSKeyContainer* pOtherCon = CreateContainer(pOther, "theirs");
    ASSERT_NE(pOtherCon, nullptr);
    CKeyObjectManager* m = CKeyObjectManager::GetInstance();
    EXPECT_EQ(m->DeleteSKeyObject(m_h[K_APP]), 0u);
    EXPECT_EQ(Check(K_APP, m_h[K_APP]), TSR_SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Check(K_CON, m_h[K_CON]), TSR_SAR_INVALIDHANDLEERR);
    // Both containers share the device, so a cascade that matched by device instead of by
    // application would fail here.
    EXPECT_EQ(Check(K_CON, pOtherCon->GetHandle()), 0u);
    EXPECT_EQ(Check(K_KEY, m_h[K_KEY]), 0u) << "a session key is not the application's to remove";
    EXPECT_EQ(m->DeleteSKeyObject(m_h[K_APP]), TSR_SAR_INVALIDHANDLEERR);
    // Closing the device handle alone leaves its applications usable.
    EXPECT_EQ(m->DeleteSKObjectByHandle(m_h[K_DEV]), 0u);
    // DeleteSKObjectByHandle removes a single entry without a cascade.
    EXPECT_EQ(Check(K_APP, pOther->GetHandle()), 0u);
}

TEST_F(HandleTest, CollectionBySerialAddsAReferenceAndComparesLengthsFirst)
{
    CKeyObjectManager* m = CKeyObjectManager::GetInstance();
    CSKeyDevice* pSecond = Connect();
    ASSERT_NE(pSecond, nullptr);
    // A device object that never connected has no serial: it is skipped, not the end.
    CSKeyDevice* pBlank = new CSKeyDevice();
    Register(pBlank);
    std::vector<CSKeyDevice*> list;
    const long n = m_pDev->RefCount();
    m->GetDeviceObjectsBySN(kSerial, sizeof(kSerial) - 1, &list);
    EXPECT_EQ(list.size(), 2u);
    // The list owns one reference to each device in it, so every collection must be paired with
    // ReleaseDeviceList.
    EXPECT_EQ(m_pDev->RefCount(), n + 1);
    CKeyObjectManager::ReleaseDeviceList(&list);
    EXPECT_EQ(m_pDev->RefCount(), n);
    m->GetDeviceObjectsBySN(kSerial, sizeof(kSerial) - 2, &list);
    // One byte less is a prefix of the serial; comparing only the given length would have found
    // both devices. An empty list also shows that no released pointer stayed in it.
    EXPECT_TRUE(list.empty());
}

TEST_F(HandleTest, ThreadStressOfLookupsAgainstClosingAndDisconnecting)
{
    CKeyObjectManager* m = CKeyObjectManager::GetInstance();
    std::atomic<bool> bStop{false};
    std::atomic<int> nUses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop variable changes while the threads run; the rest
        // is captured by reference and lives until after the joins.
        threads.emplace_back([&, t] {
            while (!bStop.load()) {
                for (int kind = K_DEV; kind < K_COUNT; ++kind) {
                    // The result is ignored because a handle can vanish at any moment; the point
                    // is that the call survives the race.
                    const u32 rv = Check(CheckOf(kind), m_h[kind]);
                    (void)rv;
                }
                CSKeyRef<CSKeyMAC> mac;
                // Once the device is removed the check fails but still hands the MAC out, so the
                // holder is tested too and the MAC stays in use after the disconnection.
                if (m->CheckAndInitMacObjec(m_h[K_MAC], mac.Out()) == 0 || mac) {
                    CSKeyDevice* pDev = mac ? mac->RelatedDevice() : nullptr;
                    u32 type = 0;
                    if (pDev != nullptr && pDev->GetIDevice() != nullptr && pDev->GetIDevice()->GetDevType(&type) == 0)
                        ++nUses;
                }
                std::vector<CSKeyDevice*> list;
                m->GetDeviceObjectsBySN(kSerial, sizeof(kSerial) - 1, &list);
                for (CSKeyDevice* p : list)
                    p->SetState(p->GetState());
                // Without this each pass would leave one more reference on every listed device.
                CKeyObjectManager::ReleaseDeviceList(&list);
                if (t == 0)
                    std::this_thread::yield();
            }
        });
    }
    // Close the container and the key, disconnect the device, close the hash; the MAC
    // and its key chain outlive the device.
    EXPECT_EQ(m->DeleteSKObjectByHandle(m_h[K_CON]), 0u);
    EXPECT_EQ(m->DeleteSKObjectByHandle(m_h[K_DEVKEY]), 0u);
    EXPECT_EQ(m->DeletDeviceObject(m_h[K_DEV]), 0u);
    m_pDev->Disconnect();
    EXPECT_EQ(m->DeleteSKObjectByHandle(m_h[K_HASH]), 0u);
    // The wait is bounded and nUses is not asserted, so slow scheduling cannot fail the test. The
    // MAC's handle goes last to let the threads reach the disconnected device through it.
    for (int i = 0; i < 200 && nUses.load() < 100; ++i)
        std::this_thread::yield();
    EXPECT_EQ(m->DeleteSKObjectByHandle(m_h[K_MAC]), 0u);
    bStop.store(true);
    for (std::thread& th : threads)
        th.join();
    // K_APP and K_KEY were never deleted by handle, so 0 also shows that a cascade removed them.
    EXPECT_EQ(m->Count(), 0u);
}

}  // namespace

namespace {

TEST_F(HandleTest, CheckDeviceIsInMFCodes)
{
    vtoken::CVirtualToken& t = *m_vecTokens.back();
    // Leaves the master file first; from there no select would be sent and the A4 fault would not
    // be met.
    ASSERT_EQ(m_pApp->SwitchToCurrent(0), 0u);
    t.AddFault(vtoken::SVtFaultRule::ForIns(0x80, 0xA6, 0x6F00));
    EXPECT_EQ(CKeyObjectManager::CheckDeviceIsInMF(m_pDev), TSR_SAR_FILEERR);
    t.ClearFaults();
    t.AddFault(vtoken::SVtFaultRule::ForIns(0x00, 0xA4, 0x6A82));
    // 6A82 is the ISO 7816 status for a file not found, so a missing master file is reported as
    // not initialised, while the 6F00 above gave a file error.
    EXPECT_EQ(CKeyObjectManager::CheckDeviceIsInMF(m_pDev), TSR_SAR_NOTINITIALIZEERR);
    t.ClearFaults();
    t.ClearApduLog();
    EXPECT_EQ(CKeyObjectManager::CheckDeviceIsInMF(m_pDev), 0u);
    EXPECT_EQ(t.CurrentDFPath(), std::vector<uint16_t>{FID_MASTER_FILE});
    t.ClearApduLog();
    // The log was cleared again, so the count below covers this second call alone.
    EXPECT_EQ(CKeyObjectManager::CheckDeviceIsInMF(m_pDev), 0u);
    EXPECT_EQ(t.CountCommands(0xA4), 0u) << "already in the master file";
}

}  // namespace
