// Construction and destruction of the session-key, hash and MAC objects: the references
// they hold on their parents.
#include <cstring>

#include "gm/SKObjects/SKeyApplication.h"
#include "platform/PlatWipe.h"
#include "gm/SKObjects/SKeyContainer.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "gm/SKObjects/SKeyHash.h"
#include "gm/SKObjects/SKeyMAC.h"
#include "gm/SKObjects/SKeySymmKey.h"
#include "cspp11/TSSafeHelper/DigestBase.h"

namespace {
// The member is cleared before Release, so code reached from a destructor finds null rather than a
// dying object, and a second call does nothing.
template <class T>
void ReleaseRef(T*& p)
{
    if (p != nullptr) {
        T* q = p;
        p = nullptr;
        q->Release();
    }
}
// Returns its argument so that a reference can be taken inside an initialiser list; null passes
// through.
template <class T>
T* TakeRef(T* p)
{
    if (p != nullptr)
        p->AddRef();
    return p;
}
}  // namespace

// Holds application and device directly as well as the container, each with its own reference to
// give back in Close.
CSKeySymmKey::CSKeySymmKey(CSKeyContainer* pContainer)
    : CSKeyObject(SK_TYPE_SYMMKEY),
      m_pSKeyContainer(TakeRef(pContainer)),
      m_pSKeyApplication(TakeRef(pContainer != nullptr ? pContainer->GetApplication() : nullptr)),
      m_pSKeyDevice(TakeRef(pContainer != nullptr ? pContainer->GetDevice() : nullptr)),
      m_pISymmBase(nullptr)
{
    BindCipher();
}

CSKeySymmKey::CSKeySymmKey(CSKeyDevice* pDevice)
    : CSKeyObject(SK_TYPE_SYMMKEY),
      m_pSKeyContainer(nullptr),
      m_pSKeyApplication(nullptr),
      m_pSKeyDevice(TakeRef(pDevice)),
      m_pISymmBase(nullptr)
{
    BindCipher();
}

CSKeySymmKey::~CSKeySymmKey() { Close(); }

// Can run before the destructor, which calls it again: the members are null by then, so no
// reference is dropped twice.
u32 CSKeySymmKey::Close()
{
    DropCipher();
    ReleaseRef(m_pSKeyContainer);
    ReleaseRef(m_pSKeyApplication);
    ReleaseRef(m_pSKeyDevice);
    return 0;
}

CSKeyHash::CSKeyHash(CSKeyDevice* pDevice)
    : CSKeyObject(SK_TYPE_HASH), m_pSKeyDevice(TakeRef(pDevice)), m_pIHashBase(nullptr), m_bInit(0)
{
    // BindHash reads m_pSKeyDevice, so it has to follow the initialiser list.
    BindHash();
}

CSKeyHash::~CSKeyHash()
{
    // The hash object works with the device's IDevice, so it goes before the device reference.
    if (m_pIHashBase != nullptr) {
        m_pIHashBase->Release();
        m_pIHashBase = nullptr;
    }
    ReleaseRef(m_pSKeyDevice);
}

// The state starts at 0, SK_MAC_STATE_IDLE, so Update, Final and Calc refuse to work until Init
// succeeds.
CSKeyMAC::CSKeyMAC(CSKeySymmKey* pKey)
    : CSKeyObject(SK_TYPE_MAC), m_pSKeySymmKey(TakeRef(pKey)), m_ulPendingLen(0), m_nFlag(0), m_ulTotalLen(0)
{
    std::memset(m_byChain, 0, sizeof(m_byChain));
    std::memset(m_byPending, 0, sizeof(m_byPending));
}

CSKeyMAC::~CSKeyMAC()
{
    SecureZeroObject(m_byChain);
    SecureZeroObject(m_byPending);
    ReleaseRef(m_pSKeySymmKey);
}

CSKeyDevice* CSKeyMAC::RelatedDevice() const
{
    return m_pSKeySymmKey != nullptr ? m_pSKeySymmKey->GetDevice() : nullptr;
}
