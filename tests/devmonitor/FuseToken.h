// A virtual token as the SD-card channel file on a FUSE mount, mounted and unmounted by a
// test as a user puts a card in and takes it out: vtsdfused serves the token's state file
// on the directory while mounted and saves the state when unmounted.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/PlatFile.h"
#include "platform/PlatProcess.h"

namespace testsupport {

class CFuseToken {
public:
    CFuseToken(const std::string& strExe, const std::string& strMount, const std::string& strState)
        : m_strExe(strExe), m_strMount(strMount), m_strState(strState)
    {
        plat::CreateDir(m_strMount);
    }
    ~CFuseToken() { Unmount(); }
    CFuseToken(const CFuseToken&) = delete;
    CFuseToken& operator=(const CFuseToken&) = delete;

    // Mounts; false (with the reason) when the server did not report the mount.
    bool Mount(std::string* pWhy)
    {
        if (m_bRunning)
            return true;
        if (plat::SpawnChild(m_strExe, {"--mount", m_strMount, "--state", m_strState}, &m_child) != plat::Err::Ok) {
            *pWhy = "vtsdfused did not start";
            return false;
        }
        m_bRunning = true;
        std::string line;
        char c = 0;
        for (;;) {
            if (plat::ReadPipe(m_child.fromChild, &c, 1, 20000) != 1) {
                *pWhy = "vtsdfused did not mount (is /dev/fuse usable?)";
                Unmount();
                return false;
            }
            if (c != '\n') {
                line.push_back(c);
            } else if (line == "ready") {
                return true;
            } else {
                line.clear();
            }
        }
    }
    // Unmounts and waits for the server to end: true when it ended cleanly.
    bool Unmount()
    {
        if (!m_bRunning)
            return true;
        std::system(
            ("fusermount3 -u '" + m_strMount + "' 2>/dev/null || fusermount3 -u -z '" + m_strMount + "' 2>/dev/null")
                .c_str());
        uint32_t nExit = 0;
        bool bClean = plat::WaitChild(&m_child, 20000, &nExit) == plat::WaitResult::Acquired && nExit == 0;
        if (!bClean)
            plat::KillChild(&m_child);
        plat::CloseChild(&m_child);
        m_bRunning = false;
        return bClean;
    }

private:
    std::string m_strExe, m_strMount, m_strState;
    plat::ChildProcess m_child;
    bool m_bRunning = false;
};

}  // namespace testsupport
