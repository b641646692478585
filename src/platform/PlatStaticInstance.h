// A process-wide service object in static storage that is never destroyed: no exit-time
// destructor runs while other threads may still use it, and nothing is left on the heap
// when the library is unloaded.
#pragma once

#include <new>
#include <utility>

namespace plat {

template <class T>
class CStaticInstance {
public:
    template <class... A>
    explicit CStaticInstance(A&&... args)
    {
        new (m_abStorage) T(std::forward<A>(args)...);
    }
    T* Get() { return std::launder(reinterpret_cast<T*>(m_abStorage)); }

private:
    alignas(T) unsigned char m_abStorage[sizeof(T)];
};

}  // namespace plat
