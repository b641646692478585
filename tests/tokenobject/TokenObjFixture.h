// The token object model over the virtual token behind the smart-card service double: the
// token is formatted once by FormatKey, given its application by the SKF layer's own
// application creation, and that state is restored into a fresh token for every test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

// First: the fixture's headers bring the system's on Windows (see IDevice.h).
#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"
#include "vtoken/fixture/VtFormatKey.h"
#include "vtoken/pcsc/VtPcscDouble.h"
#include "vtoken/sd/VtDrivesDouble.h"

#include "common/sharedmem/PKCSObjectChangeEventShareMemory.h"
#include "common/settings/Settings.h"
#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSKeyMgr/TokenLayout.h"
#include "cspp11/TSSafeHelper/IToken.h"
#include "cspp11/TSSafeHelper/MonitorDev.h"
#include "cspp11/TSSafeHelper/Session.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "cspp11/TSSafeHelper/SlotInfoShareMemory.h"
#include "cspp11/TSSafeHelper/Token.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"
#include "gm/SKObjects/SKeyApplication.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "gm/SKObjects/SKeyObject.h"
#include "platform/PlatPcsc.h"

namespace tokobj {

const char kAdminPin[] = "admin-1234";
const char kUserPin[] = "user-123456";
const u32 kAdminRetries = 10;
const u32 kUserRetries = 6;
const u16 kApp = FID_APP_BASE;  // the first application
const u8 kUserPinId = 0;
const u8 kAdminPinId = 1;

// Starts the layers the model needs with the double as the smart-card service.
inline void StartLayers(vtoken::CVtPcscDouble* pPcsc)
{
    TSKeyMgrInit();
    for (u32 type : {DEV_TYPE_UDK_DISK, DEV_TYPE_UDK_CDROM, DEV_TYPE_HID, DEV_TYPE_CCID, DEV_TYPE_SD})
        SetDevTransportForTests(type, nullptr, nullptr);
    plat::SetPcscForTests(pPcsc);
    SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_ATTACH, nullptr);
}

inline void StopLayers()
{
    CTokenMgr* pMgr = CTokenMgr::GetInstance();
    if (pMgr != nullptr)
        pMgr->Destroy();
    SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_DETACH, nullptr);
    CTokenMgr::DestroyInstance();
    TSKeyMgrFinal();
    plat::SetPcscForTests(nullptr);
}

inline void ClearCaches()
{
    for (ICache* p : {OpenDevInfoCache(), OpenTokenSessionKeyCache(), OpenFormatInfoCache()})
        if (p != nullptr)
            p->Clear();
    if (g_pPinCache != nullptr)
        g_pPinCache->Clear();
}

// The token state after formatting and application creation (made on first use).
// Call it before the layers are started.
inline const std::vector<uint8_t>& FormattedState(const vtoken::SVtFormatParams& params, bool bWithApp)
{
    static std::vector<uint8_t> s_state[2][2];
    const int iMask = params.m_byInterfaceMask == 7 ? 0 : 1;
    std::vector<uint8_t>& out = s_state[iMask][bWithApp ? 1 : 0];
    if (!out.empty())
        return out;
    vtoken::CVirtualToken token;
    EXPECT_EQ(vtoken::VtFormatTokenWithFormatKey(token, params), TSR_OK);
    if (bWithApp) {
        vtoken::CVtPcscDouble pcsc;
        EXPECT_TRUE(pcsc.AddReader(vtoken::CVtPcscDouble::MakerReaderName(0), &token));
        StartLayers(&pcsc);
        ClearCaches();
        CSKeyDevice* pDev = new CSKeyDevice();
        EXPECT_EQ(pDev->ConnectDev(vtoken::CVtPcscDouble::MakerReaderName(0).c_str()), 0u);
        EXPECT_EQ(pDev->SetAppIDInShareMemory(FID_MASTER_FILE), 0u);
        u32 a = kAdminRetries, u = kUserRetries, rights = 0xFF;
        CSKeyApplication* pApp = nullptr;
        EXPECT_EQ(pDev->CreateApplication("tokenapp", kAdminPin, &a, kUserPin, &u, &rights, &pApp), 0u);
        if (pApp != nullptr)
            pApp->Release();
        pDev->Release();
        ClearCaches();
        StopLayers();
    }
    out = token.SaveState();
    return out;
}

// Every slot record removed.
inline void ClearSlotTable(CSlotInfoShareMemory* pSlots)
{
    std::vector<u32> ids;
    pSlots->GetUsedSlotIds(&ids);
    for (u32 id : ids)
        pSlots->RemoveSlot(id);
}

class TokenObjTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The snapshots are made first: making one starts and stops the layers.
        for (uint8_t byMask : {7, 4}) {
            vtoken::SVtFormatParams params;
            params.m_byInterfaceMask = byMask;
            FormattedState(params, true);
        }
        StartLayers(&m_pcsc);
        ClearCaches();
        CSlotInfoShareMemory* pSlots = CSlotInfoShareMemory::GetInstance();
        ClearSlotTable(pSlots);
        m_pMgr = CTokenMgr::GetInstance();
        ASSERT_NE(m_pMgr, nullptr);
    }
    void TearDown() override
    {
        ClearCaches();
        for (const std::string& s : m_vecSerials)
            CPKCSObjectChangeEventShareMemory::GetInstance()->RemoveValue(s);
        StopLayers();
    }

    // A token with the fixture's application (or without, or not formatted) in a reader.
    vtoken::CVirtualToken& AddToken(const std::string& strReader = vtoken::CVtPcscDouble::MakerReaderName(0),
                                    bool bWithApp = true, uint8_t byMask = 7)
    {
        vtoken::SVtFormatParams params;
        params.m_byInterfaceMask = byMask;
        m_vecTokens.emplace_back(new vtoken::CVirtualToken());
        vtoken::CVirtualToken& t = *m_vecTokens.back();
        EXPECT_EQ(t.LoadState(FormattedState(params, bWithApp)), TSR_OK);
        // Each token of a test its own serial number.
        vtoken::SVtDeviceAttributes attr = t.GetAttributes();
        attr.m_vecSerial.back() = static_cast<uint8_t>(m_vecTokens.size());
        EXPECT_TRUE(t.SetAttributes(attr));
        t.ClearApduLog();
        EXPECT_TRUE(m_pcsc.AddReader(strReader, &t));
        m_vecSerials.push_back(Serial(t));
        return t;
    }
    static std::string Serial(vtoken::CVirtualToken& t)
    {
        static const char kHex[] = "0123456789ABCDEF";
        std::string s;
        for (uint8_t b : t.GetAttributes().m_vecSerial) {
            s.push_back(kHex[b >> 4]);
            s.push_back(kHex[b & 15]);
        }
        return s;
    }

    std::vector<u32> Slots(u32 nFlags = TOKEN_SLOTS_PKCS11)
    {
        u32 bPresent = 1, n = 12;
        std::vector<u32> ids(12);
        EXPECT_EQ(m_pMgr->GetSlotList(nFlags, &bPresent, ids.data(), &n), TSR_OK);
        ids.resize(n);
        return ids;
    }
    IToken* Token(u32 nSlot, TSRV expect = TSR_OK)
    {
        IToken* p = nullptr;
        u32 type = TOKEN_ID_SLOT;
        EXPECT_EQ(m_pMgr->GetToken(&nSlot, &type, &p), expect) << nSlot;
        return p;
    }
    static int Tries(vtoken::CVirtualToken& t, u8 byId)
    {
        vtoken::SVtKeyRecord r;
        if (!t.InspectKey({FID_MASTER_FILE, kApp}, 0x3A, byId, &r))
            return -1;
        return r.RemainingTries();
    }
    static const u8* Pin(const char* s) { return reinterpret_cast<const u8*>(s); }
    static u32 Len(const char* s) { return static_cast<u32>(std::strlen(s)); }
    static u32 State(ISession* p)
    {
        CK_SESSION_INFO info = {};
        EXPECT_EQ(p->GetSessionInfo(&info), CKR_OK);
        return info.state;
    }
    // Items 10 and 11 of the token's device-information record.
    static void Counts(IToken* p, u32* pAll, u32* pRw)
    {
        ASSERT_EQ(static_cast<CToken*>(p)->ReadSessionCounts(pAll, pRw), TSR_OK);
    }

    vtoken::CVtPcscDouble m_pcsc;
    std::vector<std::unique_ptr<vtoken::CVirtualToken>> m_vecTokens;
    std::vector<std::string> m_vecSerials;
    CTokenMgr* m_pMgr = nullptr;
};

}  // namespace tokobj
