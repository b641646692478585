// The current user's certificate stores and the locked files of the certificate cache.
//
// Stores are named "MY", "CA" and "ROOT". Win32: the system stores of the current user.
// POSIX: a file store of our own under the user's data directory ($ZMT300_CERTSTORE, else
// $XDG_DATA_HOME/zmt300/certstore, else ~/.local/share/zmt300/certstore), a folder per
// store and one file per certificate with its provider information, named by the caller's
// key id (hexadecimal text of the certificate's public key digest).
#pragma once

#include <string>
#include <vector>

#include "platform/PlatTypes.h"

namespace plat {

// The key-provider property given with a certificate.
struct CertProvInfo {
    std::string strContainer;
    std::string strProvider;
    uint32_t nProvType = 1;
    uint32_t nKeySpec = 1;
};

// Adds the certificate; a certificate with the same public key that is already there is
// kept and takes the new provider information. Err::Other only when the certificate cannot
// be used (the system cannot parse the DER); a failing store (its lock, a write) answers
// another code.
Err CertStoreAdd(const char* szStore, const uint8_t* pDer, size_t nLen, const std::string& strKeyId,
                 const CertProvInfo& info);
// Err::Ok when a certificate with the same public key is in the store, Err::NotFound when not.
Err CertStoreFind(const char* szStore, const uint8_t* pDer, size_t nLen, const std::string& strKeyId);
// Deletes the certificate with the same public key.
Err CertStoreDelete(const char* szStore, const uint8_t* pDer, size_t nLen, const std::string& strKeyId);
// The DER and provider information stored for a key id (tests and diagnostics).
Err CertStoreRead(const char* szStore, const uint8_t* pDer, size_t nLen, const std::string& strKeyId,
                  std::vector<uint8_t>* pOutDer, CertProvInfo* pOutInfo);

// Shows the certificate in the system's certificate dialog over the parent window, without
// property editing, and returns when the dialog closes. Err::Other (*pnSysError the
// system's code) when the system cannot parse the DER; Err::NotFound where the system has
// no certificate dialog (POSIX).
Err CertView(void* hParent, const uint8_t* pDer, size_t nLen, uint32_t* pnSysError);

// The certificate cache folder: Win32 the temporary path's "TSCertCache"; POSIX
// $ZMT300_CERTCACHE, else the temporary folder's "TSCertCache-<uid>". Created when absent
// (POSIX mode 0700) and refused unless it is a directory of this user that no one else may
// use and not a symbolic link.
Err CertCacheFolder(std::string* pOut);

// A cache file held open under an exclusive lock of the whole file.
struct LockedFile {
    void* m_pImpl = nullptr;
};
// Opens (creating when absent, POSIX mode 0600) a regular file of this user, never through a
// symbolic link, and takes the whole-file lock, waiting for other holders.
Err OpenLockedFile(const std::string& strPath, LockedFile* pOut);
Err LockedFileSize(LockedFile& f, uint64_t* pSize);
Err LockedFileRead(LockedFile& f, uint64_t nOffset, uint8_t* pBuf, size_t nLen, size_t* pRead);
Err LockedFileAppend(LockedFile& f, const uint8_t* pBuf, size_t nLen);
// Releases the lock and closes; with bDelete the file is removed first.
void CloseLockedFile(LockedFile& f, bool bDelete);

}  // namespace plat
