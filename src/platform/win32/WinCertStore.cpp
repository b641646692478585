// The current user's system certificate stores and the certificate cache files on Win32.
#include <windows.h>
#include <wincrypt.h>
// After wincrypt.h; the dialog's header names the property-sheet types.
#include <prsht.h>
#include <cryptuiapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/PlatCertStore.h"
#include "platform/PlatTime.h"

namespace plat {

namespace {

// The low half names the certificate encoding and the high half the message encoding, so the value
// is 0x00010001. The same pair serves both for decoding DER and for comparing keys.
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The registry store of the user's system store: where a user's added certificates live,
// and a store a deletion reaches (deleting through the system store's collection is not
// carried to its physical stores everywhere).
HCERTSTORE OpenStore(const char* szStore)
{
    // Without an open-existing flag the call creates a store that is missing, so even a lookup can
    // leave an empty store behind. The caller owns the handle and closes it with CertCloseStore.
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, szStore);
}

// Converts from the ANSI code page in two calls, the first only to size the result. The length is
// passed explicitly, so the count holds no terminator: "abc" gives n = 3. Empty input returns
// early because the API rejects a length of 0; a failed conversion also gives an empty string.
std::wstring Wide(const std::string& s)
{
    if (s.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, s.c_str(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

// The reverse of Wide, but with length -1, so the count includes the terminator: L"abc" gives n =
// 4 and the trailing NUL is popped below. A null pointer gives an empty string.
std::string Narrow(const wchar_t* w)
{
    if (w == nullptr)
        return std::string();
    const int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, w, -1, &s[0], n, nullptr, nullptr);
    if (!s.empty() && s.back() == '\0')
        s.pop_back();
    return s;
}

// The store's certificate with the same public key as the DER; null when none. The store
// is walked and each key compared, rather than trusting a search by key.
PCCERT_CONTEXT FindSame(HCERTSTORE hStore, const uint8_t* pDer, size_t nLen)
{
    // The DER is decoded only to reach its public key. DER that does not decode gives null, which
    // callers cannot tell from a key that is not in the store.
    PCCERT_CONTEXT pCtx = CertCreateCertificateContext(kEncoding, pDer, static_cast<DWORD>(nLen));
    if (pCtx == nullptr)
        return nullptr;
    PCCERT_CONTEXT pCur = nullptr;
    // Each call frees the context passed in, so the walk must not free pCur itself. When the store
    // is exhausted pCur is null, and that is what gets returned.
    while ((pCur = CertEnumCertificatesInStore(hStore, pCur)) != nullptr) {
        // Only the key decides, so a certificate reissued for the same key matches although its
        // bytes differ.
        if (CertComparePublicKeyInfo(kEncoding, &pCur->pCertInfo->SubjectPublicKeyInfo,
                                     &pCtx->pCertInfo->SubjectPublicKeyInfo))
            break;  // pCur is ours to free
    }
    CertFreeCertificateContext(pCtx);
    return pCur;
}

}  // namespace

// Stores a certificate together with the link to its private key's container. If the store already
// has one with the same public key, that one's encoding is kept and the caller's DER is not
// written. NotFound means the store did not open, AccessDenied that replacing or writing failed.
Err CertStoreAdd(const char* szStore, const uint8_t* pDer, size_t nLen, const std::string&, const CertProvInfo& info)
{
    if (pDer == nullptr || nLen == 0)
        return Err::Other;
    HCERTSTORE hStore = OpenStore(szStore);
    if (hStore == nullptr)
        return Err::NotFound;
    PCCERT_CONTEXT pCtx = CertCreateCertificateContext(kEncoding, pDer, static_cast<DWORD>(nLen));
    if (pCtx == nullptr) {
        CertCloseStore(hStore, 0);
        return Err::Other;
    }
    // These are named variables because prov keeps raw pointers into them; they must live until
    // the property has been set below. Taking the address of element 0 is valid for an empty
    // string too and points at its terminator.
    std::wstring wContainer = Wide(info.strContainer);
    std::wstring wProvider = Wide(info.strProvider);
    CRYPT_KEY_PROV_INFO prov;
    // Zeroing also leaves the flags and the provider parameter list empty, which the assignments
    // below do not touch.
    std::memset(&prov, 0, sizeof(prov));
    prov.pwszContainerName = &wContainer[0];
    prov.pwszProvName = &wProvider[0];
    prov.dwProvType = info.nProvType;
    prov.dwKeySpec = info.nKeySpec;
    Err e = Err::Ok;
    // A certificate with the same public key stays and takes the new provider information:
    // it is stored again with the property (a property set on a stored context is not kept
    // by every system).
    PCCERT_CONTEXT pAdd = pCtx;
    PCCERT_CONTEXT pKeep = nullptr;
    PCCERT_CONTEXT pExisting = FindSame(hStore, pDer, nLen);
    if (pExisting != nullptr) {
        // The copy is taken before the deletion, since the deletion frees pExisting and the
        // encoded bytes with it.
        pKeep = CertCreateCertificateContext(kEncoding, pExisting->pbCertEncoded, pExisting->cbCertEncoded);
        // Without a copy the deletion is skipped by the short circuit below, so the found context
        // has to be freed here and the stored certificate stays.
        if (pKeep == nullptr)
            CertFreeCertificateContext(pExisting);
        // The deletion frees the found context in every case.
        if (pKeep == nullptr || !CertDeleteCertificateFromStore(pExisting))
            e = Err::AccessDenied;
        // This may assign null, but then e is no longer Ok and the next step does not use pAdd.
        pAdd = pKeep;
    }
    // The property goes on the context first because adding copies the context with its properties
    // into the store. The reverse order would leave the stored copy without the key link.
    if (e == Err::Ok && (!CertSetCertificateContextProperty(pAdd, CERT_KEY_PROV_INFO_PROP_ID, 0, &prov) ||
                         !CertAddCertificateContextToStore(hStore, pAdd, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)))
        e = Err::AccessDenied;
    // pAdd is only an alias for pKeep or pCtx and is never freed itself. The store holds its own
    // copy, so both contexts can go.
    if (pKeep != nullptr)
        CertFreeCertificateContext(pKeep);
    CertFreeCertificateContext(pCtx);
    CertCloseStore(hStore, 0);
    return e;
}

// Shows the certificate in the system's dialog. Ok means that the dialog function was found and
// called; its own result is not passed on. On failure *pnSysError has the system's error, so the
// pointer must not be null.
Err CertView(void* hParent, const uint8_t* pDer, size_t nLen, uint32_t* pnSysError)
{
    *pnSysError = 0;
    PCCERT_CONTEXT pCtx = CertCreateCertificateContext(kEncoding, pDer, static_cast<DWORD>(nLen));
    if (pCtx == nullptr) {
        *pnSysError = GetLastError();
        return Err::Other;
    }
    // The dialog's library is loaded only when a certificate is shown.
    typedef BOOL(WINAPI * PFN_VIEW)(PCCRYPTUI_VIEWCERTIFICATE_STRUCTW, BOOL*);
    HMODULE hUi = LoadLibraryW(L"cryptui.dll");
    // If the library did not load, p is null and the last error is still the one from
    // LoadLibraryW, which the else branch below reports.
    FARPROC p = hUi != nullptr ? GetProcAddress(hUi, "CryptUIDlgViewCertificateW") : nullptr;
    PFN_VIEW pfnView = nullptr;
    static_assert(sizeof(pfnView) == sizeof(p), "function pointer sizes");
    // Copying the bytes avoids a cast between unrelated function pointer types. A null p arrives
    // as a null pfnView.
    std::memcpy(&pfnView, &p, sizeof(pfnView));
    Err e = Err::NotFound;
    if (pfnView != nullptr) {
        CRYPTUI_VIEWCERTIFICATE_STRUCTW v;
        std::memset(&v, 0, sizeof(v));
        v.dwSize = sizeof(v);
        v.hwndParent = static_cast<HWND>(hParent);
        v.dwFlags = CRYPTUI_DISABLE_EDITPROPERTIES;
        v.pCertContext = pCtx;
        BOOL bChanged = FALSE;
        pfnView(&v, &bChanged);
        e = Err::Ok;
    } else {
        *pnSysError = GetLastError();
    }
    // The library is released only after the dialog call has returned and the error has been read,
    // since FreeLibrary may change the last error.
    if (hUi != nullptr)
        FreeLibrary(hUi);
    CertFreeCertificateContext(pCtx);
    return e;
}

// A pure presence test by public key. Other means the store did not open; DER that does not decode
// ends as NotFound.
Err CertStoreFind(const char* szStore, const uint8_t* pDer, size_t nLen, const std::string&)
{
    HCERTSTORE hStore = OpenStore(szStore);
    if (hStore == nullptr)
        return Err::Other;
    PCCERT_CONTEXT pFound = FindSame(hStore, pDer, nLen);
    const Err e = pFound != nullptr ? Err::Ok : Err::NotFound;
    if (pFound != nullptr)
        CertFreeCertificateContext(pFound);
    CertCloseStore(hStore, 0);
    return e;
}

// Returns the stored certificate, whose DER can differ from the one passed in because the match is
// by key. Either output may be null. A certificate without provider information still gives Ok and
// leaves *pOutInfo as it was.
Err CertStoreRead(const char* szStore, const uint8_t* pDer, size_t nLen, const std::string&,
                  std::vector<uint8_t>* pOutDer, CertProvInfo* pOutInfo)
{
    HCERTSTORE hStore = OpenStore(szStore);
    if (hStore == nullptr)
        return Err::Other;
    PCCERT_CONTEXT pFound = FindSame(hStore, pDer, nLen);
    Err e = pFound != nullptr ? Err::Ok : Err::NotFound;
    if (pFound != nullptr) {
        if (pOutDer != nullptr)
            pOutDer->assign(pFound->pbCertEncoded, pFound->pbCertEncoded + pFound->cbCertEncoded);
        DWORD n = 0;
        if (pOutInfo != nullptr && CertGetCertificateContextProperty(pFound, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n) &&
            n > 0) {
            // The block starts with the structure and carries its strings behind it, with the
            // pointers aimed into buf. The names must therefore be copied out before buf is
            // destroyed.
            std::vector<uint8_t> buf(n);
            if (CertGetCertificateContextProperty(pFound, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &n)) {
                const CRYPT_KEY_PROV_INFO* p = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
                pOutInfo->strContainer = Narrow(p->pwszContainerName);
                pOutInfo->strProvider = Narrow(p->pwszProvName);
                pOutInfo->nProvType = p->dwProvType;
                pOutInfo->nKeySpec = p->dwKeySpec;
            }
        }
        CertFreeCertificateContext(pFound);
    }
    CertCloseStore(hStore, 0);
    return e;
}

Err CertStoreDelete(const char* szStore, const uint8_t* pDer, size_t nLen, const std::string&)
{
    HCERTSTORE hStore = OpenStore(szStore);
    if (hStore == nullptr)
        return Err::Other;
    // Every copy goes (a system store may hold the certificate in more than one of its
    // physical stores).
    Err e = Err::NotFound;
    // Each pass searches from the start, since the deletion frees the context an enumeration would
    // continue from. With two copies, passes 0 and 1 delete and pass 2 finds nothing, leaving Ok.
    // The bound keeps the loop finite, and a failed deletion gives Other even after earlier ones
    // succeeded.
    for (int i = 0; i < 16; ++i) {
        PCCERT_CONTEXT pFound = FindSame(hStore, pDer, nLen);
        if (pFound == nullptr)
            break;
        if (!CertDeleteCertificateFromStore(pFound)) {  // frees the context
            e = Err::Other;
            break;
        }
        e = Err::Ok;
    }
    CertCloseStore(hStore, 0);
    return e;
}

Err CertCacheFolder(std::string* pOut)
{
    if (pOut == nullptr)
        return Err::Other;
    std::string strDir = GetEnv("ZMT300_CERTCACHE");
    if (strDir.empty()) {
        char szTmp[MAX_PATH + 1];
        const DWORD n = GetTempPathA(sizeof(szTmp), szTmp);
        // The returned length excludes the terminator, and a value beyond the buffer means it was
        // too small. "C:\Temp\" ends as "C:\Temp\TSCertCache"; the fallback is trimmed to "c:" and
        // ends as "c:\TSCertCache".
        std::string strTmp = n > 0 && n < sizeof(szTmp) ? std::string(szTmp, n) : std::string("c:\\");
        while (!strTmp.empty() && (strTmp.back() == '\\' || strTmp.back() == '/'))
            strTmp.pop_back();
        strDir = strTmp + "\\TSCertCache";
    }
    // Only the last level is created, so the parent must exist.
    if (!CreateDirectoryA(strDir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return Err::Other;
    // A plain file of that name also reports "already exists", so the type is checked here. A
    // junction or symbolic link is refused because it would lead the cache elsewhere. *pOut is
    // written only after these checks.
    const DWORD attr = GetFileAttributesA(strDir.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return Err::AccessDenied;
    *pOut = strDir;
    return Err::Ok;
}

namespace {
// The state behind LockedFile's m_pImpl, allocated by OpenLockedFile and freed by CloseLockedFile.
// The path is kept for a deletion after the handle is closed.
struct SLockedFile {
    HANDLE h;
    std::string strPath;
};
}  // namespace

Err OpenLockedFile(const std::string& strPath, LockedFile* pOut)
{
    if (pOut == nullptr)
        return Err::Other;
    pOut->m_pImpl = nullptr;
    // Write sharing lets a second opener get as far as the lock and wait there instead of failing
    // here. The reparse flag opens a link itself, so the attribute check below sees the link and
    // not its target.
    HANDLE h = CreateFileA(strPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_ACCESS_DENIED ? Err::AccessDenied : Err::Other;
    BY_HANDLE_FILE_INFORMATION bhi;
    if (!GetFileInformationByHandle(h, &bhi) ||
        (bhi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        CloseHandle(h);
        return Err::AccessDenied;
    }
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof(ov));
    // Without the fail-immediately flag this blocks until the current holder lets go. The range
    // starts at 0 with the largest length, so it also covers bytes appended later.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) {
        CloseHandle(h);
        return Err::Other;
    }
    pOut->m_pImpl = new SLockedFile{h, strPath};
    return Err::Ok;
}

Err LockedFileSize(LockedFile& f, uint64_t* pSize)
{
    SLockedFile* p = static_cast<SLockedFile*>(f.m_pImpl);
    LARGE_INTEGER li;
    if (p == nullptr || !GetFileSizeEx(p->h, &li))
        return Err::Other;
    *pSize = static_cast<uint64_t>(li.QuadPart);
    return Err::Ok;
}

// Reads at an explicit offset, independent of the file pointer. The offset is split in halves:
// 0x100000002 becomes Offset 2 and OffsetHigh 1. Reading at or past the end is Ok with *pRead = 0,
// and a short read is Ok as well.
Err LockedFileRead(LockedFile& f, uint64_t nOffset, uint8_t* pBuf, size_t nLen, size_t* pRead)
{
    SLockedFile* p = static_cast<SLockedFile*>(f.m_pImpl);
    if (p == nullptr)
        return Err::Other;
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof(ov));
    ov.Offset = static_cast<DWORD>(nOffset);
    ov.OffsetHigh = static_cast<DWORD>(nOffset >> 32);
    DWORD got = 0;
    if (!ReadFile(p->h, pBuf, static_cast<DWORD>(nLen), &got, &ov) && GetLastError() != ERROR_HANDLE_EOF)
        return Err::Other;
    *pRead = got;
    return Err::Ok;
}

// Takes the current size as the write offset. The exclusive lock held since OpenLockedFile keeps
// another handle from writing between the two calls. A partial write counts as failure.
Err LockedFileAppend(LockedFile& f, const uint8_t* pBuf, size_t nLen)
{
    SLockedFile* p = static_cast<SLockedFile*>(f.m_pImpl);
    LARGE_INTEGER li;
    if (p == nullptr || !GetFileSizeEx(p->h, &li))
        return Err::Other;
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof(ov));
    ov.Offset = static_cast<DWORD>(li.QuadPart);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(li.QuadPart) >> 32);
    DWORD done = 0;
    if (!WriteFile(p->h, pBuf, static_cast<DWORD>(nLen), &done, &ov) || done != nLen)
        return Err::Other;
    return Err::Ok;
}

// The order matters: the handle was opened without delete sharing, so DeleteFileA can work only
// after it is closed. Clearing m_pImpl makes a second close do nothing and later reads or appends
// fail cleanly.
void CloseLockedFile(LockedFile& f, bool bDelete)
{
    SLockedFile* p = static_cast<SLockedFile*>(f.m_pImpl);
    if (p == nullptr)
        return;
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof(ov));
    UnlockFileEx(p->h, 0, MAXDWORD, MAXDWORD, &ov);
    CloseHandle(p->h);
    if (bDelete)
        DeleteFileA(p->strPath.c_str());
    delete p;
    f.m_pImpl = nullptr;
}

}  // namespace plat
