// The common file log: one rotating set of files per module name, lines of all threads
// and processes serialised by the named mutex "LogMutex".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CLogger;

class CLogManager {
public:
    static CLogManager* GetInstance();
    // Deletes the singleton (process detach); a later GetInstance builds a new one
    // with the built-in defaults.
    static void DeleteInstance();

    void Init(const char* szFolder, const char* szModuleName, int32_t nMaxFileSize,
              int32_t nMaxFileNumber, int32_t nMaxLogLevel, bool bIsLogFileInfo);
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

    // Implementation members follow (private).
    // ...
};

// Reads the log configuration (registry key SOFTWARE\Tessarin\ZMT300\LOG_CONFIG\GM under
// HKEY_LOCAL_MACHINE) and initialises the log manager with the module name "ZMT300_GM".
void InitLogConfig();
// Writes the start-up header line at level 4.
void WriteLogHeader();

std::wstring AnsiToWide(const std::string& str);
std::string WideToAnsi(const std::wstring& wstr);

// Log levels.
#define TS_LOG_CRI 1
#define TS_LOG_ERR 2
#define TS_LOG_WRN 3
#define TS_LOG_INF 4
#define TS_LOG_DBG 5

// The call pattern of every component: the format arguments are evaluated only when the
// line is to be written.
#define TS_LOG(level, ...)                                                                  \
    do {                                                                                    \
        if (CLogManager::GetInstance()->GetLogger("")->BeginLine((level), __LINE__, __FILE__)) \
            CLogManager::GetInstance()->GetLogger("")->Write(__VA_ARGS__);                  \
    } while (0)
