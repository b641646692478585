// The application-management exports.
#include <cstring>

#include "gm/SkfHandles.h"

namespace {

// Creates, lists, deletes, opens and closes the applications of a device. Creating and opening
// both end in RegisterApp, which puts the application object in the shared handle table and gives
// the caller its handle; closing takes the object out of that table again. Listing and deleting
// work on the device by name and hand out no handle. Names are limited to 31 bytes without the
// terminating zero, so 31 passes and 32 is refused.
const size_t kMaxAppNameLen = 31;
// The ceiling for both PIN retry counts; larger requests are lowered to it and not refused.
const u32 kMaxRetry = 15;

// Tells whether a PIN's length lies in the accepted range, bounds included. The pointer must not
// be null, so callers check that first.
bool PinLenOk(const char* szPin)
{
    const size_t n = std::strlen(szPin);
    return n >= SK_PIN_MIN_LEN && n <= SK_PIN_MAX_LEN;
}

// Registers a new application and hands its handle out.
u32 RegisterApp(CSKeyApplication* pApp, HAPPLICATION* phApplication)
{
    // The table has to accept the object before its handle goes out; on failure *phApplication is
    // left untouched and the caller holds no handle that the table does not know.
    const u32 ulResult = SkfTable()->AddSKeyObject(pApp);
    if (ulResult != 0) {
        TS_LOG(TS_LOG_ERR, "AddSKeyObject failed. ulResult=0x%08x", ulResult);
        return ulResult;
    }
    *phApplication = SkfHandleOut(pApp->GetHandle());
    return SAR_OK;
}

}  // namespace

// Creates an application with its two PINs, makes it current and returns an open handle to it. The
// output pointer is checked first, so a call that could not return its handle creates nothing on
// the token.
SKF_EXPORT ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                              DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount,
                                              DWORD dwCreateFileRights, HAPPLICATION* phApplication)
{
    return SkfFrameArg("SKF_CreateApplication", ESkfLock::After, "  CreateApp:[%s]", szAppName, [&]() -> u32 {
        if (phApplication == nullptr) {
            TS_LOG(TS_LOG_ERR, "phApplication is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        if (szAppName == nullptr || szAdminPin == nullptr || szUserPin == nullptr) {
            TS_LOG(TS_LOG_ERR, "Parameter is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        // The PIN lengths are judged before the name's length, so a call with a short PIN and an
        // overlong name answers SAR_PIN_LEN_RANGE.
        if (!PinLenOk(szAdminPin)) {
            TS_LOG(TS_LOG_ERR, "The length of szAdminPin is error.");
            return SAR_PIN_LEN_RANGE;
        }
        if (!PinLenOk(szUserPin)) {
            TS_LOG(TS_LOG_ERR, "The length of szUserPin is error.");
            return SAR_PIN_LEN_RANGE;
        }
        if (std::strlen(szAppName) > kMaxAppNameLen) {
            TS_LOG(TS_LOG_ERR, "The length of szAppName is error.");
            return SAR_INVALIDPARAMERR;
        }
        // Caps the count silently: 20 becomes 15, while 10 stays 10. A 0 is passed on as it is.
        u32 ulAdminRetry = dwAdminPinRetryCount > kMaxRetry ? kMaxRetry : dwAdminPinRetryCount;
        u32 ulUserRetry = dwUserPinRetryCount > kMaxRetry ? kMaxRetry : dwUserPinRetryCount;
        u32 ulRights = dwCreateFileRights;
        CSKeyRef<CSKeyDevice> dev;
        u32 ulResult = SkfResolveDevice("SKF_CreateApplication", hDev, 1, true, &dev);
        if (ulResult != 0)
            return ulResult;
        // The new application is created under the MF, so the MF must be current before the create
        // command.
        TSRV rv = SetCurrentDFInCache(dev.Get(), SK_FID_MF);
        if (rv != TSR_OK)
            return SkfConvert("SetInfo MF", rv);
        CSKeyRef<CSKeyApplication> app;
        rv =
            dev->CreateApplication(szAppName, szAdminPin, &ulAdminRetry, szUserPin, &ulUserRetry, &ulRights, app.Out());
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "CreateApplication failed. ulResult=0x%08x", rv);
            // A name already in use gets its own code here; the other failures go through the
            // general conversion.
            return rv == TSR_FILE_EXISTS ? SAR_APPLICATION_EXISTS : ConvertTsrvToSar(rv);
        }
        // Success without a usable application object is still a failure for the caller. The null
        // test comes first because GetAppID is called on the object.
        if (!app || app->GetAppID() == SK_APP_CLOSED) {
            TS_LOG(TS_LOG_ERR, "GetCurAppID failed. ulResult=0x%08x", SAR_APPLICATION_NOT_EXISTS);
            return SAR_APPLICATION_NOT_EXISTS;
        }
        // Creation ran with the MF current; the cache now has to follow to the new application,
        // before the caller can use the handle.
        rv = SetCurrentDFInCache(dev.Get(), app->GetAppID());
        if (rv != TSR_OK)
            return SkfConvert("SetInfo AppID", rv);
        return RegisterApp(app.Get(), phApplication);
    });
}

// Lists the application names into szAppName. That buffer is not checked here, so a null one
// reaches the device's EnumApplication as it is.
SKF_EXPORT ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize)
{
    return SkfFrame("SKF_EnumApplication", ESkfLock::After, [&]() -> u32 {
        if (pulSize == nullptr) {
            TS_LOG(TS_LOG_ERR, "pulSize is invalid. pulSize = %p.", static_cast<void*>(pulSize));
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyDevice> dev;
        const u32 ulResult = SkfResolveDevice("SKF_EnumApplication", hDev, 1, false, &dev);
        if (ulResult != 0)
            return ulResult;
        // Carries the caller's buffer size in and the list's size out; it is copied back on
        // success, so after an error *pulSize still has the value passed in.
        u32 ulSize = *pulSize;
        const u32 rv = dev->EnumApplication(szAppName, &ulSize);
        if (rv != 0) {
            TS_LOG(TS_LOG_ERR, "EnumApplication failed. ulResult=0x%08x", rv);
            return ConvertTsrvToSar(rv);
        }
        *pulSize = ulSize;
        return SAR_OK;
    });
}

// Deletes an application by name. It does not touch the handle table itself; a handle still open
// on the application can be closed afterwards through SKF_CloseApplication.
SKF_EXPORT ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName)
{
    return SkfFrameArg("SKF_DeleteApplication", ESkfLock::After, "  DelApp:[%s]", szAppName, [&]() -> u32 {
        if (szAppName == nullptr) {
            TS_LOG(TS_LOG_ERR, "szAppName is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        if (std::strlen(szAppName) > kMaxAppNameLen) {
            TS_LOG(TS_LOG_ERR, "szAppNameLen is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyDevice> dev;
        const u32 ulResult = SkfResolveDevice("SKF_DeleteApplication", hDev, 1, true, &dev);
        if (ulResult != 0)
            return ulResult;
        const u32 rv = dev->DeleteApplication(szAppName);
        if (rv != 0) {
            TS_LOG(TS_LOG_ERR, "DeleteApplication failed. ulResult=0x%08x", rv);
            // Null and overlong names were refused above, so an invalid-parameter answer at this
            // point is reported as a name the device does not have.
            return rv == TSR_INVALID_PARAM ? SAR_APPLICATION_NOT_EXISTS : ConvertTsrvToSar(rv);
        }
        return SAR_OK;
    });
}

// Opens an existing application by name and returns a new handle to it; no PIN is asked for here.
SKF_EXPORT ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication)
{
    return SkfFrameArg("SKF_OpenApplication", ESkfLock::After, "  OpenApp:[%s]", szAppName, [&]() -> u32 {
        if (phApplication == nullptr) {
            TS_LOG(TS_LOG_ERR, "phApplication is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        if (szAppName == nullptr) {
            TS_LOG(TS_LOG_ERR, "szAppName is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        if (std::strlen(szAppName) > kMaxAppNameLen) {
            TS_LOG(TS_LOG_ERR, "szAppNameLen is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyDevice> dev;
        const u32 ulResult = SkfResolveDevice("SKF_OpenApplication", hDev, 1, false, &dev);
        if (ulResult != 0)
            return ulResult;
        CSKeyRef<CSKeyApplication> app;
        const u32 rv = dev->OpenApplication(szAppName, app.Out());
        if (rv != 0) {
            TS_LOG(TS_LOG_ERR, "OpenApplication failed. ulResult=0x%08x", rv);
            return rv == TSR_INVALID_PARAM ? SAR_APPLICATION_NOT_EXISTS : ConvertTsrvToSar(rv);
        }
        // RegisterApp dereferences the pointer, so a success that delivered no object must stop
        // here.
        if (!app)
            return SAR_APPLICATION_NOT_EXISTS;
        return RegisterApp(app.Get(), phApplication);
    });
}

// Closes the application and removes its handle. The value returned is the table's, so failures of
// the switch and of Close do not reach the caller.
SKF_EXPORT ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication)
{
    return SkfFrame("SKF_CloseApplication", ESkfLock::After, [&]() -> u32 {
        CSKeyRef<CSKeyApplication> app;
        u32 ulResult = SkfResolveApp("SKF_CloseApplication", hApplication, false, &app);
        // The handle of a deleted application can still be closed (nothing is sent).
        if (ulResult != 0 && !(app && app->IsEnded()))
            return ulResult;
        // An ended application skips the switch, as there is nothing left on the token to select.
        // The result is dropped because a failed switch must not keep the handle from being
        // released.
        if (ulResult == 0)
            (void)app->SwitchToCurrent(0);
        (void)app->Close();
        // Comes last, after the work on the object is done; from here on the handle is no longer
        // valid for the caller.
        ulResult = SkfTable()->DeleteSKeyObject(SkfHandle(hApplication));
        if (ulResult != 0)
            TS_LOG(TS_LOG_ERR, "DeleteSKeyObject failed. ulResult=0x%08x", ulResult);
        return ulResult;
    });
}
