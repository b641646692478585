// The object operations of a session: creating, copying, destroying, searching and reading
// or changing objects under the session rules, and the two checks the cryptographic
// operations run on the objects they are handed.
//
// The session rules are checked against the values an object is about to get before
// anything is written to the token, and once more on the finished object. An object that
// fails after it was made is deleted, never released: it may share token files with
// another object (a copy of a token key keeps its file id).
#include <cstring>
#include <vector>

#include "common/log/Logger.h"
#include "cspp11/TSSafeHelper/Object/AttributeMap.h"
#include "cspp11/TSSafeHelper/Object/Object.h"
#include "cspp11/TSSafeHelper/Session.h"
#include "cspp11/TSSafeHelper/SessionObjectUtil.h"
#include "cspp11/TSSafeHelper/Token.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"

// ---- attribute reads ---------------------------------------------------------------------

u8 ObjectFlag(IObject* pObject, CK_ATTRIBUTE_TYPE type)
{
    u8 b = 0;
    CK_ATTRIBUTE a{type, &b, 1};
    const u32 n = 1;
    if (pObject == nullptr || pObject->GetAttributeValue(&a, &n) != CKR_OK || a.ulValueLen != 1)
        return 0;
    return b;
}

u32 ObjectU32(IObject* pObject, CK_ATTRIBUTE_TYPE type)
{
    u32 v = 0;
    CK_ATTRIBUTE a{type, &v, sizeof(v)};
    const u32 n = 1;
    if (pObject == nullptr || pObject->GetAttributeValue(&a, &n) != CKR_OK || a.ulValueLen != sizeof(v))
        return 0;
    return v;
}

u16 ObjectFid(IObject* pObject)
{
    u16 w = 0;
    CK_ATTRIBUTE a{CKA_VENDOR_OBJECT_FID, &w, sizeof(w)};
    const u32 n = 1;
    if (pObject == nullptr || pObject->GetAttributeValue(&a, &n) != CKR_OK || a.ulValueLen != sizeof(w))
        return 0;
    return w;
}

u8 TemplateFlag(const CK_ATTRIBUTE* pTemplate, const u32* pnCount, CK_ATTRIBUTE_TYPE type, u8 byDefault)
{
    if (pTemplate == nullptr || pnCount == nullptr)
        return byDefault;
    for (u32 i = 0; i < *pnCount; ++i)
        if (pTemplate[i].type == type)
            return pTemplate[i].pValue != nullptr && pTemplate[i].ulValueLen >= 1
                       ? *static_cast<const u8*>(pTemplate[i].pValue)
                       : 0;
    return byDefault;
}

// ---- token object list -------------------------------------------------------------------

// The token's list holds handles: each resolves through the token manager, so an object a
// reload or another session ended is simply absent, and a caller's pointer is only
// compared, never followed.
std::vector<IObject*> TokenObjectList(CToken* pToken, u32 bCheck)
{
    std::vector<IObject*> out;
    CTokenMgr* pMgr = CTokenMgr::ExistingInstance();
    if (pToken == nullptr || pMgr == nullptr)
        return out;
    for (u32 h : pToken->GetObjectList(bCheck))
        if (IObject* p = pMgr->GetObject(h))
            out.push_back(p);
    return out;
}

bool TokenHoldsObject(CToken* pToken, IObject* pObject)
{
    if (pToken == nullptr || pObject == nullptr)
        return false;
    for (IObject* p : TokenObjectList(pToken, 0))
        if (p == pObject)
            return true;
    return false;
}

CK_RV TokenAddObject(CToken* pToken, IObject* pObject)
{
    return pToken != nullptr ? pToken->AddObject(pObject) : CKR_GENERAL_ERROR;
}

void TokenDestroyObject(CToken* pToken, IObject* pObject)
{
    if (pToken != nullptr)
        pToken->DestroyObject(pObject);
}

// ---- checks ------------------------------------------------------------------------------

bool CSession::UserLoggedIn() const
{
    return m_sessionInfo.state == CKS_RO_USER_FUNCTIONS || m_sessionInfo.state == CKS_RW_USER_FUNCTIONS;
}

bool CSession::HoldsSessionObject(IObject* pObject) const
{
    for (IObject* p : m_lstSessionObjects)
        if (p == pObject)
            return true;
    return false;
}

CK_RV CSession::_CheckObjectHandle(IObject* pObject)
{
    if (pObject == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (HoldsSessionObject(pObject))
        return CKR_OK;
    return TokenHoldsObject(m_pToken, pObject) ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

CK_RV CSession::_CheckObjectUse(IObject* pObject)
{
    CK_RV rv = _CheckObjectHandle(pObject);
    if (rv == CKR_OK && ObjectFlag(pObject, CKA_PRIVATE) && !UserLoggedIn())
        rv = CKR_USER_NOT_LOGGED_IN;
    return rv;
}

CK_RV CSession::CheckSessionStateFor(u8 bToken, u8 bPrivate) const
{
    const u32 st = m_sessionInfo.state;
    if (bToken && (st == CKS_RO_PUBLIC_SESSION || st == CKS_RO_USER_FUNCTIONS))
        return CKR_SESSION_READ_ONLY;
    if (bPrivate && !UserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

CK_RV CSession::_IsMatchObjectAndSessionState(IObject* pObject)
{
    if (pObject == nullptr)
        return CKR_OBJECT_HANDLE_INVALID;
    return CheckSessionStateFor(ObjectFlag(pObject, CKA_TOKEN), ObjectFlag(pObject, CKA_PRIVATE));
}

void CSession::AddSessionObject(IObject* pObject)
{
    if (pObject != nullptr)
        m_lstSessionObjects.push_back(pObject);
}

void CSession::DestroySessionObjects()
{
    std::list<IObject*> lst;
    lst.swap(m_lstSessionObjects);
    for (IObject* p : lst)
        delete p;
    m_lstFind.clear();
    m_bFindActive = 0;
}

void CSession::DropPrivateObjects()
{
    for (SCryptContext* p : {&m_encrypt, &m_decrypt})
        if (p->bActive && p->bPrivateKeyObj)
            _ResetCryptContext(*p);
    for (SSignContext* p : {&m_sign, &m_verify})
        if (p->bActive && p->bPrivateKeyObj)
            _ResetSignContext(*p);
    for (auto it = m_lstSessionObjects.begin(); it != m_lstSessionObjects.end();) {
        if (ObjectFlag(*it, CKA_PRIVATE)) {
            delete *it;
            it = m_lstSessionObjects.erase(it);
        } else {
            ++it;
        }
    }
}

// A finished object joins the token's list or the session's by its CKA_TOKEN. A token
// object the list cannot take is deleted, not released: an object bound to files it did not
// write (a copy, or one made with a file id) must not remove them.
static CK_RV PlaceObject(CSession* pSession, CToken* pToken, IObject* pObject)
{
    if (!ObjectFlag(pObject, CKA_TOKEN)) {
        pSession->AddSessionObject(pObject);
        return CKR_OK;
    }
    CK_RV rv = TokenAddObject(pToken, pObject);
    if (rv != CKR_OK)
        delete pObject;
    return rv;
}

// ---- create, copy, destroy ---------------------------------------------------------------

CK_RV CSession::CreateObject(CK_ATTRIBUTE* pTemplate, const u32* pnCount, u32* phObject)
{
    if (IsRemovedFlagSet())
        return CKR_DEVICE_REMOVED;
    if (phObject == nullptr)
        return CKR_ARGUMENTS_BAD;
    *phObject = 0;
    if (pTemplate == nullptr) {
        TS_LOG(TS_LOG_ERR, "IObject::CreateIObject failed.rv = 0x%08x", CKR_ARGUMENTS_BAD);
        return CKR_ARGUMENTS_BAD;
    }
    if (pnCount != nullptr && CAttributeMap::HasMissingValue(pTemplate, *pnCount))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    IObject* pObj = nullptr;
    CK_RV rv = IObject::CreateIObject(m_pToken->GetDevice(), pTemplate, pnCount, &pObj);
    if (rv != CKR_OK) {
        TS_LOG(TS_LOG_ERR, "IObject::CreateIObject failed.rv = 0x%08x", rv);
        return rv;
    }
    // The values the object will have: the template's, else the class's defaults. Nothing
    // is written to the token before the session may make such an object.
    rv = CheckSessionStateFor(TemplateFlag(pTemplate, pnCount, CKA_TOKEN, ObjectFlag(pObj, CKA_TOKEN)),
                              TemplateFlag(pTemplate, pnCount, CKA_PRIVATE, ObjectFlag(pObj, CKA_PRIVATE)));
    if (rv != CKR_OK) {
        TS_LOG(TS_LOG_ERR, "_IsMatchObjectAndSessionState failed.rv = 0x%08x", rv);
        delete pObj;
        return rv;
    }
    rv = pObj->Create(pTemplate, pnCount);
    if (rv != CKR_OK) {
        TS_LOG(TS_LOG_ERR, "pIObject->Create failed.rv = 0x%08x", rv);
        delete pObj;
        return rv;
    }
    rv = _IsMatchObjectAndSessionState(pObj);
    if (rv != CKR_OK) {
        TS_LOG(TS_LOG_ERR, "_IsMatchObjectAndSessionState failed.rv = 0x%08x", rv);
        delete pObj;
        return rv;
    }
    const u32 h = pObj->GetHandle();
    rv = PlaceObject(this, m_pToken, pObj);
    if (rv == CKR_OK)
        *phObject = h;
    return rv;
}

CK_RV CSession::CopyObject(IObject* pSource, const CK_ATTRIBUTE* pTemplate, const u32* pnCount, u32* phObject)
{
    if (IsRemovedFlagSet())
        return CKR_DEVICE_REMOVED;
    if (phObject == nullptr)
        return CKR_ARGUMENTS_BAD;
    *phObject = 0;
    if (pnCount != nullptr && CAttributeMap::HasMissingValue(pTemplate, *pnCount))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_RV rv = _CheckObjectHandle(pSource);
    if (rv != CKR_OK)
        return rv;
    // A private source is out of reach without a user, whatever the copy would be.
    if (ObjectFlag(pSource, CKA_PRIVATE) && !UserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    rv = CheckSessionStateFor(TemplateFlag(pTemplate, pnCount, CKA_TOKEN, ObjectFlag(pSource, CKA_TOKEN)),
                              TemplateFlag(pTemplate, pnCount, CKA_PRIVATE, ObjectFlag(pSource, CKA_PRIVATE)));
    if (rv != CKR_OK)
        return rv;
    IObject* pNew = nullptr;
    rv = pSource->Copy(pTemplate, pnCount, &pNew);
    if (rv != CKR_OK)
        return rv;
    if (pNew == nullptr)
        return CKR_GENERAL_ERROR;
    rv = _IsMatchObjectAndSessionState(pNew);
    if (rv != CKR_OK) {
        delete pNew;
        return rv;
    }
    const u32 h = pNew->GetHandle();
    rv = PlaceObject(this, m_pToken, pNew);
    if (rv == CKR_OK)
        *phObject = h;
    return rv;
}

CK_RV CSession::DestroyObject(IObject* pObject)
{
    if (pObject == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (HoldsSessionObject(pObject)) {
        if (ObjectFlag(pObject, CKA_PRIVATE) && !UserLoggedIn())
            return CKR_USER_NOT_LOGGED_IN;
        m_lstSessionObjects.remove(pObject);
        pObject->Release();
        return CKR_OK;
    }
    if (!TokenHoldsObject(m_pToken, pObject))
        return CKR_OBJECT_HANDLE_INVALID;
    const u32 st = m_sessionInfo.state;
    if (st != CKS_RW_PUBLIC_SESSION && st != CKS_RW_USER_FUNCTIONS && st != CKS_RW_SO_FUNCTIONS)
        return CKR_SESSION_READ_ONLY;
    if (ObjectFlag(pObject, CKA_PRIVATE) && !UserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    bool bDestroy = false;
    switch (ObjectU32(pObject, CKA_CLASS)) {
    case CKO_DATA:
    case CKO_CERTIFICATE:
    case CKO_PUBLIC_KEY: bDestroy = true; break;
    case CKO_PRIVATE_KEY:
        if (st != CKS_RW_USER_FUNCTIONS)
            return CKR_USER_NOT_LOGGED_IN;
        bDestroy = true;
        break;
    case CKO_SECRET_KEY:
        // Token secret keys have no file: any read-write session may end them.
        bDestroy = ObjectFid(pObject) == 0;
        break;
    default: break;
    }
    if (bDestroy)
        TokenDestroyObject(m_pToken, pObject);
    return CKR_OK;
}

// ---- attributes --------------------------------------------------------------------------

CK_RV CSession::GetAttributeValue(IObject* pObject, CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    CK_RV rv = _CheckObjectHandle(pObject);
    if (rv != CKR_OK)
        return rv;
    if (ObjectFlag(pObject, CKA_PRIVATE) && !UserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    return pObject->GetAttributeValue(pTemplate, pnCount);
}

CK_RV CSession::SetAttributeValue(IObject* pObject, const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    CK_RV rv = _CheckObjectHandle(pObject);
    if (rv != CKR_OK)
        return rv;
    rv = _IsMatchObjectAndSessionState(pObject);
    if (rv != CKR_OK)
        return rv;
    if (pnCount != nullptr && CAttributeMap::HasMissingValue(pTemplate, *pnCount))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return pObject->SetAttributeValue(pTemplate, pnCount);
}

// ---- search ------------------------------------------------------------------------------

CK_RV CSession::FindObjectsInit(const CK_ATTRIBUTE* pTemplate, const u32* pnCount)
{
    static const char kFunc[] = "CSession::FindObjectsInit";
    TS_LOG(TS_LOG_DBG, "Enter %s.", kFunc);
    if (m_sessionInfo.ulDeviceError != 0) {
        TS_LOG(TS_LOG_ERR, "CSession::FindObjectsInit return CKR_DEVICE_ERROR. m_sessionInfo.ulDeviceError=%d",
               m_sessionInfo.ulDeviceError);
        return CKR_DEVICE_ERROR;
    }
    if (m_bFindActive) {
        TS_LOG(TS_LOG_ERR, "CSession::FindObjectsInit return CKR_OPERATION_ACTIVE. m_bFindActive=%d", m_bFindActive);
        return CKR_OPERATION_ACTIVE;
    }
    if (pnCount != nullptr && CAttributeMap::HasMissingValue(pTemplate, *pnCount))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    std::vector<IObject*> vecCandidates;
    for (IObject* p : m_lstSessionObjects)
        if (p->IsMatch(pTemplate, pnCount))
            vecCandidates.push_back(p);
    for (IObject* p : TokenObjectList(m_pToken, 1))
        if (p->IsMatch(pTemplate, pnCount))
            vecCandidates.push_back(p);
    const bool bUser = UserLoggedIn();
    m_lstFind.clear();
    for (IObject* p : vecCandidates)
        if (bUser || !ObjectFlag(p, CKA_PRIVATE))
            m_lstFind.push_back(p->GetHandle());
    m_bFindActive = 1;
    TS_LOG(TS_LOG_DBG, "Exit %s. rv = 0x%08x", kFunc, CKR_OK);
    return CKR_OK;
}

CK_RV CSession::FindObjects(u32* phObjects, const u32* pnMax, u32* pnCount)
{
    if (m_sessionInfo.ulDeviceError != 0)
        return CKR_DEVICE_ERROR;
    if (phObjects == nullptr || pnMax == nullptr || *pnMax == 0 || pnCount == nullptr)
        return CKR_ARGUMENTS_BAD;
    *pnCount = 0;
    if (!m_bFindActive)
        return CKR_OPERATION_NOT_INITIALIZED;
    CTokenMgr* pMgr = CTokenMgr::ExistingInstance();
    if (!UserLoggedIn()) {
        // The user logged out since the search began: the private objects it found leave
        // the search, and the call says why.
        const size_t nBefore = m_lstFind.size();
        m_lstFind.remove_if([pMgr](u32 h) {
            IObject* p = pMgr != nullptr ? pMgr->GetObject(h) : nullptr;
            return p != nullptr && ObjectFlag(p, CKA_PRIVATE) != 0;
        });
        if (m_lstFind.size() != nBefore)
            return CKR_USER_NOT_LOGGED_IN;
    }
    while (*pnCount < *pnMax && !m_lstFind.empty()) {
        const u32 h = m_lstFind.front();
        m_lstFind.pop_front();
        // An object destroyed or dropped by a reload since the search began has left the
        // handle map or both lists: it is passed over, never reached.
        IObject* p = pMgr != nullptr ? pMgr->GetObject(h) : nullptr;
        if (p == nullptr || _CheckObjectHandle(p) != CKR_OK)
            continue;
        phObjects[(*pnCount)++] = h;
    }
    return CKR_OK;
}

CK_RV CSession::FindObjectsFinal()
{
    if (m_sessionInfo.ulDeviceError != 0)
        return CKR_DEVICE_ERROR;
    if (!m_bFindActive)
        return CKR_OPERATION_NOT_INITIALIZED;
    m_lstFind.clear();
    m_bFindActive = 0;
    return CKR_OK;
}
