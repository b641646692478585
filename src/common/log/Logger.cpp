// The log manager and its loggers.
#include "common/log/Logger.h"

#include <climits>
#include <mutex>
#include <type_traits>
#include <cstring>

#include "common/security/TSSecurity.h"
#include "platform/PlatFile.h"
#include "platform/PlatSync.h"
#include "platform/PlatTime.h"

plat::HANDLE_T g_hLogMutex = nullptr;
std::atomic<int32_t> g_nLogMissingLines(0);

namespace {

const int32_t kDefaultMaxFileSize = 100000;
const int32_t kDefaultMaxFileNumber = 2;
const int32_t kDefaultMaxLogLevel = 2;
// File numbers have at most four digits.
const int32_t kLargestFileNumber = 10000;
const int kOpenAttempts = 100;
const uint32_t kOpenRetryMs = 20;

// The line this thread has open: set between a successful BeginLine and its Write, while
// the thread holds the LogMutex once for it. bFormatting: TS_LOG is evaluating the line's
// format arguments, so a line begun now is nested inside it.
struct LineState {
    CLogger* pLogger;
    bool bFormatting;
};
thread_local LineState t_line = {nullptr, false};

std::atomic<CLogManager*> s_pInstance(nullptr);
CLogManager* s_pBuilding = nullptr;

// Recursive: building the manager may log. Constant-initialised, and on Linux trivially
// destructible, so it is usable from exit-time destructors and from the library's detach
// after them; on Windows a DLL's statics are destroyed after its DllMain detach.
std::recursive_mutex& InstanceLock()
{
    static std::recursive_mutex s_lock;
    return s_lock;
}
#if !defined(_WIN32)
static_assert(std::is_trivially_destructible<std::recursive_mutex>::value, "the lock must outlive exit");
#endif

// No exit-time destructor deletes the singleton: at the end of the process other threads
// may still log. The library's detach deletes it (the last time after its own last line).

std::wstring SeparatorW() { return std::wstring(1, static_cast<wchar_t>(plat::PathSeparator())); }

// The part after the last path separator.
const char* SourceName(const char* szFile)
{
    const char* p = szFile;
    for (const char* q = szFile; *q; ++q) {
        if (*q == '\\' || *q == '/')
            p = q + 1;
    }
    return p;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CLogManager

CLogManager::CLogManager()
    : m_wstrFolder(L"."),
      m_wstrModuleName(L"QL"),
      m_nMaxFileSize(kDefaultMaxFileSize),
      m_nMaxFileNumber(kDefaultMaxFileNumber),
      m_nMaxLogLevel(kDefaultMaxLogLevel),
      m_bIsLogFileInfo(true),
      m_bBuilding(false)
{
}

CLogManager::~CLogManager()
{
    for (auto it = m_vecLoggers.rbegin(); it != m_vecLoggers.rend(); ++it)
        delete *it;
    m_vecLoggers.clear();
    if (g_hLogMutex) {
        plat::CloseHandle(g_hLogMutex);
        g_hLogMutex = nullptr;
    }
}

CLogManager* CLogManager::GetInstance()
{
    CLogManager* pManager = s_pInstance.load(std::memory_order_acquire);
    if (pManager)
        return pManager;

    std::lock_guard<std::recursive_mutex> lock(InstanceLock());
    pManager = s_pInstance.load(std::memory_order_acquire);
    if (!pManager && s_pBuilding) {
        // Called again from inside the LogMutex's creation (a failed labelling is
        // reported through the logger): hand out the manager being built, whose
        // loggers drop the report.
        pManager = s_pBuilding;
    } else if (!pManager) {
        s_pBuilding = new CLogManager();
        s_pBuilding->m_bBuilding = true;
        plat::HANDLE_T hMutex = TSCreateMutexAdv(nullptr, false, "LogMutex");
        if (g_hLogMutex && g_hLogMutex != hMutex)
            plat::CloseHandle(g_hLogMutex);
        g_hLogMutex = hMutex;
        s_pBuilding->m_bBuilding = false;
        pManager = s_pBuilding;
        s_pBuilding = nullptr;
        s_pInstance.store(pManager, std::memory_order_release);
    }
    return pManager;
}

void CLogManager::DeleteInstance()
{
    std::lock_guard<std::recursive_mutex> lock(InstanceLock());
    CLogManager* pManager = s_pInstance.exchange(nullptr, std::memory_order_acq_rel);
    delete pManager;
}

void CLogManager::Init(const char* szFolder, const char* szModuleName, int32_t nMaxFileSize, int32_t nMaxFileNumber,
                       int32_t nMaxLogLevel, bool bIsLogFileInfo)
{
    m_wstrFolder = AnsiToWide(szFolder ? szFolder : "");
    m_wstrModuleName = AnsiToWide(szModuleName ? szModuleName : "");
    m_nMaxFileSize = nMaxFileSize;
    m_nMaxFileNumber = nMaxFileNumber;
    m_nMaxLogLevel = nMaxLogLevel;
    m_bIsLogFileInfo = bIsLogFileInfo;
}

CLogger* CLogManager::GetLogger(const char* szName)
{
    if (m_bBuilding) {
        // No logger may take its settings before Init: reports made while the manager is
        // being built go to a logger that writes nothing.
        static CLogger* s_pDropLogger = new CLogger(L".", L"QL", L"", 0, kDefaultMaxFileNumber, INT32_MIN, false, true);
        return s_pDropLogger;
    }
    return FindOrCreateLogger(AnsiToWide(szName ? szName : ""));
}

CLogger* CLogManager::FindOrCreateLogger(const std::wstring& wstrName)
{
    for (CLogger* pLogger : m_vecLoggers) {
        if (pLogger->m_wstrName == wstrName)
            return pLogger;
    }
    CLogger* pLogger = new CLogger(m_wstrFolder, m_wstrModuleName, wstrName, m_nMaxFileSize, m_nMaxFileNumber,
                                   m_nMaxLogLevel, m_bIsLogFileInfo, false);
    m_vecLoggers.push_back(pLogger);
    return pLogger;
}

// ---------------------------------------------------------------------------------------
// CLogger

CLogger::CLogger(const std::wstring& wstrFolder, const std::wstring& wstrModuleName, const std::wstring& wstrName,
                 int32_t nMaxFileSize, int32_t nMaxFileNumber, int32_t nMaxLogLevel, bool bIsLogFileInfo, bool bDropAll)
    : m_wstrFolder(wstrFolder),
      m_wstrModuleName(wstrModuleName),
      m_wstrName(wstrName),
      m_nMaxFileSize(nMaxFileSize),
      m_nMaxFileNumber(nMaxFileNumber),
      m_nMaxLogLevel(nMaxLogLevel),
      m_bIsLogFileInfo(bIsLogFileInfo),
      m_pFile(nullptr),
      m_hLineMutex(nullptr),
      m_bDropAll(bDropAll)
{
}

CLogger::~CLogger()
{
    // A line of this thread that was begun and never written.
    if (t_line.pLogger == this)
        AbandonLine();
}

std::wstring CLogger::GetLevelName(int32_t nLevel)
{
    switch (nLevel) {
    case 1: return L"CRI";
    case 2: return L"ERR";
    case 3: return L"WRN";
    case 4: return L"INF";
    case 5: return L"DBG";
    default: return L"ERR";
    }
}

std::string CLogger::FormatTime(const char* szFormat) { return plat::FormatLocalTime(szFormat, 19); }

std::wstring CLogger::GetLogFilePath()
{
    const std::wstring wstrSep = SeparatorW();
    plat::FileStat st = {};
    if (plat::StatPath(WideToAnsi(m_wstrFolder + wstrSep), &st) == plat::Err::NotFound)
        m_wstrFolder = L".";

    const std::wstring wstrBase = m_wstrFolder + wstrSep + m_wstrModuleName + L"_";
    int32_t nNumber = 0;
    if (m_nMaxFileSize > 0) {
        if (m_nMaxFileNumber < 2)
            m_nMaxFileNumber = 2;
        if (m_nMaxFileNumber > kLargestFileNumber)
            m_nMaxFileNumber = kLargestFileNumber;
        bool bChosen = false;
        for (nNumber = 0; nNumber < m_nMaxFileNumber; ++nNumber) {
            const std::wstring wstrPath = wstrBase + std::to_wstring(nNumber) + L".log";
            if (plat::StatPath(WideToAnsi(wstrPath), &st) != plat::Err::Ok ||
                st.size < static_cast<int64_t>(m_nMaxFileSize)) {
                bChosen = true;
                break;
            }
        }
        if (!bChosen) {
            RotateLogFiles(wstrBase);
            nNumber = m_nMaxFileNumber - 1;
        }
    }
    return wstrBase + std::to_wstring(nNumber) + L".log";
}

void CLogger::RotateLogFiles(const std::wstring& wstrBase)
{
    plat::DeleteFilePath(WideToAnsi(wstrBase + L"0.log"));
    for (int32_t i = 0; i < m_nMaxFileNumber; ++i) {
        const std::string strFrom = WideToAnsi(wstrBase + std::to_wstring(i + 1) + L".log");
        plat::FileStat st = {};
        if (plat::StatPath(strFrom, &st) != plat::Err::Ok)
            break;
        plat::RenameNoReplace(strFrom, WideToAnsi(wstrBase + std::to_wstring(i) + L".log"));
    }
}

bool CLogger::OpenLogFile(int32_t* pnMissing, bool* pbAbandoned)
{
    *pnMissing = 0;
    *pbAbandoned = false;

    // After more than five lost lines only every hundredth line tries to open a file.
    int32_t nLost = g_nLogMissingLines.load();
    while (nLost > 5 && nLost % 100 != 0) {
        if (g_nLogMissingLines.compare_exchange_weak(nLost, nLost + 1))
            return false;
    }

    plat::HANDLE_T hMutex = g_hLogMutex;
    plat::WaitResult wr = hMutex ? plat::WaitMutex(hMutex, plat::WAIT_FOREVER) : plat::WaitResult::Failed;
    if (wr != plat::WaitResult::Acquired && wr != plat::WaitResult::Abandoned) {
        // Without the mutex the line is not attempted: nothing is owned, nothing is released.
        g_nLogMissingLines.fetch_add(1);
        return false;
    }
    *pbAbandoned = (wr == plat::WaitResult::Abandoned);

    if (m_pFile) {
        // Left open by a thread that ended in the middle of a line: end that line.
        fputc('\n', m_pFile);
        fclose(m_pFile);
        m_pFile = nullptr;
    }

    FILE* pFile = nullptr;
    for (int nAttempt = 0; nAttempt < kOpenAttempts; ++nAttempt) {
        const std::string strPath = WideToAnsi(GetLogFilePath());
        const plat::Err err = plat::OpenAppendText(strPath, &pFile);
        if (err == plat::Err::Ok && pFile)
            break;
        pFile = nullptr;
        // Denied access is retried only where it can pass (a viewer or another writer
        // holding the file); where it is permanent, retrying would only hold the mutex.
        if (err != plat::Err::AccessDenied || !plat::AccessDeniedIsTransient())
            break;
        if (nAttempt + 1 < kOpenAttempts)
            plat::SleepMs(kOpenRetryMs);
    }

    if (!pFile) {
        plat::ReleaseMutexHandle(hMutex);
        g_nLogMissingLines.fetch_add(1);
        return false;
    }

    m_pFile = pFile;
    m_hLineMutex = hMutex;
    t_line.pLogger = this;
    t_line.bFormatting = false;
    *pnMissing = g_nLogMissingLines.exchange(0);
    return true;
}

bool CLogger::BeginLine(int32_t nLevel, int32_t nLine, const char* szFile)
{
    if (m_bDropAll || nLevel > m_nMaxLogLevel)
        return false;

    if (t_line.pLogger) {
        // A line begun while TS_LOG formats this thread's open line comes from one of its
        // arguments: drop it and leave the open line, its file and the mutex alone.
        if (t_line.bFormatting)
            return false;
        // Otherwise the open line was begun and never written: end it, so that the
        // mutex is not kept, and go on with this one.
        t_line.pLogger->AbandonLine();
    }

    const char* szSource = SourceName(szFile ? szFile : "");

    int32_t nMissing = 0;
    bool bAbandoned = false;
    if (!OpenLogFile(&nMissing, &bAbandoned))
        return false;

    const std::string strTime = FormatTime("%Y-%m-%d %H:%M:%S");
    const long nPid = static_cast<long>(plat::ProcessId());
    const long nTid = static_cast<long>(plat::ThreadId());
    const std::string strName = WideToAnsi(m_wstrName);

    if (nMissing > 0) {
        fprintf(m_pFile, "%s - %ld - %s: ...ERROR: This file could not be opened. %ld logging line(s) are missing...\n",
                strTime.c_str(), nPid, strName.c_str(), static_cast<long>(nMissing));
    }
    if (bAbandoned && m_nMaxLogLevel >= TS_LOG_WRN) {
        fprintf(m_pFile, "%s - %04ld|%04ld - %s - %s - LogMutex was abandoned by its previous owner\n", strTime.c_str(),
                nPid, nTid, strName.c_str(), WideToAnsi(GetLevelName(TS_LOG_WRN)).c_str());
    }

    const std::string strLevel = WideToAnsi(GetLevelName(nLevel));
    if (m_bIsLogFileInfo && nLine >= 1 && *szSource) {
        fprintf(m_pFile, "%s - %04ld|%04ld - %s - %s -'%14s'[%03d] - ", strTime.c_str(), nPid, nTid, strName.c_str(),
                strLevel.c_str(), szSource, static_cast<int>(nLine));
    } else {
        fprintf(m_pFile, "%s - %04ld|%04ld - %s - %s - ", strTime.c_str(), nPid, nTid, strName.c_str(),
                strLevel.c_str());
    }
    return true;
}

bool CLogger::WriteV(const char* szFormat, va_list args)
{
    // Only the thread that began this logger's line may finish it.
    if (!m_pFile || t_line.pLogger != this)
        return false;
    if (szFormat)
        vfprintf(m_pFile, szFormat, args);
    fputc('\n', m_pFile);
    fclose(m_pFile);
    m_pFile = nullptr;
    t_line.pLogger = nullptr;
    t_line.bFormatting = false;
    plat::HANDLE_T hMutex = m_hLineMutex;
    m_hLineMutex = nullptr;
    if (hMutex)
        plat::ReleaseMutexHandle(hMutex);
    return true;
}

void CLogger::AbandonLine()
{
    if (m_pFile) {
        fputc('\n', m_pFile);
        fclose(m_pFile);
        m_pFile = nullptr;
    }
    if (t_line.pLogger == this) {
        t_line.pLogger = nullptr;
        t_line.bFormatting = false;
        plat::HANDLE_T hMutex = m_hLineMutex;
        m_hLineMutex = nullptr;
        if (hMutex)
            plat::ReleaseMutexHandle(hMutex);
    }
}

bool CLogger::Write(const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    const bool bWritten = WriteV(szFormat, args);
    va_end(args);
    return bWritten;
}

bool CLogger::OneShot(int32_t nLevel, const char* szFormat, va_list args)
{
    if (!BeginLine(nLevel, 0, ""))
        return false;
    return WriteV(szFormat, args);
}

bool CLogger::Error(const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    const bool bWritten = OneShot(TS_LOG_ERR, szFormat, args);
    va_end(args);
    return bWritten;
}

bool CLogger::Info(const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    const bool bWritten = OneShot(TS_LOG_INF, szFormat, args);
    va_end(args);
    return bWritten;
}

bool CLogger::Debug(const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    const bool bWritten = OneShot(TS_LOG_DBG, szFormat, args);
    va_end(args);
    return bWritten;
}

// ---------------------------------------------------------------------------------------
// CLogLineScope

CLogLineScope::CLogLineScope() : m_bMarked(false)
{
    if (t_line.pLogger && !t_line.bFormatting) {
        t_line.bFormatting = true;
        m_bMarked = true;
    }
}

CLogLineScope::~CLogLineScope()
{
    if (!m_bMarked)
        return;
    if (t_line.pLogger)
        t_line.pLogger->AbandonLine();  // Write was not reached
    else
        t_line.bFormatting = false;
}
