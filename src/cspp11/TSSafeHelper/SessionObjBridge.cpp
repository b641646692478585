// Interim object checks until the session's object operations land.
#include <list>

#include "cspp11/TSSafeHelper/Object/Object.h"
#include "cspp11/TSSafeHelper/Session.h"
#include "cspp11/TSSafeHelper/SessionMech.h"

CK_RV CSession::_CheckObjectHandle(IObject* pObject) { return pObject == nullptr ? CKR_ARGUMENTS_BAD : CKR_OK; }

CK_RV CSession::_IsMatchObjectAndSessionState(IObject* pObject)
{
    if (pObject == nullptr)
        return CKR_OBJECT_HANDLE_INVALID;
    // Both flags start at 0, so a flag the read leaves untouched counts as not set.
    u8 bToken = 0, bPrivate = 0;
    ReadObjectByte(pObject, CKA_TOKEN, &bToken);
    ReadObjectByte(pObject, CKA_PRIVATE, &bPrivate);
    const u32 st = m_sessionInfo.state;
    // Tested before the private flag: a private token object in a read-only public session gives
    // CKR_SESSION_READ_ONLY, not CKR_USER_NOT_LOGGED_IN.
    if (bToken && (st == CKS_RO_PUBLIC_SESSION || st == CKS_RO_USER_FUNCTIONS))
        return CKR_SESSION_READ_ONLY;
    // The security officer's state is not a user state, so private objects are refused there too.
    if (bPrivate && st != CKS_RO_USER_FUNCTIONS && st != CKS_RW_USER_FUNCTIONS)
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

void CSession::AddSessionObject(IObject* pObject)
{
    static std::list<IObject*> s_lst;
    s_lst.push_back(pObject);
}
