// Every export against a hostile caller over the virtual token: null pointers, handles that
// were never issued, are closed or name another kind of object, and lengths at and past
// their limits, up to the values whose sums wrap in 32 bits. Each answer is a documented
// code; a refusal sends nothing to the token.
#include "it_skf_util.h"

#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/settings/Settings.h"
#include "gm/SKObjects/SKeyHash.h"
#include "gm/SKObjects/SKeyMAC.h"
#include "gm/SKObjects/SKeySymmKey.h"
#include "skf_maker.h"
#include "support/OsslOracle.h"

using namespace skftest;
using testsupport::Bytes;

namespace {

const ULONG kSgdSm2 = 0x00020100;
// Marks a row whose export takes no pointer that could be null.
const ULONG kNoPointers = 0xFFFFFFFFu;

// The order carries meaning. kDev to kMac index m_h, m_closed and kKindNames, and loops run over
// them by value; kKey to kMac are the kinds closed by SKF_CloseHandle. kNone and kAnyKind have no
// handle of their own and must stay behind kMac, because eKind <= kMac is the test for a row that
// has a good handle in m_h.
enum EKind { kDev, kApp, kCon, kKey, kHash, kMac, kNone, kAnyKind };
// One name for each kind from kDev to kMac, in the enum's order; kNone and kAnyKind have none and
// must not be used as an index here.
const char* const kKindNames[] = {"device", "application", "container", "session key", "hash", "MAC"};

// The pointer arguments of one call: the caller's own, but for the one of index nNull
// (in the order the call evaluates them), which is null. Counts the pointers it sees.
struct SArgs {
    // -1 makes no pointer null, since the count it is compared with starts at 0 and only grows.
    int nNull;
    // Mutable because the rows receive the object as const and still have to count. It must start
    // at 0 for each call, so every call needs an SArgs of its own.
    mutable int nSeen;
    template <class T>
    T* operator()(T* p) const
    {
        // With nNull 1 the first pointer passes (0), the second becomes null (1), the third passes
        // (2), and nSeen ends at 3. C++ leaves the order in which arguments are evaluated open, so
        // index 0 may be the last parameter. That does no harm: the caller runs through every
        // index, and each pointer is null exactly once.
        return nSeen++ == nNull ? nullptr : p;
    }
};

// One export under test: fn makes the call with the handle and the pointer filter it is given, and
// the codes say how each kind of bad argument must be answered. A row that leaves out the last
// member gets 0, which reads as not set; 0 is SAR_OK and so can never be the code of a refusal.
struct SExport {
    const char* szName;
    EKind eKind;
    std::function<ULONG(void*, const SArgs&)> fn;
    // The answer when one of the pointers it reads or writes through is null; kNoPointers:
    // it takes none (pointers that may be null, the size queries' buffers, are not given
    // through SArgs).
    ULONG ulNullCode;
    // The answer to a handle that is not one of the kind (SKFI_CardReset: its own code).
    ULONG ulBadHandleCode;
    // The answer to a null handle, when not the one above.
    ULONG ulNullHandleCode = 0;
};

}  // namespace

// Fixture with one live handle of each kind in m_h and, for the test that asks for them, one
// closed handle of each kind in m_closed. Tests may break their arguments as they like but must
// leave the m_h handles open, because later rows use them again.
class SkfHostileTest : public SkfTest {
protected:
    void SetUp() override
    {
        SkfTest::SetUp();
        // Kept so that a test can clear the token's command log before a call and count what the
        // call sent.
        m_pToken = &AddRoomyToken();
        m_h[kDev] = Dev();
        m_h[kApp] = App(m_h[kDev], "hostile");
        ASSERT_EQ(Verify(m_h[kApp]), SAR_OK);
        // The handles build on each other: the container comes from the application, the
        // application from the device, and further down the MAC from the session key. A new kind
        // has to be opened after the one it is made from.
        m_h[kCon] = Con(m_h[kApp], "c");
        // Makes the container an SM2 one, which the signing and session key rows of the length
        // test count on. Both table tests copy the public key kept here.
        ASSERT_EQ(SKF_GenECCKeyPair(m_h[kCon], kSgdSm2, &m_eccPub), SAR_OK);
        // The size of 8 bytes is the limit that the ReadFile and WriteFile rows of the length test
        // are written for; another size here changes the codes they must expect.
        ASSERT_EQ(SKF_CreateFile(m_h[kApp], S("f"), 8, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
        BYTE key[16] = {1, 2, 3};
        ASSERT_EQ(SKF_SetSymmKey(m_h[kDev], key, SGD_SMS4_ECB, &m_h[kKey]), SAR_OK);
        Track(m_h[kKey]);
        ASSERT_EQ(SKF_DigestInit(m_h[kDev], SGD_SHA256, nullptr, nullptr, 0, &m_h[kHash]), SAR_OK);
        Track(m_h[kHash]);
        // All zero means a zero IV and no padding. Without padding the one-shot cipher calls
        // accept only whole blocks, and an update followed by a final gives out exactly as many
        // bytes as went in.
        std::memset(&m_bcp, 0, sizeof(m_bcp));
        ASSERT_EQ(SKF_MacInit(m_h[kKey], &m_bcp, &m_h[kMac]), SAR_OK);
        Track(m_h[kMac]);
    }
    void TearDown() override
    {
        // One Release for each object that MakeClosedHandles put into the list. In a test that did
        // not call it the list is empty and nothing happens.
        for (CSKeyObject* p : m_vecHeld)
            p->Release();
        SkfTest::TearDown();
    }

    // A handle of each kind that was closed; the object is kept alive so that no new
    // object takes its address (and so its handle value) during the test.
    void MakeClosedHandles()
    {
        CKeyObjectManager* pTable = CKeyObjectManager::GetInstance();
        // The table has a separate lookup for each kind, so they are tried in turn until one knows
        // the handle, and at most one object is added per call. It has to run while the handle is
        // still open: once closed, the handle would no longer be found and the test would report a
        // failure.
        auto hold = [&](void* h) {
            CSKeyDevice* pDev = nullptr;
            CSKeyApplication* pApp = nullptr;
            CSKeyContainer* pCon = nullptr;
            CSKeySymmKey* pKey = nullptr;
            CSKeyHash* pHash = nullptr;
            CSKeyMAC* pMac = nullptr;
            const u64 v = SkfHandle(h);
            if (pTable->FindSKeyDevice(v, &pDev))
                m_vecHeld.push_back(pDev);
            else if (pTable->FindSKeyApplication(v, &pApp))
                m_vecHeld.push_back(pApp);
            else if (pTable->FindSKeyContainer(v, &pCon))
                m_vecHeld.push_back(pCon);
            else if (pTable->FindSKeySymmKey(v, &pKey))
                m_vecHeld.push_back(pKey);
            else if (pTable->FindSKeyHash(v, &pHash))
                m_vecHeld.push_back(pHash);
            else if (pTable->FindSKeyMAC(v, &pMac))
                m_vecHeld.push_back(pMac);
            else
                ADD_FAILURE() << "not in the table";
        };
        // Second handles to the application and the container that SetUp already opened. Closing
        // them later must leave the ones in m_h usable, because the tests go on passing those as
        // good handles.
        ASSERT_EQ(SKF_OpenApplication(m_h[kDev], S("hostile"), &m_closed[kApp]), SAR_OK);
        ASSERT_EQ(SKF_OpenContainer(m_h[kApp], S("c"), &m_closed[kCon]), SAR_OK);
        BYTE key[16] = {4, 5, 6};
        ASSERT_EQ(SKF_SetSymmKey(m_h[kDev], key, SGD_SMS4_ECB, &m_closed[kKey]), SAR_OK);
        ASSERT_EQ(SKF_DigestInit(m_h[kDev], SGD_SM3, nullptr, nullptr, 0, &m_closed[kHash]), SAR_OK);
        ASSERT_EQ(SKF_MacInit(m_h[kKey], &m_bcp, &m_closed[kMac]), SAR_OK);
        // A second connection to the device. The other handles to be closed were opened through
        // m_h, so nothing opened here hangs on this connection when it is disconnected.
        m_closed[kDev] = Dev();
        // All six objects are held before the first one is closed. Closing and holding in turn
        // would let an object opened or freed in between reuse an address.
        for (int k = kDev; k <= kMac; ++k)
            hold(m_closed[k]);
        // The container to be closed was opened through m_h[kApp] and not through this handle, so
        // closing the application first does not take it along, and the next call can still expect
        // SAR_OK.
        EXPECT_EQ(SKF_CloseApplication(m_closed[kApp]), SAR_OK);
        EXPECT_EQ(SKF_CloseContainer(m_closed[kCon]), SAR_OK);
        // Session key, hash and MAC share SKF_CloseHandle; the device, the application and the
        // container each have a closing call of their own.
        for (int k = kKey; k <= kMac; ++k)
            EXPECT_EQ(SKF_CloseHandle(m_closed[k]), SAR_OK);
        EXPECT_EQ(SKF_DisConnectDev(m_closed[kDev]), SAR_OK);
    }

    vtoken::CVirtualToken* m_pToken = nullptr;
    void* m_h[kMac + 1] = {};
    void* m_closed[kMac + 1] = {};
    // Objects to be released once each in TearDown.
    std::vector<CSKeyObject*> m_vecHeld;
    ECCPUBLICKEYBLOB m_eccPub;
    BLOCKCIPHERPARAM m_bcp;
};

// One row per export (SKF_WaitForDevEvent, which starts the device monitor and then waits,
// and SKF_CancelWaitForDevEvent, which takes no argument, are tested with the events).
TEST_F(SkfHostileTest, EveryExportAnswersADocumentedCode)
{
    MakeClosedHandles();
    // Shaped like an aligned address, but no call has handed it out. On a 32-bit build the cast
    // keeps the low half, 0xA5A5A5A0, which serves as well.
    void* const hNever = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5A5A5A5A0ull));
    BYTE b[300] = {0x80, 0xCA, 0x00, 0x00, 0x00};
    // Input for the rows, which name at most 128 bytes of it, so a call that did go through would
    // not read past its end.
    BYTE big[256] = {0};
    BYTE out[300];
    ULONG ul = 0, ul2 = 0;
    BOOL bo = 0;
    HANDLE hOut = nullptr;
    DEVINFO info;
    FILEATTRIBUTE fa;
    ECCPUBLICKEYBLOB eccPub = m_eccPub;
    ECCPRIVATEKEYBLOB eccPri;
    std::memset(&eccPri, 0, sizeof(eccPri));
    eccPri.BitLen = 256;
    ECCSIGNATUREBLOB eccSig;
    std::memset(&eccSig, 0, sizeof(eccSig));
    // ECCCIPHERBLOB ends in a cipher array of variable length, so the blob is laid over a larger
    // buffer; the extra 64 bytes hold the 16 that CipherLen announces.
    std::vector<BYTE> cipherBuf(sizeof(ECCCIPHERBLOB) + 64, 0);
    PECCCIPHERBLOB pc = reinterpret_cast<PECCCIPHERBLOB>(cipherBuf.data());
    pc->CipherLen = 16;
    ENVELOPEDKEYBLOB env;
    std::memset(&env, 0, sizeof(env));
    RSAPUBLICKEYBLOB rsaPub;
    std::memset(&rsaPub, 0, sizeof(rsaPub));
    rsaPub.BitLen = 1024;
    RSAPRIVATEKEYBLOB rsaPri;
    std::memset(&rsaPri, 0, sizeof(rsaPri));
    rsaPri.BitLen = 1024;
    FormatInfo fi;
    std::memset(&fi, 0, sizeof(fi));
    BLOCKCIPHERPARAM bcp = m_bcp;
    std::vector<BYTE> code(CSettings::MakerAccessCode(), CSettings::MakerAccessCode() + 16);
    PSKFI_FUNCLIST pTable = nullptr;
    // Has to come before the table is run, since the SKFI_FormatKey and SKFI_CardReset rows call
    // through pTable. The row that tests SKFI_Func itself writes to the same pointer and therefore
    // stands behind those two.
    ASSERT_EQ(SKFI_Func(&pTable, code.data(), 16), SAR_OK);
    const ULONG P = SAR_INVALIDPARAMERR, H = SAR_INVALIDHANDLEERR;

    // A pointer goes through a(...) when the export must refuse it as null; one that may be null
    // is passed bare and so is neither counted nor replaced. The form a(&(ul = 300)) sets the
    // length anew for every call, so a value written by an earlier call cannot leak into the next.
    // A live handle of the row's own kind is used only together with a null pointer, which is why
    // rows that delete, format or create can stand here without changing the token.
    const SExport rows[] = {
        // Device handles.
        {"DisConnectDev", kDev, [&](void* h, const SArgs&) { return SKF_DisConnectDev(h); }, kNoPointers, H},
        {"Transmit", kDev, [&](void* h, const SArgs& a) { return SKF_Transmit(h, a(b), 5, a(out), a(&(ul = 300))); }, P,
         H},
        {"GetDevInfo", kDev, [&](void* h, const SArgs& a) { return SKF_GetDevInfo(h, a(&info)); }, P, H},
        {"LockDev", kDev, [&](void* h, const SArgs&) { return SKF_LockDev(h, 10); }, kNoPointers, H},
        {"UnlockDev", kDev, [&](void* h, const SArgs&) { return SKF_UnlockDev(h); }, kNoPointers, H},
        {"SetLabel", kDev, [&](void* h, const SArgs& a) { return SKF_SetLabel(h, a(S("label"))); }, P, H},
        {"ChangeDevAuthKey", kDev, [&](void* h, const SArgs& a) { return SKF_ChangeDevAuthKey(h, a(big), 16); }, P,
         H},
        {"DevAuth", kDev, [&](void* h, const SArgs& a) { return SKF_DevAuth(h, a(big), 16); }, P, H},
        {"CreateApplication", kDev,
         [&](void* h, const SArgs& a) {
             // Four pointers pass the filter, the name, the two PINs and the handle, so this row
             // gets four null indices, each tried with the handle never issued and with the good
             // device handle.
             return SKF_CreateApplication(h, a(S("new")), a(S(kAdminPin)), 10, a(S(kUserPin)), 6,
                                          SECURE_ANYONE_ACCOUNT, a(&hOut));
         },
         P, H},
        {"EnumApplication", kDev,
         [&](void* h, const SArgs& a) { return SKF_EnumApplication(h, reinterpret_cast<char*>(out), a(&(ul = 300))); },
         P, H},
        {"DeleteApplication", kDev, [&](void* h, const SArgs& a) { return SKF_DeleteApplication(h, a(S("x"))); }, P,
         H},
        {"OpenApplication", kDev,
         [&](void* h, const SArgs& a) { return SKF_OpenApplication(h, a(S("hostile")), a(&hOut)); }, P, H},
        {"GenRandom", kDev, [&](void* h, const SArgs& a) { return SKF_GenRandom(h, a(out), 8); }, P, H},
        {"SetSymmKey", kDev,
         [&](void* h, const SArgs& a) { return SKF_SetSymmKey(h, a(big), SGD_SMS4_ECB, a(&hOut)); }, P, H},
        {"DigestInit", kDev,
         [&](void* h, const SArgs& a) {
             // With an identity length of 16 both the public key and the identity are needed, so
             // both go through the filter. SetUp shows the other form, where both are null and the
             // length is 0.
             return SKF_DigestInit(h, SGD_SM3, a(&eccPub), a(big), 16, a(&hOut));
         },
         P, H},
        {"ECCVerify", kDev,
         [&](void* h, const SArgs& a) { return SKF_ECCVerify(h, a(&eccPub), a(big), 32, a(&eccSig)); }, P, H},
        {"ExtECCVerify", kDev,
         [&](void* h, const SArgs& a) { return SKF_ExtECCVerify(h, a(&eccPub), a(big), 32, a(&eccSig)); }, P, H},
        {"ExtECCEncrypt", kDev,
         [&](void* h, const SArgs& a) { return SKF_ExtECCEncrypt(h, a(&eccPub), a(big), 16, a(pc)); }, P, H},
        // Every refusal of this export reads SAR_INDATAERR.
        {"ExtECCDecrypt", kDev,
         [&](void* h, const SArgs& a) { return SKF_ExtECCDecrypt(h, a(&eccPri), a(pc), out, a(&(ul = 300))); },
         SAR_INDATAERR, H},
        {"ExtECCSign", kDev,
         [&](void* h, const SArgs& a) { return SKF_ExtECCSign(h, a(&eccPri), a(big), 32, a(&eccSig)); }, P, H},
        {"RSAVerify", kDev,
         [&](void* h, const SArgs& a) { return SKF_RSAVerify(h, a(&rsaPub), a(big), 16, a(big), 128); }, P, H},
        {"ExtRSAPubKeyOperation", kDev,
         [&](void* h, const SArgs& a) {
             return SKF_ExtRSAPubKeyOperation(h, a(&rsaPub), a(big), 128, out, a(&(ul = 300)));
         },
         P, H},
        {"ExtRSAPriKeyOperation", kDev,
         [&](void* h, const SArgs& a) {
             return SKF_ExtRSAPriKeyOperation(h, a(&rsaPri), a(big), 128, out, a(&(ul = 300)));
         },
         P, H},
        {"GenExtRSAKey", kDev, [&](void* h, const SArgs& a) { return SKF_GenExtRSAKey(h, 1024, a(&rsaPri)); }, P, H},
        {"SKFI_FormatKey", kDev, [&](void* h, const SArgs& a) { return pTable->SKFI_FormatKey(h, a(&fi)); }, P, H},
        {"SKFI_CardReset", kDev, [&](void* h, const SArgs&) { return pTable->SKFI_CardReset(h); }, kNoPointers,
         TSR_DEVICE_ERROR},
        // Application handles.
        {"ChangePIN", kApp,
         [&](void* h, const SArgs& a) {
             // Old and new PIN are the same, so the PIN the other rows use would still hold even
             // after a call that got through.
             return SKF_ChangePIN(h, USER_TYPE, a(S(kUserPin)), a(S(kUserPin)), a(&ul));
         },
         P, H},
        {"GetPINInfo", kApp,
         [&](void* h, const SArgs& a) { return SKF_GetPINInfo(h, USER_TYPE, a(&ul), a(&ul2), a(&bo)); }, P, H},
        {"VerifyPIN", kApp, [&](void* h, const SArgs& a) { return SKF_VerifyPIN(h, USER_TYPE, a(S(kUserPin)), a(&ul)); },
         P, H, P},
        {"UnblockPIN", kApp,
         [&](void* h, const SArgs& a) { return SKF_UnblockPIN(h, a(S(kAdminPin)), a(S(kUserPin)), a(&ul)); }, P, H},
        {"ClearSecureState", kApp, [&](void* h, const SArgs&) { return SKF_ClearSecureState(h); }, kNoPointers, H},
        {"CloseApplication", kApp, [&](void* h, const SArgs&) { return SKF_CloseApplication(h); }, kNoPointers, H},
        {"CreateContainer", kApp,
         [&](void* h, const SArgs& a) { return SKF_CreateContainer(h, a(S("d")), a(&hOut)); }, P, H},
        {"DeleteContainer", kApp, [&](void* h, const SArgs& a) { return SKF_DeleteContainer(h, a(S("d"))); }, P, H},
        {"EnumContainer", kApp,
         [&](void* h, const SArgs& a) {
             // The list buffer is passed bare because a null one asks for the size needed; only
             // the length pointer must not be null.
             return SKF_EnumContainer(h, reinterpret_cast<char*>(out), a(&(ul = 300)));
         },
         P, H},
        {"OpenContainer", kApp, [&](void* h, const SArgs& a) { return SKF_OpenContainer(h, a(S("c")), a(&hOut)); },
         P, H},
        {"CreateFile", kApp, [&](void* h, const SArgs& a) { return SKF_CreateFile(h, a(S("g")), 8, 0xFF, 0xFF); }, P,
         H},
        {"DeleteFile", kApp, [&](void* h, const SArgs& a) { return SKF_DeleteFile(h, a(S("g"))); }, P, H},
        {"EnumFiles", kApp,
         [&](void* h, const SArgs& a) { return SKF_EnumFiles(h, reinterpret_cast<char*>(out), a(&(ul = 300))); },
         P, H},
        {"GetFileInfo", kApp, [&](void* h, const SArgs& a) { return SKF_GetFileInfo(h, a(S("f")), a(&fa)); }, P, H},
        {"ReadFile", kApp,
         [&](void* h, const SArgs& a) { return SKF_ReadFile(h, a(S("f")), 0, 1, a(out), a(&(ul = 300))); }, P, H},
        {"WriteFile", kApp, [&](void* h, const SArgs& a) { return SKF_WriteFile(h, a(S("f")), 0, a(big), 1); }, P,
         H},
        // Container handles.
        {"GetContainerType", kCon, [&](void* h, const SArgs& a) { return SKF_GetContainerType(h, a(&ul)); }, P, H},
        {"ImportCertificate", kCon,
         [&](void* h, const SArgs& a) { return SKF_ImportCertificate(h, TRUE, a(big), 10); }, P, H},
        {"ExportCertificate", kCon,
         [&](void* h, const SArgs& a) { return SKF_ExportCertificate(h, TRUE, out, a(&(ul = 300))); }, P, H},
        {"ExportPublicKey", kCon,
         [&](void* h, const SArgs& a) { return SKF_ExportPublicKey(h, TRUE, out, a(&(ul = 300))); }, P, H},
        {"ImportSessionKey", kCon,
         [&](void* h, const SArgs& a) { return SKF_ImportSessionKey(h, SGD_SMS4_ECB, a(big), 128, a(&hOut)); }, P,
         H},
        {"GenECCKeyPair", kCon, [&](void* h, const SArgs& a) { return SKF_GenECCKeyPair(h, kSgdSm2, a(&eccPub)); },
         P, H},
        {"ImportECCKeyPair", kCon, [&](void* h, const SArgs& a) { return SKF_ImportECCKeyPair(h, a(&env)); }, P, H},
        {"ECCSignData", kCon,
         [&](void* h, const SArgs& a) { return SKF_ECCSignData(h, a(big), 32, a(&eccSig)); }, P, H},
        {"ECCExportSessionKey", kCon,
         [&](void* h, const SArgs& a) {
             return SKF_ECCExportSessionKey(h, SGD_SMS4_ECB, a(&eccPub), a(pc), a(&hOut));
         },
         P, H},
        {"ECCDecrypt", kCon, [&](void* h, const SArgs& a) { return SKF_ECCDecrypt(h, a(pc), a(out), a(&(ul = 300))); },
         P, H},
        {"GenRSAKeyPair", kCon, [&](void* h, const SArgs& a) { return SKF_GenRSAKeyPair(h, 1024, a(&rsaPub)); }, P,
         H},
        {"ImportRSAKeyPair", kCon,
         [&](void* h, const SArgs& a) { return SKF_ImportRSAKeyPair(h, SGD_SMS4_ECB, a(big), 128, a(b), 64); }, P,
         H},
        {"RSASignData", kCon,
         [&](void* h, const SArgs& a) { return SKF_RSASignData(h, a(big), 16, out, a(&(ul = 300))); }, P, H},
        {"RSAExportSessionKey", kCon,
         [&](void* h, const SArgs& a) {
             // Here the buffer of the wrapped key may be null to ask for its size, while the
             // length and the handle pointers may not. The ECC counterpart above takes a blob that
             // must be there.
             return SKF_RSAExportSessionKey(h, SGD_SMS4_ECB, a(&rsaPub), out, a(&(ul = 300)), a(&hOut));
         },
         P, H},
        {"GenerateKey", kCon, [&](void* h, const SArgs& a) { return SKF_GenerateKey(h, SGD_SMS4_ECB, a(&hOut)); }, P,
         H},
        {"PrvKeyDecrypt", kCon,
         [&](void* h, const SArgs& a) { return SKF_PrvKeyDecrypt(h, 2, a(pc), a(out), a(&(ul = 300))); }, P, H},
        {"RSAPrvKeyDecrypt", kCon,
         [&](void* h, const SArgs& a) { return SKF_RSAPrvKeyDecrypt(h, a(big), 128, out, a(&(ul = 300))); }, P, H},
        // Session keys.
        {"EncryptInit", kKey, [&](void* h, const SArgs&) { return SKF_EncryptInit(h, bcp); }, kNoPointers, H},
        {"Encrypt", kKey, [&](void* h, const SArgs& a) { return SKF_Encrypt(h, a(big), 16, out, a(&(ul = 300))); }, P,
         H},
        {"EncryptUpdate", kKey,
         [&](void* h, const SArgs& a) { return SKF_EncryptUpdate(h, a(big), 16, a(out), a(&(ul = 300))); }, P, H},
        {"EncryptFinal", kKey, [&](void* h, const SArgs& a) { return SKF_EncryptFinal(h, out, a(&(ul = 300))); }, P,
         H},
        {"DecryptInit", kKey, [&](void* h, const SArgs&) { return SKF_DecryptInit(h, bcp); }, kNoPointers, H},
        {"Decrypt", kKey, [&](void* h, const SArgs& a) { return SKF_Decrypt(h, a(big), 16, out, a(&(ul = 300))); }, P,
         H},
        {"DecryptUpdate", kKey,
         [&](void* h, const SArgs& a) { return SKF_DecryptUpdate(h, a(big), 16, a(out), a(&(ul = 300))); }, P, H},
        {"DecryptFinal", kKey, [&](void* h, const SArgs& a) { return SKF_DecryptFinal(h, out, a(&(ul = 300))); }, P,
         H},
        {"MacInit", kKey, [&](void* h, const SArgs& a) { return SKF_MacInit(h, a(&bcp), a(&hOut)); }, P, H},
        {"ECCExportSessionKeyByHandle", kKey,
         [&](void* h, const SArgs& a) { return SKF_ECCExportSessionKeyByHandle(h, a(&eccPub), a(pc)); }, P, H},
        {"RSAExportSessionKeyByHandle", kKey,
         [&](void* h, const SArgs& a) {
             return SKF_RSAExportSessionKeyByHandle(h, a(&rsaPub), out, a(&(ul = 300)));
         },
         P, H},
        // Hashes and MACs.
        {"Digest", kHash,
         [&](void* h, const SArgs& a) { return SKF_Digest(h, a(big), 16, out, a(&(ul = 300))); }, P, H},
        {"DigestUpdate", kHash, [&](void* h, const SArgs& a) { return SKF_DigestUpdate(h, a(big), 16); }, P, H},
        {"DigestFinal", kHash, [&](void* h, const SArgs& a) { return SKF_DigestFinal(h, out, a(&(ul = 300))); }, P,
         H},
        {"Mac", kMac, [&](void* h, const SArgs& a) { return SKF_Mac(h, a(big), 16, out, a(&(ul = 300))); }, P, H},
        {"MacUpdate", kMac, [&](void* h, const SArgs& a) { return SKF_MacUpdate(h, a(big), 16); }, P, H},
        {"MacFinal", kMac, [&](void* h, const SArgs& a) { return SKF_MacFinal(h, out, a(&(ul = 300))); }, P, H},
        // No handle, or any kind of handle.
        {"EnumDev", kNone,
         [&](void*, const SArgs& a) { return SKF_EnumDev(TRUE, reinterpret_cast<char*>(out), a(&(ul = 300))); },
         P, H},
        {"ConnectDev", kNone, [&](void*, const SArgs& a) { return SKF_ConnectDev(a(S("none")), a(&hOut)); }, P, H},
        {"GetDevState", kNone, [&](void*, const SArgs& a) { return SKF_GetDevState(S("none"), a(&ul)); }, P, H},
        {"SKFI_Func", kNone, [&](void*, const SArgs& a) { return SKFI_Func(a(&pTable), a(code.data()), 16); }, P, H},
        {"CloseContainer", kAnyKind, [&](void* h, const SArgs&) { return SKF_CloseContainer(h); }, kNoPointers, H},
        {"CloseHandle", kAnyKind, [&](void* h, const SArgs&) { return SKF_CloseHandle(h); }, kNoPointers, H},
        {"GenerateAgreementDataWithECC", kNone,
         [&](void* h, const SArgs& a) {
             // This export and the two below answer that they are not supported whatever they are
             // given, so they are kNone rows although they take a handle: only the null pointer
             // code is compared, and the bad handle code in the row is never looked at.
             return SKF_GenerateAgreementDataWithECC(h, kSgdSm2, a(&eccPub), a(big), 16, a(&hOut));
         },
         SAR_NOTSUPPORTYETERR, H},
        {"GenerateAgreementDataAndKeyWithECC", kNone,
         [&](void* h, const SArgs& a) {
             // Six pointers are counted although eccPub and big are passed more than once, because
             // the filter counts arguments and not distinct addresses.
             return SKF_GenerateAgreementDataAndKeyWithECC(h, kSgdSm2, a(&eccPub), a(&eccPub), a(&eccPub), a(big), 16,
                                                           a(big), 16, a(&hOut));
         },
         SAR_NOTSUPPORTYETERR, H},
        {"GenerateKeyWithECC", kNone,
         [&](void* h, const SArgs& a) {
             return SKF_GenerateKeyWithECC(h, a(&eccPub), a(&eccPub), a(big), 16, a(&hOut));
         },
         SAR_NOTSUPPORTYETERR, H},
    };
    // The number is kept by hand: a row lost in an edit fails here, and a new export needs both
    // its row and a higher number.
    EXPECT_EQ(sizeof(rows) / sizeof(rows[0]), 85u) << "every export and maker function but the two of the events";

    // Runs one call with the token's command log cleared: its answer, and how many commands
    // it sent.
    auto run = [&](const SExport& r, void* h, int nNull, size_t* pCommands, int* pPointers = nullptr) {
        // Without this the count would include what SetUp and earlier rows sent, and a refusal
        // could not be shown to have sent nothing.
        m_pToken->ClearApduLog();
        // Shared by every row that returns a handle, so it is cleared before each call; otherwise
        // the check below could see a handle left by another row.
        hOut = nullptr;
        const SArgs a{nNull, 0};
        const ULONG rv = r.fn(h, a);
        *pCommands = m_pToken->CountCommands();
        // Read after the call, but complete even when the export refuses at once: all arguments
        // are evaluated before the export is entered.
        if (pPointers != nullptr)
            *pPointers = a.nSeen;
        // Holds for the kNone rows with good pointers too: of those that take hOut, SKF_ConnectDev
        // names a device that is not there and the agreement exports are not supported.
        EXPECT_EQ(hOut, nullptr) << "a refused call hands out no handle";
        return rv;
    };
    // For Transmit, with its three pointers, this makes 19 calls: one with the handle never
    // issued, one with null, six with closed handles, five with live handles of other kinds, and
    // two for each pointer made null.
    for (const SExport& r : rows) {
        SCOPED_TRACE(r.szName);
        size_t n = 0;
        int nPointers = 0;
        if (r.eKind != kNone) {
            // Does double duty: it checks the answer and counts the row's pointers, which sets the
            // bound of the null pointer loop below.
            EXPECT_EQ(run(r, hNever, -1, &n, &nPointers), r.ulBadHandleCode) << "never issued";
            EXPECT_EQ(n, 0u);
            // Only VerifyPIN sets a code of its own here: it answers a null handle as a bad
            // parameter and not as a bad handle.
            EXPECT_EQ(run(r, nullptr, -1, &n), r.ulNullHandleCode != 0 ? r.ulNullHandleCode : r.ulBadHandleCode)
                << "null handle";
            EXPECT_EQ(n, 0u);
            for (int k = kDev; k <= kMac; ++k) {
                // Closed handles of the row's own kind are included, so the object being of the
                // right type must not be enough once its handle is closed.
                EXPECT_EQ(run(r, m_closed[k], -1, &n), r.ulBadHandleCode) << "closed " << kKindNames[k];
                EXPECT_EQ(n, 0u);
                // The row's own live handle is left out because with good pointers the call would
                // do its work: SKF_DisConnectDev or SKF_CloseApplication would take away a handle
                // that later rows need. For kAnyKind every live handle is left out for the same
                // reason, as SKF_CloseHandle would really close them.
                if (r.eKind != kAnyKind && k != r.eKind) {
                    EXPECT_EQ(run(r, m_h[k], -1, &n), r.ulBadHandleCode) << "a " << kKindNames[k] << " handle";
                    EXPECT_EQ(n, 0u);
                }
            }
        } else {
            (void)run(r, hNever, -1, &n, &nPointers);
        }
        // Checks the table itself: a row marked kNoPointers must not use the filter, and a row
        // with a null code must use it at least once, or its null pointer loop would run zero
        // times and pass without testing anything.
        EXPECT_EQ(nPointers == 0, r.ulNullCode == kNoPointers);
        // Each null pointer is refused before the handle is looked at, and before any
        // command or directory switch also when the handle is good.
        for (int i = 0; i < nPointers; ++i) {
            // Both arguments are bad here, so the code returned shows which one is checked first;
            // the bad handle code would mean the handle came first.
            EXPECT_EQ(run(r, hNever, i, &n), r.ulNullCode) << "pointer " << i << ", handle never issued";
            // True for the kinds that have an entry in m_h; kNone and kAnyKind would index past
            // its end.
            if (r.eKind <= kMac) {
                EXPECT_EQ(run(r, m_h[r.eKind], i, &n), r.ulNullCode) << "pointer " << i << ", good handle";
                EXPECT_EQ(n, 0u) << "pointer " << i << ": commands sent before the refusal";
            }
        }
    }
}

// The encryption updates with no input but a length: refused, not answered with no output
// as if the bytes had been taken.
TEST_F(SkfHostileTest, UpdatesRefuseANullInputWithALength)
{
    BYTE out[64];
    // Both directions use the same key handle one after the other. The final call at the end of
    // each pass closes the operation before the next init starts one.
    for (bool bEncrypt : {true, false}) {
        SCOPED_TRACE(bEncrypt ? "encrypt" : "decrypt");
        ASSERT_EQ(bEncrypt ? SKF_EncryptInit(m_h[kKey], m_bcp) : SKF_DecryptInit(m_h[kKey], m_bcp), SAR_OK);
        ULONG n = sizeof(out);
        // This refusal must leave the operation running, unlike the refused lengths in the cipher
        // rows of the next test, which need a new init each time.
        EXPECT_EQ(bEncrypt ? SKF_EncryptUpdate(m_h[kKey], nullptr, 16, out, &n)
                           : SKF_DecryptUpdate(m_h[kKey], nullptr, 16, out, &n),
                  SAR_INVALIDPARAMERR);
        EXPECT_EQ(n, sizeof(out)) << "the caller's length is left alone";
        // Nothing was taken: the operation goes on with real data.
        BYTE in[16] = {7};
        n = sizeof(out);
        EXPECT_EQ(
            bEncrypt ? SKF_EncryptUpdate(m_h[kKey], in, 16, out, &n) : SKF_DecryptUpdate(m_h[kKey], in, 16, out, &n),
            SAR_OK);
        // One block in and one block out at once: without padding the decryption has no reason to
        // hold back the last block either.
        EXPECT_EQ(n, 16u);
        n = sizeof(out);
        EXPECT_EQ(bEncrypt ? SKF_EncryptFinal(m_h[kKey], out, &n) : SKF_DecryptFinal(m_h[kKey], out, &n), SAR_OK);
        // Nothing is left over, so the 16 bytes announced with the null pointer were not counted
        // into the operation.
        EXPECT_EQ(n, 0u);
    }
}

// A length at and past each export's limit, up to the values whose sum with a small count
// wraps in 32 bits. The exports that read or write as many bytes as the caller names
// (random bytes, digest and MAC updates, the list sizes) are left out: their length is the
// caller's buffer.
TEST_F(SkfHostileTest, LengthsAtAndPastTheLimits)
{
    // Two RSA containers: their signatures of every accepted length verify, by the export
    // and by OpenSSL.
    for (ULONG bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        HCONTAINER hRsa = Con(m_h[kApp], bits == 1024 ? "r1" : "r2");
        RSAPUBLICKEYBLOB pub;
        ASSERT_EQ(SKF_GenRSAKeyPair(hRsa, bits, &pub), SAR_OK);
        // Modulus length in bytes, 128 or 256, which is also the length of a signature.
        const ULONG k = bits / 8;
        // The blob's modulus field is 256 bytes with the number at its end, so a 1024-bit modulus
        // starts at offset 128 and a 2048-bit one at offset 0.
        testsupport::PkeyPtr key = testsupport::RsaKey(Bytes(pub.Modulus + 256 - k, pub.Modulus + 256),
                                                       Bytes(pub.PublicExponent, pub.PublicExponent + 4));
        // PKCS #1 v1.5 signature padding takes at least 11 bytes, so k - 11 is the longest data
        // that fits and k - 10 the first that does not: 117 and 118 for a 1024-bit key.
        std::vector<ULONG> lens = {0, 1, k - 11, k - 10, k};
        // Eleven values, ending when the increment of 0xFFFFFFFF wraps to 0, so the loop relies on
        // ULONG having 32 bits. Adding 11 to them gives 0 to 10, and a limit written as L + 11 <=
        // k would therefore accept every one.
        for (ULONG l = 0xFFFFFFF5u; l != 0; ++l)
            lens.push_back(l);
        const Bytes data = testsupport::RandomBytes(k);
        for (ULONG L : lens) {
            SCOPED_TRACE(L);
            Bytes sig(k, 0);
            ULONG n = k;
            // The subtraction is on the side of k, which is at least 128, so this form cannot wrap
            // for any L.
            const bool bFits = L <= k - 11;
            m_pToken->ClearApduLog();
            EXPECT_EQ(SKF_RSASignData(hRsa, const_cast<BYTE*>(data.data()), L, sig.data(), &n),
                      bFits ? SAR_OK : SAR_INVALIDPARAMERR);
            if (!bFits) {
                // Only this instruction is counted, so the check says nothing about other commands
                // the export may send before it refuses.
                EXPECT_EQ(m_pToken->CountCommands(0xCA), 0u) << "no private-key operation";
                // Here the code for a bad handle comes back although the device handle is good, so
                // a caller cannot take it as proof that the handle was the problem. The signature
                // passed is still all zero, as signing was refused.
                EXPECT_EQ(SKF_RSAVerify(m_h[kDev], &pub, const_cast<BYTE*>(data.data()), L, sig.data(), k),
                          SAR_INVALIDHANDLEERR);
                continue;
            }
            EXPECT_EQ(n, k);
            // The raw public key operation undoes the signature and shows the whole padded block:
            // 00 01, then FF bytes, 00, and the data as given, with no digest identifier added.
            // The parts sum to k: for k = 128 and L = 117 there are 8 FF bytes, the fewest
            // allowed, and for L = 0 there are 125.
            EXPECT_EQ(testsupport::RsaEncrypt(key.get(), sig, RSA_NO_PADDING),
                      testsupport::Cat(
                          {{0x00, 0x01}, Bytes(k - 3 - L, 0xFF), {0x00}, Bytes(data.begin(), data.begin() + L)}));
            EXPECT_EQ(SKF_RSAVerify(m_h[kDev], &pub, const_cast<BYTE*>(data.data()), L, sig.data(), k), SAR_OK);
        }
        // A session key wrapped under the container's key, with an enciphered private key of
        // each length (and a huge one that is a whole number of blocks): all refused, the huge
        // ones before a buffer is sized from them, k because its padding is wrong.
        const Bytes wrapped = testsupport::RsaEncrypt(key.get(), testsupport::RandomBytes(16), RSA_PKCS1_PADDING);
        // Divisible by 16, which none of 0xFFFFFFF5 to 0xFFFFFFFF is, so a check for whole blocks
        // alone would let it through. It is added only now because the signature loop above has no
        // use for it.
        lens.push_back(0xFFFFFFF0u);
        for (ULONG L : lens) {
            SCOPED_TRACE(L);
            // The wrapped key is a good one, so the refusal has to come from the enciphered
            // private key and its length.
            EXPECT_EQ(SKF_ImportRSAKeyPair(hRsa, SGD_SMS4_ECB, const_cast<BYTE*>(wrapped.data()), k,
                                           const_cast<BYTE*>(data.data()), L),
                      SAR_INVALIDPARAMERR);
            HANDLE hKey = nullptr;
            const ULONG rv = SKF_ImportSessionKey(hRsa, SGD_SMS4_ECB, const_cast<BYTE*>(data.data()), L, &hKey);
            // At the right length k the random bytes are really decrypted, and whether the result
            // looks like a padded key is chance; rv is therefore not compared there.
            if (L != k) {
                EXPECT_EQ(rv, SAR_INVALIDPARAMERR) << "wrapped key";
                // Now the roles are swapped: the length under test is that of the wrapped key, and
                // the enciphered private key has a plain 16 bytes.
                EXPECT_EQ(SKF_ImportRSAKeyPair(hRsa, SGD_SMS4_ECB, const_cast<BYTE*>(data.data()), L,
                                               const_cast<BYTE*>(data.data()), 16),
                          SAR_INVALIDPARAMERR)
                    << "wrapped key";
            }
        }
    }

    // The other exports: each length gets the code of its range. Lengths that would change
    // the token's keys, spend a try or fill the application are not tried (kNotCalled).
    std::vector<BYTE> in(SK_SM2_ID_MAX_LEN + 1, 0);
    // The buffer is one byte longer than the longest identity, so the first refused length of that
    // row still lies inside it. The lengths near the top of 32 bits do not, and must be refused
    // before anything is read.
    in[0] = 0x80;
    in[1] = 0xCA;
    BYTE out[300];
    ULONG n = 0;
    HANDLE hOut = nullptr;
    RSAPUBLICKEYBLOB rsaPub;
    std::memset(&rsaPub, 0, sizeof(rsaPub));
    rsaPub.BitLen = 1024;
    // A 1024-bit modulus at the end of its 256-byte field: the top byte has its high bit set and
    // the last byte is odd. The 128 input bytes begin with 0x80, below 0xC5, so as a number they
    // are smaller than the modulus, as the public key operation requires.
    rsaPub.Modulus[128] = 0xC5;
    rsaPub.Modulus[255] = 0x01;
    rsaPub.PublicExponent[3] = 3;
    ECCPUBLICKEYBLOB eccPub = m_eccPub;
    ECCSIGNATUREBLOB eccSig;
    std::memset(&eccSig, 0, sizeof(eccSig));
    ECCPRIVATEKEYBLOB eccPri;
    std::memset(&eccPri, 0, sizeof(eccPri));
    eccPri.BitLen = 256;
    // The private key also stands at the end of its field, so this sets it to the number 5. It
    // must not be 0, because the ExtECCSign row expects a signature.
    eccPri.PrivateKey[63] = 5;
    std::vector<BYTE> cipherBuf(sizeof(ECCCIPHERBLOB) + 64, 0);
    PECCCIPHERBLOB pc = reinterpret_cast<PECCCIPHERBLOB>(cipherBuf.data());
    std::vector<BYTE> code(CSettings::MakerAccessCode(), CSettings::MakerAccessCode() + 16);
    PSKFI_FUNCLIST pTable = nullptr;
    int nFile = 0;
    const ULONG P = SAR_INVALIDPARAMERR, kNotCalled = 0xFFFFFFFEu;
    // k is the limit that the lengths tried are built around, fn makes the call with one length,
    // and expect gives the code for that length. expect is asked first, and kNotCalled from it
    // keeps fn from being run.
    struct SLenRow {
        const char* szName;
        ULONG k;
        std::function<ULONG(ULONG)> fn;
        std::function<ULONG(ULONG)> expect;
    };
    // ok within [lo, hi], bad outside.
    auto within = [](ULONG lo, ULONG hi, ULONG ok, ULONG bad) {
        // Captures by value because the bounds are parameters of the outer lambda and are gone by
        // the time a row calls the inner one.
        return [=](ULONG L) { return L >= lo && L <= hi ? ok : bad; };
    };
    // The cipher functions, each length on a newly started operation (a refusal ends it).
    auto cipher = [&](bool bEncrypt, bool bOneShot) {
        // The two flags are captured by value for the same reason as in within; the buffers and
        // the handle table live as long as the test and are taken by reference.
        return [&, bEncrypt, bOneShot](ULONG L) {
            HANDLE h = m_h[kKey];
            EXPECT_EQ(bEncrypt ? SKF_EncryptInit(h, m_bcp) : SKF_DecryptInit(h, m_bcp), SAR_OK);
            n = sizeof(out);
            if (bOneShot)
                return bEncrypt ? SKF_Encrypt(h, in.data(), L, out, &n) : SKF_Decrypt(h, in.data(), L, out, &n);
            return bEncrypt ? SKF_EncryptUpdate(h, in.data(), L, out, &n) : SKF_DecryptUpdate(h, in.data(), L, out, &n);
        };
    };
    auto oneShot = [&](ULONG L) {
        // Whole blocks are asked for before the buffer is looked at. So 17 and 0xFFFFFFF5 both
        // give SAR_INDATALENERR here, whereas the updates accept 17, keeping the odd byte, and
        // answer 0xFFFFFFF5 with SAR_BUFFER_TOO_SMALL.
        return L % 16 != 0 ? SAR_INDATALENERR : L <= sizeof(out) ? SAR_OK : SAR_BUFFER_TOO_SMALL;
    };
    const SLenRow rows[] = {
        {"Transmit", 5,
         [&](ULONG L) {
             n = sizeof(out);
             return SKF_Transmit(m_h[kDev], in.data(), L, out, &n);
         },
         within(5, 65545, kNotCalled, P)},
        {"ChangeDevAuthKey", 16, [&](ULONG L) { return SKF_ChangeDevAuthKey(m_h[kDev], in.data(), L); },
         within(16, 16, kNotCalled, P)},
        {"DevAuth", 8, [&](ULONG L) { return SKF_DevAuth(m_h[kDev], in.data(), L); }, within(8, 32, kNotCalled, P)},
        {"CreateFile", 0x8000,
         [&](ULONG L) {
             // A new name for each call, so that no refusal can come from a file that already
             // exists. Of the lengths tried only 1 creates a file.
             const std::string s = "len" + std::to_string(nFile++);
             return SKF_CreateFile(m_h[kApp], S(s.c_str()), L, 0xFF, 0xFF);
         },
         [&](ULONG L) { return L == 0 || L > 0x8000 ? P
                               : L <= 16            ? SAR_OK
                                                    : kNotCalled; }},
        {"WriteFile", 8, [&](ULONG L) { return SKF_WriteFile(m_h[kApp], S("f"), 0, in.data(), L); },
         within(0, 8, SAR_OK, P)},
        {"WriteFile offset", 8, [&](ULONG L) { return SKF_WriteFile(m_h[kApp], S("f"), L, in.data(), 1); },
         within(0, 7, SAR_OK, P)},
        {"ReadFile", 8,
         [&](ULONG L) {
             // Every length is accepted, even 0xFFFFFFFF: a read past the end of the 8-byte file
             // is cut short and not refused.
             n = sizeof(out);
             return SKF_ReadFile(m_h[kApp], S("f"), 0, L, out, &n);
         },
         within(0, 0xFFFFFFFFu, SAR_OK, P)},
        {"ReadFile offset", 8,
         [&](ULONG L) {
             // Offset 8 is the end of the file: a read there is accepted and has nothing to give,
             // 9 is refused. The WriteFile offset row already refuses 8, as one byte at 8 would
             // end at 9. At 0xFFFFFFFF the end of that write wraps to 0, and it must be refused
             // all the same.
             n = sizeof(out);
             return SKF_ReadFile(m_h[kApp], S("f"), L, 1, out, &n);
         },
         within(0, 8, SAR_OK, P)},
        {"ImportCertificate", 16, [&](ULONG L) { return SKF_ImportCertificate(m_h[kCon], TRUE, in.data(), L); },
         [&](ULONG L) { return L == 0 || L > 0xFFFFu ? P
                               : L <= 16             ? SAR_OK
                                                     : kNotCalled; }},
        // The container is an SM2 one: the cipher blob must lie within the length, and
        // this one's CipherLen is 0.
        {"ImportSessionKey", 165,
         [&](ULONG L) { return SKF_ImportSessionKey(m_h[kCon], SGD_SMS4_ECB, in.data(), L, &hOut); },
         [](ULONG) { return SAR_INVALIDPARAMERR; }},
        {"ExtRSAPubKeyOperation", 128,
         [&](ULONG L) {
             n = sizeof(out);
             return SKF_ExtRSAPubKeyOperation(m_h[kDev], &rsaPub, in.data(), L, out, &n);
         },
         within(128, 128, SAR_OK, P)},
        {"RSAPrvKeyDecrypt", 128,
         [&](ULONG L) {
             n = sizeof(out);
             return SKF_RSAPrvKeyDecrypt(m_h[kCon], in.data(), L, out, &n);
         },
         [&](ULONG L) { return L == 128 || L == 256 ? kNotCalled : P; }},
        {"ECCSignData", 32, [&](ULONG L) { return SKF_ECCSignData(m_h[kCon], in.data(), L, &eccSig); },
         within(32, 32, SAR_OK, P)},
        {"ECCVerify", 32, [&](ULONG L) { return SKF_ECCVerify(m_h[kDev], &eccPub, in.data(), L, &eccSig); },
         within(32, 32, kNotCalled, P)},
        {"ExtECCVerify", 32, [&](ULONG L) { return SKF_ExtECCVerify(m_h[kDev], &eccPub, in.data(), L, &eccSig); },
         within(32, 32, kNotCalled, P)},
        {"ExtECCSign", 32, [&](ULONG L) { return SKF_ExtECCSign(m_h[kDev], &eccPri, in.data(), L, &eccSig); },
         within(32, 32, SAR_OK, P)},
        {"ExtECCEncrypt", 32, [&](ULONG L) { return SKF_ExtECCEncrypt(m_h[kDev], &eccPub, in.data(), L, pc); },
         // No plaintext goes to the token, whose refusal is converted.
         [](ULONG L) { return L == 0    ? SAR_UNKNOWNERR
                              : L <= 32 ? SAR_OK
                                        : SAR_INVALIDPARAMERR; }},
        {"ExtECCDecrypt CipherLen", 32,
         [&](ULONG L) {
             // The length under test sits inside the blob here, and this row and the two below set
             // it in the same shared blob. Only 33 and the huge values are really sent, so no call
             // with a length that would be accepted depends on what the blob holds.
             pc->CipherLen = L;
             n = sizeof(out);
             return SKF_ExtECCDecrypt(m_h[kDev], &eccPri, pc, out, &n);
         },
         within(0, 32, kNotCalled, SAR_INDATAERR)},
        {"ECCDecrypt CipherLen", 32,
         [&](ULONG L) {
             pc->CipherLen = L;
             n = sizeof(out);
             return SKF_ECCDecrypt(m_h[kCon], pc, out, &n);
         },
         within(0, 32, kNotCalled, P)},
        {"PrvKeyDecrypt CipherLen", 32,
         [&](ULONG L) {
             pc->CipherLen = L;
             n = sizeof(out);
             return SKF_PrvKeyDecrypt(m_h[kCon], 1, pc, out, &n);
         },
         within(0, 32, kNotCalled, P)},
        {"DigestInit identity", SK_SM2_ID_MAX_LEN,
         [&](ULONG L) {
             const ULONG rv = SKF_DigestInit(m_h[kDev], SGD_SM3, &eccPub, in.data(), L, &hOut);
             // An accepted identity opens a hash object, which is closed at once so that the row
             // leaves none behind. hOut keeps the old value, which is harmless because it is
             // cleared before the next call and compared only after a refusal.
             if (rv == SAR_OK) {
                 EXPECT_EQ(SKF_CloseHandle(hOut), SAR_OK);
             }
             return rv;
         },
         within(0, SK_SM2_ID_MAX_LEN, SAR_OK, P)},
        {"Encrypt", 16, cipher(true, true), oneShot},
        {"EncryptUpdate", 16, cipher(true, false), within(0, sizeof(out), SAR_OK, SAR_BUFFER_TOO_SMALL)},
        {"Decrypt", 16, cipher(false, true), oneShot},
        {"DecryptUpdate", 16, cipher(false, false), within(0, sizeof(out), SAR_OK, SAR_BUFFER_TOO_SMALL)},
        // Only whole blocks make a MAC.
        {"Mac", 16,
         [&](ULONG L) {
             // A MAC object of its own for each length, closed after a refusal too, so that no
             // length starts from the state another one left. Of the lengths tried only 0 and 16
             // are whole blocks; a length of 0 is accepted.
             HANDLE hMac = nullptr;
             EXPECT_EQ(SKF_MacInit(m_h[kKey], &m_bcp, &hMac), SAR_OK);
             n = sizeof(out);
             const ULONG rv = SKF_Mac(hMac, in.data(), L, out, &n);
             EXPECT_EQ(SKF_CloseHandle(hMac), SAR_OK);
             return rv;
         },
         [](ULONG L) { return L % 16 == 0 ? SAR_OK : SAR_INVALIDPARAMERR; }},
        {"SKFI_Func", 16, [&](ULONG L) { return SKFI_Func(&pTable, code.data(), L); },
         within(16, 16, SAR_OK, SAR_HASHNOTEQUALERR)},
    };
    for (const SLenRow& r : rows) {
        SCOPED_TRACE(r.szName);
        // For a limit of 32 the lengths are 0, 1, 32, 33, 21 and 22, then the eleven values from
        // 0xFFFFFFF5 up.
        std::vector<ULONG> lens = {0, 1, r.k, r.k + 1};
        // For a smaller limit the subtraction would wrap: 5 - 11 gives 0xFFFFFFFA, which is among
        // the huge values anyway.
        if (r.k >= 11)
            lens.insert(lens.end(), {r.k - 11, r.k - 10});
        for (ULONG l = 0xFFFFFFF5u; l != 0; ++l)
            lens.push_back(l);
        for (ULONG L : lens) {
            // Asked before the call, because a length marked kNotCalled may change keys or use up
            // a try, and must not reach the export.
            const ULONG expect = r.expect(L);
            if (expect == kNotCalled)
                continue;
            // Cleared for each length, so the check after a refusal sees only what this call
            // wrote.
            hOut = nullptr;
            EXPECT_EQ(r.fn(L), expect) << "length 0x" << std::hex << L;
            if (expect != SAR_OK) {
                EXPECT_EQ(hOut, nullptr);
            }
        }
    }
}
