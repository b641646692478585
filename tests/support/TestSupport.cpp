// Portable test support over the platform layer (no system headers beyond the C++ library).
#include "support/TestSupport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "platform/PlatSync.h"
#include "platform/PlatTime.h"
#include "support/TestBytes.h"

namespace testsupport {

namespace {

// Starts and talks to child processes, and supplies temporary directories, environment variables
// and random bytes, over the platform layer. Child::Start re-runs the executable at SelfPath()
// with "--child=" and a scenario name, which FindChildScenario looks up in the map filled by
// RegisterChildScenario. Parent and child then exchange lines ending in '\n' over pipes, and each
// side keeps bytes read past a line in its own buffer for the next read. The scenario map is a
// function-local static, so it exists as soon as a registration in another source file's static
// initialisation needs it.
std::map<std::string, ChildScenario>& Scenarios()
{
    static std::map<std::string, ChildScenario> s_map;
    return s_map;
}

std::string& SelfPathStore()
{
    static std::string s_path;
    return s_path;
}

}  // namespace

// Used by TestMain.
ChildScenario FindChildScenario(const std::string& name)
{
    auto it = Scenarios().find(name);
    return it == Scenarios().end() ? nullptr : it->second;
}

void SetSelfPath(const std::string& path) { SelfPathStore() = path; }

bool RegisterChildScenario(const char* name, ChildScenario fn)
{
    // A later registration under the same name replaces the earlier one.
    Scenarios()[name] = fn;
    return true;
}

const std::string& SelfPath()
{
    // Falls back to the platform's answer when SetSelfPath has stored nothing or an empty path.
    if (SelfPathStore().empty())
        SelfPathStore() = plat::ExecutablePath();
    return SelfPathStore();
}

// ---- Child ------------------------------------------------------------------------

Child::~Child()
{
    // Wait and Kill clear m_bRunning, so a child that has already been collected is not killed
    // again.
    if (m_bRunning)
        Kill();
    plat::CloseChild(&m_child);
}

bool Child::Start(const std::string& scenario, const std::vector<std::string>& args)
{
    if (m_bRunning)
        return false;
    // Drops what an earlier run left, so an object can be started again after Wait or Kill and
    // never returns the old child's lines as the new one's.
    plat::CloseChild(&m_child);
    m_strBuf.clear();
    std::vector<std::string> all;
    all.push_back("--child=" + scenario);
    all.insert(all.end(), args.begin(), args.end());
    if (plat::SpawnChild(SelfPath(), all, &m_child) != plat::Err::Ok)
        return false;
    m_bRunning = true;
    return true;
}

bool Child::Send(const std::string& line)
{
    std::string data = line + "\n";
    // A partial write counts as failure, because the other side would wait for the missing '\n'.
    return plat::WritePipe(m_child.toChild, data.data(), data.size()) == static_cast<int64_t>(data.size());
}

bool Child::ReadLine(std::string* line, uint32_t timeoutMs)
{
    // One deadline covers the whole line: a child that sends it in small pieces does not gain time
    // with each piece.
    uint64_t deadline = plat::MonotonicMs() + timeoutMs;
    for (;;) {
        // The buffer is searched before the clock is checked, so a line that has already arrived
        // is returned even with a time-out of 0.
        size_t nl = m_strBuf.find('\n');
        if (nl != std::string::npos) {
            std::string l = m_strBuf.substr(0, nl);
            m_strBuf.erase(0, nl + 1);
            // Text-mode output on Windows ends lines with "\r\n"; dropping the '\r' lets the same
            // comparison work on both platforms.
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            if (line != nullptr)
                *line = l;
            return true;
        }
        uint64_t now = plat::MonotonicMs();
        if (now >= deadline) {
            std::fprintf(stderr, "[child %u] no line within %u ms\n", Pid(), timeoutMs);
            return false;
        }
        char buf[512];
        int64_t n = plat::ReadPipe(m_child.fromChild, buf, sizeof(buf), static_cast<uint32_t>(deadline - now));
        if (n == -2)
            continue;  // time-out: reported above on the next round
        // On end or error, an unfinished line stays in m_strBuf and is not returned.
        if (n <= 0)
            return false;
        m_strBuf.append(buf, static_cast<size_t>(n));
    }
}

bool Child::Expect(const std::string& expected, uint32_t timeoutMs)
{
    // Takes exactly one line, so one that differs is consumed as well as reported.
    std::string line;
    if (!ReadLine(&line, timeoutMs)) {
        std::fprintf(stderr, "[child %u] expected \"%s\", got nothing\n", Pid(), expected.c_str());
        return false;
    }
    if (line != expected) {
        std::fprintf(stderr, "[child %u] expected \"%s\", got \"%s\"\n", Pid(), expected.c_str(), line.c_str());
        return false;
    }
    return true;
}

int Child::Wait(uint32_t timeoutMs)
{
    if (m_child.process == nullptr)
        return -1;
    uint32_t code = 0;
    plat::WaitResult wr = plat::WaitChild(&m_child, timeoutMs, &code);
    if (wr == plat::WaitResult::Acquired) {
        m_bRunning = false;
        return static_cast<int>(code);
    }
    std::fprintf(stderr, "[child %u] still running after %u ms: killed (deadlock?)\n", Pid(), timeoutMs);
    Kill();
    return -1;
}

void Child::Kill()
{
    if (m_child.process == nullptr)
        return;
    plat::KillChild(&m_child);
    uint32_t code = 0;
    // Collects the killed process, for at most 30 seconds; its exit code is not used.
    plat::WaitChild(&m_child, 30000, &code);
    m_bRunning = false;
}

// ---- The child's side -------------------------------------------------------------

namespace {
std::string& ChildInBuffer()
{
    static std::string s_buf;
    return s_buf;
}
}  // namespace

void ChildSend(const std::string& line)
{
    std::string data = line + "\n";
    plat::WritePipe(plat::StdoutHandle(), data.data(), data.size());
}

bool ChildReadLine(std::string* line)
{
    // The buffer outlives the call because one read may bring several lines. It has no lock, so
    // only one thread may read.
    std::string& buf = ChildInBuffer();
    for (;;) {
        size_t nl = buf.find('\n');
        if (nl != std::string::npos) {
            std::string l = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            if (line != nullptr)
                *line = l;
            return true;
        }
        char tmp[512];
        int64_t n = plat::ReadPipe(plat::StdinHandle(), tmp, sizeof(tmp), plat::WAIT_FOREVER);
        if (n <= 0)
            return false;  // the parent went away
        buf.append(tmp, static_cast<size_t>(n));
    }
}

bool ChildExpect(const std::string& expected)
{
    std::string line;
    return ChildReadLine(&line) && line == expected;
}

// ---- Temporary directories and environment ----------------------------------------

TempDir::TempDir()
{
    namespace fs = std::filesystem;
    static std::atomic<uint32_t> s_nCounter{0};
    std::random_device rd;
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec)
        base = fs::path(plat::TempPath());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        // The process id separates parallel runs, the counter separates objects within one
        // process, and the random part avoids a directory left by an earlier process with the same
        // id.
        std::snprintf(name, sizeof(name), "zmt300t_%u_%u_%08x", plat::ProcessId(), s_nCounter.fetch_add(1),
                      static_cast<uint32_t>(rd()));
        fs::path p = base / name;
        // create_directory returns false without an error when the directory already exists, so a
        // taken name leads to another attempt instead of a shared directory.
        if (fs::create_directory(p, ec) && !ec) {
            m_strPath = p.string();
            return;
        }
    }
    std::fprintf(stderr, "TempDir: cannot create a directory under %s\n", base.string().c_str());
}

TempDir::~TempDir()
{
    // The path is empty when the constructor found no usable name, and then there is nothing to
    // remove.
    if (m_strPath.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
}

std::string ReadFolderText(const std::string& dir)
{
    std::string all;
    // The order of the files is unspecified, and a folder that cannot be opened throws.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file())
            continue;
        std::ifstream f(e.path(), std::ios::binary);
        // A new stream for each file: inserting an empty file sets the stream's fail bit, which
        // would block the files after it.
        std::stringstream ss;
        ss << f.rdbuf();
        all += ss.str();
    }
    return all;
}

std::string TempDir::File(const std::string& name) const { return m_strPath + plat::PathSeparator() + name; }

void SetEnv(const std::string& name, const std::string& value)
{
#ifdef _WIN32
    _putenv_s(name.c_str(), value.c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

void UnsetEnv(const std::string& name)
{
#ifdef _WIN32
    _putenv_s(name.c_str(), "");
#else
    unsetenv(name.c_str());
#endif
}

std::string IpcPrefix() { return plat::GetEnv("ZMT300_IPC_PREFIX"); }

// ---- Random bytes -----------------------------------------------------------------------

Bytes RandomBytes(size_t n)
{
    static std::mutex s_mtx;
    static std::mt19937_64 s_rng{std::random_device{}()};
    // The engine changes with each draw and is not thread-safe, so the lock is held until all n
    // bytes are drawn.
    std::lock_guard<std::mutex> lock(s_mtx);
    // Two arguments select the template in TestBytes.h, so this is not a recursion.
    return RandomBytes(s_rng, n);
}

}  // namespace testsupport
