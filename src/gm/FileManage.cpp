// The file-management exports: the user files of an application.
#include <cstring>

#include "gm/SkfHandles.h"

namespace {

// Lets C callers create, delete, list, describe, read and write the files of an application. Each
// export runs its work as a lambda inside SkfFrame or SkfFrameArg: it checks the arguments,
// resolves the handle to a CSKeyApplication and calls the method there that does the file work.
// Arguments are checked first, so a call with both a bad argument and a bad handle reports the
// argument. Result codes from that object go through SkfConvert, while refusals made here return a
// SAR code directly. Nothing is kept between calls.
const size_t kMaxFileNameLen = 31;
const u32 kMaxFileSize = 0x8000;

// GetFileInfo copies one type over the other with memcpy, so a difference in size must stop the
// build. The assertion compares sizes alone: a reordering of fields that keeps the size would
// still compile.
static_assert(sizeof(FILEATTRIBUTE) == sizeof(FILEATTRIBUTE_REC), "the stored file record is the standard's");

// The checks of a file name every function makes before the handle.
u32 CheckFileName(const char* szFileName, const char* szLenText)
{
    // Must come before the strlen below, which cannot take a null pointer.
    if (szFileName == nullptr) {
        TS_LOG(TS_LOG_ERR, "szFileName is invalid. szFileName = %p.", static_cast<const void*>(szFileName));
        return SAR_INVALIDPARAMERR;
    }
    // The limit counts bytes without the terminator: a name of 31 bytes passes and one of 32 is
    // refused. An empty name passes here. szLenText is logged as an argument of "%s", not as the
    // format, so a percent sign in it does no harm.
    if (std::strlen(szFileName) > kMaxFileNameLen) {
        TS_LOG(TS_LOG_ERR, "%s", szLenText);
        return SAR_INVALIDPARAMERR;
    }
    return SAR_OK;
}

}  // namespace

SKF_EXPORT ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                                       ULONG ulReadRights, ULONG ulWriteRights)
{
    return SkfFrameArg("SKF_CreateFile", ESkfLock::After, "  CreateFile:[%s]", szFileName, [&]() -> u32 {
        // The name is logged before its null check, so it goes through SkfStr instead of straight
        // to %s.
        TS_LOG(TS_LOG_INF, "szFileName:%s. ulFileSize = 0x%08x.", SkfStr(szFileName), static_cast<u32>(ulFileSize));
        // A null name is reported ahead of a bad size, and a bad size ahead of a name that is too
        // long. The empty text is not logged on this path, because CheckFileName returns at its
        // null check.
        if (szFileName == nullptr)
            return CheckFileName(szFileName, "");
        // Sizes from 1 to 0x8000 (32768) bytes pass; 0 and 0x8001 are refused before the handle is
        // looked at.
        if (ulFileSize == 0 || ulFileSize > kMaxFileSize) {
            TS_LOG(TS_LOG_ERR, "ulFileSize is invalid. ulFileSize = 0x%08x.", static_cast<u32>(ulFileSize));
            return SAR_INVALIDPARAMERR;
        }
        u32 ulResult = CheckFileName(szFileName, "The Length of FileName is error.");
        if (ulResult != 0)
            return ulResult;
        CSKeyRef<CSKeyApplication> app;
        ulResult = SkfResolveApp("SKF_CreateFile", hApplication, true, &app);
        if (ulResult != 0)
            return ulResult;
        // The two rights values are passed on as the caller gave them; no check of them is made
        // here.
        return SkfConvert("CreateFile", app->CreateFile(szFileName, ulFileSize, ulReadRights, ulWriteRights));
    });
}

SKF_EXPORT ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName)
{
    return SkfFrameArg("SKF_DeleteFile", ESkfLock::After, "  DeleteFile:[%s]", szFileName, [&]() -> u32 {
        TS_LOG(TS_LOG_INF, "szFileName:%s.", SkfStr(szFileName));
        u32 ulResult = CheckFileName(szFileName, "The Length of FileName is error.");
        if (ulResult != 0)
            return ulResult;
        CSKeyRef<CSKeyApplication> app;
        ulResult = SkfResolveApp("SKF_DeleteFile", hApplication, true, &app);
        if (ulResult != 0)
            return ulResult;
        return SkfConvert("DeleteFile", app->DeleteFile(szFileName));
    });
}

SKF_EXPORT ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize)
{
    return SkfFrame("SKF_EnumFiles", ESkfLock::After, [&]() -> u32 {
        // The size is read and written further down, so it is required even when the caller passes
        // no list. szFileList itself is not checked here but handed on to EnumFiles.
        if (pulSize == nullptr) {
            TS_LOG(TS_LOG_ERR, "pulSize is invalid. pulSize = %p.", static_cast<void*>(pulSize));
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyApplication> app;
        const u32 ulResult = SkfResolveApp("SKF_EnumFiles", hApplication, true, &app);
        if (ulResult != 0)
            return ulResult;
        // EnumFiles works on a local copy, which lets the lines below decide whether the caller
        // sees the new value.
        u32 ulSize = *pulSize;
        const u32 rv = app->EnumFiles(szFileList, &ulSize);
        // When the buffer is too small the caller's size stays as it was. With any other result,
        // failures included, the value EnumFiles left in the copy is stored.
        if (rv != TSR_BUFFER_TOO_SMALL)
            *pulSize = ulSize;
        return SkfConvert("EnumFiles", rv);
    });
}

SKF_EXPORT ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo)
{
    return SkfFrame("SKF_GetFileInfo", ESkfLock::After, [&]() -> u32 {
        u32 ulResult = CheckFileName(szFileName, "The Length of szFileName is error.");
        if (ulResult != 0)
            return ulResult;
        // Checked after the name, so a call with both wrong reports the name.
        if (pFileInfo == nullptr) {
            TS_LOG(TS_LOG_ERR, "pFileInfo is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyApplication> app;
        ulResult = SkfResolveApp("SKF_GetFileInfo", hApplication, true, &app);
        if (ulResult != 0)
            return ulResult;
        // The record is filled in a zeroed local and copied out on success alone: a failed call
        // leaves the caller's structure untouched, and bytes GetFileInfo does not set arrive as
        // zero.
        FILEATTRIBUTE_REC rec;
        std::memset(&rec, 0, sizeof(rec));
        const u32 rv = app->GetFileInfo(szFileName, &rec);
        if (rv != 0)
            return SkfConvert("GetFileInfo", rv);
        std::memcpy(pFileInfo, &rec, sizeof(*pFileInfo));
        return SAR_OK;
    });
}

SKF_EXPORT ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                                     BYTE* pbOutData, ULONG* pulOutLen)
{
    return SkfFrameArg("SKF_ReadFile", ESkfLock::After, "  ReadFile:[%s]", szFileName, [&]() -> u32 {
        u32 ulResult = CheckFileName(szFileName, "The Length of szFileName is error.");
        if (ulResult != 0)
            return ulResult;
        // pulOutLen is read as well as written: the caller must set it to the size of pbOutData
        // before the call.
        if (pbOutData == nullptr || pulOutLen == nullptr) {
            TS_LOG(TS_LOG_ERR, "pbOutData or pulOutLen is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        // Never more than the caller's buffer holds.
        const u32 ulToRead = ulSize < *pulOutLen ? ulSize : *pulOutLen;
        CSKeyRef<CSKeyApplication> app;
        ulResult = SkfResolveApp("SKF_ReadFile", hApplication, true, &app);
        if (ulResult != 0)
            return ulResult;
        // The count goes to a local first, so a failed read leaves *pulOutLen at the caller's
        // value. Asking for 4096 bytes with room for 1024 requests 1024, and on success the length
        // becomes what was really read.
        u32 ulRead = 0;
        const u32 rv = app->ReadFile(szFileName, ulOffset, ulToRead, pbOutData, &ulRead);
        if (rv != 0)
            return SkfConvert("ReadFile", rv);
        *pulOutLen = ulRead;
        return SAR_OK;
    });
}

SKF_EXPORT ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                                      ULONG ulSize)
{
    return SkfFrameArg("SKF_WriteFile", ESkfLock::After, "  WriteFile:[%s]", szFileName, [&]() -> u32 {
        u32 ulResult = CheckFileName(szFileName, "The Length of FileName is error.");
        if (ulResult != 0)
            return ulResult;
        // A null pointer is accepted together with a size of 0; such an empty write still goes
        // through the handle and on to WriteFile.
        if (pbData == nullptr && ulSize != 0) {
            TS_LOG(TS_LOG_ERR, "pbData is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyApplication> app;
        ulResult = SkfResolveApp("SKF_WriteFile", hApplication, true, &app);
        if (ulResult != 0)
            return ulResult;
        return SkfConvert("WriteFile", app->WriteFile(szFileName, ulOffset, pbData, ulSize));
    });
}
