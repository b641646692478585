// Named shared memory: shm_open + ftruncate + mmap with the Windows lifetime.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <type_traits>

#include "platform/PlatShm.h"
#include "platform/posix/PosixHandle.h"
#include "platform/posix/PosixIpc.h"

namespace plat {

class CPosixMapping : public CPosixObject {
public:
    CPosixMapping(int fd, size_t size) : CPosixObject(ObjKind::Mapping), m_nFd(fd), m_nSize(size) {}
    ~CPosixMapping() override
    {
        if (m_nFd >= 0)
            close(m_nFd);
    }
    int m_nFd;
    size_t m_nSize;  // the object's size; views never exceed it
};

namespace {

// Each view keeps its own descriptor of the object (a duplicate, sharing the holder
// lock), so that the object lives while a view is mapped, as on Windows.
struct ViewRecord {
    int fd;
    size_t size;
};
// Views may outlive the static destructors of an exiting process (a library's detach runs
// after them): the lock is constant-initialised and trivially destructible, and the map
// lives on the heap while any view is mapped.
std::mutex g_mtxViews;
static_assert(std::is_trivially_destructible<std::mutex>::value, "the view lock must outlive exit");
std::mutex& ViewLock() { return g_mtxViews; }
std::map<void*, ViewRecord>* g_pViews = nullptr;
std::map<void*, ViewRecord>& Views()
{
    if (g_pViews == nullptr)
        g_pViews = new std::map<void*, ViewRecord>;
    return *g_pViews;
}
// Frees the map once the last view is gone. Call with the lock held.
void ViewsMaybeFree()
{
    if (g_pViews != nullptr && g_pViews->empty()) {
        delete g_pViews;
        g_pViews = nullptr;
    }
}

// An object of a user mapping must be the effective user's own and closed to group and
// others; anything else may be read or written by someone else.
bool IsPrivateToUser(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

Err OpenOrCreate(const std::string& name, size_t size, bool create, MapScope scope, HANDLE_T* out, bool* created)
{
    if (out == nullptr)
        return Err::Other;
    *out = nullptr;
    if (created != nullptr)
        *created = false;
    if (size == 0)
        return Err::Other;
    const bool bUser = scope == MapScope::User;
    std::string shmName = ipc::ShmName(bUser ? UserMappingName(name) : name, ipc::ObjectClass::Mapping);
    const unsigned mode = bUser ? 0600 : 0666;
    int fd = -1;
    bool alone = false;
    Err err = ipc::BeginOpen(shmName, create, &fd, &alone, mode);
    if (err != Err::Ok)
        return err;
    if (bUser && !IsPrivateToUser(fd)) {
        close(fd);  // left as it is: it is not ours to wipe
        return Err::AccessDenied;
    }

    size_t objSize = 0;
    if (alone) {
        if (!create) {
            // Nobody holds it: what is left is a stale object, not a mapping.
            close(fd);
            return Err::NotFound;
        }
        err = ipc::Reinitialise(fd, size, mode);
        if (err != Err::Ok) {
            close(fd);
            return err;
        }
        objSize = size;
    } else {
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_size < 0) {
            close(fd);
            return Err::Other;
        }
        objSize = static_cast<size_t>(st.st_size);
    }
    ipc::FinishOpen(fd);
    *out = new CPosixMapping(fd, objSize);
    if (created != nullptr)
        *created = alone;
    return Err::Ok;
}

}  // namespace

Err OpenMapping(const std::string& name, size_t size, HANDLE_T* out, MapScope scope)
{
    return OpenOrCreate(name, size, false, scope, out, nullptr);
}

Err CreateMapping(const std::string& name, size_t size, HANDLE_T* out, bool* created, MapScope scope)
{
    return OpenOrCreate(name, size, true, scope, out, created);
}

std::string UserMappingName(const std::string& name)
{
    return name + ".uid" + std::to_string(static_cast<unsigned long>(geteuid()));
}

void* MapView(HANDLE_T mapping, size_t size)
{
    CPosixMapping* m = HandleAs<CPosixMapping>(mapping, ObjKind::Mapping);
    if (m == nullptr || size == 0 || size > m->m_nSize)
        return nullptr;
    int dupFd = fcntl(m->m_nFd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0)
        return nullptr;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, dupFd, 0);
    if (p == MAP_FAILED) {
        close(dupFd);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(ViewLock());
    Views()[p] = ViewRecord{dupFd, size};
    return p;
}

void UnmapView(void* view, size_t size)
{
    if (view == nullptr)
        return;
    ViewRecord rec{-1, 0};
    {
        std::lock_guard<std::mutex> g(ViewLock());
        auto it = Views().find(view);
        if (it == Views().end())
            return;  // not a view of ours
        rec = it->second;
        Views().erase(it);
        ViewsMaybeFree();
    }
    munmap(view, rec.size);
    close(rec.fd);
}

}  // namespace plat
