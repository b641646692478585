// Device-interface notification on POSIX: one watcher thread per process while anything is
// registered. It wakes on inotify events of the device directory and the mapped drive
// directories, on a change of the mount table (POLLPRI on mountinfo), on its stop
// descriptor and at least every poll period, then compares a fingerprint of what it sees
// with the previous one and posts WM_DEVICECHANGE to the windows registered for the kind
// that changed.
#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/PlatDevNotify.h"
#include "platform/PlatDrives.h"

namespace plat {

namespace {

const char* const kPlaceHolder = "PlaceHolder.key";

struct SRegistration {
    HWND_T m_hwnd;
    DevInterface m_eKind;
};

// What one look at the roots found.
struct SFingerprint {
    std::set<std::string> m_cdrom;   // sgN nodes
    std::set<std::string> m_volume;  // "m:<mount point>" and "f:<drive dir>" entries
};

std::string TrimSlashes(std::string s)
{
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// The directories of the drive map.
std::vector<std::string> DriveDirsFromEnv()
{
    std::vector<std::string> dirs;
    const char* env = std::getenv("ZMT300_DRIVES");
    if (env == nullptr)
        return dirs;
    for (const DriveMapEntry& e : ParseDriveMap(env, nullptr))
        dirs.push_back(TrimSlashes(e.directory));
    return dirs;
}

bool IsSgName(const char* name)
{
    if (name[0] != 's' || name[1] != 'g' || name[2] == '\0')
        return false;
    for (const char* p = name + 2; *p != '\0'; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
    }
    return true;
}

class CWatcher {
public:
    explicit CWatcher(const DevWatchRoots& roots) : m_roots(roots) {}

    bool Start()
    {
        if (pipe2(m_stop, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        m_last = Look();
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (...) {
            close(m_stop[0]);
            close(m_stop[1]);
            return false;
        }
        return true;
    }

    void Stop()
    {
        char c = 1;
        (void)!write(m_stop[1], &c, 1);
        if (m_thread.joinable())
            m_thread.join();
        close(m_stop[0]);
        close(m_stop[1]);
    }

private:
    SFingerprint Look() const
    {
        SFingerprint f;
        if (DIR* d = opendir(m_roots.m_strDevDir.c_str())) {
            while (dirent* e = readdir(d)) {
                if (IsSgName(e->d_name))
                    f.m_cdrom.insert(e->d_name);
            }
            closedir(d);
        }
        std::ifstream in(m_roots.m_strMountInfo);
        std::stringstream text;
        text << in.rdbuf();
        for (const std::string& mountPoint : MountPointsUnder(text.str(), m_roots.m_vecDriveDirs))
            f.m_volume.insert("m:" + mountPoint);
        for (const std::string& dir : m_roots.m_vecDriveDirs) {
            struct stat st;
            if (stat((dir + "/" + kPlaceHolder).c_str(), &st) == 0)
                f.m_volume.insert("f:" + dir);
        }
        return f;
    }

    void Run();

    DevWatchRoots m_roots;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
    SFingerprint m_last;
};

struct SState {
    std::mutex m_mtx;
    std::map<uintptr_t, SRegistration> m_regs;
    uintptr_t m_nNext = 0x100;
    std::unique_ptr<CWatcher> m_pWatcher;
    std::unique_ptr<DevWatchRoots> m_pRoots;
};

// Freed by ReleaseIdleWindowState when nothing is registered; made again on the next use.
std::atomic<SState*> g_pState{nullptr};
std::mutex g_mtxState;  // constant-initialised, trivially destructible

SState& State()
{
    SState* p = g_pState.load(std::memory_order_acquire);
    if (p != nullptr)
        return *p;
    std::lock_guard<std::mutex> lock(g_mtxState);
    p = g_pState.load(std::memory_order_relaxed);
    if (p == nullptr) {
        p = new SState;
        g_pState.store(p, std::memory_order_release);
    }
    return *p;
}

// Posts code to every window registered for kind.
void PostTo(DevInterface kind, uint32_t code)
{
    SState& s = State();
    std::lock_guard<std::mutex> lock(s.m_mtx);
    for (const auto& r : s.m_regs) {
        if (r.second.m_eKind == kind)
            PostWindowMessage(r.second.m_hwnd, WM_DEVICECHANGE_MSG, code, 0);
    }
}

// Arrival when something new is there, removal when something went away (both may be).
void Compare(const std::set<std::string>& before, const std::set<std::string>& after, DevInterface kind)
{
    bool bArrived = false, bLeft = false;
    for (const std::string& x : after)
        bArrived = bArrived || before.count(x) == 0;
    for (const std::string& x : before)
        bLeft = bLeft || after.count(x) == 0;
    if (bLeft)
        PostTo(kind, DBT_DEVICE_REMOVECOMPLETE);
    if (bArrived)
        PostTo(kind, DBT_DEVICE_ARRIVAL);
}

void CWatcher::Run()
{
    int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ino >= 0) {
        inotify_add_watch(ino, m_roots.m_strDevDir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
        for (const std::string& dir : m_roots.m_vecDriveDirs)
            inotify_add_watch(ino, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB);
    }
    int mnt = open(m_roots.m_strMountInfo.c_str(), O_RDONLY | O_CLOEXEC);
    for (;;) {
        pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {m_stop[0], POLLIN, 0};
        if (ino >= 0)
            fds[n++] = {ino, POLLIN, 0};
        if (mnt >= 0)
            fds[n++] = {mnt, POLLPRI, 0};
        int rc = poll(fds, n, static_cast<int>(m_roots.m_nPollMs));
        if (rc > 0 && (fds[0].revents & POLLIN) != 0)
            break;
        if (ino >= 0) {
            char buf[4096];
            while (read(ino, buf, sizeof(buf)) > 0) {
            }
        }
        if (mnt >= 0) {
            // A changed mount table is read again from its start to clear the event.
            char buf[4096];
            lseek(mnt, 0, SEEK_SET);
            while (read(mnt, buf, sizeof(buf)) > 0) {
            }
        }
        SFingerprint now = Look();
        Compare(m_last.m_cdrom, now.m_cdrom, DevInterface::CdRom);
        Compare(m_last.m_volume, now.m_volume, DevInterface::Volume);
        m_last = now;
    }
    if (ino >= 0)
        close(ino);
    if (mnt >= 0)
        close(mnt);
}

DevWatchRoots CurrentRootsLocked(const SState& s)
{
    if (s.m_pRoots)
        return *s.m_pRoots;
    DevWatchRoots roots;
    roots.m_strDevDir = "/dev";
    roots.m_strMountInfo = "/proc/self/mountinfo";
    roots.m_vecDriveDirs = DriveDirsFromEnv();
    return roots;
}

}  // namespace

DEVNOTIFY_T RegisterDeviceInterfaceNotification(HWND_T hwnd, DevInterface kind)
{
    if (hwnd == nullptr)
        return nullptr;
    SState& s = State();
    std::lock_guard<std::mutex> lock(s.m_mtx);
    if (!s.m_pWatcher) {
        std::unique_ptr<CWatcher> w(new CWatcher(CurrentRootsLocked(s)));
        if (!w->Start())
            return nullptr;
        s.m_pWatcher = std::move(w);
    }
    uintptr_t id = s.m_nNext++;
    s.m_regs[id] = SRegistration{hwnd, kind};
    return reinterpret_cast<DEVNOTIFY_T>(id);
}

bool UnregisterDeviceInterfaceNotification(DEVNOTIFY_T notification)
{
    std::unique_ptr<CWatcher> stopping;
    {
        SState& s = State();
        std::lock_guard<std::mutex> lock(s.m_mtx);
        if (s.m_regs.erase(reinterpret_cast<uintptr_t>(notification)) == 0)
            return false;
        // The watcher is taken out under the lock, so a registration that comes next
        // starts a fresh one instead of counting on this one.
        if (s.m_regs.empty())
            stopping = std::move(s.m_pWatcher);
    }
    if (stopping)
        stopping->Stop();
    return true;
}

bool CardEventsAnnounceTokens() { return true; }

void SetDevWatchRootsForTests(const DevWatchRoots* roots)
{
    SState& s = State();
    std::lock_guard<std::mutex> lock(s.m_mtx);
    if (roots == nullptr) {
        s.m_pRoots.reset();
        return;
    }
    s.m_pRoots.reset(new DevWatchRoots(*roots));
    for (std::string& d : s.m_pRoots->m_vecDriveDirs)
        d = TrimSlashes(d);
    if (s.m_pRoots->m_nPollMs == 0)
        s.m_pRoots->m_nPollMs = 2000;
}

}  // namespace plat

namespace plat {

void ReleaseIdleDevNotifyState()
{
    std::lock_guard<std::mutex> lock(g_mtxState);
    SState* p = g_pState.load();
    if (p == nullptr)
        return;
    {
        std::lock_guard<std::mutex> inner(p->m_mtx);
        if (!p->m_regs.empty() || p->m_pWatcher)
            return;
    }
    g_pState.store(nullptr);
    delete p;
}

}  // namespace plat
