// Callers' templates through a session: each input is a run of templates, and each template
// goes to the session's create, find and set (and to the object's own match). Entries may
// claim lengths without values; nothing may be read or written outside what the entries
// give, and nothing may stay behind the session.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzScriptDevice.h"
#include "cspp11/TSSafeHelper/Object/Object.h"
#include "cspp11/TSSafeHelper/Session.h"
#include "cspp11/TSSafeHelper/Token.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"

namespace {

// The attribute types the object classes know, and a few they do not.
const u32 kTypes[] = {
    0x0000, 0x0001, 0x0002, 0x0003, 0x0010, 0x0011, 0x0012, 0x0080, 0x0081, 0x0082,     0x0083,     0x0086,
    0x0100, 0x0101, 0x0102, 0x0103, 0x0104, 0x0105, 0x0106, 0x0107, 0x0108, 0x0109,     0x010A,     0x010B,
    0x010C, 0x0110, 0x0111, 0x0120, 0x0121, 0x0122, 0x0123, 0x0124, 0x0125, 0x0126,     0x0127,     0x0128,
    0x0161, 0x0162, 0x0163, 0x0164, 0x0165, 0x0170, 0x0200, 0x0201, 0x0300, 0x80000001, 0x80000002, 0x0FFF,
};

CToken* Token()
{
    static CToken* s_pToken = [] {
        // The token owns the device from now on; the run keeps both to its end.
        CFuzzScriptDevice* pDev = CFuzzScriptDevice::Get();
        return static_cast<CToken*>(IToken::CreateIToken(pDev, "FUZZSESSION", 11, 7, 0, 0, 1));
    }();
    return s_pToken;
}

// One template from the input: [count] then per entry [type index or 0xFF + u32 type]
// [flags: bit 0 no value pointer][length][value bytes, as many as the input has].
struct STemplate {
    std::vector<CK_ATTRIBUTE> v;
    std::vector<std::vector<u8>> values;
};

bool Next(const uint8_t** pp, size_t* pn, uint8_t* pOut)
{
    if (*pn == 0)
        return false;
    *pOut = **pp;
    ++*pp;
    --*pn;
    return true;
}

STemplate Read(const uint8_t** pp, size_t* pn)
{
    STemplate t;
    uint8_t byCount = 0;
    if (!Next(pp, pn, &byCount))
        return t;
    byCount %= 12;
    t.values.reserve(byCount);
    for (uint8_t i = 0; i < byCount; ++i) {
        uint8_t byType = 0, byFlags = 0, byLen = 0;
        if (!Next(pp, pn, &byType) || !Next(pp, pn, &byFlags) || !Next(pp, pn, &byLen))
            break;
        u32 type = kTypes[byType % (sizeof(kTypes) / sizeof(kTypes[0]))];
        if (byType == 0xFF && *pn >= 4) {
            type = static_cast<u32>((*pp)[0]) | static_cast<u32>((*pp)[1]) << 8 | static_cast<u32>((*pp)[2]) << 16 |
                   static_cast<u32>((*pp)[3]) << 24;
            *pp += 4;
            *pn -= 4;
        }
        const size_t nTake = byLen < *pn ? byLen : *pn;
        // The value is an exact allocation, so a read past it is caught.
        t.values.emplace_back(*pp, *pp + nTake);
        *pp += nTake;
        *pn -= nTake;
        std::vector<u8>& val = t.values.back();
        const bool bNoValue = (byFlags & 1) != 0;
        // Bit 1: the entry claims the length the input asked for even without a value.
        const u32 nLen = bNoValue && (byFlags & 2) != 0 ? byLen : static_cast<u32>(val.size());
        t.v.push_back(CK_ATTRIBUTE{type, bNoValue || val.empty() ? nullptr : val.data(), nLen});
    }
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFuzzScriptDevice* pDev = CFuzzScriptDevice::Get();
    pDev->Load(nullptr, 0);  // every token command fails: objects stay in memory
    CToken* pToken = Token();
    CTokenMgr* pMgr = CTokenMgr::GetInstance();
    if (pToken == nullptr || pMgr == nullptr)
        return 0;
    CSession* pSession = new CSession(pToken);
    pSession->Open(CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr);
    pSession->SetSessionState(TOKEN_LOGIN_USER);
    std::vector<u32> vecHandles;
    const uint8_t* p = data;
    size_t n = size;
    for (int nRound = 0; nRound < 8 && n > 0; ++nRound) {
        STemplate t = Read(&p, &n);
        const u32 nCount = static_cast<u32>(t.v.size());
        CK_ATTRIBUTE* pT = t.v.empty() ? nullptr : t.v.data();
        u32 h = 0;
        if (pSession->CreateObject(pT, &nCount, &h) == CKR_OK && h != 0)
            vecHandles.push_back(h);
        if (pSession->FindObjectsInit(pT, &nCount) == CKR_OK) {
            u32 aFound[4];
            const u32 nMax = 4;
            u32 nGot = 0;
            while (pSession->FindObjects(aFound, &nMax, &nGot) == CKR_OK && nGot != 0)
                FuzzCheck(nGot <= nMax);
            pSession->FindObjectsFinal();
        }
        const size_t nHeld = vecHandles.size();
        for (size_t i = 0; i < nHeld && vecHandles.size() <= 16; ++i) {
            IObject* pObj = pMgr->GetObject(vecHandles[i]);
            if (pObj == nullptr)
                continue;
            pObj->IsMatch(pT, &nCount);
            pSession->SetAttributeValue(pObj, pT, &nCount);
            u32 hCopy = 0;
            if (pSession->CopyObject(pObj, pT, &nCount, &hCopy) == CKR_OK && hCopy != 0)
                vecHandles.push_back(hCopy);
        }
    }
    // The session's objects end with it; the token's go with its list.
    delete pSession;
    pToken->ClearObjects();
    return 0;
}
