// The SKF object layer over the virtual token behind the smart-card service double: a
// fixture that puts the double in place, formats a token into the first maker's reader,
// starts every test from empty caches and closes every handle it registered.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// First: the fixture's headers bring the system's on Windows (see IDevice.h).
#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"
#include "vtoken/pcsc/VtPcscDouble.h"
#include "vtoken/usb/VtScsiDouble.h"

#include "common/sharedmem/PKCSObjectChangeEventShareMemory.h"
#include "common/sharedmem/ShortDevNameManager.h"
#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"
#include "gm/SKObjects/SKeyApplication.h"
#include "gm/SKObjects/SKeyContainer.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "platform/PlatPcsc.h"
#include "platform/PlatScsi.h"

namespace sktest {

const char kSerial[] = "5453565400000001";
const char kAdminPin[] = "admin-1234";
const char kUserPin[] = "user-123456";

class SkObjTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TSKeyMgrInit();
        for (u32 type : {DEV_TYPE_UDK_DISK, DEV_TYPE_UDK_CDROM, DEV_TYPE_HID, DEV_TYPE_CCID, DEV_TYPE_SD})
            SetDevTransportForTests(type, nullptr, nullptr);
        plat::SetPcscForTests(&m_pcsc);
        plat::SetScsiForTests(&m_scsi);
        SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_ATTACH, nullptr);
        // Every test starts without records from the one before.
        for (ICache* p : {OpenDevInfoCache(), OpenTokenSessionKeyCache(), OpenFormatInfoCache()})
            if (p != nullptr)
                p->Clear();
        CPKCSObjectChangeEventShareMemory::GetInstance()->RemoveValue(kSerial);
    }
    void TearDown() override
    {
        for (auto it = m_vecHandles.rbegin(); it != m_vecHandles.rend(); ++it)
            CKeyObjectManager::GetInstance()->DeleteSKObjectByHandle(*it);
        m_vecHandles.clear();
        EXPECT_EQ(CKeyObjectManager::GetInstance()->Count(), 0u);
        SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_DETACH, nullptr);
        TSKeyMgrFinal();
        plat::SetPcscForTests(nullptr);
        plat::SetScsiForTests(nullptr);
        CShortDevNameManager* pNames = CShortDevNameManager::GetInstance();
        for (const std::string& s : m_vecShortPaths)
            pNames->RemoveShortDevName(s);
    }

    // A token formatted by the fixture in the reader (blank when params is null).
    vtoken::CVirtualToken& AddToken(const vtoken::SVtFormatParams* pParams = nullptr,
                                    const std::string& strReader = vtoken::CVtPcscDouble::MakerReaderName(0))
    {
        const vtoken::SVtFormatParams def = Params();
        m_vecTokens.emplace_back(new vtoken::CVirtualToken());
        vtoken::CVirtualToken& t = *m_vecTokens.back();
        if (pParams != nullptr || !m_bBlank) {
            EXPECT_EQ(vtoken::VtFormatToken(t, pParams != nullptr ? *pParams : def), TSR_OK);
        }
        t.ClearApduLog();
        EXPECT_TRUE(m_pcsc.AddReader(strReader, &t));
        return t;
    }

    // Formatting parameters with room for sixteen applications.
    static vtoken::SVtFormatParams Params()
    {
        vtoken::SVtFormatParams p;
        p.m_nAppDivisor = 17;
        return p;
    }

    // A formatted token behind the USB mass-storage transport (CD-ROM class), keeping a
    // directory's verified PINs across SELECT as such tokens do; its short name in *pShort.
    vtoken::CVirtualToken& AddUdkToken(std::string* pShort, const vtoken::SVtFormatParams& params = Params())
    {
        const std::string strPath = "\\\\?\\usbstor#cdrom&ven_tessarin&prod_tessarin_key#sg" +
                                    std::to_string(20 + m_vecShortPaths.size()) +
                                    "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
        m_vecTokens.emplace_back(new vtoken::CVirtualToken());
        vtoken::CVirtualToken& t = *m_vecTokens.back();
        EXPECT_EQ(vtoken::VtFormatToken(t, params), TSR_OK);
        vtoken::SVtOptions opt = t.GetOptions();
        opt.m_nMaxAnswerData = vtoken::VT_SCSI_MAX_ANSWER_DATA;
        opt.m_bKeepDirPinsAcrossSelect = true;
        t.SetOptions(opt);
        t.ClearApduLog();
        m_scsi.AddDevice(strPath, plat::SCSI_CLASS_CDROM, &t);
        CShortDevNameManager* pNames = CShortDevNameManager::GetInstance();
        if (!pNames->IsMapped())
            pNames->Init();
        EXPECT_TRUE(pNames->GetShortDevName(strPath, pShort));
        m_vecShortPaths.push_back(strPath);
        return t;
    }

    // Registers the object in the table (the fixture closes it at the end) and drops the
    // creator's reference.
    u64 Register(CSKeyObject* p)
    {
        EXPECT_EQ(CKeyObjectManager::GetInstance()->AddSKeyObject(p), 0u);
        m_vecHandles.push_back(p->GetHandle());
        const u64 h = p->GetHandle();
        p->Release();
        return h;
    }

    // A connected device object, registered; null on failure.
    CSKeyDevice* Connect(const std::string& strName = vtoken::CVtPcscDouble::MakerReaderName(0), u32 expect = 0)
    {
        CSKeyDevice* pDev = new CSKeyDevice();
        const u32 rv = pDev->ConnectDev(strName.c_str());
        EXPECT_EQ(rv, expect) << strName;
        if (rv != 0) {
            pDev->Release();
            return nullptr;
        }
        Register(pDev);
        return pDev;
    }

    CSKeyApplication* CreateApp(CSKeyDevice* pDev, const std::string& strName, u32 expect = 0, u32 rights = 0xFF)
    {
        // As the exported function does: the master file current before, the new
        // directory recorded as current after.
        u32 a = 10, u = 6;
        CSKeyApplication* pApp = nullptr;
        EXPECT_EQ(CKeyObjectManager::CheckDeviceIsInMF(pDev), 0u);
        EXPECT_EQ(pDev->SetAppIDInShareMemory(FID_MASTER_FILE), 0u);
        const u32 rv = pDev->CreateApplication(strName.c_str(), kAdminPin, &a, kUserPin, &u, &rights, &pApp);
        EXPECT_EQ(rv, expect) << strName;
        if (pApp == nullptr)
            return nullptr;
        EXPECT_EQ(pDev->SetAppIDInShareMemory(pApp->GetAppID()), 0u);
        Register(pApp);
        return pApp;
    }

    CSKeyApplication* OpenApp(CSKeyDevice* pDev, const std::string& strName, u32 expect = 0)
    {
        CSKeyApplication* pApp = nullptr;
        EXPECT_EQ(pDev->OpenApplication(strName.c_str(), &pApp), expect) << strName;
        if (pApp == nullptr)
            return nullptr;
        Register(pApp);
        return pApp;
    }

    u32 Login(CSKeyApplication* pApp, u32 type = SK_PIN_USER, const char* pin = nullptr)
    {
        u32 retry = 99;
        return pApp->VerifyPIN(&type, pin != nullptr ? pin : (type == SK_PIN_USER ? kUserPin : kAdminPin), &retry);
    }

    CSKeyContainer* CreateContainer(CSKeyApplication* pApp, const std::string& strName, u32 expect = 0)
    {
        CSKeyContainer* pCon = new CSKeyContainer(pApp);
        const u32 rv = pApp->CreateContainer(strName.c_str(), &pCon);
        EXPECT_EQ(rv, expect) << strName;
        if (rv != 0) {
            pCon->Release();
            return nullptr;
        }
        Register(pCon);
        return pCon;
    }

    // Files of the token, by path from the master file.
    bool Exists(vtoken::CVirtualToken& t, const std::vector<uint16_t>& path)
    {
        vtoken::SVtFileView v;
        return t.InspectFile(path, &v);
    }
    std::vector<uint8_t> Content(vtoken::CVirtualToken& t, const std::vector<uint16_t>& path)
    {
        vtoken::SVtFileView v;
        EXPECT_TRUE(t.InspectFile(path, &v));
        return v.m_vecContent;
    }
    int Tries(vtoken::CVirtualToken& t, u16 wApp, u8 byId)
    {
        vtoken::SVtKeyRecord r;
        if (!t.InspectKey({FID_MASTER_FILE, wApp}, 0x3A, byId, &r))
            return -1;
        return r.RemainingTries();
    }
    static std::vector<std::string> SplitList(const char* p, u32 n)
    {
        std::vector<std::string> out;
        std::string cur;
        for (u32 i = 0; i + 1 < n; ++i) {
            if (p[i] == '\0') {
                out.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(p[i]);
            }
        }
        return out;
    }

    vtoken::CVtPcscDouble m_pcsc;
    vtoken::CVtScsiDouble m_scsi;
    std::vector<std::string> m_vecShortPaths;
    std::vector<std::unique_ptr<vtoken::CVirtualToken>> m_vecTokens;
    std::vector<u64> m_vecHandles;
    bool m_bBlank = false;
};

}  // namespace sktest
