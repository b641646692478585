// The token commands each SKF operation sends, counted at the in-process virtual token,
// behind the smart-card service double (PC/SC) and behind the mass-storage double (USB
// disk), each operation run twice: cold (first time) and warm (at once again). One line per
// operation: the road, the operation, the commands sent cold and warm, and the fewest that
// the operation's own command sequence needs where it is stated here ("-": not restated;
// the sequences as built). The same operations then run in a second
// application while a first one is open, each after a call in the first (a directory
// switch before every operation).
//
// Usage: skf_commands [--trace]. --trace also prints the header bytes of every command.
// Exit code 0 when every operation succeeded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// First: the fixture's headers bring the system's on Windows (see IDevice.h).
#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"
#include "vtoken/pcsc/VtPcscDouble.h"
#include "vtoken/usb/VtScsiDouble.h"

#include "common/sharedmem/ShortDevNameManager.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"
#include "gm/SkfFrame.h"
#include "platform/PlatPcsc.h"
#include "platform/PlatScsi.h"
#include "platform/PlatTime.h"
#include "skf.h"

namespace {

// Runs a list of SKF calls, held as closures, and reads the token's exchange counter around them
// to see what they cost. A road object installs the doubles, formats a token and starts the
// library, and its destructor undoes this; the doubles are process-wide, so the roads run one
// after the other. Operations share handles and data: earlier entries make the containers, keys
// and file that later ones use, so the order of the list matters. A failed operation is reported
// and the rest still run, but a road ends early without a token, a connection or its applications.
const char kAdminPin[] = "admin-1234";
const char kUserPin[] = "user-123456";

char* S(const char* s) { return const_cast<char*>(s); }

// Must be set before a road is built: the constructor copies it into the token's logging option,
// and Measure reads it again to decide whether to print.
bool g_bTrace = false;

// One operation: what it does, and the fewest commands its sequence needs (-1: not given).
struct SOp {
    std::string m_strName;
    int m_nMin;
    // Called twice by Measure, so it has to be repeatable; it returns the SKF status, and anything
    // but SAR_OK counts as a failure.
    std::function<ULONG()> m_fn;
};

// The state of one road: the library with one formatted token behind a double.
class CRoad {
public:
    // Both doubles are installed on either road, but the token is attached to just one of them. A
    // constructor cannot return a status, so the outcome is left in m_bOk for the caller to check
    // before using the road.
    CRoad(const char* pszName, bool bMassStorage) : m_strName(pszName), m_bMassStorage(bMassStorage)
    {
        TSKeyMgrInit();
        // The doubles are in place before the helper is attached and the token manager is fetched,
        // so PC/SC and SCSI access from there on goes to them.
        plat::SetPcscForTests(&m_pcsc);
        plat::SetScsiForTests(&m_scsi);
        m_pcsc.SetCallLogLimit(0);
        SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_ATTACH, nullptr);
        g_pTokenMgr = CTokenMgr::GetInstance();
        vtoken::SVtFormatParams p;
        p.m_nAppDivisor = 3;
        m_bOk = vtoken::VtFormatToken(m_token, p) == TSR_OK;
        // The options are read back after formatting, changed for this road and stored once at the
        // end, so the fields not touched here keep their values.
        vtoken::SVtOptions opt = m_token.GetOptions();
        // The log is needed for the trace alone; the counts come from a separate counter.
        opt.m_bLogApdus = g_bTrace;
        if (bMassStorage) {
            // These two settings apply to this road only, so a difference in counts between the
            // roads can come from the token's options as well as from the transport.
            opt.m_nMaxAnswerData = vtoken::VT_SCSI_MAX_ANSWER_DATA;
            opt.m_bKeepDirPinsAcrossSelect = true;
            const std::string strPath =
                "\\\\?\\usbstor#cdrom&ven_tessarin&prod_tessarin_key#sg40#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
            m_scsi.AddDevice(strPath, plat::SCSI_CLASS_CDROM, &m_token);
            // The mass-storage device is later opened by a short name, not by its path, so the
            // name table has to be mapped before a name can be asked for.
            CShortDevNameManager* pNames = CShortDevNameManager::GetInstance();
            if (!pNames->IsMapped())
                pNames->Init();
            // The test of m_bOk comes first, so a formatting failure is kept and no short name is
            // requested for an unusable token.
            m_bOk = m_bOk && pNames->GetShortDevName(strPath, &m_strDev);
            // A path that is not empty also tells the destructor that there is a short name to
            // remove.
            m_strPath = strPath;
        } else {
            m_strDev = vtoken::CVtPcscDouble::MakerReaderName(0);
            m_pcsc.AddReader(m_strDev, &m_token);
        }
        // Stored only now, after the branch above has had its chance to change the answer size and
        // the directory behaviour.
        m_token.SetOptions(opt);
    }
    ~CRoad()
    {
        // The library is shut down while the doubles are still installed, and they are uninstalled
        // before the members die. The library was given plain pointers to them, so another order
        // could leave it calling a destroyed object.
        SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_DETACH, nullptr);
        TSKeyMgrFinal();
        plat::SetPcscForTests(nullptr);
        plat::SetScsiForTests(nullptr);
        if (!m_strPath.empty())
            CShortDevNameManager::GetInstance()->RemoveShortDevName(m_strPath);
    }

    // Runs the operation cold and warm and prints its line; false when it failed.
    bool Measure(const SOp& op, const std::function<void()>& before = nullptr)
    {
        // Index 0 is the cold run and index 1 the warm one.
        uint64_t n[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            // Runs before the log is cleared and the counter is read, so whatever it sends appears
            // neither in the count nor in the trace.
            if (before)
                before();
            m_token.ClearApduLog();
            // The counter keeps running over the token's life, so the cost is a difference: 40
            // before and 49 after give 9 commands. This works with logging off as well.
            const uint64_t nStart = m_token.ExchangeCount();
            const ULONG rv = op.m_fn();
            n[i] = m_token.ExchangeCount() - nStart;
            if (g_bTrace) {
                std::string strTrace;
                for (const vtoken::SVtApduLogEntry& e : m_token.GetApduLog()) {
                    char sz[16];
                    // The first four bytes of a command are its class, instruction and two
                    // parameters; a shorter command prints just the bytes it has.
                    for (size_t j = 0; j < 4 && j < e.m_vecCommand.size(); ++j) {
                        std::snprintf(sz, sizeof(sz), "%02X", e.m_vecCommand[j]);
                        strTrace += sz;
                    }
                    strTrace += ' ';
                }
                std::printf("  %s %s: %s\n", i == 0 ? "cold" : "warm", op.m_strName.c_str(), strTrace.c_str());
            }
            // Checked after the trace is printed, so a failing operation still shows the commands
            // it sent. A cold failure skips the warm run.
            if (rv != SAR_OK) {
                std::printf("%-6s %-44s failed 0x%08lx\n", m_strName.c_str(), op.m_strName.c_str(),
                            static_cast<unsigned long>(rv));
                return false;
            }
        }
        // Zero is a real minimum, for an operation that can be answered without the token; only a
        // negative value prints as a dash.
        char szMin[16] = "-";
        if (op.m_nMin >= 0)
            std::snprintf(szMin, sizeof(szMin), "%d", op.m_nMin);
        std::printf("%-6s %-44s cold %5llu  warm %5llu  minimum %5s\n", m_strName.c_str(), op.m_strName.c_str(),
                    static_cast<unsigned long long>(n[0]), static_cast<unsigned long long>(n[1]), szMin);
        return true;
    }

    bool m_bOk = false;
    std::string m_strName;
    bool m_bMassStorage;
    // The name given to SKF_ConnectDev: the reader name on PC/SC, the short device name on mass
    // storage.
    std::string m_strDev;
    // Empty on the PC/SC road.
    std::string m_strPath;
    // Declared before the doubles and so destroyed after them, because they were given its
    // address.
    vtoken::CVirtualToken m_token;
    vtoken::CVtPcscDouble m_pcsc;
    vtoken::CVtScsiDouble m_scsi;
};

// The operations on one application of a connected device; the keys, containers and file
// they use are made on the way.
std::vector<SOp> AppOps(DEVHANDLE& hDev, HAPPLICATION& hApp, const std::string& strApp)
{
    // Shared by the closures through a shared_ptr copied into them, so it outlives this function
    // and lasts as long as the list. Results of one operation, such as an open container, reach
    // the later ones through it.
    struct SState {
        HCONTAINER hCon = nullptr;
        HCONTAINER hRsa = nullptr;
        // Filled by the SM2 key generation and read by the SM3 digest near the end of the list.
        ECCPUBLICKEYBLOB eccPub;
        std::vector<BYTE> cert;
        std::vector<BYTE> file;
        std::vector<BYTE> data1k, data64k;
        // Numbers the SM2 containers, so that the warm run does not try to create the name the
        // cold run has used.
        int nGen = 0;
    };
    std::shared_ptr<SState> st(new SState());
    st->cert.assign(1024, 0x30);
    st->file.assign(4096, 0x5A);
    st->data1k.assign(1024, 0x11);
    st->data64k.assign(64 * 1024, 0x22);
    std::vector<SOp> ops;
    // The closures keep addresses, not handle values, because capturing a reference parameter by
    // copy would freeze the handle as it is now. The caller's variables must therefore outlive the
    // list.
    DEVHANDLE* pDev = &hDev;
    HAPPLICATION* pApp = &hApp;
    ops.push_back({"enumerate containers", 1, [=]() {
                       char buf[512];
                       ULONG n = sizeof(buf);
                       return SKF_EnumContainer(*pApp, buf, &n);
                   }});
    // The cold run makes sm2-0 and the warm run closes it and makes sm2-1, which stays open as the
    // container for the signature, export and certificate entries below. Closing the previous
    // container falls inside the count.
    ops.push_back({"create and open container (SM2)", -1, [=]() {
                       const std::string strName = "sm2-" + std::to_string(st->nGen++);
                       if (st->hCon != nullptr)
                           SKF_CloseContainer(st->hCon);
                       st->hCon = nullptr;
                       ULONG rv = SKF_CreateContainer(*pApp, S(strName.c_str()), &st->hCon);
                       if (rv == SAR_OK)
                           rv = SKF_CloseContainer(st->hCon);
                       // Cleared before reopening, so a failure leaves a null handle and not a
                       // closed one.
                       st->hCon = nullptr;
                       if (rv == SAR_OK)
                           rv = SKF_OpenContainer(*pApp, S(strName.c_str()), &st->hCon);
                       return rv;
                   }});
    ops.push_back({"open container", -1, [=]() {
                       HCONTAINER h = nullptr;
                       // Uses sm2-0, left behind by the cold run of the entry above, through a
                       // handle of its own; the shared container stays open. The close is counted
                       // too.
                       ULONG rv = SKF_OpenContainer(*pApp, S("sm2-0"), &h);
                       if (rv == SAR_OK)
                           SKF_CloseContainer(h);
                       return rv;
                   }});
    // Needs the container opened above. Both runs write the same blob, so the warm run's public
    // key is the one that remains.
    ops.push_back({"SM2 key generation", -1, [=]() { return SKF_GenECCKeyPair(st->hCon, SGD_SM2_1, &st->eccPub); }});
    ops.push_back({"SM2 signature", -1, [=]() {
                       BYTE digest[32] = {7};
                       ECCSIGNATUREBLOB sig;
                       return SKF_ECCSignData(st->hCon, digest, 32, &sig);
                   }});
    ops.push_back({"public-key export (SM2 signing key)", -1, [=]() {
                       BYTE buf[512];
                       ULONG n = sizeof(buf);
                       return SKF_ExportPublicKey(st->hCon, TRUE, buf, &n);
                   }});
    ops.push_back({"RSA-2048 key generation", -1, [=]() {
                       // The container is made in the cold run alone, so the cold count includes
                       // its creation and the warm count is the key generation by itself.
                       if (st->hRsa == nullptr) {
                           ULONG rv = SKF_CreateContainer(*pApp, S("rsa"), &st->hRsa);
                           if (rv != SAR_OK)
                               return rv;
                       }
                       RSAPUBLICKEYBLOB pub;
                       return SKF_GenRSAKeyPair(st->hRsa, 2048, &pub);
                   }});
    ops.push_back({"RSA-2048 signature", -1, [=]() {
                       BYTE digest[32] = {9};
                       // An RSA-2048 signature is 2048 / 8 = 256 bytes, so the buffer fits it
                       // exactly.
                       BYTE sig[256];
                       ULONG n = sizeof(sig);
                       return SKF_RSASignData(st->hRsa, digest, 32, sig, &n);
                   }});
    ops.push_back({"certificate import 1 KB", -1,
                   [=]() { return SKF_ImportCertificate(st->hCon, TRUE, st->cert.data(), 1024); }});
    ops.push_back({"certificate export 1 KB", -1, [=]() {
                       std::vector<BYTE> out(2048);
                       ULONG n = static_cast<ULONG>(out.size());
                       return SKF_ExportCertificate(st->hCon, TRUE, out.data(), &n);
                   }});
    ops.push_back({"file write 4 KB", -1, [=]() {
                       FILEATTRIBUTE attr;
                       const std::string strFile = "f-" + strApp;
                       // This query runs both times and is part of both counts. The file is
                       // created only if the query fails, normally in the cold run, so cold covers
                       // query, creation and write, and warm covers query and write.
                       if (SKF_GetFileInfo(*pApp, S(strFile.c_str()), &attr) != SAR_OK) {
                           ULONG rv = SKF_CreateFile(*pApp, S(strFile.c_str()), 4096, SECURE_ANYONE_ACCOUNT,
                                                     SECURE_ANYONE_ACCOUNT);
                           if (rv != SAR_OK)
                               return rv;
                       }
                       return SKF_WriteFile(*pApp, S(strFile.c_str()), 0, st->file.data(), 4096);
                   }});
    ops.push_back({"file read 4 KB", -1, [=]() {
                       std::vector<BYTE> out(4096);
                       ULONG n = 4096;
                       // The same name as in the write entry, for example f-app1, so this one
                       // depends on the write having succeeded.
                       const std::string strFile = "f-" + strApp;
                       return SKF_ReadFile(*pApp, S(strFile.c_str()), 0, 4096, out.data(), &n);
                   }});
    // Symmetric: the key made per run; its import and destroy are outside the count of the
    // cipher's own commands only where the name says so.
    struct SCipher {
        const char* pszName;
        ULONG ulAlg;
        // Either 1024 or 65536: the closure has two prepared inputs and takes the 64 KB one for
        // any length other than 1024.
        size_t nLen;
        bool bUpdates;
        // For 1 KB this is 1 + 1024 / 128 = 9 one-shot and 1 + 1024 / 16 = 65 with updates; for 64
        // KB it is 513 and 4097. Loading the key is not included.
        int nMin;
    };
    // The fewest: one init, then one exchange per 128 bytes (one-shot) or per 16-byte piece.
    const SCipher ciphers[] = {
        {"SM4 ECB 1 KB one-shot", SGD_SMS4_ECB, 1024, false, 1 + 8},
        {"SM4 CBC 1 KB one-shot", SGD_SMS4_CBC, 1024, false, 1 + 8},
        {"SM4 ECB 64 KB one-shot", SGD_SMS4_ECB, 65536, false, 1 + 512},
        {"SM4 CBC 64 KB one-shot", SGD_SMS4_CBC, 65536, false, 1 + 512},
        {"SM4 ECB 1 KB in 16-byte updates + final", SGD_SMS4_ECB, 1024, true, 1 + 64},
        {"SM4 CBC 1 KB in 16-byte updates + final", SGD_SMS4_CBC, 1024, true, 1 + 64},
        {"SM4 ECB 64 KB in 16-byte updates + final", SGD_SMS4_ECB, 65536, true, 1 + 4096},
        {"SM4 CBC 64 KB in 16-byte updates + final", SGD_SMS4_CBC, 65536, true, 1 + 4096},
    };
    // Slot 0 holds the ECB key, slot 1 the CBC key and slot 2 the MAC key. The trailing
    // parentheses set the slots to null, which the closures read as "not loaded yet", and an array
    // needs its own deleter here.
    std::shared_ptr<HANDLE> keys(new HANDLE[3](), std::default_delete<HANDLE[]>());
    for (const SCipher& c : ciphers) {
        // The capture copies the table row, so the closure does not depend on the local array
        // after this function returns.
        ops.push_back({std::string(c.pszName), c.nMin, [=]() {
                           HANDLE* pKeys = keys.get();
                           HANDLE& hKey = pKeys[c.ulAlg == SGD_SMS4_ECB ? 0 : 1];
                           // The key is loaded on first use and then kept for later entries with
                           // the same mode. The cold count of the first ECB and the first CBC
                           // entry therefore includes the load, while the 64 KB entries reuse the
                           // handle.
                           if (hKey == nullptr) {
                               BYTE key[16] = {1, 2, 3};
                               ULONG rv = SKF_SetSymmKey(*pDev, key, c.ulAlg, &hKey);
                               if (rv != SAR_OK)
                                   return rv;
                           }
                           BLOCKCIPHERPARAM p;
                           std::memset(&p, 0, sizeof(p));
                           // CBC needs a 16-byte IV and ECB none; the length is what tells them
                           // apart in the parameter block.
                           p.IVLen = c.ulAlg == SGD_SMS4_CBC ? 16 : 0;
                           const std::vector<BYTE>& in = c.nLen == 1024 ? st->data1k : st->data64k;
                           // Two blocks more than the input, so that the output length passed
                           // below leaves room beyond the data itself.
                           std::vector<BYTE> out(in.size() + 32);
                           ULONG rv = SKF_EncryptInit(hKey, p);
                           if (rv != SAR_OK)
                               return rv;
                           if (!c.bUpdates) {
                               ULONG n = static_cast<ULONG>(out.size());
                               return SKF_Encrypt(hKey, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()),
                                                  out.data(), &n);
                           }
                           // An update may return fewer bytes than it was given, so the output
                           // position follows the reported lengths and not the input offset. With
                           // 1 KB the first call is offered 1056 bytes of room; if it returns 16,
                           // the next is offered 1040.
                           size_t nDone = 0;
                           for (size_t off = 0; off < in.size(); off += 16) {
                               ULONG n = static_cast<ULONG>(out.size() - nDone);
                               rv = SKF_EncryptUpdate(hKey, const_cast<BYTE*>(in.data() + off), 16, out.data() + nDone,
                                                      &n);
                               if (rv != SAR_OK)
                                   return rv;
                               nDone += n;
                           }
                           // The final call writes behind what the updates returned and is offered
                           // only the room that is left.
                           ULONG n = static_cast<ULONG>(out.size() - nDone);
                           return SKF_EncryptFinal(hKey, out.data() + nDone, &n);
                       }});
    }
    // One init, then one cipher exchange per block (64).
    ops.push_back({"MAC init + MAC 1 KB (SM4 key)", 1 + 64, [=]() {
                       HANDLE* pKeys = keys.get();
                       // A separate slot, so this entry loads a key of its own and its cold count
                       // is higher by that load.
                       HANDLE& hKey = pKeys[2];
                       if (hKey == nullptr) {
                           BYTE key[16] = {4, 5, 6};
                           ULONG rv = SKF_SetSymmKey(*pDev, key, SGD_SMS4_ECB, &hKey);
                           if (rv != SAR_OK)
                               return rv;
                       }
                       BLOCKCIPHERPARAM p;
                       std::memset(&p, 0, sizeof(p));
                       p.IVLen = 16;
                       HANDLE hMac = nullptr;
                       ULONG rv = SKF_MacInit(hKey, &p, &hMac);
                       if (rv != SAR_OK)
                           return rv;
                       BYTE mac[16];
                       ULONG n = 16;
                       rv = SKF_Mac(hMac, st->data1k.data(), 1024, mac, &n);
                       // Closed whether or not the MAC succeeded, so a failure does not leave the
                       // handle open; the key handle stays for the warm run.
                       SKF_CloseHandle(hMac);
                       return rv;
                   }});
    ops.push_back({"SM3 digest 1 KB with the signer's identity", 0, [=]() {
                       HANDLE h = nullptr;
                       // The public key comes from the SM2 key generation entry, which must have
                       // run before. The four characters are the signer's identity.
                       ULONG rv = SKF_DigestInit(*pDev, SGD_SM3, &st->eccPub,
                                                 reinterpret_cast<unsigned char*>(S("1234")), 4, &h);
                       if (rv != SAR_OK)
                           return rv;
                       BYTE out[32];
                       ULONG n = 32;
                       rv = SKF_Digest(h, st->data1k.data(), 1024, out, &n);
                       SKF_CloseHandle(h);
                       return rv;
                   }});
    ops.push_back({"random 16 bytes", 1, [=]() {
                       BYTE buf[16];
                       return SKF_GenRandom(*pDev, buf, 16);
                   }});
    ops.push_back({"random 1000 bytes", -1, [=]() {
                       BYTE buf[1000];
                       return SKF_GenRandom(*pDev, buf, 1000);
                   }});
    return ops;
}

// Takes one road from connection to disconnection and returns true only if everything on it
// succeeded. The road object is declared first, so its destructor shuts the library down after the
// handles have gone.
bool RunRoad(const char* pszName, bool bMassStorage)
{
    CRoad road(pszName, bMassStorage);
    if (!road.m_bOk) {
        std::printf("%-6s no token\n", pszName);
        return false;
    }
    // Results are joined with &=, which evaluates its right side even when the flag is already
    // false, so one failure does not skip the later measurements.
    bool bOk = true;
    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr, hApp2 = nullptr;
    // Connect: cold with empty caches, warm after a disconnect.
    bOk &= road.Measure({"connect", -1, [&]() {
                             // The disconnect is inside the measured closure, so any command it
                             // sends belongs to the warm count.
                             if (hDev != nullptr)
                                 SKF_DisConnectDev(hDev);
                             hDev = nullptr;
                             return SKF_ConnectDev(S(road.m_strDev.c_str()), &hDev);
                         }});
    if (!bOk)
        return false;
    // Two applications for the rest, made outside the count.
    if (SKF_CreateApplication(hDev, S("app1"), S(kAdminPin), 10, S(kUserPin), 6, SECURE_ANYONE_ACCOUNT, &hApp) !=
            SAR_OK ||
        SKF_CloseApplication(hApp) != SAR_OK ||
        SKF_CreateApplication(hDev, S("app2"), S(kAdminPin), 10, S(kUserPin), 6, SECURE_ANYONE_ACCOUNT, &hApp2) !=
            SAR_OK ||
        SKF_CloseApplication(hApp2) != SAR_OK) {
        std::printf("%-6s applications not made\n", pszName);
        return false;
    }
    // Both handles were closed above. The operation that opens the application closes any handle
    // that is not null, so a stale value would be closed a second time.
    hApp = hApp2 = nullptr;
    bOk &= road.Measure({"device information", -1, [&]() {
                             DEVINFO info;
                             return SKF_GetDevInfo(hDev, &info);
                         }});
    bOk &= road.Measure({"application enumeration (size, then names)", 0, [&]() {
                             char buf[256];
                             ULONG n = 0;
                             // A null buffer asks for the size alone; the names are fetched only
                             // if they fit in 256 bytes. Both calls together are expected to need
                             // no command.
                             ULONG rv = SKF_EnumApplication(hDev, nullptr, &n);
                             if (rv == SAR_OK && n <= sizeof(buf))
                                 rv = SKF_EnumApplication(hDev, buf, &n);
                             return rv;
                         }});
    bOk &= road.Measure({"open application", -1, [&]() {
                             // The warm run closes the application first, so its count covers
                             // closing and reopening. The handle it leaves open serves the rest of
                             // the road.
                             if (hApp != nullptr)
                                 SKF_CloseApplication(hApp);
                             hApp = nullptr;
                             return SKF_OpenApplication(hDev, S("app1"), &hApp);
                         }});
    bOk &= road.Measure({"user PIN verification", -1, [&]() {
                             ULONG retry = 0;
                             // This login stays in force for the operations that follow in the
                             // first application, so it has to come before them.
                             return SKF_VerifyPIN(hApp, USER_TYPE, S(kUserPin), &retry);
                         }});
    for (const SOp& op : AppOps(hDev, hApp, "app1"))
        bOk &= road.Measure(op);

    // A second application open beside the first: each operation after a call in the first.
    ULONG retry = 0;
    // Opened and logged in outside Measure, so none of this is counted; the first application
    // stays open beside it.
    if (SKF_OpenApplication(hDev, S("app2"), &hApp2) != SAR_OK ||
        SKF_VerifyPIN(hApp2, USER_TYPE, S(kUserPin), &retry) != SAR_OK) {
        std::printf("%-6s second application not opened\n", pszName);
        return false;
    }
    // Listing the containers of the first application moves the token's current directory there.
    // The result is ignored, because the call is made for that side effect.
    const std::function<void()> switchAway = [&]() {
        char buf[512];
        ULONG n = sizeof(buf);
        SKF_EnumContainer(hApp, buf, &n);
    };
    // A new list has its own state: no keys loaded and container numbers starting at 0 again,
    // which works because the names belong to another application. The entry is copied because its
    // name and minimum are changed.
    for (SOp op : AppOps(hDev, hApp2, "app2")) {
        op.m_strName = "switched: " + op.m_strName;
        // The stated minima do not include the way back to the second application's directory, so
        // none is printed.
        op.m_nMin = -1;
        bOk &= road.Measure(op, switchAway);
    }
    SKF_CloseApplication(hApp2);
    SKF_CloseApplication(hApp);
    SKF_DisConnectDev(hDev);
    return bOk;
}

}  // namespace

int main(int argc, char** argv)
{
    // Recognised only as the first argument, and read before any road is built because the token's
    // logging depends on it.
    g_bTrace = argc > 1 && std::strcmp(argv[1], "--trace") == 0;
    // The run's kernel objects are its own.
    if (std::getenv("ZMT300_IPC_PREFIX") == nullptr) {
        // A prefix already in the environment is kept. Otherwise the process id keeps simultaneous
        // runs apart: process 4321 gets zc4321_. It is set before the first road starts the
        // library.
        char prefix[32];
        std::snprintf(prefix, sizeof(prefix), "zc%u_", static_cast<unsigned>(plat::ProcessId()));
        setenv("ZMT300_IPC_PREFIX", prefix, 1);
    }
    std::printf("%-6s %-44s commands cold, warm, and the fewest the sequence needs\n", "road", "operation");
    // The first road is destroyed when this call returns, so the second installs its own doubles
    // and starts the library anew. It runs even if the first one failed.
    bool bOk = RunRoad("pcsc", false);
    bOk &= RunRoad("udk", true);
    return bOk ? 0 : 1;
}
