/*
 * Gives device paths short names from a table of eight entries that other processes map too, and
 * looks names up in either direction. GetShortDevName, QueryShortDevName, QueryDevPath and
 * RemoveShortDevName share one pattern: test the view and the argument, take the lock, work on the
 * table, unlock, return. FindEntry and FindFreeSlot do not lock, so their caller must hold the
 * lock until it has finished with the index they return. Text leaves the table as std::string
 * copies made under the lock, with each read bounded by its field.
 */
#include "common/sharedmem/ShortDevNameManager.h"

#include <cstdio>
#include <cstring>

namespace {

const char* const SHORT_NAME_MAPPING = "TSRN7E3C86A3-A547-47a5-9CAD-C514A96A85D0ShortDevNameShareMemory";
const char* const SHORT_NAME_MUTEX = "TSRN7E3C86A3-23BD-48fe-8754-F27551B47672ShortDevNameShareMemoryMutex";

// A path the table can hold: no embedded terminator and short enough for its field.
bool IsStorablePath(const std::string& strDevPath)
{
    // A path of 127 characters plus its terminator just fills the 128-byte field. An embedded NUL
    // would store a shorter path than the caller gave, and later look-ups would not match it.
    return strDevPath.size() <= CShortDevNameManager::MAX_PATH_LEN &&
           std::strlen(strDevPath.c_str()) == strDevPath.size();
}

// The short-name prefix of the path's kind, or null for a path that gets no short name.
const char* PrefixOfPath(const std::string& strDevPath)
{
    // The search is case-sensitive and the order decides: a path that contains both "disk" and
    // "hid" gets the first prefix.
    if (strDevPath.find("disk") != std::string::npos || strDevPath.find("cdrom") != std::string::npos)
        return "TESSARIN_UKEY";
    if (strDevPath.find("hid") != std::string::npos)
        return "TESSARIN_HKEY";
    // A bare drive such as "E:" matches; "E:\" has three characters and gets no name.
    if (strDevPath.size() == 2 && strDevPath[1] == ':')
        return "TESSARIN_SDKEY";
    return nullptr;
}

// The table holds the path when the field starts with it and ends it there; the field is
// never read past its end, whatever another process wrote into it.
bool FieldEquals(const char* pField, size_t nFieldSize, const std::string& str)
{
    // The size test must come first: it keeps the compared bytes and the terminator's index inside
    // the field.
    return str.size() < nFieldSize && std::memcmp(pField, str.data(), str.size()) == 0 && pField[str.size()] == '\0';
}

}  // namespace

uint32_t CShortDevNameManager::GetShareMemorySize() { return sizeof(ShortDevNameTable); }

const char* CShortDevNameManager::GetShareMemoryName() { return SHORT_NAME_MAPPING; }

const char* CShortDevNameManager::GetMutexName() { return SHORT_NAME_MUTEX; }

std::string CShortDevNameManager::ReadShortName(const ShortDevNameEntry& entry)
{
    size_t nLen = 0;
    // Stopping one byte before the end yields at most 19 characters, even when the field holds no
    // terminator.
    while (nLen < sizeof(entry.szShortName) - 1 && entry.szShortName[nLen] != '\0')
        ++nLen;
    return std::string(entry.szShortName, nLen);
}

std::string CShortDevNameManager::ReadDevPath(const ShortDevNameEntry& entry)
{
    size_t nLen = 0;
    while (nLen < sizeof(entry.szDevPath) - 1 && entry.szDevPath[nLen] != '\0')
        ++nLen;
    return std::string(entry.szDevPath, nLen);
}

int CShortDevNameManager::FindEntry(const std::string& strDevPath)
{
    ShortDevNameTable* pTable = Table();
    if (pTable->bInitialised != 1)
        return -1;
    for (int i = 0; i < ENTRY_COUNT; ++i) {
        if (pTable->bUsed[i] == 1 &&
            FieldEquals(pTable->entries[i].szDevPath, sizeof(pTable->entries[i].szDevPath), strDevPath))
            return i;
    }
    return -1;
}

int CShortDevNameManager::FindFreeSlot()
{
    if (m_pView == nullptr)
        return -1;
    // Only 1 marks an entry in use; any other value is a free (or damaged) entry that
    // the next assignment rewrites completely.
    ShortDevNameTable* pTable = Table();
    // The lowest index wins, so a number is reused: once entry 0 is freed, the next new device of
    // whichever kind gets 0.
    for (int i = 0; i < ENTRY_COUNT; ++i) {
        if (pTable->bUsed[i] != 1)
            return i;
    }
    return -1;
}

bool CShortDevNameManager::GetShortDevName(const std::string& strDevPath, std::string* pstrShortName)
{
    if (m_pView == nullptr || !IsStorablePath(strDevPath))
        return false;
    if (Lock() != TSR_OK)
        return false;

    bool bResult = false;
    ShortDevNameTable* pTable = Table();
    // Looking for the path first keeps its name stable: asking twice returns the same entry
    // instead of using up a second one.
    int i = FindEntry(strDevPath);
    if (i >= 0) {
        if (pstrShortName != nullptr)
            *pstrShortName = ReadShortName(pTable->entries[i]);
        bResult = true;
    } else {
        const char* szPrefix = PrefixOfPath(strDevPath);
        i = (szPrefix != nullptr) ? FindFreeSlot() : -1;
        if (i >= 0) {
            ShortDevNameEntry& entry = pTable->entries[i];
            std::memset(&entry, 0, sizeof(entry));
            // With entries 0 and 1 in use, "E:" becomes "TESSARIN_SDKEY2". The longest prefix has
            // 14 characters, so with one digit and the terminator it takes 16 of the 20 bytes.
            std::snprintf(entry.szShortName, sizeof(entry.szShortName), "%s%d", szPrefix, i);
            // The extra byte copies the terminator; IsStorablePath has limited the total to 128.
            std::memcpy(entry.szDevPath, strDevPath.c_str(), strDevPath.size() + 1);
            pTable->bUsed[i] = 1;
            // FindEntry and QueryDevPath ignore the table until this is 1, so without it the new
            // entry could not be found.
            pTable->bInitialised = 1;
            if (pstrShortName != nullptr)
                *pstrShortName = ReadShortName(entry);
            bResult = true;
        }
    }
    Unlock();
    return bResult;
}

bool CShortDevNameManager::QueryShortDevName(const std::string& strDevPath, std::string* pstrShortName)
{
    if (m_pView == nullptr || !IsStorablePath(strDevPath))
        return false;
    if (Lock() != TSR_OK)
        return false;
    const int i = FindEntry(strDevPath);
    if (i >= 0 && pstrShortName != nullptr)
        *pstrShortName = ReadShortName(Table()->entries[i]);
    Unlock();
    return i >= 0;
}

bool CShortDevNameManager::QueryDevPath(const std::string& strShortName, std::string* pstrDevPath)
{
    // No length test is needed for the name, since FieldEquals refuses one of 20 characters or
    // more.
    if (m_pView == nullptr || strShortName.empty() || std::strlen(strShortName.c_str()) != strShortName.size())
        return false;
    if (Lock() != TSR_OK)
        return false;
    ShortDevNameTable* pTable = Table();
    bool bFound = false;
    if (pTable->bInitialised == 1) {
        for (int i = 0; i < ENTRY_COUNT && !bFound; ++i) {
            const ShortDevNameEntry& entry = pTable->entries[i];
            if (pTable->bUsed[i] == 1 && FieldEquals(entry.szShortName, sizeof(entry.szShortName), strShortName)) {
                if (pstrDevPath != nullptr)
                    *pstrDevPath = ReadDevPath(entry);
                bFound = true;
            }
        }
    }
    Unlock();
    return bFound;
}

bool CShortDevNameManager::IsDevPathExist(const std::string& strDevPath)
{
    return QueryShortDevName(strDevPath, nullptr);
}

bool CShortDevNameManager::RemoveShortDevName(const std::string& strDevPath, const std::string& strShortName)
{
    if (m_pView == nullptr || !IsStorablePath(strDevPath))
        return false;
    if (Lock() != TSR_OK)
        return false;
    int i = FindEntry(strDevPath);
    // Another entry given to the path since (by another process) is not the caller's.
    if (i >= 0 && !strShortName.empty() && ReadShortName(Table()->entries[i]) != strShortName)
        i = -1;
    if (i >= 0) {
        ShortDevNameTable* pTable = Table();
        // Entries are never moved, because an entry's index is part of its name. bInitialised
        // stays 1 even when the last entry goes.
        pTable->bUsed[i] = 0;
        std::memset(&pTable->entries[i], 0, sizeof(pTable->entries[i]));
    }
    Unlock();
    return i >= 0;
}
