// The access-control exports: the device-authentication key and the PINs of an application.
#include <cstring>

#include "cspp11/TSKeyMgr/IDevice.h"
#include "gm/SkfHandles.h"

namespace {

// Lets callers change the device-authentication key, authenticate to the device, and change,
// query, verify and unblock the PINs of an application. Each export runs its body as a lambda
// inside SkfFrame, checks its arguments before it resolves the handle, and turns the token's
// result into an SAR code. The device functions make the MF the current DF in the cache before
// they send their command. The PIN functions resolve the application, call its method of the same
// purpose with u32 locals, and copy the results out to the caller's ULONG variables.
bool PinLenOk(const char* szPin)
{
    // Reads up to the terminating zero, so the callers must have refused a null pointer first;
    // both bounds below are inclusive.
    const size_t n = std::strlen(szPin);
    return n >= SK_PIN_MIN_LEN && n <= SK_PIN_MAX_LEN;
}

}  // namespace

// Replaces the device-authentication key with the 16 bytes at pbKeyValue. The length is judged
// before the pointer, so a null key with a wrong length is logged as a length error.
SKF_EXPORT ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen)
{
    return SkfFrame("SKF_ChangeDevAuthKey", ESkfLock::Before, [&]() -> u32 {
        // Exactly 16 passes; 15 and 32 are both refused, and the call below relies on this when it
        // passes the constant 16.
        if (ulKeyLen != 16) {
            TS_LOG(TS_LOG_ERR, "ulKeyLen is invalid. ulKeyLen = %d", static_cast<int>(ulKeyLen));
            return SAR_INVALIDPARAMERR;
        }
        if (pbKeyValue == nullptr) {
            TS_LOG(TS_LOG_ERR, "pbKeyValue is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyDevice> dev;
        u32 ulResult = SkfResolveDevice("SKF_ChangeDevAuthKey", hDev, 1, true, &dev);
        if (ulResult != 0)
            return ulResult;
        // The key belongs to the device and not to an application, so the MF has to be current
        // before the command goes out; a failure here ends the call with the key unchanged.
        TSRV rv = SetCurrentDFInCache(dev.Get(), SK_FID_MF);
        if (rv != TSR_OK)
            return SkfConvert("SetInfo MF", rv);
        rv = dev->GetIDevice()->ChangeDevAuthKey(pbKeyValue, 16);
        if (rv == TSR_OK)
            return SAR_OK;
        ulResult = SkfConvert("ChangeDevAuthKey", rv);
        // The token's 6982: the device is not authenticated.
        return ulResult == SAR_USER_NOT_LOGGED_IN ? SAR_KEYUSAGEERR : ulResult;
    });
}

// Sends the caller's authentication data to the device. The data is used as given: nothing is
// computed from it here.
SKF_EXPORT ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen)
{
    return SkfFrame("SKF_DevAuth", ESkfLock::After, [&]() -> u32 {
        // Both ends are inclusive: 8, 16 and 32 pass, 7 and 33 do not.
        if (ulLen < 8 || ulLen > 32) {
            TS_LOG(TS_LOG_ERR, "ulLen is invalid. ulLen:%d", static_cast<int>(ulLen));
            return SAR_INVALIDPARAMERR;
        }
        if (pbAuthData == nullptr) {
            TS_LOG(TS_LOG_ERR, "pbAuthData is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyDevice> dev;
        const u32 ulResult = SkfResolveDevice("SKF_DevAuth", hDev, 1, true, &dev);
        if (ulResult != 0)
            return ulResult;
        TSRV rv = SetCurrentDFInCache(dev.Get(), SK_FID_MF);
        if (rv != TSR_OK)
            return SkfConvert("SetInfo MF", rv);
        // DevAuth takes the length by pointer. The copy keeps whatever it writes there away from
        // the caller, who passed the length by value.
        u32 ulDataLen = ulLen;
        rv = dev->GetIDevice()->DevAuth(pbAuthData, &ulDataLen);
        // This one card status is reported as bad input data; it is picked out before the general
        // conversion, which handles success and the other failures.
        if (rv == CARD_SW(0x6984)) {
            TS_LOG(TS_LOG_ERR, "DevAuth failed. usrv = 0x%08x", rv);
            return SAR_INDATAERR;
        }
        return SkfConvert("DevAuth", rv);
    });
}

// Changes the PIN of the given type, proving knowledge of the old one. The old PIN's length is
// checked before the new one's, and both before the token is reached, so a PIN of impossible
// length costs no try.
SKF_EXPORT ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                                      ULONG* pulRetryCount)
{
    return SkfFrame("SKF_ChangePIN", ESkfLock::Before, [&]() -> u32 {
        if (szOldPin == nullptr || szNewPin == nullptr || pulRetryCount == nullptr) {
            TS_LOG(TS_LOG_ERR, "Parameter is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        if (!PinLenOk(szOldPin)) {
            TS_LOG(TS_LOG_ERR, "CheckPinValid-OldPin failed.");
            return SAR_PIN_LEN_RANGE;
        }
        if (!PinLenOk(szNewPin)) {
            TS_LOG(TS_LOG_ERR, "CheckPinValid-NewPin failed.");
            return SAR_PIN_LEN_RANGE;
        }
        CSKeyRef<CSKeyApplication> app;
        const u32 ulResult = SkfResolveApp("SKF_ChangePIN", hApplication, true, &app);
        if (ulResult != 0)
            return ulResult;
        u32 ulType = ulPINType;
        // Starts at 0 and is copied to the caller whatever the result, so that a failed change
        // still reports the retry count. If ChangePIN leaves it alone, the caller reads 0.
        u32 ulRetry = 0;
        const u32 rv = app->ChangePIN(&ulType, szOldPin, szNewPin, &ulRetry);
        *pulRetryCount = ulRetry;
        return SkfConvert("ChangePIN", rv);
    });
}

// Reports the retry limit, the tries left and whether the PIN is still the default one. The three
// outputs are written together and after success, so on an error the caller's variables keep their
// old values.
SKF_EXPORT ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                       ULONG* pulRemainRetryCount, BOOL* pbDefaultPin)
{
    return SkfFrame("SKF_GetPINInfo", ESkfLock::Before, [&]() -> u32 {
        if (pulMaxRetryCount == nullptr || pulRemainRetryCount == nullptr || pbDefaultPin == nullptr) {
            TS_LOG(TS_LOG_ERR, "Pin parameter is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyApplication> app;
        const u32 ulResult = SkfResolveApp("SKF_GetPINInfo", hApplication, true, &app);
        if (ulResult != 0)
            return ulResult;
        // The application's methods take the PIN type by pointer to u32, hence the local copy of
        // the by-value argument.
        u32 ulType = ulPINType;
        u32 ulMax = 0;
        u32 ulRemain = 0;
        u32 bDefault = 0;
        const u32 rv = app->GetPINInfo(&ulType, &ulMax, &ulRemain, &bDefault);
        if (rv != 0)
            return SkfConvert("GetPINInfo", rv);
        *pulMaxRetryCount = ulMax;
        *pulRemainRetryCount = ulRemain;
        *pbDefaultPin = bDefault != 0 ? TRUE : FALSE;
        return SAR_OK;
    });
}

// Verifies a PIN of the given type on the application. As in SKF_ChangePIN, the retry count is
// written before the result is converted, so a wrong PIN still tells the caller the count.
SKF_EXPORT ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount)
{
    return SkfFrame("SKF_VerifyPIN", ESkfLock::Before, [&]() -> u32 {
        if (hApplication == nullptr || szPIN == nullptr || pulRetryCount == nullptr) {
            TS_LOG(TS_LOG_ERR, "Parameter is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        if (!PinLenOk(szPIN)) {
            TS_LOG(TS_LOG_ERR, "CheckPinValid failed.");
            return SAR_PIN_LEN_RANGE;
        }
        CSKeyRef<CSKeyApplication> app;
        const u32 ulResult = SkfResolveApp("SKF_VerifyPIN", hApplication, true, &app);
        if (ulResult != 0)
            return ulResult;
        u32 ulType = ulPINType;
        u32 ulRetry = 0;
        const u32 rv = app->VerifyPIN(&ulType, szPIN, &ulRetry);
        *pulRetryCount = ulRetry;
        return SkfConvert("VerifyPIN", rv);
    });
}

// Sets a new user PIN on the authority of the administrator PIN. There is no type argument, since
// the roles of the two PINs are fixed by their positions.
SKF_EXPORT ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                       ULONG* pulRetryCount)
{
    return SkfFrame("SKF_UnblockPIN", ESkfLock::Before, [&]() -> u32 {
        if (szAdminPIN == nullptr || szNewUserPIN == nullptr) {
            TS_LOG(TS_LOG_ERR, "Parameter is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        if (!PinLenOk(szAdminPIN)) {
            TS_LOG(TS_LOG_ERR, "CheckPinValid-AdminPin failed.");
            return SAR_PIN_LEN_RANGE;
        }
        if (!PinLenOk(szNewUserPIN)) {
            TS_LOG(TS_LOG_ERR, "CheckPinValid-NewUserPin failed.");
            return SAR_PIN_LEN_RANGE;
        }
        // Checked after the PIN lengths, so a call with both a short PIN and a null count answers
        // SAR_PIN_LEN_RANGE.
        if (pulRetryCount == nullptr) {
            TS_LOG(TS_LOG_ERR, "pulRetryCount is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyApplication> app;
        const u32 ulResult = SkfResolveApp("SKF_UnblockPIN", hApplication, true, &app);
        if (ulResult != 0)
            return ulResult;
        u32 ulRetry = 0;
        const u32 rv = app->UnblockPIN(szAdminPIN, szNewUserPIN, &ulRetry);
        *pulRetryCount = ulRetry;
        return SkfConvert("UnblockPIN", rv);
    });
}

// Drops the application's security state, so rights gained by an earlier SKF_VerifyPIN have to be
// earned again.
SKF_EXPORT ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication)
{
    return SkfFrame("SKF_ClearSecureState", ESkfLock::Before, [&]() -> u32 {
        CSKeyRef<CSKeyApplication> app;
        const u32 ulResult = SkfResolveApp("SKF_ClearSecureState", hApplication, true, &app);
        if (ulResult != 0)
            return ulResult;
        return SkfConvert("ClearSecureState", app->ClearSecureState());
    });
}
