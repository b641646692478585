// The log configuration of the registry, the start-up header line and the string
// conversions of the logger.
#include <cctype>
#include <cstring>

#include "common/log/Logger.h"
#include "common/security/TSSecurity.h"
#include "platform/PlatFile.h"
#include "platform/PlatRegistry.h"
#include "platform/PlatTime.h"

namespace {

const char kLogConfigKey[] = "SOFTWARE\\Tessarin\\ZMT300\\LOG_CONFIG\\GM";
const char kModuleName[] = "ZMT300_GM";
const char kFolderName[] = "ZMT300Log";
// LogFolder is read into a buffer of this many bytes, terminator included.
const size_t kFolderBufferBytes = 260;

bool EndsWithNoCase(const std::string& str, const std::string& suffix)
{
    if (str.size() < suffix.size())
        return false;
    const size_t nOffset = str.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(str[nOffset + i])) !=
            std::tolower(static_cast<unsigned char>(suffix[i])))
            return false;
    }
    return true;
}

// A numeric value is the first four bytes of its data, little-endian, whatever its type.
bool ReadNumber(plat::REGKEY_T hKey, const char* szName, int32_t* pnValue)
{
    plat::RegValue value;
    if (plat::RegQuery(hKey, szName, &value) != plat::Err::Ok)
        return false;
    if (value.data.size() < 4)
        return false;
    const uint32_t u = static_cast<uint32_t>(value.data[0]) | (static_cast<uint32_t>(value.data[1]) << 8) |
                       (static_cast<uint32_t>(value.data[2]) << 16) | (static_cast<uint32_t>(value.data[3]) << 24);
    *pnValue = static_cast<int32_t>(u);
    return true;
}

// LogFolder: a text of at most 259 bytes, taken up to its terminator.
bool ReadFolder(plat::REGKEY_T hKey, std::string* pstrFolder)
{
    plat::RegValue value;
    if (plat::RegQuery(hKey, "LogFolder", &value) != plat::Err::Ok)
        return false;
    if (value.data.size() > kFolderBufferBytes)
        return false;
    const void* pNul = value.data.empty() ? nullptr : std::memchr(value.data.data(), 0, value.data.size());
    size_t nLen = pNul ? static_cast<size_t>(static_cast<const uint8_t*>(pNul) - value.data.data()) : value.data.size();
    if (!pNul && nLen >= kFolderBufferBytes)
        return false;  // no room for the terminator
    // An empty folder would put the files at the root of the drive: keep the default.
    if (nLen == 0)
        return false;
    pstrFolder->assign(reinterpret_cast<const char*>(value.data.data()), nLen);
    return true;
}

}  // namespace

std::string LogDefaultFolder(const std::string& strTempPath, bool bLowIntegrity)
{
    const std::string strSep(1, plat::PathSeparator());
    std::string strPath = strTempPath;
    if (!strPath.empty() && strPath.back() != plat::PathSeparator())
        strPath += strSep;
    if (!bLowIntegrity)
        return strPath + kFolderName;
    if (EndsWithNoCase(strPath, strSep + "Low" + strSep))
        return strPath + kFolderName;
    return strPath + "Low" + strSep + kFolderName;
}

void ReadLogConfig(LogConfig* pConfig)
{
    const bool bLowIntegrity = IsLowIntegrityProcess();
    pConfig->strFolder = LogDefaultFolder(plat::TempPath(), bLowIntegrity);
    pConfig->nMaxFileSize = 0xA00000;
    pConfig->nMaxFileNumber = 2;
    pConfig->nMaxLogLevel = 2;
    pConfig->bIsLogFileInfo = false;

    plat::REGKEY_T hKey = nullptr;
    if (plat::RegOpenLocalMachineKey(kLogConfigKey, &hKey) != plat::Err::Ok || !hKey)
        return;
    if (!bLowIntegrity) {
        std::string strFolder;
        if (ReadFolder(hKey, &strFolder))
            pConfig->strFolder = strFolder;
    }
    ReadNumber(hKey, "MaxFileNumber", &pConfig->nMaxFileNumber);
    ReadNumber(hKey, "MaxFileSize", &pConfig->nMaxFileSize);
    ReadNumber(hKey, "MaxLogLevel", &pConfig->nMaxLogLevel);
    int32_t nIsLogFileInfo = 0;
    if (ReadNumber(hKey, "IsLogFileInfo", &nIsLogFileInfo))
        pConfig->bIsLogFileInfo = (nIsLogFileInfo != 0);
    plat::RegCloseKey(hKey);
}

void InitLogConfig()
{
    LogConfig config;
    ReadLogConfig(&config);
    plat::CreateDir(config.strFolder);
    CLogManager::GetInstance()->Init(config.strFolder.c_str(), kModuleName, config.nMaxFileSize, config.nMaxFileNumber,
                                     config.nMaxLogLevel, config.bIsLogFileInfo);
}

void WriteLogHeader()
{
    std::string strExe = plat::ExecutablePath();
    const size_t nCut = strExe.find_last_of("\\/");
    const std::string strProcess = (nCut == std::string::npos) ? strExe : strExe.substr(nCut + 1);
    const plat::OsVersion os = plat::GetOsVersion();
    CLogManager::GetInstance()->GetLogger("")->Info(
        "----- PID : %04d | ProcessName : %s [%s] | CompileTime : %s %s | OS:%d.%d Build:%d---------",
        static_cast<int>(plat::ProcessId()), strProcess.c_str(), "x64", __DATE__, __TIME__, static_cast<int>(os.major),
        static_cast<int>(os.minor), static_cast<int>(os.build));
}

// Narrow strings are bytes of the system's code page and every wide string of the logger
// is converted back before it reaches the system, so a byte-for-byte widening keeps
// every narrow text exactly.
std::wstring AnsiToWide(const std::string& str)
{
    std::wstring wstr;
    wstr.reserve(str.size());
    for (char c : str)
        wstr.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return wstr;
}

std::string WideToAnsi(const std::wstring& wstr)
{
    std::string str;
    str.reserve(wstr.size());
    for (wchar_t wc : wstr) {
        const uint32_t u = static_cast<uint32_t>(wc);
        str.push_back(u <= 0xFF ? static_cast<char>(u) : '?');
    }
    return str;
}
