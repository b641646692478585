// The container-management exports.
#include <cstring>

#include "gm/SkfHandles.h"

namespace {

// Manages the containers of an application and the certificates kept in them. Functions that take
// a container name resolve the application handle and let the application do the work; those that
// take a container handle resolve the container itself. Creating and opening share MakeContainer,
// which builds the object, has the application fill it and enters it in the handle table.
// SKF_CloseContainer takes it out again. Lengths go through u32 locals, and each function decides
// on which results the caller's variable is updated.
const size_t kMaxContainerNameLen = 64;
// The certificate file's 16-bit length word and its framing hold no more.
const u32 kMaxCertLen = 65517;

// Checks a container name: present and no longer than the token allows. The two
// texts are the ones each export logs.
u32 CheckContainerName(const char* szName, const char* szNullLog, const char* szLongLog)
{
    // Has to precede the length check, since strlen must not be given a null pointer.
    if (szName == nullptr) {
        TS_LOG(TS_LOG_ERR, "%s", szNullLog);
        return SAR_INVALIDPARAMERR;
    }
    // Counts bytes without the terminating zero: 64 pass, 65 do not. An empty name also passes.
    if (std::strlen(szName) > kMaxContainerNameLen) {
        TS_LOG(TS_LOG_ERR, "%s", szLongLog);
        return SAR_INVALIDPARAMERR;
    }
    return SAR_OK;
}

// Builds the container object, runs the application's create or open into it and
// registers it.
template <class Op>
u32 MakeContainer(CSKeyApplication* pApp, HCONTAINER* phContainer, const char* szOp, Op op)
{
    // The nothrow form returns null when memory runs out, which lets the function answer with
    // SAR_MEMORYERR and keeps an exception from leaving it.
    CSKeyContainer* pNew = new (std::nothrow) CSKeyContainer(pApp);
    if (pNew == nullptr) {
        TS_LOG(TS_LOG_ERR, "pSKeyContainer is invalid.");
        return SAR_MEMORYERR;
    }
    // Hands the object to the reference before anything can fail, so none of the returns below has
    // to free it by hand.
    CSKeyRef<CSKeyContainer> con(pNew);
    // The operation gets the address of this copy. Even if it stored another pointer there, the
    // object registered below would be the one held by con.
    CSKeyContainer* pCon = con.Get();
    const u32 rv = op(&pCon);
    if (rv != 0)
        return SkfConvert(szOp, rv);
    // Done after the operation has succeeded, so a container that could not be created or opened
    // never enters the table and *phContainer stays as it was.
    const u32 ulResult = SkfTable()->AddSKeyObject(con.Get());
    if (ulResult != 0) {
        TS_LOG(TS_LOG_ERR, "AddSKeyObject(pSKeyContainer) failed.");
        return ulResult;
    }
    *phContainer = SkfHandleOut(con->GetHandle());
    return SAR_OK;
}

}  // namespace

// Creates a container in the application and returns its open handle. The checks on the output
// pointer and the name come before the application is resolved, so bad arguments do not reach the
// token.
SKF_EXPORT ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)
{
    return SkfFrameArg("SKF_CreateContainer", ESkfLock::After, "  CreateContainer:[%s]", szContainerName, [&]() -> u32 {
        if (phContainer == nullptr) {
            TS_LOG(TS_LOG_ERR, "SKF_CreateContainer-phContainer is NULL");
            return SAR_INVALIDPARAMERR;
        }
        const u32 ulName = CheckContainerName(szContainerName, "szContainerName is invalid. It can't be NULL.",
                                              "szContainerName is invalid. Its length is too long.");
        if (ulName != SAR_OK)
            return ulName;
        CSKeyRef<CSKeyApplication> app;
        const u32 ulResult = SkfResolveApp("SKF_CreateContainer", hApplication, true, &app);
        if (ulResult != 0)
            return ulResult;
        // The lambda captures by reference, which is sound because MakeContainer runs it before
        // returning; app and the name outlive the call.
        return MakeContainer(app.Get(), phContainer, "CreateContainer",
                             [&](CSKeyContainer** pp) { return app->CreateContainer(szContainerName, pp); });
    });
}

// Opens an existing container. It differs from SKF_CreateContainer in the application method that
// is run and in its log texts; the handle is registered the same way.
SKF_EXPORT ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)
{
    return SkfFrameArg("SKF_OpenContainer", ESkfLock::After, "  OpenContainer:[%s]", szContainerName, [&]() -> u32 {
        if (phContainer == nullptr) {
            TS_LOG(TS_LOG_ERR, "SKF_OpenContainer-phContainer is NULL");
            return SAR_INVALIDPARAMERR;
        }
        const u32 ulName = CheckContainerName(szContainerName, "szContainerName is invalid.It can't be NULL.",
                                              "szContainerName is invalid.Its length is too long.");
        if (ulName != SAR_OK)
            return ulName;
        CSKeyRef<CSKeyApplication> app;
        const u32 ulResult = SkfResolveApp("SKF_OpenContainer", hApplication, true, &app);
        if (ulResult != 0)
            return ulResult;
        return MakeContainer(app.Get(), phContainer, "OpenContainer",
                             [&](CSKeyContainer** pp) { return app->OpenContainer(szContainerName, pp); });
    });
}

// Deletes a container by name. Handles already given out for it are not looked up here, so each
// still has to be closed by its owner.
SKF_EXPORT ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName)
{
    return SkfFrameArg("SKF_DeleteContainer", ESkfLock::After, "  DeleteContainer:[%s]", szContainerName, [&]() -> u32 {
        const u32 ulName = CheckContainerName(szContainerName, "szContainerName is invalid. It can't be NULL.",
                                              "szContainerName is invalid. Its length is too long.");
        if (ulName != SAR_OK)
            return ulName;
        CSKeyRef<CSKeyApplication> app;
        const u32 ulResult = SkfResolveApp("SKF_DeleteContainer", hApplication, true, &app);
        if (ulResult != 0)
            return ulResult;
        return SkfConvert("DeleteContainer", app->DeleteContainer(szContainerName));
    });
}

// Lists the container names into szContainerName, whose room is given by *pulSize. A null buffer
// is not refused here but passed on to the application.
SKF_EXPORT ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize)
{
    return SkfFrame("SKF_EnumContainer", ESkfLock::After, [&]() -> u32 {
        if (pulSize == nullptr) {
            TS_LOG(TS_LOG_ERR, "pulSize is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyApplication> app;
        const u32 ulResult = SkfResolveApp("SKF_EnumContainer", hApplication, true, &app);
        if (ulResult != 0)
            return ulResult;
        u32 ulSize = *pulSize;
        const u32 rv = app->EnumContainer(szContainerName, &ulSize);
        // When the buffer is too small the caller's size stays as it was passed in. On success,
        // and also on other errors, the value left in ulSize is copied back.
        if (rv != TSR_BUFFER_TOO_SMALL)
            *pulSize = ulSize;
        return SkfConvert("EnumContainer", rv);
    });
}

// Removes the container from the handle table by its handle. The container is not resolved first,
// and this function sends no command of its own; an unknown handle is answered with the table's
// error.
SKF_EXPORT ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer)
{
    return SkfFrame("SKF_CloseContainer", ESkfLock::None, [&]() -> u32 {
        const u32 ulResult = SkfTable()->DeleteSKObjectByHandle(SkfHandle(hContainer));
        if (ulResult != 0)
            TS_LOG(TS_LOG_ERR, "DeleteSKObjectByHandle(hContainer) failed.");
        return ulResult;
    });
}

// Reads the type of the container. The result goes into a local first, so a failed read leaves
// *pulContainerType unchanged.
SKF_EXPORT ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType)
{
    return SkfFrame("SKF_GetContainerType", ESkfLock::After, [&]() -> u32 {
        if (pulContainerType == nullptr) {
            TS_LOG(TS_LOG_ERR, "pulContainerType is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyContainer> con;
        const u32 ulResult = SkfResolveContainer("SKF_GetContainerType", hContainer, &con);
        if (ulResult != 0)
            return ulResult;
        u32 ulType = 0;
        const u32 rv = con->GetContainerType(&ulType);
        if (rv != 0)
            return SkfConvert("GetContainerType", rv);
        *pulContainerType = ulType;
        return SAR_OK;
    });
}

// Stores a certificate in the container, as the signing one when bSignFlag is nonzero and as the
// other one when it is 0. The bytes are not parsed here; their length is what this function
// checks.
SKF_EXPORT ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen)
{
    return SkfFrame("SKF_ImportCertificate", ESkfLock::After, [&]() -> u32 {
        if (pbCert == nullptr) {
            TS_LOG(TS_LOG_ERR, "pbCert is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        // Accepts 1 to 65517 bytes. The upper bound is 18 below 65535, the largest value of a
        // 16-bit word, which leaves the room for the framing.
        if (ulCertLen == 0 || ulCertLen > kMaxCertLen) {
            TS_LOG(TS_LOG_ERR, "pbCertLen is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyContainer> con;
        const u32 ulResult = SkfResolveContainer("SKF_ImportCertificate", hContainer, &con);
        if (ulResult != 0)
            return ulResult;
        const u32 ulLen = ulCertLen;
        // Any nonzero flag becomes 1, so a caller passing 2 or -1 for true gets the signing slot
        // as well.
        return SkfConvert("ImportCert", con->ImportCert(bSignFlag != 0 ? 1u : 0u, pbCert, &ulLen));
    });
}

// Reads back the certificate chosen by bSignFlag, treated as in SKF_ImportCertificate. *pulCertLen
// must hold the room at pbCert on entry; pbCert itself is not checked for null here.
SKF_EXPORT ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen)
{
    return SkfFrame("SKF_ExportCertificate", ESkfLock::After, [&]() -> u32 {
        if (pulCertLen == nullptr) {
            TS_LOG(TS_LOG_ERR, "pulCertLen is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyContainer> con;
        const u32 ulResult = SkfResolveContainer("SKF_ExportCertificate", hContainer, &con);
        if (ulResult != 0)
            return ulResult;
        u32 ulLen = *pulCertLen;
        const u32 rv = con->ExportCert(bSignFlag != 0 ? 1u : 0u, pbCert, &ulLen);
        // As in SKF_EnumContainer, a buffer that is too small leaves the caller's length alone, so
        // the needed size is not to be read from it after that error.
        if (rv != TSR_BUFFER_TOO_SMALL)
            *pulCertLen = ulLen;
        return SkfConvert("ExportCert", rv);
    });
}
