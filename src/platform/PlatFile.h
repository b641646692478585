// Files and directories.
#pragma once

#include <cstdio>

#include "platform/PlatTypes.h"

namespace plat {

struct FileStat {
    bool isDirectory;
    int64_t size;
};

// Examines a path. Err::NotFound when the file or a directory on the way is absent.
Err StatPath(const std::string& path, FileStat* out);

// Creates one directory (not its parents). Err::Exists when it is already there.
Err CreateDir(const std::string& path);

// Removes a file.
Err DeleteFilePath(const std::string& path);

// Removes an empty directory.
Err RemoveDir(const std::string& path);

// Renames a file; never replaces an existing target (Err::Exists then).
Err RenameNoReplace(const std::string& from, const std::string& to);

// Opens a file for appending in text mode (CR LF line ends on Win32), without sharing
// on Win32. On failure *out is null and the result tells denied access from the rest.
Err OpenAppendText(const std::string& path, FILE** out);

// Whether a denied access on open can pass by itself, so that a retry makes sense
// (Win32: true, sharing violations are reported as denied access; POSIX: false, EACCES
// is permanent).
bool AccessDeniedIsTransient();

// Whole-file helpers for tests and settings files.
Err ReadWholeFile(const std::string& path, std::string* out);
Err WriteWholeFile(const std::string& path, const std::string& data);

}  // namespace plat
