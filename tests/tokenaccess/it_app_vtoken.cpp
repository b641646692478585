// Applications on the virtual token: what CreateApp, CreateContainer, CreateCert and
// CreateDataFile leave on the token, read through its inspection interface (files,
// sizes, access bytes, key records), the container rollback, deletion, and protected
// writes of private-key files that the token accepts, read back in plain mode where the
// file allows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_device_ccid_util.h"
#include "test_secure_util.h"

using namespace devtest;

namespace {

// Sends application, container, certificate and data-file commands through m_pDev, then checks the
// outcome on m_pToken, which shows files and key records without going through those commands.
// Each test first creates the application kApp with MakeApp. The tests that work with containers
// then verify the user PIN before creating any, and only after that write, read or delete files.
// The whole set runs once for each of the two values of the fixture's bool parameter.
const u16 kApp = 0x4F02;

class AppVtTest : public CcidTokenTest {
protected:
    TSRV MakeApp(u32 nSize = 0x3000)
    {
        u16 wApp = kApp;
        return m_pDev->CreateApp(&wApp, &nSize, nullptr, nullptr, "admin-12", 10, "user-123", 6);
    }
    vtoken::SVtFileView View(u16 wFid)
    {
        // The expectation is non-fatal: for a missing file the test is marked failed but goes on
        // with the view as it stands. Exists is the one to use where absence is a valid result.
        vtoken::SVtFileView v;
        EXPECT_TRUE(m_pToken->InspectFile({FID_MASTER_FILE, kApp, wFid}, &v)) << std::hex << wFid;
        return v;
    }
    bool Exists(u16 wFid)
    {
        vtoken::SVtFileView v;
        return m_pToken->InspectFile({FID_MASTER_FILE, kApp, wFid}, &v);
    }
    std::string Access(const vtoken::SVtFileView& v) { return ToHex(Bytes(v.m_byAccess, v.m_byAccess + 4)); }
};

TEST_P(AppVtTest, CreateAppLeavesTheFileSetAndTheKeyRecords)
{
    ASSERT_EQ(MakeApp(0x3000), TSR_OK);
    vtoken::SVtFileView app;
    ASSERT_TRUE(m_pToken->InspectFile({FID_MASTER_FILE, kApp}, &app));
    EXPECT_EQ(app.m_eKind, vtoken::VT_FILE_DF);
    EXPECT_EQ(app.m_nSize, 0x3000u);
    EXPECT_EQ(std::string(app.m_vecName.begin(), app.m_vecName.end()), "QXKEY");
    // Vector equality also fixes the order of the children, not just which ones there are.
    EXPECT_EQ(app.m_vecChildren, (std::vector<uint16_t>{FID_KEYFILE, FID_DATA_INFO, FID_CONTAINERINFO}));
    // The new application is still the current directory after its creation.
    EXPECT_EQ(m_pToken->CurrentDFPath(), (std::vector<uint16_t>{FID_MASTER_FILE, kApp}));

    vtoken::SVtFileView keys = View(FID_KEYFILE);
    EXPECT_EQ(keys.m_nSize, 0x300u);
    vtoken::SVtFileView data = View(FID_DATA_INFO);
    EXPECT_EQ(data.m_nSize, 32u);
    EXPECT_EQ(Access(data), "F0 F0 03 00");
    // Parentheses matter here: Bytes(32, 0) is 32 zero bytes, while braces would make the two
    // bytes 32 and 0.
    EXPECT_EQ(data.m_vecContent, Bytes(32, 0));
    vtoken::SVtFileView cont = View(FID_CONTAINERINFO);
    EXPECT_EQ(cont.m_nSize, 1590u);
    EXPECT_EQ(Access(cont), "F0 F0 04 00");
    EXPECT_EQ(cont.m_vecContent, Bytes(1590, 0));

    std::vector<vtoken::SVtKeyRecord> recs;
    ASSERT_TRUE(m_pToken->InspectKeys({FID_MASTER_FILE, kApp}, &recs));
    ASSERT_EQ(recs.size(), 7u);
    const Bytes admin = smtest::PinKey("admin-12"), user = smtest::PinKey("user-123");
    struct Want {
        u8 byType, byId, b2, b3, byRetry, b5;
        Bytes key;
    };
    // One row per record, in the order the token lists them. The retry limits 10 and 6 from
    // MakeApp appear as 0xAA and 0x66 in the two 0x3A records, the number standing in both halves
    // of the byte. The admin PIN's key occurs three times and the user PIN's key twice.
    const Want want[7] = {
        {0x39, 0x00, 0xF0, 0x22, 0xFF, 0x12, smtest::DerivedKey(KDF_SELECTOR_64)},
        {0x3A, 0x01, 0xF0, 0x55, 0xAA, 0x15, admin},
        {0x3B, 0x01, 0xF0, 0x55, 0x00, 0x05, admin},
        {0x3A, 0x00, 0xF0, 0x54, 0x66, 0x14, user},
        {0x3B, 0x00, 0xF0, 0x54, 0xFF, 0x10, user},
        {0x36, 0x00, 0xF0, 0x22, 0xFF, 0x10, smtest::TransferKey()},
        {0x38, 0x00, 0x33, 0x33, 0xFF, 0x10, admin},
    };
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(recs[i].m_byType, want[i].byType);
        EXPECT_EQ(recs[i].m_byId, want[i].byId);
        EXPECT_EQ(recs[i].m_byAttr2, want[i].b2);
        EXPECT_EQ(recs[i].m_byAttr3, want[i].b3);
        EXPECT_EQ(recs[i].m_byRetry, want[i].byRetry);
        EXPECT_EQ(recs[i].m_byAttr5, want[i].b5);
        // Compared as text so that a failure prints both keys in hexadecimal.
        EXPECT_EQ(ToHex(recs[i].m_vecKey), ToHex(want[i].key));
    }
    // Nothing is left verified after the creation.
    EXPECT_FALSE(m_pToken->GetSecurityState().m_bUserPin);
    EXPECT_FALSE(m_pToken->GetSecurityState().m_bAdminPin);

    // A second application with the same id is refused and still ends with the reset.
    EXPECT_EQ(MakeApp(0x1000), 0xC0006A89u);

    // Deletion.
    u16 wMF = FID_MASTER_FILE;
    // Goes back to the parent directory before the application below it is deleted.
    ASSERT_EQ(m_pDev->SelectFile(&wMF), TSR_OK);
    u16 wApp = kApp;
    ASSERT_EQ(m_pDev->DeleteApp(&wApp), TSR_OK);
    EXPECT_FALSE(m_pToken->InspectFile({FID_MASTER_FILE, kApp}, &app));
}

TEST_P(AppVtTest, ContainersCertificatesAndDataFiles)
{
    ASSERT_EQ(MakeApp(), TSR_OK);
    u32 nUser = 1;
    ASSERT_EQ(m_pDev->VerifyPIN("user-123", &nUser), TSR_OK);
    ASSERT_EQ(m_pDev->CreateContainer(2, 1), TSR_OK);
    // The file ids follow from the container number n: 0xEF21 + 2n and 0xEF11 + 2n, each with the
    // id after it. Container 2 thus has EF25, EF26, EF15 and EF16, and container 3 below has EF27,
    // EF28, EF17 and EF18.
    for (u16 wFid : {0xEF25, 0xEF26}) {
        vtoken::SVtFileView v = View(wFid);
        EXPECT_EQ(v.m_nSize, 0x400u);
        EXPECT_EQ(v.m_vecContent, Bytes(0x400, 0));
    }
    // The third access byte differs in each of the four files, running from 15 to 18, so files
    // created with swapped rights would show.
    EXPECT_EQ(Access(View(0xEF25)), "F0 F0 15 00");
    EXPECT_EQ(Access(View(0xEF26)), "F0 F0 16 00");
    EXPECT_EQ(Access(View(0xEF15)), "EF F2 17 F0");
    EXPECT_EQ(Access(View(0xEF16)), "EF F2 18 F0");
    EXPECT_EQ(View(0xEF15).m_nSize, 0x400u);

    // Again over the existing files (6A89 tolerated), after some data went into them.
    u16 wFid = 0xEF25, wOffset = 0;
    const Bytes junk = Fill(16, 0x99);
    u32 nLen = 16, nMode = FILE_TRANSFER_PLAIN;
    // Without these non-zero bytes the later check for an emptied file would also pass on a file
    // that was never touched.
    ASSERT_EQ(m_pDev->WriteFile(&wFid, &wOffset, junk.data(), &nLen, &nMode), TSR_OK);
    ASSERT_EQ(m_pDev->CreateCert(0xEF35, 0x200), TSR_OK);
    EXPECT_EQ(Access(View(0xEF35)), "F0 F0 01 00");
    EXPECT_EQ(View(0xEF35).m_vecContent, Bytes(0x200, 0));
    ASSERT_EQ(m_pDev->CreateContainer(2, 1), TSR_OK);
    EXPECT_EQ(View(0xEF25).m_vecContent, Bytes(0x400, 0)) << "emptied again";
    EXPECT_FALSE(Exists(0xEF35)) << "the old certificate went";

    // No room for the second private-key file of container 3: its files are gone again.
    m_pToken->AddFault(vtoken::SVtFaultRule::ForHeader(0x80, 0xE0, 0x02, 0x00, 0x6A84, 4));
    // The low 16 bits of the result are the token's status word: the injected 6A84 comes back as
    // C0006A84.
    EXPECT_EQ(m_pDev->CreateContainer(3, 1), 0xC0006A84u);
    for (u16 w : {0xEF27, 0xEF28, 0xEF17, 0xEF18})
        EXPECT_FALSE(Exists(w)) << std::hex << w;
    EXPECT_TRUE(Exists(0xEF25)) << "other containers stay";

    ASSERT_EQ(m_pDev->DeleteContainer(2), TSR_OK);
    for (u16 w : {0xEF25, 0xEF26, 0xEF15, 0xEF16})
        EXPECT_FALSE(Exists(w)) << std::hex << w;
    // With its files gone, a second deletion reports 6A82, file not found.
    EXPECT_EQ(m_pDev->DeleteContainer(2), 0xC0006A82u);

    ASSERT_EQ(m_pDev->CreateDataFile(0xEF61, 0x80), TSR_OK);
    EXPECT_EQ(View(0xEF61).m_vecContent, Bytes(0x80, 0));
    // Unlike CreateContainer, which accepts files that are already there, this call passes 6A89 on
    // to the caller.
    EXPECT_EQ(m_pDev->CreateDataFile(0xEF61, 0x80), 0xC0006A89u);
}

TEST_P(AppVtTest, ProtectedWritesOfPrivateKeyFiles)
{
    ASSERT_EQ(MakeApp(), TSR_OK);
    u32 nUser = 1;
    ASSERT_EQ(m_pDev->VerifyPIN("user-123", &nUser), TSR_OK);
    ASSERT_EQ(m_pDev->CreateContainer(0, 1), TSR_OK);

    // As long as the file itself. Each piece is taken from the same offset it is written to, so
    // file and data can be compared position by position.
    const Bytes data = Fill(0x400, 0x21);
    struct Case {
        u16 wOffset;
        u32 nLen;
    };
    // The lengths 7 and 8 differ by a single byte, 300 is more than one length byte can hold, and
    // the last piece fills the final byte of the file, 0x3FF + 1 = 0x400.
    for (const Case& c : {Case{0, 7}, Case{0x10, 8}, Case{0x40, 128}, Case{0x100, 300}, Case{0x3FF, 1}}) {
        // The arguments are passed by address, so each round sets them afresh from its case.
        u16 wFid = FID_PRIKEY_EXCH, wOffset = c.wOffset;
        u32 nLen = c.nLen, nMode = FILE_TRANSFER_PROTECTED;
        ASSERT_EQ(m_pDev->WriteFile(&wFid, &wOffset, data.data() + c.wOffset, &nLen, &nMode), TSR_OK) << c.nLen;
    }
    const Bytes content = View(FID_PRIKEY_EXCH).m_vecContent;
    auto Range = [&](size_t a, size_t n) { return Bytes(content.begin() + long(a), content.begin() + long(a + n)); };
    EXPECT_EQ(Range(0, 7), Bytes(data.begin(), data.begin() + 7));
    EXPECT_EQ(Range(0x10, 8), Bytes(data.begin() + 0x10, data.begin() + 0x18));
    EXPECT_EQ(Range(0x40, 128), Bytes(data.begin() + 0x40, data.begin() + 0xC0));
    EXPECT_EQ(Range(0x100, 300), Bytes(data.begin() + 0x100, data.begin() + 0x22C));
    EXPECT_EQ(content[0x3FF], data[0x3FF]);
    // Byte 7 lies between the first piece (0 to 6) and the second (from 0x10), so any padding
    // written along with the data would show here.
    EXPECT_EQ(content[7], 0) << "nothing past the piece";

    // A private-key file is not readable in plain mode; the public-key file written in
    // protected mode is, and the protected read gives the same bytes.
    u16 wFid = FID_PRIKEY_EXCH, wOffset = 0;
    Bytes out(300);
    u32 nLen = 8, nMode = FILE_TRANSFER_PLAIN;
    // Any refusal will do; the exact code is not fixed.
    EXPECT_NE(m_pDev->ReadFile(&wFid, &wOffset, out.data(), &nLen, &nMode), TSR_OK);

    wFid = FID_PUBKEY_EXCH;
    wOffset = 0x20;
    nLen = 300;
    nMode = FILE_TRANSFER_PROTECTED;
    ASSERT_EQ(m_pDev->WriteFile(&wFid, &wOffset, data.data(), &nLen, &nMode), TSR_OK);
    nMode = FILE_TRANSFER_PLAIN;
    ASSERT_EQ(m_pDev->ReadFile(&wFid, &wOffset, out.data(), &nLen, &nMode), TSR_OK);
    EXPECT_EQ(nLen, 300u);
    EXPECT_EQ(out, Bytes(data.begin(), data.begin() + 300));
    // Cleared so that the protected read has to deliver the bytes itself; otherwise those left
    // from the plain read would satisfy the comparison.
    std::fill(out.begin(), out.end(), 0);
    nMode = FILE_TRANSFER_PROTECTED;
    ASSERT_EQ(m_pDev->ReadFile(&wFid, &wOffset, out.data(), &nLen, &nMode), TSR_OK);
    EXPECT_EQ(nLen, 300u);
    EXPECT_EQ(out, Bytes(data.begin(), data.begin() + 300));

    // Past the end of the file: refused before any piece.
    wOffset = 0x3FA;
    // 0x3FA + 10 = 0x404, four bytes past the file's 0x400. The file is still the public-key file
    // and the mode still protected, both carried over from the read above.
    nLen = 10;
    EXPECT_EQ(m_pDev->WriteFile(&wFid, &wOffset, data.data(), &nLen, &nMode), TSR_DATA_LEN);
}

// The parameter becomes the end of each test's name: "Direct" for false, "T0" for true.
INSTANTIATE_TEST_SUITE_P(Framing, AppVtTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "T0" : "Direct"; });

}  // namespace
