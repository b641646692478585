/*
 * Serialises the exports on one API mutex and turns internal result codes into the standard's
 * codes. SkfFrameArg creates a CSkfApiLock, whose Take waits on the token manager for the time
 * held in a process-wide atomic, and whose destructor gives the mutex back when the export's frame
 * ends. Results go the other way: an internal code passes through SkfConvert, which logs it, or
 * straight into ConvertTsrvToSar. The conversion keeps no state and needs no lock.
 */
#include "gm/SkfFrame.h"

#include <atomic>

#include "cspp11/TSSafeHelper/ITokenMgr.h"

namespace {

const u32 kApiLockTimeoutMs = 60000;
// Take reads this when it starts to wait, so a new value counts from the next Take on and leaves a
// wait in progress as it is.
std::atomic<u32> g_nApiLockTimeoutMs{kApiLockTimeoutMs};
std::atomic<void (*)()> g_pfnApiLockRequestHook{nullptr};

}  // namespace

void SkfSetApiLockTimeoutForTests(u32 nTimeoutMs)
{
    g_nApiLockTimeoutMs.store(nTimeoutMs == 0 ? kApiLockTimeoutMs : nTimeoutMs);
}

u32 SkfApiLockTimeout() { return g_nApiLockTimeoutMs.load(); }

void SkfSetApiLockRequestHookForTests(void (*pfnHook)()) { g_pfnApiLockRequestHook.store(pfnHook); }

CSkfApiLock::~CSkfApiLock()
{
    // The pointer is read again here because SkfLibraryDetach clears g_pTokenMgr before it
    // destroys the manager; a lock that outlives the manager then skips the unlock.
    if (m_bHeld && g_pTokenMgr != nullptr)
        g_pTokenMgr->Unlock();
}

u32 CSkfApiLock::Take()
{
    ITokenMgr* pMgr = g_pTokenMgr;
    // Without the manager no token sequence may run: there is no mutex to serialise it.
    if (pMgr == nullptr)
        return SAR_FAIL;
    // One load into a local: the pointer tested is the pointer called, even if a test clears the
    // hook in between.
    void (*pfnHook)() = g_pfnApiLockRequestHook.load();
    if (pfnHook != nullptr)
        pfnHook();
    const TSRV rv = pMgr->Lock(SkfApiLockTimeout());
    if (rv == TSR_OK) {
        // The flag stands for a single Lock, which the destructor pairs with a single Unlock, so
        // Take is meant to succeed once per object.
        m_bHeld = true;
        return SAR_OK;
    }
    return rv == TSR_INVALID_HANDLE ? SAR_FAIL : SAR_TIMEOUTERR;
}

u32 SkfConvert(const char* szOp, u32 ulTsrv)
{
    if (ulTsrv == 0)
        return 0;
    // Logged before the conversion, which maps several internal codes to one and so loses the
    // exact cause.
    TS_LOG(TS_LOG_ERR, "%s failed. usrv = 0x%08x", szOp, ulTsrv);
    return ConvertTsrvToSar(ulTsrv);
}

u32 ConvertTsrvToSar(u32 ulTsrv)
{
    if ((ulTsrv & 0xFFFF0000u) == 0xC0000000u) {
        const u32 sw = ulTsrv & 0xFFFFu;
        // The last digit varies, so it is masked off before the exact matches below: 0xC00063C2
        // gives sw 0x63C2, masked 0x63C0, hence SAR_PIN_INCORRECT.
        if ((sw & 0xFFF0u) == 0x63C0u)
            return SAR_PIN_INCORRECT;
        switch (sw) {
        case 0x6300: return SAR_PIN_LOCKED;
        case 0x6982: return SAR_USER_NOT_LOGGED_IN;
        case 0x6983: return SAR_PIN_LOCKED;
        case 0x6985: return SAR_PIN_INVALID;
        case 0x6A84: return SAR_NO_ROOM;
        // An unlisted status word ends here and never reaches the second switch: 0xC0006A82 gives
        // SAR_UNKNOWNERR.
        default: return SAR_UNKNOWNERR;
        }
    }
    switch (ulTsrv) {
    case 0: return SAR_OK;
    case SAR_USER_NOT_LOGGED_IN: return SAR_USER_NOT_LOGGED_IN;
    case SAR_APPLICATION_NOT_EXISTS: return SAR_APPLICATION_NOT_EXISTS;
    case TSR_FAIL: return SAR_FAIL;
    case TSR_INVALID_HANDLE: return SAR_INVALIDHANDLEERR;
    case TSR_INVALID_PARAM: return SAR_INVALIDPARAMERR;
    case TSR_NO_MEMORY: return SAR_MEMORYERR;
    case TSR_BUFFER_TOO_SMALL: return SAR_BUFFER_TOO_SMALL;
    case TSR_NOT_SUPPORTED:
    case TSR_NOT_IMPLEMENTED: return SAR_NOTSUPPORTYETERR;
    case TSR_DATA_ERROR:
    case TSR_DATA_LEN: return SAR_INVALIDPARAMERR;
    case TSR_PIN_INCORRECT: return SAR_PIN_INCORRECT;
    case TSR_PIN_LOCKED: return SAR_PIN_LOCKED;
    case TSR_PIN_LEN_RANGE: return SAR_PIN_LEN_RANGE;
    case TSR_PIN_TYPE_INVALID: return SAR_USER_TYPE_INVALID;
    case TSR_DEVICE_ERROR:
    case TSR_SD_BUFFER:
    case TSR_DEVICE_IO:
    case TSR_DEVICE_STATE: return SAR_FAIL;
    case TSR_DEVICE_REMOVED: return SAR_DEVICE_REMOVED;
    case TSR_DEVICE_TIMEOUT: return SAR_TIMEOUTERR;
    case TSR_DEVICE_TYPE: return SAR_NOTSUPPORTYETERR;
    case TSR_NOT_FORMATTED: return SAR_NOTINITIALIZEERR;
    case TSR_FILE_EXISTS: return SAR_FILE_ALREADY_EXIST;
    case TSR_FILE_NOT_FOUND: return SAR_FILE_NOT_EXIST;
    case TSR_FILE_RIGHTS:
    case TSR_FILE_ACCESS: return SAR_FILEERR;
    case TSR_FILE_FULL: return SAR_NO_ROOM;
    case TSR_ALG_NOT_SUPPORTED: return SAR_KEYINFOTYPEERR;
    case TSR_KEY_NOT_EXPORTABLE: return SAR_NOTSUPPORTYETERR;
    case TSR_KEY_UNUSABLE: return SAR_KEYNOTFOUNTERR;
    case TSR_KEY_IMPORT: return SAR_FILE_ALREADY_EXIST;
    case TSR_CACHE_RECORD: return SAR_OBJERR;
    case TSR_CONTAINER_TYPE: return SAR_FAIL;
    case TSR_KEY_OPERATION_NOT_INITIALIZED: return SAR_NOTINITIALIZEERR;
    case TSR_KEY_BLOB: return SAR_INVALIDHANDLEERR;
    case TSR_KEY_LEN:
    case TSR_DATA_LEN_RANGE: return SAR_INDATALENERR;
    case TSR_VERIFY_FAILED:
    case TSR_SIGNATURE_MISMATCH: return SAR_INDATAERR;
    case TSR_HASH_STATE:
    case TSR_HASH_NOT_INIT: return SAR_FAIL;
    case TSR_AUTH_LOCKED: return SAR_PIN_LOCKED;
    case TSR_NO_SESSION_KEY_SLOT: return SAR_NO_ROOM;
    case TSR_KEY_TAG: return SAR_GENRSAKEYERR;
    case TSR_MODULUS_LEN: return SAR_RSAMODULUSLENERR;
    case TSR_CONTAINER_FULL: return SAR_REACH_MAX_CONTAINER_COUNT;
    case TSR_CONTAINER_EXISTS: return SAR_FILE_ALREADY_EXIST;
    case TSR_CONTAINER_NOT_FOUND: return SAR_FILE_NOT_EXIST;
    case TSR_CONTAINER_INDEX: return SAR_INVALIDPARAMERR;
    case TSR_CERT_EXISTS: return SAR_FILE_ALREADY_EXIST;
    case TSR_CERT_NOT_FOUND: return SAR_CERTNOTFOUNTERR;
    case TSR_CERT_DATA: return SAR_FAIL;
    default: return SAR_UNKNOWNERR;
    }
}
