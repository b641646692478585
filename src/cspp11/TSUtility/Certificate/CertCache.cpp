/*
 * Keeps a list of certificates per token serial in a locked file of fixed-size records, and uses
 * it to take those certificates out of the user's store again. Appending opens the file, checks
 * its size, reads it whole, looks for the same DER and only then adds a record, with the file held
 * open throughout. Clearing walks the same records, deletes each certificate found from the store
 * and then closes the file with the flag that removes it. Both paths rely on the serial check for
 * the file name and on one record walker for the layout.
 */
#include "cspp11/TSUtility/Certificate/CertCache.h"

#include <cstring>
#include <vector>

#include "common/log/Logger.h"
#include "cspp11/TSUtility/Certificate/Certificate.h"
#include "platform/PlatCertStore.h"

namespace {

// Accepts 1 to 64 hexadecimal digits. The text becomes part of a file name, so separators and dots
// must not get through.
bool IsHexSerial(const char* sz)
{
    if (sz == nullptr || sz[0] == '\0')
        return false;
    size_t n = 0;
    for (; sz[n] != '\0'; ++n) {
        const char c = sz[n];
        if (n >= 64 || !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The DER length a record's header gives, 0 when the record holds no certificate.
u32 RecordDerLen(const u8* p)
{
    // The length covers the tag and length bytes too: 30 82 03 10 gives 4 + 784 = 788. The largest
    // that fits is 30 82 07 FC, 4 + 2044 = 2048; one byte more gives 0.
    u32 n = 0;
    if (p[0] == 0x30 && p[1] == 0x82)
        n = 4u + (static_cast<u32>(p[2]) << 8 | p[3]);
    else if (p[0] == 0x30 && p[1] == 0x81)
        n = 3u + p[2];
    return n <= CERT_CACHE_RECORD_LEN ? n : 0u;
}

bool SizeUsable(uint64_t n)
{
    // An empty file passes, as 0 is a whole number of records; the upper bound is 2048 * 100 =
    // 204800 bytes.
    return n % CERT_CACHE_RECORD_LEN == 0 && n <= static_cast<uint64_t>(CERT_CACHE_RECORD_LEN) * CERT_CACHE_MAX_RECORDS;
}

TSRV ReadAll(plat::LockedFile& f, uint64_t nSize, std::vector<u8>* pOut)
{
    pOut->resize(static_cast<size_t>(nSize));
    size_t got = 0;
    if (nSize > 0 && (plat::LockedFileRead(f, 0, pOut->data(), pOut->size(), &got) != plat::Err::Ok || got != nSize))
        return TSR_FAIL;
    return TSR_OK;
}

}  // namespace

u32 WalkCertCacheRecords(const u8* pbData, size_t nLen, const std::function<void(const u8*, u32, u32)>& fn)
{
    u32 nCalls = 0;
    // The index counts passed-over records as well, so it is the record's position in the file,
    // while the result counts calls only. A null buffer or a trailing part record gives no call.
    for (size_t off = 0, i = 0; pbData != nullptr && off + CERT_CACHE_RECORD_LEN <= nLen;
         off += CERT_CACHE_RECORD_LEN, ++i) {
        const u32 n = RecordDerLen(pbData + off);
        if (n == 0)
            continue;  // no certificate, or one longer than its record
        fn(pbData + off, n, static_cast<u32>(i));
        ++nCalls;
    }
    return nCalls;
}

TSRV GetCertCacheFileName(std::string* pOut, const char* szSerial)
{
    if (pOut == nullptr || !IsHexSerial(szSerial))
        return TSR_INVALID_PARAM;
    std::string strDir;
    if (plat::CertCacheFolder(&strDir) != plat::Err::Ok)
        return TSR_FAIL;
#if defined(_WIN32)
    const char kSep = '\\';
#else
    const char kSep = '/';
#endif
    *pOut = strDir + kSep + "TSRN7E3C86A3-" + szSerial + ".certc";
    return TSR_OK;
}

TSRV AppendCertCacheRecord(const char* szSerial, const u8* pbDer, u32 nLen)
{
    if (pbDer == nullptr || nLen == 0 || nLen > CERT_CACHE_RECORD_LEN)
        return TSR_INVALID_PARAM;
    std::string strPath;
    TSRV rv = GetCertCacheFileName(&strPath, szSerial);
    if (rv != TSR_OK)
        return rv;
    plat::LockedFile f;
    if (plat::OpenLockedFile(strPath, &f) != plat::Err::Ok)
        return TSR_FAIL;
    uint64_t nSize = 0;
    if (plat::LockedFileSize(f, &nSize) != plat::Err::Ok || !SizeUsable(nSize)) {
        plat::CloseLockedFile(f, true);
        return TSR_FAIL;
    }
    std::vector<u8> vecAll;
    rv = ReadAll(f, nSize, &vecAll);
    bool bPresent = false;
    if (rv == TSR_OK) {
        // The walker passes the length from the DER header, so the zero padding of a record takes
        // no part in the comparison.
        WalkCertCacheRecords(vecAll.data(), vecAll.size(), [&](const u8* p, u32 n, u32) {
            bPresent = bPresent || (n == nLen && std::memcmp(p, pbDer, n) == 0);
        });
    }
    if (rv == TSR_OK && !bPresent) {
        // Tested after the duplicate search: a certificate already in a full file still gives
        // TSR_OK.
        if (nSize >= static_cast<uint64_t>(CERT_CACHE_RECORD_LEN) * CERT_CACHE_MAX_RECORDS) {
            rv = TSR_FILE_FULL;
        } else {
            u8 abRecord[CERT_CACHE_RECORD_LEN];
            // The zero fill pads the record to its full 2048 bytes, which keeps the file size a
            // multiple SizeUsable accepts.
            std::memset(abRecord, 0, sizeof(abRecord));
            std::memcpy(abRecord, pbDer, nLen);
            if (plat::LockedFileAppend(f, abRecord, sizeof(abRecord)) != plat::Err::Ok)
                rv = TSR_FAIL;
        }
    }
    plat::CloseLockedFile(f, false);
    return rv;
}

TSRV UnRegisterAndClearCertCacheByFileName(const std::string& strPath)
{
    if (strPath.empty())
        return TSR_INVALID_PARAM;
    plat::LockedFile f;
    if (plat::OpenLockedFile(strPath, &f) != plat::Err::Ok)
        return TSR_FAIL;
    uint64_t nSize = 0;
    if (plat::LockedFileSize(f, &nSize) != plat::Err::Ok || !SizeUsable(nSize)) {
        plat::CloseLockedFile(f, true);
        return TSR_FAIL;
    }
    std::vector<u8> vecAll;
    if (ReadAll(f, nSize, &vecAll) != TSR_OK)
        TS_LOG(TS_LOG_ERR, "  UnRegisterAndClearCertCacheByFileName failed.:Index:%d. dwReadLen = %d", 0, 0);
    // A certificate the store does not give up is logged by its record index, and the walk goes on
    // to the next.
    WalkCertCacheRecords(vecAll.data(), vecAll.size(), [](const u8* p, u32 n, u32 i) {
        const TSRV r = DeleteCertFromStore(p, n, CERT_TYPE_USER, 0);
        if (r != TSR_OK)
            TS_LOG(TS_LOG_ERR,
                   "UnRegisterAndClearCertCacheByFileName: DeleteCertFromStore failed. Index:%d. rv = 0x%08x", i, r);
    });
    plat::CloseLockedFile(f, true);
    return TSR_OK;
}

TSRV ClearCertCache(const char* szSerial)
{
    if (szSerial == nullptr || szSerial[0] == '\0')
        return TSR_INVALID_PARAM;
    std::string strPath;
    TSRV rv = GetCertCacheFileName(&strPath, szSerial);
    if (rv != TSR_OK)
        return rv;
    return UnRegisterAndClearCertCacheByFileName(strPath);
}
