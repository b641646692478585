// The one handle type of the POSIX backend: every HANDLE_T points to a CPosixObject.
#pragma once

#include <cstdint>

#include "platform/PlatTypes.h"

namespace plat {

enum class ObjKind : uint32_t {
    Mutex = 0x4D545831u,    // 'MTX1'
    Mapping = 0x4D415031u,  // 'MAP1'
    Thread = 0x54485231u,   // 'THR1'
    Event = 0x45565431u,    // 'EVT1'
    Process = 0x50524331u,  // 'PRC1'
};

class CPosixObject {
public:
    explicit CPosixObject(ObjKind kind) : m_eKind(kind) {}
    virtual ~CPosixObject() { m_eKind = static_cast<ObjKind>(0); }
    ObjKind Kind() const { return m_eKind; }
    // Called by CloseHandle; deletes the object unless it must outlive its handle.
    virtual void Close() { delete this; }

    CPosixObject(const CPosixObject&) = delete;
    CPosixObject& operator=(const CPosixObject&) = delete;

private:
    ObjKind m_eKind;
};

// The object behind a handle when it is of the wanted kind, else null.
template <class T>
T* HandleAs(HANDLE_T h, ObjKind kind)
{
    if (h == nullptr)
        return nullptr;
    CPosixObject* p = static_cast<CPosixObject*>(h);
    if (p->Kind() != kind)
        return nullptr;
    return static_cast<T*>(p);
}

}  // namespace plat
