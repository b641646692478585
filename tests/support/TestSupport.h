// Test support shared by every test executable.
//
// Multi-process tests re-run their own executable as a child with a scenario argument
// (spawn and exec, never fork), order steps through the child's stdin/stdout pipes and
// never through sleeps. A watchdog kills children that do not finish in time and the
// test reports it as a deadlock.
//
// Every test executable links tests/support/TestMain.cpp, which
//  - sets ZMT300_IPC_PREFIX to a prefix unique to this run when it is not set, so that
//    parallel runs never share kernel objects (children inherit it);
//  - runs "<exe> --child=<name> [args...]" as the registered child scenario <name>,
//    whose result is the process's exit code;
//  - otherwise runs GoogleTest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/PlatProcess.h"

namespace testsupport {

typedef int (*ChildScenario)(const std::vector<std::string>& args);

// Registers a child scenario; use SKF_CHILD_SCENARIO instead.
bool RegisterChildScenario(const char* name, ChildScenario fn);

#define SKF_CHILD_SCENARIO(name)                                                                                       \
    static int ChildScenario_##name(const std::vector<std::string>& args);                                             \
    static const bool g_bChildScenarioReg_##name = ::testsupport::RegisterChildScenario(#name, &ChildScenario_##name); \
    static int ChildScenario_##name(const std::vector<std::string>& args)

// Path of the running test executable.
const std::string& SelfPath();

// A child running one scenario of this executable.
class Child {
public:
    Child() = default;
    ~Child();  // kills the child if it still runs, closes the pipes
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts "<self> --child=<scenario> args...". False when it cannot start.
    bool Start(const std::string& scenario, const std::vector<std::string>& args = {});
    // Sends one line to the child's stdin ('\n' added).
    bool Send(const std::string& line);
    // Reads one line from the child's stdout ('\n' removed). False on end, error or time-out.
    bool ReadLine(std::string* line, uint32_t timeoutMs = 30000);
    // Reads lines until one equals `expected`; false on anything else first or time-out.
    bool Expect(const std::string& expected, uint32_t timeoutMs = 30000);
    // Waits for the exit (watchdog: kills it after timeoutMs and returns -1).
    int Wait(uint32_t timeoutMs = 60000);
    void Kill();
    uint32_t Pid() const { return m_child.pid; }

private:
    plat::ChildProcess m_child;
    std::string m_strBuf;
    bool m_bRunning = false;
};

// The child's side of the pipe protocol.
void ChildSend(const std::string& line);        // writes a line to stdout and flushes
bool ChildReadLine(std::string* line);          // blocks until a line or end of input
bool ChildExpect(const std::string& expected);  // reads one line and compares

// A fresh, empty temporary directory for one test; removed with its files on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_strPath; }  // without a trailing separator
    std::string File(const std::string& name) const;       // Path() + separator + name

private:
    std::string m_strPath;
};

// The bytes of every file below a folder (a log folder), one after the other.
std::string ReadFolderText(const std::string& dir);

// Sets an environment variable for this process (and children started afterwards).
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The ZMT300_IPC_PREFIX of this run.
std::string IpcPrefix();

}  // namespace testsupport
