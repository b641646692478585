#include "common/security/TSSecurity.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/log/Logger.h"
#include "platform/PlatSecurity.h"
#include "platform/PlatSync.h"

namespace {

// -1 until first asked, then 1 or 0. A second computation gives the same answer, so a
// race on the first use is harmless.
std::atomic<int32_t> g_nIsVistaOrLater(-1);

// Writes the failing step's line at level 2 with the system error code.
void LogSecurityStep(plat::SecStep step, uint32_t nErrorCode)
{
    CLogger* pLogger = CLogManager::GetInstance()->GetLogger("");
    if (pLogger == nullptr)
        return;
    const int nCode = static_cast<int>(nErrorCode);
    switch (step) {
    case plat::SecStep::LoadFuncs: pLogger->Error("LoadWindowsExtendFuncs Failed. ErrorCode = %d", nCode); break;
    case plat::SecStep::ConvertSd:
        pLogger->Error("ConvertStringSecurityDescriptorToSecurityDescriptorW Failed. ErrorCode = %d", nCode);
        break;
    case plat::SecStep::GetSacl: pLogger->Error("GetSecurityDescriptorSacl Failed. ErrorCode = %d", nCode); break;
    case plat::SecStep::SetDacl:
    case plat::SecStep::SetLabel:
    default: pLogger->Error("SetSecurityInfo Failed. ErrorCode = %d", nCode); break;
    }
}

}  // namespace

bool IsVistaOrLater()
{
    int32_t n = g_nIsVistaOrLater.load(std::memory_order_relaxed);
    if (n < 0) {
        n = plat::IsVistaOrLater() ? 1 : 0;
        g_nIsVistaOrLater.store(n, std::memory_order_relaxed);
    }
    return n == 1;
}

bool IsLowIntegrityProcess()
{
    if (!IsVistaOrLater())
        return false;
    return plat::IsLowIntegrityProcess();
}

bool SetKernelObjectLowIntegrity(plat::HANDLE_T hObject, uint32_t nObjectType)
{
    (void)nObjectType;  // always applied as to a kernel object
    if (hObject == nullptr)
        return false;

    plat::SecStep step = plat::SecStep::None;
    uint32_t nErrorCode = 0;
    if (plat::SetKernelObjectLowIntegrity(hObject, &step, &nErrorCode))
        return true;

    LogSecurityStep(step, nErrorCode);
    return false;
}

plat::HANDLE_T TSCreateMutexAdv(void* pSecurityAttributes, bool bInitialOwner, const char* szName)
{
    (void)pSecurityAttributes;
    if (szName == nullptr)
        return nullptr;
    // Refuse rather than truncate: a cut name would silently name another object.
    if (std::strlen(szName) > TS_MAX_MUTEX_NAME_LEN)
        return nullptr;

    char szGlobalName[260];
    std::memset(szGlobalName, 0, sizeof(szGlobalName));
    std::snprintf(szGlobalName, sizeof(szGlobalName), "Global\\%s", szName);

    plat::HANDLE_T hMutex = nullptr;
    bool bCreated = false;
    plat::Err err = plat::CreateNamedMutex(szGlobalName, bInitialOwner, &hMutex, &bCreated);
    if (err == plat::Err::AccessDenied) {
        // Not allowed to create global objects: use the caller's local namespace.
        hMutex = nullptr;
        bCreated = false;
        err = plat::CreateNamedMutex(szName, bInitialOwner, &hMutex, &bCreated);
    }
    if (err != plat::Err::Ok || hMutex == nullptr)
        return nullptr;

    // Only a new object gets our security; an existing one keeps what its creator gave it.
    if (bCreated)
        SetKernelObjectLowIntegrity(hMutex, TS_KERNEL_OBJECT_TYPE);
    return hMutex;
}

uint32_t GetObjectIntegrityRID(const char* szPath)
{
    if (szPath == nullptr || !IsVistaOrLater())
        return 0;
    return plat::GetObjectIntegrityRID(szPath);
}

bool SetLowIntegrityLabelOnName(const char* szPath)
{
    if (!IsVistaOrLater())
        return true;  // nothing to label before Vista
    if (szPath == nullptr)
        return false;
    return plat::SetLowIntegrityLabelOnName(szPath);
}
