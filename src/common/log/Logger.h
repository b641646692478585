// The common file log: one rotating set of files per module name, lines of all threads
// and processes serialised by the named mutex "LogMutex".
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/PlatTypes.h"

class CLogger;

class CLogManager {
public:
    static CLogManager* GetInstance();
    // Deletes the singleton (process detach); a later GetInstance builds a new one
    // with the built-in defaults.
    static void DeleteInstance();

    void Init(const char* szFolder, const char* szModuleName, int32_t nMaxFileSize, int32_t nMaxFileNumber,
              int32_t nMaxLogLevel, bool bIsLogFileInfo);
    CLogger* GetLogger(const char* szName);
    CLogger* FindOrCreateLogger(const std::wstring& wstrName);

    ~CLogManager();

private:
    CLogManager();
    CLogManager(const CLogManager&) = delete;
    CLogManager& operator=(const CLogManager&) = delete;

    std::wstring m_wstrFolder;
    std::wstring m_wstrModuleName;
    int32_t m_nMaxFileSize;
    int32_t m_nMaxFileNumber;
    int32_t m_nMaxLogLevel;
    std::vector<CLogger*> m_vecLoggers;
    bool m_bIsLogFileInfo;
    // True while GetInstance is still creating the LogMutex: reports made from inside
    // that creation are dropped, so that no logger is made before Init.
    bool m_bBuilding;
};

class CLogger {
public:
    // True: the prefix is written, the file is open and this thread holds the LogMutex;
    // the caller must then call Write. False: nothing is held.
    bool BeginLine(int32_t nLevel, int32_t nLine, const char* szFile);
    bool Write(const char* szFormat, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    bool Error(const char* szFormat, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    bool Info(const char* szFormat, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    bool Debug(const char* szFormat, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    static std::wstring GetLevelName(int32_t nLevel);
    static std::string FormatTime(const char* szFormat);

    ~CLogger();

private:
    friend class CLogManager;
    friend class CLogLineScope;

    CLogger(const std::wstring& wstrFolder, const std::wstring& wstrModuleName, const std::wstring& wstrName,
            int32_t nMaxFileSize, int32_t nMaxFileNumber, int32_t nMaxLogLevel, bool bIsLogFileInfo, bool bDropAll);
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    std::wstring GetLogFilePath();
    void RotateLogFiles(const std::wstring& wstrBase);
    // On success *pnMissing is the count of lines lost before this open and
    // *pbAbandoned tells that the previous owner of the LogMutex ended while holding it.
    bool OpenLogFile(int32_t* pnMissing, bool* pbAbandoned);
    bool OneShot(int32_t nLevel, const char* szFormat, va_list args);
    bool WriteV(const char* szFormat, va_list args);
    // Ends a line that was begun and never written: terminates it, closes the file and
    // releases the LogMutex when this thread holds it for the line.
    void AbandonLine();

    std::wstring m_wstrFolder;
    std::wstring m_wstrModuleName;
    std::wstring m_wstrName;
    int32_t m_nMaxFileSize;
    int32_t m_nMaxFileNumber;
    int32_t m_nMaxLogLevel;
    bool m_bIsLogFileInfo;
    FILE* m_pFile;
    // The LogMutex handle this line was begun under (released by Write).
    plat::HANDLE_T m_hLineMutex;
    // Writes nothing at all (the logger handed out while the manager is being built).
    bool m_bDropAll;
};

// Marks, for the duration of TS_LOG's Write call, that the calling thread's open line is
// being formatted: a line begun meanwhile (a format argument that itself logs) is dropped.
// When the scope ends before Write has finished the line (an argument threw), the line is
// abandoned so that the LogMutex is not left held.
class CLogLineScope {
public:
    CLogLineScope();
    ~CLogLineScope();

private:
    CLogLineScope(const CLogLineScope&) = delete;
    CLogLineScope& operator=(const CLogLineScope&) = delete;
    bool m_bMarked;
};

// The configuration as read from the registry (defaults where a value is absent).
struct LogConfig {
    std::string strFolder;
    int32_t nMaxFileSize;
    int32_t nMaxFileNumber;
    int32_t nMaxLogLevel;
    bool bIsLogFileInfo;
};

// Default log folder from the process's temp path (ending with a separator) and its
// integrity level.
std::string LogDefaultFolder(const std::string& strTempPath, bool bLowIntegrity);
// Reads the log configuration under HKEY_LOCAL_MACHINE SOFTWARE\Tessarin\ZMT300\LOG_CONFIG\GM.
void ReadLogConfig(LogConfig* pConfig);

// Reads the log configuration (registry key SOFTWARE\Tessarin\ZMT300\LOG_CONFIG\GM under
// HKEY_LOCAL_MACHINE) and initialises the log manager with the module name "ZMT300_GM".
void InitLogConfig();
// Writes the start-up header line at level 4.
void WriteLogHeader();

std::wstring AnsiToWide(const std::string& str);
std::string WideToAnsi(const std::wstring& wstr);

// Process-wide state: the LogMutex handle and the count of lines lost since the last
// successful open of a log file.
extern plat::HANDLE_T g_hLogMutex;
extern std::atomic<int32_t> g_nLogMissingLines;

// Log levels.
#define TS_LOG_CRI 1
#define TS_LOG_ERR 2
#define TS_LOG_WRN 3
#define TS_LOG_INF 4
#define TS_LOG_DBG 5

// The call pattern of every component: the format arguments are evaluated only when the
// line is to be written.
#define TS_LOG(level, ...)                                                                       \
    do {                                                                                         \
        if (CLogManager::GetInstance()->GetLogger("")->BeginLine((level), __LINE__, __FILE__)) { \
            CLogLineScope tsLogLineScope_;                                                       \
            CLogManager::GetInstance()->GetLogger("")->Write(__VA_ARGS__);                       \
        }                                                                                        \
    } while (0)
