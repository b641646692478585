// An independent view of a named shared mapping, as another process or module sees it:
// the tests read and write its bytes directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/PlatShm.h"
#include "platform/PlatSync.h"

namespace testsupport {

// Acquires a mapping handle and then a view of it, gives byte-level access through that view, and
// releases both at destruction. If either step fails the view stays null, so Ok() must be true
// before the bytes are used. Callers keep every offset and length within nSize.
class CRawMapping {
public:
    // Opens the mapping by its name, or creates it when bCreate is set.
    CRawMapping(const std::string& strName, size_t nSize, bool bCreate = false) : m_nSize(nSize)
    {
        plat::Err err = bCreate ? plat::CreateMapping(strName, nSize, &m_hMapping, &m_bCreated)
                                : plat::OpenMapping(strName, nSize, &m_hMapping);
        if (err == plat::Err::Ok && m_hMapping != nullptr)
            m_pView = static_cast<uint8_t*>(plat::MapView(m_hMapping, nSize));
    }
    ~CRawMapping()
    {
        // A handle can be open with no view when mapping failed, so each is tested separately.
        if (m_pView != nullptr)
            plat::UnmapView(m_pView, m_nSize);
        if (m_hMapping != nullptr)
            plat::CloseHandle(m_hMapping);
    }
    // A copy would unmap the same view and close the same handle twice.
    CRawMapping(const CRawMapping&) = delete;
    CRawMapping& operator=(const CRawMapping&) = delete;

    bool Ok() const { return m_pView != nullptr; }
    bool Created() const { return m_bCreated; }
    uint8_t* Data() { return m_pView; }
    bool AllZero(size_t nOffset, size_t nLen) const
    {
        // A zero length yields true without reading the view.
        for (size_t i = 0; i < nLen; ++i)
            if (m_pView[nOffset + i] != 0)
                return false;
        return true;
    }
    // Copies up to the first zero byte, which must lie within the view.
    std::string CString(size_t nOffset) const { return std::string(reinterpret_cast<const char*>(m_pView + nOffset)); }
    uint32_t LE32(size_t nOffset) const
    {
        // Assembled bytewise, so host byte order and alignment don't matter: 78 56 34 12 gives
        // 0x12345678.
        return static_cast<uint32_t>(m_pView[nOffset]) | (static_cast<uint32_t>(m_pView[nOffset + 1]) << 8) |
               (static_cast<uint32_t>(m_pView[nOffset + 2]) << 16) |
               (static_cast<uint32_t>(m_pView[nOffset + 3]) << 24);
    }
    void PutLE32(size_t nOffset, uint32_t n)
    {
        for (int i = 0; i < 4; ++i)
            m_pView[nOffset + i] = static_cast<uint8_t>(n >> (8 * i));
    }

protected:
    plat::HANDLE_T m_hMapping = nullptr;
    uint8_t* m_pView = nullptr;
    size_t m_nSize;
    bool m_bCreated = false;
};

}  // namespace testsupport
