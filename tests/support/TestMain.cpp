// main of every test executable: child scenarios or GoogleTest.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/PlatTime.h"
#include "support/TestSupport.h"

namespace testsupport {
ChildScenario FindChildScenario(const std::string& name);
void SetSelfPath(const std::string& path);
}  // namespace testsupport

namespace {

// Named objects that the code under test left behind under this run's own prefix (POSIX
// keeps them as files of the shared-memory file system; Win32 frees them with the last
// handle).
void RemoveRunObjects(const std::string& prefix)
{
#ifndef _WIN32
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
        if (entry.path().filename().string().compare(0, prefix.size(), prefix) == 0)
            std::filesystem::remove(entry.path(), ec);
    }
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    // Kernel objects of this run are kept apart from every other run's; the children
    // inherit the prefix and so share the parent's objects.
    std::string ownPrefix;
    if (plat::GetEnv("ZMT300_IPC_PREFIX").empty()) {
        char prefix[32];
        std::snprintf(prefix, sizeof(prefix), "zt%u_", plat::ProcessId());
        testsupport::SetEnv("ZMT300_IPC_PREFIX", prefix);
        ownPrefix = prefix;
    }
    std::string self = plat::ExecutablePath();
    testsupport::SetSelfPath(self.empty() && argc > 0 ? std::string(argv[0]) : self);

    const char kChild[] = "--child=";
    if (argc > 1 && std::strncmp(argv[1], kChild, sizeof(kChild) - 1) == 0) {
        std::string name(argv[1] + sizeof(kChild) - 1);
        testsupport::ChildScenario fn = testsupport::FindChildScenario(name);
        if (fn == nullptr) {
            std::fprintf(stderr, "unknown child scenario \"%s\"\n", name.c_str());
            return 2;
        }
        std::vector<std::string> args(argv + 2, argv + argc);
        return fn(args);
    }

    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    if (!ownPrefix.empty())
        RemoveRunObjects(ownPrefix);
    return rc;
}
