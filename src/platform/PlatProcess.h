// Child processes for the multi-process tests and tools: spawn-and-exec (never a bare
// fork), the child's standard input and output connected to pipes of the parent.
#pragma once

#include <vector>

#include "platform/PlatSync.h"
#include "platform/PlatTypes.h"

namespace plat {

struct ChildProcess {
    HANDLE_T process = nullptr;
    intptr_t toChild = -1;    // write end connected to the child's stdin
    intptr_t fromChild = -1;  // read end connected to the child's stdout
    uint32_t pid = 0;
};

// Starts exe with args (args[0] is not the program name; it is added). Empty env entries
// mean the parent's environment is inherited. stderr is inherited.
Err SpawnChild(const std::string& exe, const std::vector<std::string>& args, ChildProcess* out);
// Waits for the child's end; Acquired with its exit code, or Timeout.
WaitResult WaitChild(ChildProcess* child, uint32_t timeoutMs, uint32_t* exitCode);
// Ends the child at once (SIGKILL / TerminateProcess).
void KillChild(ChildProcess* child);
// Closes the pipes and the process handle.
void CloseChild(ChildProcess* child);

// Pipe I/O on the parent's ends. ReadPipe returns the bytes read, 0 at end, -1 on error;
// with a time-out it returns -2 when nothing arrived in time.
int64_t WritePipe(intptr_t fd, const void* data, size_t len);
int64_t ReadPipe(intptr_t fd, void* data, size_t len, uint32_t timeoutMs);

// The child's own standard input and output, for the child's side of the protocol.
intptr_t StdinHandle();
intptr_t StdoutHandle();

}  // namespace plat
