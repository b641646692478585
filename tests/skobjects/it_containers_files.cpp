// The container directory and the user files of an application on the virtual token:
// name matching, the full directory, the login they need, what a deletion leaves, the
// root-certificate names of both, and the broadcast of a certificate change.
#include <cstring>

#include "it_skobjects_util.h"
#include "platform/PlatMessage.h"

using namespace sktest;

namespace {

const u16 kApp0 = 0x4F02;

struct SPosts {
    std::vector<std::string> names;
    std::vector<uintptr_t> wParams;
};

void RecordPost(void* pContext, const char* szName, uintptr_t wParam, intptr_t)
{
    SPosts* p = static_cast<SPosts*>(pContext);
    p->names.push_back(szName);
    p->wParams.push_back(wParam);
}

class ContainerFileTest : public SkObjTest {
protected:
    void SetUp() override
    {
        SkObjTest::SetUp();
        plat::SetMessagePostHookForTests(&RecordPost, &m_posts);
        vtoken::SVtFormatParams p = Params();
        p.m_nAppDivisor = 2;  // room for six containers' key files
        m_pToken = &AddToken(&p);
        m_pDev = Connect();
        ASSERT_NE(m_pDev, nullptr);
        m_pApp = CreateApp(m_pDev, "app", 0, 0x10);  // create-file rights: the user
        ASSERT_NE(m_pApp, nullptr);
        ASSERT_EQ(Login(m_pApp), 0u);
    }
    void TearDown() override
    {
        plat::SetMessagePostHookForTests(nullptr, nullptr);
        SkObjTest::TearDown();
    }
    std::vector<std::string> EnumC()
    {
        u32 n = 0;
        EXPECT_EQ(m_pApp->EnumContainer(nullptr, &n), 0u);
        std::vector<char> buf(n);
        EXPECT_EQ(m_pApp->EnumContainer(buf.data(), &n), 0u);
        return SplitList(buf.data(), n);
    }
    std::vector<std::string> EnumF()
    {
        u32 n = 0;
        EXPECT_EQ(m_pApp->EnumFiles(nullptr, &n), 0u);
        std::vector<char> buf(n);
        EXPECT_EQ(m_pApp->EnumFiles(buf.data(), &n), 0u);
        return SplitList(buf.data(), n);
    }
    std::vector<uint8_t> ContainerFile() { return Content(*m_pToken, {FID_MASTER_FILE, kApp0, 0xEF02}); }
    bool AppFile(u16 wFid) { return Exists(*m_pToken, {FID_MASTER_FILE, kApp0, wFid}); }
    // Marks a certificate in container i's record on the token (as an import would).
    void SetCertFlag(u8 i, size_t nOffset)
    {
        u8 b = 1;
        u16 wFid = 0xEF02, wOff = static_cast<u16>(i * 265 + nOffset);
        u32 n = 1, mode = FILE_TRANSFER_PLAIN;
        ASSERT_EQ(m_pDev->GetIDevice()->WriteFile(&wFid, &wOff, &b, &n, &mode), TSR_OK);
    }

    vtoken::CVirtualToken* m_pToken = nullptr;
    CSKeyDevice* m_pDev = nullptr;
    CSKeyApplication* m_pApp = nullptr;
    SPosts m_posts;
};

TEST_F(ContainerFileTest, NamesAreMatchedExactly)
{
    ASSERT_NE(CreateContainer(m_pApp, "abc"), nullptr);
    ASSERT_NE(CreateContainer(m_pApp, "ab"), nullptr);
    u8 idx = 0;
    EXPECT_EQ(m_pApp->FindContainer("ab", &idx), 0u);
    EXPECT_EQ(idx, 1u);
    EXPECT_EQ(m_pApp->FindContainer("Ab", &idx), TSR_CONTAINER_NOT_FOUND);
    EXPECT_EQ(idx, 0xFFu);
    const std::vector<uint8_t> before = ContainerFile();
    EXPECT_EQ(m_pApp->DeleteContainer("a"), TSR_CONTAINER_NOT_FOUND);
    EXPECT_EQ(ContainerFile(), before);
    CreateContainer(m_pApp, "abc", TSR_CONTAINER_EXISTS);
    EXPECT_EQ(ContainerFile(), before);

    const std::string n64(64, 'x');
    ASSERT_NE(CreateContainer(m_pApp, n64), nullptr);
    EXPECT_EQ(EnumC(), (std::vector<std::string>{"abc", "ab", n64}));
    CSKeyContainer* pOpen = new CSKeyContainer(m_pApp);
    EXPECT_EQ(m_pApp->OpenContainer(n64.c_str(), &pOpen), 0u);
    EXPECT_EQ(pOpen->GetIndex(), 2u);
    Register(pOpen);
    EXPECT_EQ(m_pApp->DeleteContainer(n64.c_str()), 0u);
    EXPECT_EQ(EnumC(), (std::vector<std::string>{"abc", "ab"}));

    u32 n = 8;
    char buf[8];
    EXPECT_EQ(m_pApp->EnumContainer(buf, &n), 0u);  // "abc\0ab\0\0" is 8
    EXPECT_EQ(n, 8u);
    n = 7;
    EXPECT_EQ(m_pApp->EnumContainer(buf, &n), TSR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 7u);
}

TEST_F(ContainerFileTest, FullDirectoryAdminLoginAndKeyFilesOfAnInUseRecord)
{
    for (int i = 0; i < 6; ++i)
        ASSERT_NE(CreateContainer(m_pApp, "c" + std::to_string(i)), nullptr);
    CreateContainer(m_pApp, "c6", TSR_CONTAINER_FULL);
    ASSERT_EQ(Login(m_pApp, SK_PIN_ADMIN), 0u);
    CreateContainer(m_pApp, "c7", TSR_SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(m_pApp), 0u);
    // The key files of container 2 stay while its record is in use: a creation bound to
    // that index is refused before any token file is touched.
    const std::vector<uint8_t> keyFile = Content(*m_pToken, {FID_MASTER_FILE, kApp0, 0xEF15});
    m_pToken->ClearApduLog();
    CSKeyContainer* pOver = new CSKeyContainer(m_pApp);
    u8 two = 2;
    EXPECT_EQ(pOver->Create("intruder", &two), TSR_INVALID_PARAM);
    EXPECT_EQ(pOver->GetIndex(), 0xFFu);
    pOver->Release();
    EXPECT_EQ(m_pToken->CountCommands(0xE0), 0u);
    EXPECT_EQ(m_pToken->CountCommands(0xEE), 0u);
    EXPECT_EQ(Content(*m_pToken, {FID_MASTER_FILE, kApp0, 0xEF15}), keyFile);
    EXPECT_TRUE(AppFile(0xEF15));
    EXPECT_EQ(m_pApp->DeleteContainer("c2"), 0u);
    EXPECT_FALSE(AppFile(0xEF15));
    EXPECT_TRUE(AppFile(0xEF13));
    std::vector<uint8_t> file = ContainerFile();
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 2 * 265, file.begin() + 3 * 265), std::vector<uint8_t>(265, 0));
    // A container whose record is already in use elsewhere is never created over it.
    ASSERT_NE(CreateContainer(m_pApp, "again"), nullptr);
    u8 idx = 0;
    EXPECT_EQ(m_pApp->FindContainer("again", &idx), 0u);
    EXPECT_EQ(idx, 2u);
}

TEST_F(ContainerFileTest, DeletionBroadcastsOnlyWhenACertificateWasThere)
{
    ASSERT_NE(CreateContainer(m_pApp, "plain"), nullptr);
    ASSERT_NE(CreateContainer(m_pApp, "signed"), nullptr);
    SetCertFlag(1, 73);
    EXPECT_EQ(m_pApp->DeleteContainer("plain"), 0u);
    EXPECT_TRUE(m_posts.names.empty());
    EXPECT_EQ(m_pApp->DeleteContainer("signed"), 0u);
    ASSERT_EQ(m_posts.names.size(), 1u);
    EXPECT_EQ(m_posts.names[0], "GKZB2M2B24R4_YFOZONYDQ_GJSNWN");
    EXPECT_EQ(m_posts.wParams[0], 1u);
}

TEST_F(ContainerFileTest, RootCertificateRecordsOnContainerDeletion)
{
    // Container name lengths and the case of the suffix: only names of 16 characters or
    // more make a root-certificate name with "Cert0"; shorter ones are ordinary files.
    const std::string c16(16, 'k');
    ASSERT_NE(CreateContainer(m_pApp, c16), nullptr);
    ASSERT_NE(CreateContainer(m_pApp, "abc"), nullptr);
    ASSERT_EQ(m_pApp->CreateFile((c16 + "cert0").c_str(), 100, 0xFF, 0x10), 0u);
    ASSERT_EQ(m_pApp->CreateFile("abcCert0", 10, 0xFF, 0x10), 0u);
    EXPECT_TRUE(AppFile(0xEF41));  // container 0's root certificate
    EXPECT_TRUE(AppFile(0x5E02));  // abcCert0, an ordinary user file in record 1
    EXPECT_EQ(m_pApp->DeleteContainer(c16.c_str()), 0u);
    EXPECT_FALSE(AppFile(0xEF41));
    EXPECT_EQ(EnumF(), std::vector<std::string>{"abcCert0"});
    EXPECT_EQ(m_pApp->DeleteContainer("abc"), 0u);
    EXPECT_EQ(EnumF(), std::vector<std::string>{"abcCert0"});
    EXPECT_TRUE(AppFile(0x5E02));

    // A stale root-certificate file of the index without a record goes too.
    ASSERT_NE(CreateContainer(m_pApp, c16), nullptr);
    ASSERT_EQ(m_pDev->GetIDevice()->CreateCert(0xEF41, 64), TSR_OK);
    EXPECT_EQ(m_pApp->DeleteContainer(c16.c_str()), 0u);
    EXPECT_FALSE(AppFile(0xEF41));
}

TEST_F(ContainerFileTest, UserFilesOffsetsRightsAndTheSeventeenth)
{
    ASSERT_EQ(m_pApp->CreateFile("data", 100, 0xFF, 0x10), 0u);
    EXPECT_EQ(m_pApp->CreateFile("data", 50, 0xFF, 0xFF), TSR_FILE_EXISTS);
    EXPECT_EQ(m_pApp->CreateFile("bad", 10, 0x02, 0xFF), TSR_INVALID_PARAM);
    EXPECT_EQ(m_pApp->CreateFile("bad", 10, 0xFF, 0x02), TSR_INVALID_PARAM);
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(m_pApp->WriteFile("data", 0, data.data(), 100), 0u);
    EXPECT_EQ(Content(*m_pToken, {FID_MASTER_FILE, kApp0, 0x5E01}), data);

    struct Case {
        u32 off, size, rv, len;
    } reads[] = {{90, 50, 0, 10}, {100, 50, 0, 0}, {101, 1, TSR_INVALID_PARAM, 0}, {0, 100, 0, 100}};
    for (const Case& c : reads) {
        SCOPED_TRACE(c.off);
        u8 buf[128];
        u32 len = 0xEE;
        EXPECT_EQ(m_pApp->ReadFile("data", c.off, c.size, buf, &len), c.rv);
        if (c.rv == 0) {
            EXPECT_EQ(len, c.len);
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + len),
                      std::vector<uint8_t>(data.begin() + c.off, data.begin() + c.off + len));
        }
    }
    const std::vector<uint8_t> before = Content(*m_pToken, {FID_MASTER_FILE, kApp0, 0x5E01});
    Case writes[] = {{90, 20, TSR_INVALID_PARAM, 0}, {0, 101, TSR_INVALID_PARAM, 0}, {101, 0, TSR_INVALID_PARAM, 0}};
    for (const Case& c : writes)
        EXPECT_EQ(m_pApp->WriteFile("data", c.off, data.data(), c.size), c.rv) << c.off;
    EXPECT_EQ(Content(*m_pToken, {FID_MASTER_FILE, kApp0, 0x5E01}), before);

    // Rights of the record against the login: administrator write rights need the
    // administrator, 0xFF needs nobody, 0 is never allowed.
    ASSERT_EQ(m_pApp->CreateFile("admin", 10, 0xFF, 0x01), 0u);
    ASSERT_EQ(m_pApp->CreateFile("free", 10, 0xFF, 0xFF), 0u);
    ASSERT_EQ(m_pApp->CreateFile("never", 10, 0x00, 0x00), 0u);
    EXPECT_EQ(m_pApp->WriteFile("admin", 0, data.data(), 10), TSR_SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(m_pApp->WriteFile("never", 0, data.data(), 10), TSR_FILE_RIGHTS);
    u32 len = 0;
    u8 buf[16];
    EXPECT_EQ(m_pApp->ReadFile("never", 0, 10, buf, &len), TSR_FILE_RIGHTS);
    ASSERT_EQ(m_pApp->ClearSecureState(), 0u);
    EXPECT_EQ(m_pApp->WriteFile("free", 0, data.data(), 10), 0u);
    EXPECT_EQ(m_pApp->CreateFile("nologin", 10, 0xFF, 0xFF), TSR_SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(m_pApp->DeleteFile("free"), TSR_SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(m_pApp), 0u);

    FILEATTRIBUTE_REC attr;
    ASSERT_EQ(m_pApp->GetFileInfo("admin", &attr), 0u);
    EXPECT_EQ(SKReadLE32(attr.abFileSize), 10u);
    EXPECT_EQ(SKReadLE32(attr.abReadRights), 0xFFu);
    EXPECT_EQ(SKReadLE32(attr.abWriteRights), 0x01u);
    EXPECT_EQ(m_pApp->GetFileInfo("nothing", &attr), TSR_FILE_NOT_FOUND);

    // Sixteen files, then the seventeenth; a deletion frees its record and file id.
    for (int i = 4; i < 16; ++i)
        ASSERT_EQ(m_pApp->CreateFile(("f" + std::to_string(i)).c_str(), 8, 0xFF, 0xFF), 0u) << i;
    EXPECT_EQ(m_pApp->CreateFile("f16", 8, 0xFF, 0xFF), TSR_FILE_FULL);
    EXPECT_EQ(m_pApp->DeleteFile("admin"), 0u);
    EXPECT_FALSE(AppFile(0x5E02));
    EXPECT_EQ(m_pApp->CreateFile("f16", 8, 0xFF, 0xFF), 0u);
    EXPECT_TRUE(AppFile(0x5E02));
    EXPECT_EQ(m_pApp->DeleteFile((std::string(64, 'z') + "Cert0").c_str()), TSR_FILE_NOT_FOUND);
}

TEST_F(ContainerFileTest, RootCertificateNamesWithAndWithoutAContainer)
{
    const std::string c16 = "0123456789abcdef";
    for (const char* szSuffix : {"CERT0", "cert0", "Cert0"}) {
        SCOPED_TRACE(szSuffix);
        const std::string name = c16 + szSuffix;
        EXPECT_EQ(m_pApp->CreateFile(name.c_str(), 40, 0xFF, 0x10), TSR_FILE_RIGHTS);
        u32 len = 0;
        u8 buf[8];
        EXPECT_EQ(m_pApp->ReadFile(name.c_str(), 0, 8, buf, &len), TSR_FILE_NOT_FOUND);
    }
    ASSERT_NE(CreateContainer(m_pApp, "first"), nullptr);
    ASSERT_NE(CreateContainer(m_pApp, c16), nullptr);  // index 1
    const std::string name = c16 + "CeRt0";
    ASSERT_EQ(m_pApp->CreateFile(name.c_str(), 40, 0xFF, 0x10), 0u);
    EXPECT_TRUE(AppFile(0xEF42));
    EXPECT_FALSE(AppFile(0x5E01));
    const u8 data[4] = {1, 2, 3, 4};
    ASSERT_EQ(m_pApp->WriteFile(name.c_str(), 2, data, 4), 0u);
    std::vector<uint8_t> content = Content(*m_pToken, {FID_MASTER_FILE, kApp0, 0xEF42});
    EXPECT_EQ(std::vector<uint8_t>(content.begin() + 2, content.begin() + 6), std::vector<uint8_t>(data, data + 4));
    u8 buf[8];
    u32 len = 0;
    ASSERT_EQ(m_pApp->ReadFile(name.c_str(), 2, 4, buf, &len), 0u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), std::vector<uint8_t>(data, data + 4));
    FILEATTRIBUTE_REC attr;
    ASSERT_EQ(m_pApp->GetFileInfo(name.c_str(), &attr), 0u);
    EXPECT_EQ(SKReadLE32(attr.abWriteRights), 0x10u);
    // Creating it again replaces the file with an empty one, also when the stale file is
    // already gone.
    ASSERT_EQ(m_pApp->CreateFile(name.c_str(), 20, 0xFF, 0x10), 0u);
    EXPECT_EQ(Content(*m_pToken, {FID_MASTER_FILE, kApp0, 0xEF42}).size(), 20u);
    ASSERT_EQ(m_pDev->GetIDevice()->DeleteFileByFID(0xEF42), TSR_OK);
    EXPECT_EQ(m_pApp->CreateFile(name.c_str(), 30, 0xFF, 0x10), 0u);
    EXPECT_TRUE(AppFile(0xEF42));
    // A 20-character name ending in cert0 is an ordinary user file.
    const std::string n20 = "012345678901234cert0";
    ASSERT_EQ(m_pApp->CreateFile(n20.c_str(), 10, 0xFF, 0x10), 0u);
    EXPECT_TRUE(AppFile(0x5E02));
    EXPECT_EQ(EnumF(), (std::vector<std::string>{name, n20}));
}

TEST_F(ContainerFileTest, ACreationWhoseFileFailsWipesTheRecord)
{
    m_pToken->AddFault(vtoken::SVtFaultRule::ForIns(0x80, 0xE0, 0x6A84));
    EXPECT_EQ(m_pApp->CreateFile("nofile", 10, 0xFF, 0xFF), CARD_SW(0x6A84));
    EXPECT_EQ(EnumF(), std::vector<std::string>{});
    EXPECT_EQ(m_pApp->CreateFile("nofile", 10, 0xFF, 0xFF), 0u);
    // A CONFIGFILE write refused while it is selected: nothing is created.
    m_pToken->AddFault(vtoken::SVtFaultRule::ForInsOnEF(0x00, 0xD6, 0x5E00, 0x6581));
    EXPECT_EQ(m_pApp->CreateFile("second", 10, 0xFF, 0xFF), CARD_SW(0x6581));
    EXPECT_FALSE(AppFile(0x5E02));
}

// A record whose file is already gone from the token is removed like any other, and the
// name can be created again.
TEST_F(ContainerFileTest, ARecordWhoseFileIsGoneCanBeDeleted)
{
    ASSERT_EQ(m_pApp->CreateFile("gone", 10, 0xFF, 0xFF), 0u);
    ASSERT_TRUE(AppFile(0x5E01));
    u16 wFid = 0x5E01;
    ASSERT_EQ(m_pDev->GetIDevice()->DeleteFile(&wFid), 0u);
    ASSERT_FALSE(AppFile(0x5E01));
    EXPECT_EQ(m_pApp->DeleteFile("gone"), 0u);
    EXPECT_EQ(EnumF(), std::vector<std::string>{});
    EXPECT_EQ(m_pApp->CreateFile("gone", 10, 0xFF, 0xFF), 0u);
    EXPECT_TRUE(AppFile(0x5E01));
}

}  // namespace
