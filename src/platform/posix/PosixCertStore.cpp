// The certificate store of our own and the certificate cache files on POSIX.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/PlatCertStore.h"
#include "platform/PlatTime.h"
#include "platform/posix/PosixIpc.h"

namespace plat {

namespace {

// Keeps certificates as one file per key id in a folder per store name, and hands out cache files
// under an exclusive lock. Adding, finding, reading and deleting get their folder from StoreDir,
// which creates and checks it. Adding and deleting also hold the folder's lock; lookups can do
// without it, since a finished record appears in one step by rename. CertStoreAdd writes the
// magic, the certificate with its length, two numbers and two texts, and ParseStoreFile reads them
// back in that order. The LockedFile calls share an SLockedFile that OpenLockedFile allocates and
// CloseLockedFile frees.
Err LastErr()
{
    Err e = ipc::ErrFromErrno(errno);
    return e == Err::Ok ? Err::Other : e;
}

// A failure of the store itself (its lock, a write, the rename): never Err::Other, which
// callers take for a certificate the store cannot use.
Err StoreErr(Err fallback)
{
    const Err e = ipc::ErrFromErrno(errno);
    return e == Err::Ok || e == Err::Other ? fallback : e;
}

// A directory of this user that nobody else may enter, made when absent.
Err SecureUserDir(const std::string& strPath)
{
    // EEXIST is no failure here: the checks below decide whether the existing directory will do.
    if (mkdir(strPath.c_str(), 0700) != 0 && errno != EEXIST)
        return LastErr();
    struct stat st;
    // lstat reports a symbolic link as a link, so a link to a directory fails S_ISDIR.
    if (lstat(strPath.c_str(), &st) != 0)
        return LastErr();
    // An existing directory is refused, not corrected: 0700 & 077 is 0 and passes, 0750 & 077 is
    // 050 and does not.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return Err::AccessDenied;
    return Err::Ok;
}

// Every directory of the path below an existing one, the last ones made 0700.
Err MakeDirs(const std::string& strPath)
{
    // Starting at 1 skips the leading slash. For "/a/b/c" the loop makes "/a" and "/a/b" and
    // leaves "/a/b/c" to SecureUserDir.
    size_t pos = 1;
    while ((pos = strPath.find('/', pos)) != std::string::npos) {
        const std::string strPart = strPath.substr(0, pos);
        struct stat st;
        // EEXIST covers another process making the directory between lstat and mkdir.
        if (lstat(strPart.c_str(), &st) != 0 && mkdir(strPart.c_str(), 0700) != 0 && errno != EEXIST)
            return LastErr();
        ++pos;
    }
    return SecureUserDir(strPath);
}

// The id becomes part of a file name, so accepting hex digits alone keeps '/' and '.' out of the
// path.
bool IsHexId(const std::string& s)
{
    if (s.empty() || s.size() > 128)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The name becomes a folder name, so just these three exact spellings pass; "my" is refused.
bool IsStoreName(const char* sz)
{
    return sz != nullptr && (std::strcmp(sz, "MY") == 0 || std::strcmp(sz, "CA") == 0 || std::strcmp(sz, "ROOT") == 0);
}

// ZMT300_CERTSTORE wins over XDG_DATA_HOME, which wins over HOME. With just HOME=/home/u, store
// "MY" becomes /home/u/.local/share/zmt300/certstore/MY. Both the root and the store folder must
// pass SecureUserDir.
Err StoreDir(const char* szStore, std::string* pOut)
{
    if (!IsStoreName(szStore))
        return Err::NotFound;
    std::string strRoot = GetEnv("ZMT300_CERTSTORE");
    if (strRoot.empty()) {
        std::string strData = GetEnv("XDG_DATA_HOME");
        if (strData.empty()) {
            const std::string strHome = GetEnv("HOME");
            if (strHome.empty())
                return Err::NotFound;
            strData = strHome + "/.local/share";
        }
        strRoot = strData + "/zmt300/certstore";
    }
    Err e = MakeDirs(strRoot);
    if (e != Err::Ok)
        return e;
    *pOut = strRoot + "/" + szStore;
    return SecureUserDir(*pOut);
}

// Holds the store folder's lock file for a scope.
class CStoreLock {
public:
    // Waits until the lock is free. The constructor cannot return an error, so a caller must test
    // Held() before touching the store. Closing the descriptor releases the lock; the .lock file
    // itself stays.
    explicit CStoreLock(const std::string& strDir)
    {
        m_fd = open((strDir + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd >= 0 && flock(m_fd, LOCK_EX) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~CStoreLock()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Low byte first, whatever the machine's byte order: 0x01020304 is stored as 04 03 02 01.
void PutU32(std::vector<uint8_t>& v, uint32_t n)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

// A 16-bit length, low byte first, then the bytes: a text of 300 bytes starts with 2C 01. Anything
// past 65535 bytes is cut so that the length still fits.
void PutText(std::vector<uint8_t>& v, const std::string& s)
{
    const uint16_t n = static_cast<uint16_t>(s.size() < 0xFFFF ? s.size() : 0xFFFF);
    v.push_back(static_cast<uint8_t>(n));
    v.push_back(static_cast<uint8_t>(n >> 8));
    v.insert(v.end(), s.begin(), s.begin() + n);
}

const char kMagic[4] = {'Z', 'C', 'S', '1'};
const size_t kMaxStoreFile = 65536;

// Reads a regular file of this user, never through a link, at most nMax bytes.
Err ReadOwnFile(const std::string& strPath, size_t nMax, std::vector<uint8_t>* pOut)
{
    const int fd = open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return LastErr();
    struct stat st;
    Err e = Err::Ok;
    // The checks go through the open descriptor, so they hold for the very file that is read, even
    // if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0)
        e = LastErr();
    else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || static_cast<uint64_t>(st.st_size) > nMax)
        e = Err::AccessDenied;
    if (e == Err::Ok) {
        pOut->resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < pOut->size()) {
            const ssize_t r = read(fd, pOut->data() + got, pOut->size() - got);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        // The file may have shrunk since fstat; just the bytes that arrived are kept, and
        // ParseStoreFile refuses a record that is cut short.
        pOut->resize(got);
    }
    close(fd);
    return e;
}

// Either output may be null. pInfo is written after the whole record has parsed, but pDer may
// already be filled when the result is false.
bool ParseStoreFile(const std::vector<uint8_t>& v, std::vector<uint8_t>* pDer, CertProvInfo* pInfo)
{
    size_t off = 0;
    auto need = [&](size_t n) { return off + n <= v.size(); };
    // Does no bounds check of its own: need() must have covered the four bytes first.
    auto u32 = [&]() {
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= static_cast<uint32_t>(v[off + i]) << (8 * i);
        off += 4;
        return n;
    };
    auto text = [&](std::string* s) {
        if (!need(2))
            return false;
        const size_t n = static_cast<size_t>(v[off]) | static_cast<size_t>(v[off + 1]) << 8;
        off += 2;
        if (!need(n))
            return false;
        s->assign(v.begin() + static_cast<long>(off), v.begin() + static_cast<long>(off + n));
        off += n;
        return true;
    };
    // Eight bytes cover the magic and the certificate length. With a length of 100 the certificate
    // fills offsets 8 to 107, the two numbers start at 108 and 112, and the first text length at
    // 116.
    if (!need(8) || std::memcmp(v.data(), kMagic, 4) != 0)
        return false;
    off = 4;
    const uint32_t nDer = u32();
    if (!need(nDer))
        return false;
    if (pDer != nullptr)
        pDer->assign(v.begin() + static_cast<long>(off), v.begin() + static_cast<long>(off + nDer));
    off += nDer;
    if (!need(8))
        return false;
    CertProvInfo info;
    info.nProvType = u32();
    info.nKeySpec = u32();
    if (!text(&info.strContainer) || !text(&info.strProvider))
        return false;
    if (pInfo != nullptr)
        *pInfo = info;
    return true;
}

}  // namespace

Err CertStoreAdd(const char* szStore, const uint8_t* pDer, size_t nLen, const std::string& strKeyId,
                 const CertProvInfo& info)
{
    // The certificate may take 32768 bytes, half of what ReadOwnFile accepts for the whole record;
    // the rest is left for the other fields.
    if (pDer == nullptr || nLen == 0 || nLen > kMaxStoreFile / 2 || !IsHexId(strKeyId))
        return Err::Other;
    std::string strDir;
    Err e = StoreDir(szStore, &strDir);
    if (e != Err::Ok)
        return e;
    // Held until return, so no other add or delete can come between reading the old record and
    // renaming the new one over it.
    CStoreLock lock(strDir);
    if (!lock.Held())
        return StoreErr(Err::AccessDenied);
    const std::string strPath = strDir + "/" + strKeyId + ".cert";
    // A certificate with the same public key that is already there stays, and takes the new
    // provider information (as the system store does with an existing certificate).
    std::vector<uint8_t> vecDer(pDer, pDer + nLen);
    struct stat st;
    // A link or directory under the record's name is refused, not replaced.
    if (lstat(strPath.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return Err::AccessDenied;
        std::vector<uint8_t> old, oldDer;
        // If the old record cannot be read or parsed, vecDer keeps the caller's certificate and
        // the record is replaced by a good one.
        if (ReadOwnFile(strPath, kMaxStoreFile, &old) == Err::Ok && ParseStoreFile(old, &oldDer, nullptr) &&
            !oldDer.empty())
            vecDer.swap(oldDer);
    }
    std::vector<uint8_t> v(kMagic, kMagic + 4);
    PutU32(v, static_cast<uint32_t>(vecDer.size()));
    v.insert(v.end(), vecDer.begin(), vecDer.end());
    PutU32(v, info.nProvType);
    PutU32(v, info.nKeySpec);
    PutText(v, info.strContainer);
    PutText(v, info.strProvider);
    // The temporary file sits in the same folder because rename cannot cross file systems. The
    // process id keeps names of different processes apart, and O_EXCL refuses a name that already
    // exists.
    const std::string strTmp = strDir + "/." + strKeyId + "." + std::to_string(ProcessId()) + ".tmp";
    const int fd = open(strTmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return StoreErr(Err::AccessDenied);
    size_t done = 0;
    // A write that returns 0 sets no errno; clearing it first keeps StoreErr from reporting a
    // leftover error.
    errno = 0;
    while (done < v.size()) {
        const ssize_t w = write(fd, v.data() + done, v.size() - done);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    // The data is flushed before the rename, so the final name is not given to a record whose
    // bytes could still be lost in a crash.
    e = done == v.size() && fsync(fd) == 0 ? Err::Ok : StoreErr(Err::NoSpace);
    close(fd);
    if (e == Err::Ok && rename(strTmp.c_str(), strPath.c_str()) != 0)
        e = StoreErr(Err::AccessDenied);
    if (e != Err::Ok)
        unlink(strTmp.c_str());
    return e;
}

// The id alone selects the record; the certificate arguments are ignored. A record that does not
// parse counts as NotFound here, while CertStoreRead returns Err::Other for it.
Err CertStoreFind(const char* szStore, const uint8_t*, size_t, const std::string& strKeyId)
{
    if (!IsHexId(strKeyId))
        return Err::NotFound;
    std::string strDir;
    Err e = StoreDir(szStore, &strDir);
    if (e != Err::Ok)
        return e;
    std::vector<uint8_t> v;
    e = ReadOwnFile(strDir + "/" + strKeyId + ".cert", kMaxStoreFile, &v);
    if (e != Err::Ok)
        return e;
    return ParseStoreFile(v, nullptr, nullptr) ? Err::Ok : Err::NotFound;
}

Err CertStoreRead(const char* szStore, const uint8_t*, size_t, const std::string& strKeyId,
                  std::vector<uint8_t>* pOutDer, CertProvInfo* pOutInfo)
{
    if (!IsHexId(strKeyId))
        return Err::NotFound;
    std::string strDir;
    Err e = StoreDir(szStore, &strDir);
    if (e != Err::Ok)
        return e;
    std::vector<uint8_t> v;
    e = ReadOwnFile(strDir + "/" + strKeyId + ".cert", kMaxStoreFile, &v);
    if (e != Err::Ok)
        return e;
    return ParseStoreFile(v, pOutDer, pOutInfo) ? Err::Ok : Err::Other;
}

// Deleting an id that has no record is an error, taken from unlink's errno.
Err CertStoreDelete(const char* szStore, const uint8_t*, size_t, const std::string& strKeyId)
{
    if (!IsHexId(strKeyId))
        return Err::NotFound;
    std::string strDir;
    Err e = StoreDir(szStore, &strDir);
    if (e != Err::Ok)
        return e;
    CStoreLock lock(strDir);
    if (!lock.Held())
        return Err::Other;
    if (unlink((strDir + "/" + strKeyId + ".cert").c_str()) != 0)
        return LastErr();
    return Err::Ok;
}

// Shows nothing on this platform: the result is NotFound, with the system error set to 0.
Err CertView(void*, const uint8_t*, size_t, uint32_t* pnSysError)
{
    if (pnSysError != nullptr)
        *pnSysError = 0;
    return Err::NotFound;
}

// Without ZMT300_CERTCACHE, TMPDIR=/var/tmp/ and user id 1000 give /var/tmp/TSCertCache-1000. Just
// the last directory is created, so its parent must exist.
Err CertCacheFolder(std::string* pOut)
{
    if (pOut == nullptr)
        return Err::Other;
    std::string strDir = GetEnv("ZMT300_CERTCACHE");
    if (strDir.empty()) {
        std::string strTmp = GetEnv("TMPDIR");
        if (strTmp.empty())
            strTmp = "/tmp";
        while (strTmp.size() > 1 && strTmp.back() == '/')
            strTmp.pop_back();
        strDir = strTmp + "/TSCertCache-" + std::to_string(geteuid());
    }
    Err e = SecureUserDir(strDir);
    if (e != Err::Ok)
        return e;
    *pOut = strDir;
    return Err::Ok;
}

namespace {
// The path is kept next to the descriptor because CloseLockedFile needs it to delete the file.
struct SLockedFile {
    int fd;
    std::string strPath;
};
}  // namespace

// Creates the file when absent, keeps existing content and waits for the lock. m_pImpl stays null
// on failure, which the other LockedFile calls check for. On success the caller must end with
// CloseLockedFile.
Err OpenLockedFile(const std::string& strPath, LockedFile* pOut)
{
    if (pOut == nullptr)
        return Err::Other;
    pOut->m_pImpl = nullptr;
    const int fd = open(strPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return LastErr();
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return Err::AccessDenied;
    }
    if (flock(fd, LOCK_EX) != 0) {
        close(fd);
        return LastErr();
    }
    pOut->m_pImpl = new SLockedFile{fd, strPath};
    return Err::Ok;
}

Err LockedFileSize(LockedFile& f, uint64_t* pSize)
{
    SLockedFile* p = static_cast<SLockedFile*>(f.m_pImpl);
    struct stat st;
    if (p == nullptr || fstat(p->fd, &st) != 0)
        return Err::Other;
    *pSize = static_cast<uint64_t>(st.st_size);
    return Err::Ok;
}

// Reaching the end of the file is no error: 20 bytes asked at offset 90 of a 100-byte file return
// Err::Ok with *pRead = 10.
Err LockedFileRead(LockedFile& f, uint64_t nOffset, uint8_t* pBuf, size_t nLen, size_t* pRead)
{
    SLockedFile* p = static_cast<SLockedFile*>(f.m_pImpl);
    if (p == nullptr)
        return Err::Other;
    size_t got = 0;
    while (got < nLen) {
        const ssize_t r = pread(p->fd, pBuf + got, nLen - got, static_cast<off_t>(nOffset + got));
        if (r < 0)
            return LastErr();
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    *pRead = got;
    return Err::Ok;
}

Err LockedFileAppend(LockedFile& f, const uint8_t* pBuf, size_t nLen)
{
    SLockedFile* p = static_cast<SLockedFile*>(f.m_pImpl);
    if (p == nullptr)
        return Err::Other;
    // The end is taken once and later chunks are placed relative to it; this relies on other
    // writers respecting the lock.
    const off_t end = lseek(p->fd, 0, SEEK_END);
    if (end < 0)
        return LastErr();
    size_t done = 0;
    while (done < nLen) {
        const ssize_t w = pwrite(p->fd, pBuf + done, nLen - done, end + static_cast<off_t>(done));
        if (w <= 0)
            return Err::Other;
        done += static_cast<size_t>(w);
    }
    return Err::Ok;
}

void CloseLockedFile(LockedFile& f, bool bDelete)
{
    SLockedFile* p = static_cast<SLockedFile*>(f.m_pImpl);
    if (p == nullptr)
        return;
    // Unlinking before close removes the name while the lock is still held.
    if (bDelete)
        unlink(p->strPath.c_str());
    close(p->fd);
    delete p;
    // Makes a second close a no-op.
    f.m_pImpl = nullptr;
}

}  // namespace plat
