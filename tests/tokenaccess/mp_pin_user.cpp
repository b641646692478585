// The PIN cache of two users on POSIX: a process of another user gets a PIN cache of its
// own and can neither open nor replace the first user's, while the processes of one user
// share theirs; an object of the user's name that another user made is refused. The
// other user's processes are children of this test that switch to the user "nobody"
// before they touch anything; the tests need root for that and are skipped otherwise.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/ShmObjectFile.h"
#include "support/TestSupport.h"
#include "test_cache_util.h"

namespace {

const std::string kSerialA = "0123456789ABCDEF";
const std::string kSerialB = "00112233445566778899AABBCCDDEEFF";

// The user the other user's processes run as.
void OtherUser(uid_t* pUid, gid_t* pGid)
{
    const struct passwd* pw = getpwnam("nobody");
    *pUid = pw != nullptr ? pw->pw_uid : 65534;
    *pGid = pw != nullptr ? pw->pw_gid : 65534;
}

std::string Hex(uint32_t n)
{
    char sz[16];
    std::snprintf(sz, sizeof(sz), "%08X", n);
    return sz;
}

// The 17-byte login record a test stores for a serial number.
void RecordOf(const std::string& strSerial, uint8_t* pRecord)
{
    for (uint32_t i = 0; i < PIN_CACHE_RECORD_LEN; ++i)
        pRecord[i] = static_cast<uint8_t>(strSerial[i % strSerial.size()] + i);
}

// args[0] "other": switches to the other user first ("self": stays). Opens the PIN cache
// and answers "ready" or "no cache", then one line per command:
//   name                  -> the name of this user's PIN cache object
//   flag SERIAL V / flag SERIAL -> "ok" / the login flag, or "err CODE"
//   record SERIAL set / record SERIAL -> "ok" / "same" when it is RecordOf(SERIAL), or "err CODE"
//   remove SERIAL         -> 1 or 0
//   open NAME / create NAME -> the plat::Err of opening / creating the mapping of that exact name
//   unlink NAME           -> "done" after removing the objects of that name
//   exit
SKF_CHILD_SCENARIO(pin_user)
{
    if (!args.empty() && args[0] == "other") {
        uid_t uid = 0;
        gid_t gid = 0;
        OtherUser(&uid, &gid);
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
            testsupport::ChildSend("setuid failed");
            return 1;
        }
    }
    cachetest::UseTestKdfConstants();
    ICache* pPin = cachetest::Create(CACHE_KIND_PIN);
    testsupport::ChildSend(pPin != nullptr ? "ready" : "no cache");
    std::string strLine;
    while (testsupport::ChildReadLine(&strLine)) {
        std::istringstream in(strLine);
        std::string strCmd, strArg, strValue;
        in >> strCmd >> strArg >> strValue;
        uint32_t nLen = static_cast<uint32_t>(strArg.size());
        if (strCmd == "name") {
            testsupport::ChildSend(plat::UserMappingName(CACHE_NAME_PIN));
        } else if (pPin != nullptr && strCmd == "flag") {
            uint32_t nItem = PIN_CACHE_ITEM_LOGIN;
            uint8_t byFlag = static_cast<uint8_t>(std::atoi(strValue.c_str()));
            const TSRV rv = !strValue.empty() ? pPin->SetInfo(strArg.data(), &nLen, &byFlag, &nItem)
                                              : pPin->GetInfo(strArg.data(), &nLen, &byFlag, &nItem);
            testsupport::ChildSend(rv != TSR_OK ? "err " + Hex(rv) : !strValue.empty() ? "ok" : std::to_string(byFlag));
        } else if (pPin != nullptr && strCmd == "record") {
            uint32_t nItem = PIN_CACHE_ITEM_RECORD;
            uint8_t abWant[PIN_CACHE_RECORD_LEN], abGot[PIN_CACHE_RECORD_LEN] = {};
            RecordOf(strArg, abWant);
            const TSRV rv = strValue == "set" ? pPin->SetInfo(strArg.data(), &nLen, abWant, &nItem)
                                              : pPin->GetInfo(strArg.data(), &nLen, abGot, &nItem);
            testsupport::ChildSend(rv != TSR_OK                                     ? "err " + Hex(rv)
                                   : strValue == "set"                              ? "ok"
                                   : std::memcmp(abWant, abGot, sizeof(abGot)) == 0 ? "same"
                                                                                    : "different");
        } else if (pPin != nullptr && strCmd == "remove") {
            testsupport::ChildSend(std::to_string(pPin->RemoveInfo(strArg.data(), &nLen)));
        } else if (strCmd == "open" || strCmd == "create") {
            plat::HANDLE_T h = nullptr;
            bool bCreated = false;
            const plat::Err err = strCmd == "open" ? plat::OpenMapping(strArg, CACHE_MAPPING_SIZE, &h)
                                                   : plat::CreateMapping(strArg, CACHE_MAPPING_SIZE, &h, &bCreated);
            plat::CloseHandle(h);
            testsupport::ChildSend(std::to_string(static_cast<int>(err)));
        } else if (strCmd == "unlink") {
            plat::UnlinkNamedObjects(strArg);
            testsupport::ChildSend("done");
        } else if (strCmd == "exit") {
            break;
        } else {
            testsupport::ChildSend("unknown " + strCmd);
        }
    }
    if (pPin != nullptr)
        pPin->Release();
    return 0;
}

class PinCacheUsers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run a process as another user";
        cachetest::RemoveCacheObjects();
        cachetest::UseTestKdfConstants();
        m_strMine = plat::UserMappingName(CACHE_NAME_PIN);
        uid_t uid = 0;
        gid_t gid = 0;
        OtherUser(&uid, &gid);
        m_nOtherUid = uid;
    }
    void TearDown() override
    {
        for (ICache* pCache : m_vecCaches)
            pCache->Release();
        m_vecCaches.clear();
        cachetest::RemoveCacheObjects();
        for (const std::string& strName : m_vecOtherNames)
            plat::UnlinkNamedObjects(strName);
        CSettings::Release();
    }
    ICache* Open()
    {
        ICache* pCache = cachetest::Create(CACHE_KIND_PIN);
        if (pCache != nullptr)
            m_vecCaches.push_back(pCache);
        return pCache;
    }
    // Starts a process of the other user ("other") or of this one ("self") and expects its
    // first line; a process of the other user tells the name of its object, for the clean-up.
    bool Start(testsupport::Child& child, const char* szUser, const char* szFirst = "ready")
    {
        if (!child.Start("pin_user", {szUser}) || !child.Expect(szFirst))
            return false;
        if (std::string(szUser) == "other")
            m_vecOtherNames.push_back(Ask(child, "name"));
        return true;
    }
    static std::string Ask(testsupport::Child& child, const std::string& strCmd)
    {
        std::string strLine;
        if (!child.Send(strCmd) || !child.ReadLine(&strLine))
            return "<no answer>";
        return strLine;
    }
    static void End(testsupport::Child& child)
    {
        child.Send("exit");
        EXPECT_EQ(child.Wait(), 0);
    }
    static int Flag(ICache* pPin, const std::string& strSerial)
    {
        uint32_t nLen = static_cast<uint32_t>(strSerial.size()), nItem = PIN_CACHE_ITEM_LOGIN;
        uint8_t b = 0;
        return pPin->GetInfo(strSerial.data(), &nLen, &b, &nItem) == TSR_OK ? b : -1;
    }

    std::string m_strMine;
    long m_nOtherUid = 65534;
    std::vector<std::string> m_vecOtherNames;
    std::vector<ICache*> m_vecCaches;
};

const std::string kAbsent = "err " + Hex(TSR_INVALID_PARAM);
const std::string kDenied = std::to_string(static_cast<int>(plat::Err::AccessDenied));

TEST_F(PinCacheUsers, AnotherUsersProcessHasItsOwnCacheAndCannotOpenOrReplaceThisOne)
{
    ICache* pPin = Open();
    ASSERT_NE(pPin, nullptr);
    uint32_t nLen = 16, nItem = PIN_CACHE_ITEM_LOGIN;
    const uint8_t byLogin = 1;
    ASSERT_EQ(pPin->SetInfo(kSerialA.data(), &nLen, &byLogin, &nItem), TSR_OK);

    testsupport::Child other;
    ASSERT_TRUE(Start(other, "other"));
    const std::string strOthers = m_vecOtherNames.back();
    EXPECT_NE(strOthers, m_strMine);
    testsupport::CShmObjectFile othersFile(strOthers);
    EXPECT_EQ(othersFile.Owner(), m_nOtherUid);
    EXPECT_EQ(othersFile.Mode(), 0600);

    // Neither sees the other's records.
    EXPECT_EQ(Ask(other, "flag " + kSerialA), kAbsent);
    EXPECT_EQ(Ask(other, "flag " + kSerialB + " 1"), "ok");
    EXPECT_EQ(Flag(pPin, kSerialB), -1);

    // This user's object: not opened, not created over, not removed.
    EXPECT_EQ(Ask(other, "open " + m_strMine), kDenied);
    EXPECT_EQ(Ask(other, "create " + m_strMine), kDenied);
    EXPECT_EQ(Ask(other, "unlink " + m_strMine), "done");
    testsupport::Child later;
    ASSERT_TRUE(Start(later, "self"));
    EXPECT_EQ(Ask(later, "flag " + kSerialA), "1") << "a later process of this user still finds the record";
    End(later);
    End(other);
}

TEST_F(PinCacheUsers, TheProcessesOfOneUserShareRecordsAndTheLoginFlag)
{
    testsupport::Child first, second;
    ASSERT_TRUE(Start(first, "other"));
    ASSERT_TRUE(Start(second, "other"));
    EXPECT_EQ(Ask(first, "flag " + kSerialA + " 1"), "ok");
    EXPECT_EQ(Ask(first, "record " + kSerialA + " set"), "ok");
    EXPECT_EQ(Ask(second, "flag " + kSerialA), "1");
    EXPECT_EQ(Ask(second, "record " + kSerialA), "same");
    EXPECT_EQ(Ask(second, "flag " + kSerialB + " 1"), "ok");
    EXPECT_EQ(Ask(first, "flag " + kSerialB), "1");
    // A removal in one is a logout in the other.
    EXPECT_EQ(Ask(second, "remove " + kSerialA), "1");
    EXPECT_EQ(Ask(first, "flag " + kSerialA), kAbsent);

    ICache* pPin = Open();
    ASSERT_NE(pPin, nullptr);
    EXPECT_EQ(Flag(pPin, kSerialB), -1) << "another user's login is not this user's";
    End(first);
    End(second);
}

TEST_F(PinCacheUsers, AnObjectOfTheUsersNameThatAnotherUserMadeIsRefused)
{
    // This user's name, made beforehand by a process of the other user that has gone.
    {
        testsupport::Child squatter;
        ASSERT_TRUE(Start(squatter, "other"));
        EXPECT_EQ(Ask(squatter, "create " + m_strMine), "0");
        End(squatter);
    }
    testsupport::CShmObjectFile mine(m_strMine);
    ASSERT_TRUE(mine.Ok());
    ASSERT_EQ(mine.Owner(), m_nOtherUid);
    EXPECT_EQ(Open(), nullptr);
    ICache* pDev = cachetest::Create(CACHE_KIND_DEV);
    EXPECT_NE(pDev, nullptr) << "the other caches stay";
    if (pDev != nullptr)
        m_vecCaches.push_back(pDev);
    EXPECT_EQ(mine.Owner(), m_nOtherUid);
    mine.Unlink();

    // The other user's name, made beforehand by this user: its process has no PIN cache.
    testsupport::Child probe;
    ASSERT_TRUE(Start(probe, "other"));
    const std::string strOthers = m_vecOtherNames.back();
    End(probe);
    plat::UnlinkNamedObjects(strOthers);
    testsupport::CShmObjectFile theirs(strOthers, CACHE_MAPPING_SIZE, 0600, -1, -1, 0);
    ASSERT_TRUE(theirs.Ok());
    testsupport::Child refused;
    ASSERT_TRUE(Start(refused, "other", "no cache"));
    End(refused);
    EXPECT_EQ(theirs.Owner(), 0L);
    theirs.Unlink();
}

}  // namespace

#endif  // !_WIN32
