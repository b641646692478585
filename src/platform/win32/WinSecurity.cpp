// Security of named objects: the permissive access list, the low-integrity mandatory
// label and the integrity level of the process.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <new>

#include "platform/PlatSecurity.h"
#include "platform/PlatTime.h"

namespace plat {

namespace {

// Low mandatory label, no write-up.
const wchar_t kLowLabelSddl[] = L"S:(ML;;NW;;;LW)";
const DWORD kLowIntegrityRid = 0x1000;  // SECURITY_MANDATORY_LOW_RID

typedef BOOL(WINAPI* PFN_ConvertStringSdToSdW)(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);
typedef BOOL(WINAPI* PFN_CreateWellKnownSid)(WELL_KNOWN_SID_TYPE, PSID, PSID, DWORD*);

// Computed on first use and kept for the life of the process. The lock only keeps
// two first uses in different threads from building them twice.
SRWLOCK g_lockSecurity = SRWLOCK_INIT;
volatile LONG g_nIsVistaOrLater = -1;
HMODULE g_hAdvapi32 = nullptr;
PFN_ConvertStringSdToSdW g_pfnConvertStringSd = nullptr;
PFN_CreateWellKnownSid g_pfnCreateWellKnownSid = nullptr;
PACL g_pEveryoneDacl = nullptr;

template <typename T>
T ProcAs(HMODULE hModule, const char* name)
{
    FARPROC p = ::GetProcAddress(hModule, name);
    T pfn = nullptr;
    static_assert(sizeof(pfn) == sizeof(p), "function pointer sizes");
    memcpy(&pfn, &p, sizeof(pfn));
    return pfn;
}

// Finds the run-time security functions in the already loaded Advapi32 (never loads
// it). On failure the thread's last error tells why.
bool LoadWindowsExtendFuncs()
{
    AcquireSRWLockExclusive(&g_lockSecurity);
    bool bOk = true;
    if (g_pfnConvertStringSd == nullptr || g_pfnCreateWellKnownSid == nullptr) {
        HMODULE hModule = ::GetModuleHandleA("Advapi32.dll");
        PFN_ConvertStringSdToSdW pfnConvert = nullptr;
        PFN_CreateWellKnownSid pfnWellKnown = nullptr;
        if (hModule != nullptr) {
            pfnConvert =
                ProcAs<PFN_ConvertStringSdToSdW>(hModule, "ConvertStringSecurityDescriptorToSecurityDescriptorW");
            if (pfnConvert != nullptr) {
                pfnWellKnown = ProcAs<PFN_CreateWellKnownSid>(hModule, "CreateWellKnownSid");
            }
        }
        if (pfnConvert != nullptr && pfnWellKnown != nullptr) {
            g_hAdvapi32 = hModule;
            g_pfnConvertStringSd = pfnConvert;
            g_pfnCreateWellKnownSid = pfnWellKnown;
        } else {
            bOk = false;
        }
    }
    DWORD dwErr = ::GetLastError();
    ReleaseSRWLockExclusive(&g_lockSecurity);
    ::SetLastError(dwErr);
    return bOk;
}

// A heap copy of the process token's information of one class; null on failure.
void* QueryProcessToken(TOKEN_INFORMATION_CLASS cls)
{
    HANDLE hToken = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &hToken)) {
        return nullptr;
    }
    void* pInfo = nullptr;
    DWORD cbNeeded = 0;
    // The size query must fail for lack of room and tell the size.
    if (!::GetTokenInformation(hToken, cls, nullptr, 0, &cbNeeded) && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
        cbNeeded > 0) {
        pInfo = ::HeapAlloc(::GetProcessHeap(), 0, cbNeeded);
        if (pInfo != nullptr && !::GetTokenInformation(hToken, cls, pInfo, cbNeeded, &cbNeeded)) {
            ::HeapFree(::GetProcessHeap(), 0, pInfo);
            pInfo = nullptr;
        }
    }
    DWORD dwErr = ::GetLastError();
    ::CloseHandle(hToken);
    ::SetLastError(dwErr);
    return pInfo;
}

// A new copy of the user SID of the process token, freed with delete[].
bool GetCurrentUserSid(PSID* out)
{
    if (out == nullptr) {
        return false;
    }
    *out = nullptr;
    TOKEN_USER* pUser = static_cast<TOKEN_USER*>(QueryProcessToken(TokenUser));
    if (pUser == nullptr) {
        return false;
    }
    bool bOk = false;
    PSID pSid = pUser->User.Sid;
    if (pSid != nullptr && ::IsValidSid(pSid)) {
        DWORD cbSid = ::GetLengthSid(pSid);
        uint8_t* pCopy = new (std::nothrow) uint8_t[cbSid];
        if (pCopy != nullptr) {
            if (::CopySid(cbSid, pCopy, pSid)) {
                *out = pCopy;
                bOk = true;
            } else {
                delete[] pCopy;
            }
        }
    }
    ::HeapFree(::GetProcessHeap(), 0, pUser);
    return bOk;
}

// Everyone, Administrators, Local System and the process user, each with GENERIC_ALL,
// no inheritance. Built once; null when it cannot be built (the next call tries again).
PACL GetEveryoneAccessDacl()
{
    AcquireSRWLockExclusive(&g_lockSecurity);
    if (g_pEveryoneDacl != nullptr) {
        PACL pAcl = g_pEveryoneDacl;
        ReleaseSRWLockExclusive(&g_lockSecurity);
        return pAcl;
    }
    SID_IDENTIFIER_AUTHORITY worldAuth = SECURITY_WORLD_SID_AUTHORITY;
    SID_IDENTIFIER_AUTHORITY ntAuth = SECURITY_NT_AUTHORITY;
    PSID pEveryone = nullptr;
    PSID pAdmins = nullptr;
    PSID pSystem = nullptr;
    PSID pUser = nullptr;
    PACL pNewAcl = nullptr;

    bool bSids = ::AllocateAndInitializeSid(&worldAuth, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &pEveryone) &&
                 ::AllocateAndInitializeSid(&ntAuth, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                                            0, 0, 0, &pAdmins) &&
                 ::AllocateAndInitializeSid(&ntAuth, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &pSystem) &&
                 GetCurrentUserSid(&pUser);
    if (bSids) {
        EXPLICIT_ACCESS_A ea[4];
        memset(ea, 0, sizeof(ea));
        PSID sids[4] = {pEveryone, pAdmins, pSystem, pUser};
        TRUSTEE_TYPE types[4] = {TRUSTEE_IS_WELL_KNOWN_GROUP, TRUSTEE_IS_GROUP, TRUSTEE_IS_GROUP, TRUSTEE_IS_USER};
        for (int i = 0; i < 4; ++i) {
            ea[i].grfAccessPermissions = GENERIC_ALL;
            ea[i].grfAccessMode = SET_ACCESS;
            ea[i].grfInheritance = NO_INHERITANCE;
            ea[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
            ea[i].Trustee.TrusteeType = types[i];
            ea[i].Trustee.ptstrName = static_cast<LPSTR>(sids[i]);
        }
        DWORD dwRc = ::SetEntriesInAclA(4, ea, nullptr, &pNewAcl);
        if (dwRc == ERROR_SUCCESS && pNewAcl != nullptr) {
            // Keep a copy of our own for the life of the process.
            WORD cbAcl = pNewAcl->AclSize;
            uint8_t* pKeep = new (std::nothrow) uint8_t[cbAcl];
            if (pKeep != nullptr) {
                memcpy(pKeep, pNewAcl, cbAcl);
                g_pEveryoneDacl = reinterpret_cast<PACL>(pKeep);
            }
        } else {
            ::SetLastError(dwRc);
        }
    }
    DWORD dwErr = ::GetLastError();
    if (pNewAcl != nullptr) {
        ::LocalFree(pNewAcl);
    }
    if (pEveryone != nullptr) {
        ::FreeSid(pEveryone);
    }
    if (pAdmins != nullptr) {
        ::FreeSid(pAdmins);
    }
    if (pSystem != nullptr) {
        ::FreeSid(pSystem);
    }
    delete[] static_cast<uint8_t*>(pUser);
    PACL pAcl = g_pEveryoneDacl;
    ReleaseSRWLockExclusive(&g_lockSecurity);
    ::SetLastError(dwErr);
    return pAcl;
}

// Converts the low label's descriptor string; the caller frees *ppSd with LocalFree.
// On failure *pStep names the step and the last error tells why.
bool GetLowLabelSacl(PSECURITY_DESCRIPTOR* ppSd, PACL* ppSacl, SecStep* pStep)
{
    *ppSd = nullptr;
    *ppSacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    if (!g_pfnConvertStringSd(kLowLabelSddl, SDDL_REVISION_1, &pSd, nullptr) || pSd == nullptr) {
        *pStep = SecStep::ConvertSd;
        return false;
    }
    BOOL bPresent = FALSE;
    BOOL bDefaulted = FALSE;
    PACL pSacl = nullptr;
    if (!::GetSecurityDescriptorSacl(pSd, &bPresent, &pSacl, &bDefaulted)) {
        DWORD dwErr = ::GetLastError();
        ::LocalFree(pSd);
        ::SetLastError(dwErr);
        *pStep = SecStep::GetSacl;
        return false;
    }
    if (!bPresent || pSacl == nullptr) {
        // Setting a missing SACL as the label would remove the label instead.
        ::LocalFree(pSd);
        ::SetLastError(ERROR_INVALID_SECURITY_DESCR);
        *pStep = SecStep::GetSacl;
        return false;
    }
    *ppSd = pSd;
    *ppSacl = pSacl;
    return true;
}

}  // namespace

bool IsVistaOrLater()
{
    LONG n = g_nIsVistaOrLater;
    if (n < 0) {
        OsVersion v = GetOsVersion();
        n = (v.platformId >= 2 && v.major >= 6) ? 1 : 0;
        ::InterlockedExchange(&g_nIsVistaOrLater, n);
    }
    return n == 1;
}

bool IsLowIntegrityProcess()
{
    OsVersion v = GetOsVersion();
    if (v.platformId < 2 || v.major < 6) {
        return false;
    }
    TOKEN_MANDATORY_LABEL* pLabel = static_cast<TOKEN_MANDATORY_LABEL*>(QueryProcessToken(TokenIntegrityLevel));
    if (pLabel == nullptr) {
        return false;
    }
    bool bLow = false;
    PSID pSid = pLabel->Label.Sid;
    if (pSid != nullptr && ::IsValidSid(pSid)) {
        UCHAR nSub = *::GetSidSubAuthorityCount(pSid);
        // A label SID without sub-authorities has no RID to compare.
        if (nSub > 0) {
            bLow = *::GetSidSubAuthority(pSid, nSub - 1) == kLowIntegrityRid;
        }
    }
    ::HeapFree(::GetProcessHeap(), 0, pLabel);
    return bLow;
}

bool SetKernelObjectLowIntegrity(HANDLE_T object, SecStep* failedStep, uint32_t* errorCode)
{
    SecStep stepDummy;
    uint32_t errDummy;
    SecStep* pStep = failedStep != nullptr ? failedStep : &stepDummy;
    uint32_t* pErr = errorCode != nullptr ? errorCode : &errDummy;
    *pStep = SecStep::None;
    *pErr = 0;
    if (object == nullptr || object == INVALID_HANDLE_VALUE) {
        *pErr = ERROR_INVALID_HANDLE;
        return false;
    }
    if (!LoadWindowsExtendFuncs()) {
        *pStep = SecStep::LoadFuncs;
        *pErr = ::GetLastError();
        return false;
    }

    // Without a list (it could not be built) the object gets a null DACL, which
    // equally lets everyone in.
    PACL pDacl = GetEveryoneAccessDacl();
    DWORD dwRc =
        ::SetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, pDacl, nullptr);
    if (dwRc != ERROR_SUCCESS) {
        // SetSecurityInfo returns its error instead of setting the last error.
        ::SetLastError(dwRc);
        *pStep = SecStep::SetDacl;
        *pErr = dwRc;
        return false;
    }

    if (IsVistaOrLater()) {
        PSECURITY_DESCRIPTOR pSd = nullptr;
        PACL pSacl = nullptr;
        if (!GetLowLabelSacl(&pSd, &pSacl, pStep)) {
            *pErr = ::GetLastError();
            return false;
        }
        dwRc =
            ::SetSecurityInfo(object, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, pSacl);
        ::LocalFree(pSd);
        if (dwRc != ERROR_SUCCESS) {
            ::SetLastError(dwRc);
            *pStep = SecStep::SetLabel;
            *pErr = dwRc;
            return false;
        }
    }
    return true;
}

uint32_t GetObjectIntegrityRID(const std::string& path)
{
    if (!IsVistaOrLater()) {
        return 0;
    }
    PACL pSacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    DWORD dwRc = ::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                                         nullptr, &pSacl, &pSd);
    if (dwRc != ERROR_SUCCESS) {
        return 0;
    }
    uint32_t nRid = 0;
    if (pSacl != nullptr && pSacl->AceCount > 0) {
        void* pAce = nullptr;
        if (::GetAce(pSacl, 0, &pAce) && pAce != nullptr) {
            const ACE_HEADER* pHeader = static_cast<const ACE_HEADER*>(pAce);
            if (pHeader->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE &&
                pHeader->AceSize >= sizeof(SYSTEM_MANDATORY_LABEL_ACE)) {
                PSID pSid = &static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(pAce)->SidStart;
                if (::IsValidSid(pSid) && *::GetSidSubAuthorityCount(pSid) > 0) {
                    nRid = *::GetSidSubAuthority(pSid, 0);
                }
            }
        }
    }
    ::LocalFree(pSd);
    return nRid;
}

bool SetLowIntegrityLabelOnName(const std::string& path)
{
    if (!IsVistaOrLater()) {
        return false;
    }
    if (!LoadWindowsExtendFuncs()) {
        return false;
    }
    PSECURITY_DESCRIPTOR pSd = nullptr;
    PACL pSacl = nullptr;
    SecStep step = SecStep::None;
    if (!GetLowLabelSacl(&pSd, &pSacl, &step)) {
        return false;
    }
    DWORD dwRc = ::SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, pSacl);
    ::LocalFree(pSd);
    if (dwRc != ERROR_SUCCESS) {
        ::SetLastError(dwRc);
        return false;
    }
    return true;
}

}  // namespace plat
