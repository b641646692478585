// The token of one slot of the PKCS#11 and CSP model, and its sessions. The token manager
// creates tokens (IToken::CreateIToken) and drives them; sessions are opened by their token.
//
// The operations appear in their fixed order: the order of the virtual slots binds.
#pragma once

#include <vector>

#include "common/base/TSResult.h"
#include "cspp11/TSSafeHelper/TSPkcs11.h"

class IContainer;
class IDevice;
class IObject;
class ISession;

// Login state of a token: nobody, the user, the security officer.
#define TOKEN_LOGIN_NONE 0u
#define TOKEN_LOGIN_USER 1u
#define TOKEN_LOGIN_SO 2u

// Set in a session's ulDeviceError when its token has gone.
#define SESSION_DEVICE_REMOVED 1u

// The bounds of a PIN's length.
#define TOKEN_PIN_MIN_LEN 6u
#define TOKEN_PIN_MAX_LEN 16u

class IToken {
public:
    virtual ~IToken() {}

    virtual i32 AddRef() = 0;
    // The remaining count; the token deletes itself at 0.
    virtual i32 Release() = 0;
    // Marks the token and every one of its sessions removed; later operations answer
    // TSR_DEVICE_REMOVED.
    virtual void SetRemoved() = 0;
    virtual u32 IsRemoved() = 0;
    virtual TSRV InitToken(const char* szSoPin, const u32* pnPinLen, const char* szLabel) = 0;
    virtual IDevice* GetDevice() = 0;

    // CSP containers of the token (the container file's records, see CContainerBase). A
    // container made or opened here joins the token's container list and holds a reference
    // on the token until CloseContainer takes it out and releases it. Internal codes;
    // TSR_DEVICE_REMOVED once the token is removed.
    //
    // The names of the used records, 64 bytes each, in record order; a null buffer asks for
    // the count, a short one (*pnCount names) answers TSR_BUFFER_TOO_SMALL and the count.
    virtual TSRV EnumContainer(u8* pbNames, u32* pnCount) = 0;
    virtual TSRV CreateContainer(const char* szName, const u32* pnFlags, IContainer** ppContainer) = 0;
    virtual TSRV OpenContainer(const char* szName, const u32* pnFlags, IContainer** ppContainer) = 0;
    // 0 also for a container that is not in the list (it is then left alone).
    virtual TSRV CloseContainer(IContainer* pContainer) = 0;
    virtual TSRV DeleteContainer(const char* szName) = 0;
    // Deletes every container in use without a certificate (status 1); those with one stay.
    virtual TSRV DeleteAllContainers() = 0;
    // 0 when a used record has the name, TSR_CONTAINER_NOT_FOUND when none.
    virtual TSRV IsContainerExist(const char* szName) = 0;

    // PKCS#11 or internal codes; the new session is the token's until CloseSession.
    virtual CK_RV OpenSession(u32 nFlags, void* pApplication, void* pNotify, ISession** ppSession) = 0;
    // Closes a session of this token (CKR_SESSION_HANDLE_INVALID for any other).
    virtual TSRV CloseSession(ISession* pSession) = 0;
    virtual TSRV CloseAllSessions() = 0;
    // 1 in *pbOut when any process has a session open on the token.
    virtual TSRV HasSession(u8* pbOut) = 0;
    virtual CK_RV Login(ISession* pSession, u32 nUserType, const u8* pbPin, u32 nPinLen) = 0;
    virtual CK_RV Logout(ISession* pSession) = 0;
    virtual TSRV GetTokenInfo(CK_TOKEN_INFO* pInfo) = 0;

    // Token objects. The token owns the objects of its list; callers keep their handles and
    // resolve them through the token manager (ITokenMgr::GetObject) when they use them, so
    // a handle of an object that a reload, DestroyObject or ClearObjects ended resolves to
    // nothing. Every change is stamped into the machine-wide object-change table.
    //
    // Releases an object of the list (removing it from the token, see IObject::Release);
    // nothing happens for an object that is not in the list.
    virtual void DestroyObject(IObject* pObject) = 0;
    // Takes a new token object over (the session that created it). CKR_HOST_MEMORY when the
    // list cannot hold it: the object then stays the caller's.
    virtual CK_RV AddObject(IObject* pObject) = 0;
    // The handles of the token objects in list order; with bCheck the list is rebuilt
    // first when another process changed the token's objects since this one last looked.
    virtual std::vector<u32> GetObjectList(u32 bCheck) = 0;
    // Destroys every object of the list without touching the token.
    virtual void ClearObjects() = 0;
    virtual void SetObjectChanged() = 0;

    virtual u32 IsTokenInitialized() = 0;
    // Selects the token's application again after a card reset and verifies the cached
    // user PIN once more (PC/SC tokens).
    virtual TSRV ReLogin(u32 bForce) = 0;
    virtual u8 GetAppFlag() = 0;
    virtual CK_RV SetPIN(const char* szOldPin, const char* szNewPin, u32* pnPinType) = 0;

    // Takes the device over (released when the token is destroyed). Null only without memory.
    static IToken* CreateIToken(IDevice* pDevice, const char* szSerial, u32 nSerialLen, u8 byAppFlag, u32 bAppSwitch,
                                u16 wAppDirId, u32 bTokenInit);
};

class ISession {
public:
    virtual ~ISession() {}

    virtual u32 IsValid() = 0;
    virtual IToken* GetIToken() = 0;
    virtual u32 GetSlotID() = 0;
    virtual CK_RV InitPIN(const u8* pbPin, u32 nLen) = 0;
    virtual CK_RV SetPIN(const u8* pbOldPin, u32 nOldLen, const u8* pbNewPin, u32 nNewLen) = 0;
    virtual CK_RV Open(u32 nFlags, void* pApplication, void* pNotify) = 0;
    virtual CK_RV GetSessionInfo(CK_SESSION_INFO* pInfo) = 0;
    virtual CK_RV GetOperationState(u8* pbState, u32* pnLen) = 0;
    virtual CK_RV SetOperationState(const u8* pbState, u32 nLen, u32 hEncKey, u32 hAuthKey) = 0;
    virtual CK_RV Login(u32 nUserType, const u8* pbPin, u32 nPinLen) = 0;
    virtual CK_RV Logout() = 0;
    // The token's login kind (TOKEN_LOGIN_*) turned into this session's state.
    virtual CK_RV SetSessionState(u32 nLoginKind) = 0;
    virtual TSRV ReLogin(u32 bForce) = 0;
    virtual u32 GetHandle() = 0;

    // Marks the session's token gone (ulDeviceError 1).
    virtual void SetRemoved() = 0;

    // object management: objects travel as IObject pointers, the caller maps handles.
    virtual CK_RV CreateObject(CK_ATTRIBUTE* pTemplate, const u32* pnCount, u32* phObject) = 0;
    virtual CK_RV CopyObject(IObject* pSource, const CK_ATTRIBUTE* pTemplate, const u32* pnCount, u32* phObject) = 0;
    virtual CK_RV DestroyObject(IObject* pObject) = 0;
    virtual CK_RV FindObjectsInit(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) = 0;
    virtual CK_RV FindObjects(u32* phObjects, const u32* pnMax, u32* pnCount) = 0;
    virtual CK_RV FindObjectsFinal() = 0;
    virtual CK_RV GetAttributeValue(IObject* pObject, CK_ATTRIBUTE* pTemplate, const u32* pnCount) = 0;
    virtual CK_RV SetAttributeValue(IObject* pObject, const CK_ATTRIBUTE* pTemplate, const u32* pnCount) = 0;
    virtual CK_RV GenerateKeyPair(const CK_MECHANISM* pMechanism, const CK_ATTRIBUTE* pPubTemplate,
                                  const u32* pnPubCount, const CK_ATTRIBUTE* pPriTemplate, const u32* pnPriCount,
                                  u32* phPublic, u32* phPrivate) = 0;
    virtual CK_RV WrapKey(const CK_MECHANISM* pMechanism, IObject* pWrappingKey, IObject* pKey, u8* pbWrapped,
                          u32* pnWrappedLen) = 0;
    virtual CK_RV UnwrapKey(const CK_MECHANISM* pMechanism, IObject* pUnwrappingKey, const u8* pbWrapped,
                            const u32* pnWrappedLen, const CK_ATTRIBUTE* pTemplate, const u32* pnCount, u32* phKey) = 0;

    // cryptographic operations
    // Codes: PKCS#11 codes of the session, internal codes where a step says so, and the
    // keys' and hashes' own results unchanged. Lengths are the buffer's room on entry and
    // the bytes written (or needed, for a null buffer) on return.
    virtual CK_RV EncryptInit(const CK_MECHANISM* pMech, IObject* pKey) = 0;
    virtual CK_RV Encrypt(const u8* pbData, u32* pnLen, u8* pbOut, u32* pnOutLen) = 0;
    virtual CK_RV EncryptUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen) = 0;
    virtual CK_RV EncryptFinal(u8* pbOut, u32* pnOutLen) = 0;
    virtual CK_RV DecryptInit(const CK_MECHANISM* pMech, IObject* pKey) = 0;
    virtual CK_RV Decrypt(const u8* pbData, u32* pnLen, u8* pbOut, u32* pnOutLen) = 0;
    virtual CK_RV DecryptUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen) = 0;
    virtual CK_RV DecryptFinal(u8* pbOut, u32* pnOutLen) = 0;
    virtual CK_RV DigestEncryptUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen) = 0;
    virtual CK_RV DecryptDigestUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen) = 0;
    virtual CK_RV SignEncryptUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen) = 0;
    virtual CK_RV DecryptVerifyUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen) = 0;
    // A new secret key in the session's object list; its handle in *phKey.
    virtual CK_RV GenerateKey(const CK_MECHANISM* pMech, CK_ATTRIBUTE* pTemplate, u32* pnCount, u32* phKey) = 0;
    // The SSL 3.0 master secret or key material from a secret key, as session objects.
    virtual CK_RV DeriveKey(const CK_MECHANISM* pMech, IObject* pBaseKey, CK_ATTRIBUTE* pTemplate, u32* pnCount,
                            u32* phKey) = 0;
    virtual CK_RV DigestInit(const CK_MECHANISM* pMech) = 0;
    virtual CK_RV Digest(const u8* pbData, u32 nLen, u8* pbDigest, u32* pnDigestLen) = 0;
    virtual CK_RV DigestUpdate(const u8* pbPart, u32 nLen) = 0;
    virtual CK_RV DigestKey(IObject* pKey) = 0;
    virtual CK_RV DigestFinal(u8* pbDigest, u32* pnDigestLen) = 0;
    virtual CK_RV SignInit(const CK_MECHANISM* pMech, IObject* pKey) = 0;
    virtual CK_RV Sign(const u8* pbData, u32 nLen, u8* pbSig, u32* pnSigLen) = 0;
    virtual CK_RV SignUpdate(const u8* pbPart, u32 nLen) = 0;
    virtual CK_RV SignFinal(u8* pbSig, u32* pnSigLen) = 0;
    virtual CK_RV SignRecoverInit(const CK_MECHANISM* pMech, IObject* pKey) = 0;
    virtual CK_RV SignRecover(const u8* pbData, u32 nLen, u8* pbSig, u32* pnSigLen) = 0;
    virtual CK_RV VerifyInit(const CK_MECHANISM* pMech, IObject* pKey) = 0;
    virtual CK_RV Verify(const u8* pbData, u32 nLen, const u8* pbSig, u32* pnSigLen) = 0;
    virtual CK_RV VerifyUpdate(const u8* pbPart, u32 nLen) = 0;
    virtual CK_RV VerifyFinal(const u8* pbSig, u32 nSigLen) = 0;
    virtual CK_RV VerifyRecoverInit(const CK_MECHANISM* pMech, IObject* pKey) = 0;
    // The data the public-key operation restores from the signature.
    virtual CK_RV VerifyRecover(const u8* pbSig, u32 nLen, u8* pbData, u32* pnDataLen) = 0;
};
