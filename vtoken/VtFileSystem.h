// The virtual token's file system: the master file, directories below it and elementary
// files, each with the attributes that CREATE FILE gave it.
//
// Room: the master file spans the whole card (its capacity is the card's, whatever size
// its CREATE FILE named); every other directory has the size it was created with. A file
// takes its size out of its parent directory's room, so a directory's free room is its
// capacity minus the sizes of its direct children. Key records live in their key file and
// take its room, not the directory's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vtoken/VtKeyRecord.h"

namespace vtoken {

enum EVtFileKind : uint8_t {
    VT_FILE_MF = 0,
    VT_FILE_DF = 1,
    VT_FILE_EF = 2,
};

// Elementary-file type bytes as CREATE FILE sends them.
enum : uint8_t {
    VT_EF_BINARY = 0x00,
    VT_EF_TYPE01 = 0x01,
    VT_EF_TYPE02 = 0x02,
    VT_EF_TYPE03 = 0x03,
    VT_EF_PRIVATE_KEY = 0x04,
    VT_EF_KEY_FILE = 0x1E,
};

const uint16_t VT_FID_MF = 0x3F00;
const size_t VT_MAX_DF_NAME = 16;
// Depth of the tree counted in directories, the master file included.
const size_t VT_MAX_DF_DEPTH = 4;

class CVtFile {
public:
    CVtFile() = default;
    CVtFile(const CVtFile&) = delete;
    CVtFile& operator=(const CVtFile&) = delete;

    bool IsDF() const { return m_eKind != VT_FILE_EF; }
    // Elementary files whose content READ and UPDATE BINARY reach.
    bool IsTransparent() const
    {
        return m_eKind == VT_FILE_EF && (m_byType == VT_EF_BINARY || m_byType == VT_EF_PRIVATE_KEY);
    }
    bool IsKeyFile() const { return m_eKind == VT_FILE_EF && m_byType == VT_EF_KEY_FILE; }
    CVtFile* FindChild(uint16_t wFid) const;
    // Directories: the first key file among the children, or null.
    CVtFile* KeyFile() const;
    // Key files: the record of a key type and id, or null.
    SVtKeyRecord* FindKey(uint8_t byType, uint8_t byId);
    const SVtKeyRecord* FindKey(uint8_t byType, uint8_t byId) const;
    // Key files: the room the records take.
    size_t KeyRoom() const;
    // Sum of the sizes of the direct children.
    uint32_t UsedRoom() const;
    // Number of directories from the master file down to this one (the MF is 1).
    size_t Depth() const;

    EVtFileKind m_eKind = VT_FILE_EF;
    uint16_t m_wFid = 0;
    uint8_t m_byType = 0;  // elementary files only
    uint32_t m_nSize = 0;  // as CREATE FILE gave it
    uint8_t m_byAccess[4] = {0, 0, 0, 0};
    std::vector<uint8_t> m_vecExtra;      // the command's bytes after the access bytes (not the name)
    std::vector<uint8_t> m_vecName;       // directory name
    std::vector<uint8_t> m_vecContent;    // transparent elementary files: m_nSize bytes
    std::vector<SVtKeyRecord> m_vecKeys;  // key files: the records in the order of installing
    CVtFile* m_pParent = nullptr;
    std::vector<std::unique_ptr<CVtFile>> m_vecChildren;
};

class CVtFileSystem {
public:
    CVtFileSystem() = default;
    CVtFileSystem(const CVtFileSystem&) = delete;
    CVtFileSystem& operator=(const CVtFileSystem&) = delete;
    CVtFileSystem(CVtFileSystem&&) = default;
    CVtFileSystem& operator=(CVtFileSystem&&) = default;

    // The room a directory holds: the card capacity for the master file.
    uint32_t Capacity(const CVtFile& df, uint32_t nCardCapacity) const;
    uint32_t FreeRoom(const CVtFile& df, uint32_t nCardCapacity) const;

    // Adds a child to a directory (no checks: the commands make them).
    CVtFile* AddChild(CVtFile& parent, std::unique_ptr<CVtFile> pChild);
    // Removes a child with everything below it; the selection is moved off it.
    void RemoveChild(CVtFile& parent, const CVtFile* pChild);
    // Removes the whole file system.
    void Erase();

    // The file ids from the master file down to the file (empty for null).
    static std::vector<uint16_t> PathOf(const CVtFile* pFile);
    // The file at a path that starts with the master file, or null.
    CVtFile* Resolve(const std::vector<uint16_t>& vecPath) const;

    std::unique_ptr<CVtFile> m_pMF;
    CVtFile* m_pCurDF = nullptr;  // null only without a master file (or before it is selected)
    CVtFile* m_pCurEF = nullptr;  // the selected elementary file of m_pCurDF, or null
};

}  // namespace vtoken
