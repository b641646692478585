// The exported functions over the virtual token behind the smart-card service double and
// the mass-storage double: the object layer's fixture with the token manager's API mutex
// in place, and the handles the exports hand out closed at the end.
#pragma once

#include "skobjects/it_skobjects_util.h"

#include <string>
#include <vector>

#include "gm/SkfFrame.h"
#include "skf.h"

namespace skftest {

using sktest::kAdminPin;
using sktest::kSerial;
using sktest::kUserPin;

const u16 kApp0 = 0x4F02;

class SkfTest : public sktest::SkObjTest {
protected:
    void SetUp() override
    {
        sktest::SkObjTest::SetUp();
        g_pTokenMgr = CTokenMgr::GetInstance();
        SkfSetApiLockTimeoutForTests(0);
    }
    void TearDown() override
    {
        SkfSetApiLockTimeoutForTests(0);
        for (u64 h : m_vecSkf)
            m_vecHandles.push_back(h);
        sktest::SkObjTest::TearDown();
    }

    // A token whose one application has room for six containers' key files.
    vtoken::CVirtualToken& AddRoomyToken()
    {
        vtoken::SVtFormatParams p = Params();
        p.m_nAppDivisor = 2;
        return AddToken(&p);
    }
    void* Track(void* h)
    {
        m_vecSkf.push_back(SkfHandle(h));
        return h;
    }
    DEVHANDLE Dev(const std::string& strName = vtoken::CVtPcscDouble::MakerReaderName(0))
    {
        DEVHANDLE h = nullptr;
        EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(strName.c_str()), &h), SAR_OK) << strName;
        return Track(h);
    }
    HAPPLICATION App(DEVHANDLE hDev, const char* szName, DWORD dwRights = SECURE_ANYONE_ACCOUNT)
    {
        HAPPLICATION h = nullptr;
        EXPECT_EQ(SKF_CreateApplication(hDev, const_cast<char*>(szName), const_cast<char*>(kAdminPin), 10,
                                        const_cast<char*>(kUserPin), 6, dwRights, &h),
                  SAR_OK);
        return Track(h);
    }
    ULONG Verify(HAPPLICATION hApp, ULONG type = USER_TYPE, const char* pin = kUserPin)
    {
        ULONG retry = 0;
        return SKF_VerifyPIN(hApp, type, const_cast<char*>(pin), &retry);
    }
    HCONTAINER Con(HAPPLICATION hApp, const char* szName)
    {
        HCONTAINER h = nullptr;
        EXPECT_EQ(SKF_CreateContainer(hApp, const_cast<char*>(szName), &h), SAR_OK);
        return Track(h);
    }
    static char* S(const char* s) { return const_cast<char*>(s); }

    std::vector<u64> m_vecSkf;
};

}  // namespace skftest
