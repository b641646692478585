// Several processes over the shared tables: session counts in the token's device-information
// record, the slot ids of the slot table and the certificate cache file. Each child has its
// own smart-card service double holding virtual tokens with the same serial numbers, so the
// shared records are the same for all of them.
#include "CertFixture.h"
#include "TokenObjFixture.h"

#include <memory>

#include "cspp11/TSUtility/Certificate/CertCache.h"

namespace tokobj {
namespace {

const int kRounds = 50;

// Tokens in readers 0 and 1 of a double of the child's own; the layers started over it.
struct CChildTokens {
    CChildTokens()
    {
        vtoken::SVtFormatParams params;
        const std::vector<uint8_t>& state = FormattedState(params, true);
        for (int i = 0; i < 2; ++i) {
            m_tokens[i].reset(new vtoken::CVirtualToken());
            m_tokens[i]->LoadState(state);
            vtoken::SVtDeviceAttributes attr = m_tokens[i]->GetAttributes();
            attr.m_vecSerial.back() = static_cast<uint8_t>(i);
            m_tokens[i]->SetAttributes(attr);
            m_pcsc.AddReader(vtoken::CVtPcscDouble::MakerReaderName(static_cast<unsigned>(i)), m_tokens[i].get());
        }
        StartLayers(&m_pcsc);
    }
    ~CChildTokens() { StopLayers(); }
    vtoken::CVtPcscDouble m_pcsc;
    std::unique_ptr<vtoken::CVirtualToken> m_tokens[2];
};

// Reports the slot id of each reader, then opens and closes sessions on the first token.
SKF_CHILD_SCENARIO(sessions)
{
    CChildTokens env;
    CTokenMgr* pMgr = CTokenMgr::GetInstance();
    u32 bPresent = 1, ids[12], n = 12;
    if (pMgr->GetSlotList(TOKEN_SLOTS_PKCS11, &bPresent, ids, &n) != TSR_OK)
        return 2;
    std::string strLine = "slots";
    for (unsigned r = 0; r < 2; ++r) {
        const std::string strName = vtoken::CVtPcscDouble::MakerReaderName(r);
        IToken* p = nullptr;
        u32 type = TOKEN_ID_DEVNAME;
        if (pMgr->GetToken(strName.c_str(), &type, &p) != TSR_OK)
            return 3;
        u32 nSlot = 0;
        p->GetDevice()->GetSlotID(&nSlot);
        strLine += " " + std::to_string(nSlot);
        pMgr->ReleaseToken(p);
    }
    testsupport::ChildSend(strLine);
    if (!testsupport::ChildExpect("go"))
        return 4;
    u32 nSlot = ids[0];
    IToken* p = nullptr;
    u32 type = TOKEN_ID_SLOT;
    if (pMgr->GetToken(&nSlot, &type, &p) != TSR_OK)
        return 5;
    int rc = 0;
    for (int i = 0; i < kRounds && rc == 0; ++i) {
        ISession* s1 = nullptr;
        ISession* s2 = nullptr;
        if (p->OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s1) != CKR_OK ||
            p->OpenSession(CKF_SERIAL_SESSION, nullptr, nullptr, &s2) != CKR_OK)
            rc = 6;
        u32 nAll = 0, nRw = 0;
        static_cast<CToken*>(p)->ReadSessionCounts(&nAll, &nRw);
        if (nAll > 1000 || nRw > nAll)
            rc = 7;  // wrapped below zero, or more read-write than all
        if (s1 != nullptr && p->CloseSession(s1) != TSR_OK)
            rc = 8;
        if (s2 != nullptr && p->CloseSession(s2) != TSR_OK)
            rc = 9;
    }
    pMgr->ReleaseToken(p);
    testsupport::ChildSend("done");
    return rc;
}

TEST(TokenObjectMultiProcess, SessionCountsAndSlotIdsAgree)
{
    // The children need the formatted state; making it here first keeps them short.
    vtoken::SVtFormatParams params;
    FormattedState(params, true);
    vtoken::CVtPcscDouble pcsc;
    StartLayers(&pcsc);
    ClearCaches();
    ClearSlotTable(CSlotInfoShareMemory::GetInstance());
    testsupport::Child kids[3];
    std::string strFirst;
    for (auto& k : kids) {
        ASSERT_TRUE(k.Start("sessions"));
        std::string strLine;
        ASSERT_TRUE(k.ReadLine(&strLine, 60000));
        if (strFirst.empty())
            strFirst = strLine;
        EXPECT_EQ(strLine, strFirst) << "every process sees the same slot ids";
    }
    EXPECT_EQ(strFirst, "slots 1 2");
    for (auto& k : kids)
        ASSERT_TRUE(k.Send("go"));
    for (auto& k : kids) {
        EXPECT_TRUE(k.Expect("done", 120000));
        EXPECT_EQ(k.Wait(60000), 0);
    }
    // The raw shared record: back at 0.
    ICache* pCache = OpenDevInfoCache();
    ASSERT_NE(pCache, nullptr);
    const char szSerial[] = "5453565400000000";
    u32 nLen = 16, nItem = DEV_CACHE_ITEM_SESSIONS, v = 99;
    ASSERT_EQ(pCache->GetInfo(szSerial, &nLen, &v, &nItem), TSR_OK);
    EXPECT_EQ(v, 0u);
    nItem = DEV_CACHE_ITEM_RW_SESSIONS;
    nLen = 16;
    ASSERT_EQ(pCache->GetInfo(szSerial, &nLen, &v, &nItem), TSR_OK);
    EXPECT_EQ(v, 0u);
    ClearCaches();
    StopLayers();
}

// Appends kRounds certificates of its own to the cache file.
SKF_CHILD_SCENARIO(certappend)
{
    if (args.empty())
        return 2;
    const long nBase = std::stol(args[0]);
    std::vector<Der> certs;
    for (int i = 0; i < kRounds; ++i) {
        SCertSpec spec;
        spec.nSerial = nBase + i;
        certs.push_back(MakeCert(spec));
    }
    testsupport::ChildSend("ready");
    if (!testsupport::ChildExpect("go"))
        return 3;
    for (const Der& d : certs)
        if (AppendCertCacheRecord("5453565400000001", d.data(), static_cast<u32>(d.size())) != TSR_OK)
            return 4;
    testsupport::ChildSend("done");
    return 0;
}

TEST_F(CertTest, TwoProcessesAppendToOneCacheFile)
{
    testsupport::Child kids[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(kids[i].Start("certappend", {std::to_string(1000 * (i + 1))}));
        ASSERT_TRUE(kids[i].Expect("ready", 60000));
    }
    for (auto& k : kids)
        ASSERT_TRUE(k.Send("go"));
    for (auto& k : kids) {
        EXPECT_TRUE(k.Expect("done", 60000));
        EXPECT_EQ(k.Wait(60000), 0);
    }
    std::string strPath;
    ASSERT_EQ(GetCertCacheFileName(&strPath, "5453565400000001"), TSR_OK);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(strPath, ec), 100u * CERT_CACHE_RECORD_LEN);
    // One more is refused: the file is full.
    const Der extra = MakeCert(SCertSpec());
    EXPECT_EQ(AppendCertCacheRecord("5453565400000001", extra.data(), static_cast<u32>(extra.size())), TSR_FILE_FULL);
    EXPECT_EQ(std::filesystem::file_size(strPath, ec), 100u * CERT_CACHE_RECORD_LEN);
}

}  // namespace
}  // namespace tokobj
