// Construction and destruction of the session-key, hash and MAC objects: the references
// they hold on their parents.
#include "gm/SKObjects/SKeyApplication.h"
#include "gm/SKObjects/SKeyContainer.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "gm/SKObjects/SKeyHash.h"
#include "gm/SKObjects/SKeyMAC.h"
#include "gm/SKObjects/SKeySymmKey.h"

namespace {
template <class T>
void ReleaseRef(T*& p)
{
    if (p != nullptr) {
        T* q = p;
        p = nullptr;
        q->Release();
    }
}
template <class T>
T* TakeRef(T* p)
{
    if (p != nullptr)
        p->AddRef();
    return p;
}
}  // namespace

CSKeySymmKey::CSKeySymmKey(CSKeyContainer* pContainer)
    : CSKeyObject(SK_TYPE_SYMMKEY),
      m_pSKeyContainer(TakeRef(pContainer)),
      m_pSKeyApplication(TakeRef(pContainer != nullptr ? pContainer->GetApplication() : nullptr)),
      m_pSKeyDevice(TakeRef(pContainer != nullptr ? pContainer->GetDevice() : nullptr))
{
}

CSKeySymmKey::CSKeySymmKey(CSKeyDevice* pDevice)
    : CSKeyObject(SK_TYPE_SYMMKEY),
      m_pSKeyContainer(nullptr),
      m_pSKeyApplication(nullptr),
      m_pSKeyDevice(TakeRef(pDevice))
{
}

CSKeySymmKey::~CSKeySymmKey()
{
    ReleaseRef(m_pSKeyContainer);
    ReleaseRef(m_pSKeyApplication);
    ReleaseRef(m_pSKeyDevice);
}

CSKeyHash::CSKeyHash(CSKeyDevice* pDevice) : CSKeyObject(SK_TYPE_HASH), m_pSKeyDevice(TakeRef(pDevice)) {}

CSKeyHash::~CSKeyHash() { ReleaseRef(m_pSKeyDevice); }

CSKeyMAC::CSKeyMAC(CSKeySymmKey* pKey) : CSKeyObject(SK_TYPE_MAC), m_pSKeySymmKey(TakeRef(pKey)) {}

CSKeyMAC::~CSKeyMAC() { ReleaseRef(m_pSKeySymmKey); }

CSKeyDevice* CSKeyMAC::RelatedDevice() const
{
    return m_pSKeySymmKey != nullptr ? m_pSKeySymmKey->GetDevice() : nullptr;
}
