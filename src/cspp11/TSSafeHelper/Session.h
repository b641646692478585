// A PKCS#11 session on one token: its session information, the user type it logged in
// with, and the SO PIN kept enciphered under a key from the token's random generator while
// the SO is logged in through it (for InitPIN). Created and deleted by its token only.
#pragma once

#include <list>

#include "cspp11/TSSafeHelper/IToken.h"

class CToken;
class IHash;
class IKey;
class IObject;
struct CK_SSL3_MASTER_KEY_DERIVE_PARAMS;
struct CK_SSL3_KEY_MAT_PARAMS;
struct CK_SSL3_RANDOM_DATA;

#define SESSION_SAVED_PIN_CIPHER_LEN 32u
#define SESSION_SAVED_PIN_KEY_LEN 16u

// The SO PIN saved by a session.
struct SSavedPin {
    u8 abKey[SESSION_SAVED_PIN_KEY_LEN];
    u8 abCipher[SESSION_SAVED_PIN_CIPHER_LEN];
    u32 nPinLen;       // 0 when no PIN is saved
    u32 nCipherLen;    // padded length
    u32 nBlockLen;     // always 8
    IDevice* pDevice;  // whose generator gave the key; null when no PIN is saved
};

// Saves the PIN padded in the PKCS#5 way and enciphered with two-key triple DES in ECB
// under 16 fresh random bytes of the record's device. TSR_DATA_ERROR without a device or for
// a PIN above 16 bytes.
TSRV SavePin(SSavedPin* pRecord, const u8* pbPin, u32 nLen);
// TSR_DATA_ERROR when nothing is saved; a null out reports the length. TSR_FAIL for bad
// padding; TSR_BUFFER_TOO_SMALL when *pnLen is below the PIN's length.
TSRV LoadPin(const SSavedPin* pRecord, u8* pOut, u32* pnLen);
// Wipes the record; the block length stays 8.
void WipeSavedPin(SSavedPin* pRecord);

class CSession final : public ISession {
public:
    explicit CSession(CToken* pToken);
    ~CSession() override;

    u32 IsValid() override { return 1; }
    IToken* GetIToken() override;
    u32 GetSlotID() override { return m_sessionInfo.slotID; }
    CK_RV InitPIN(const u8* pbPin, u32 nLen) override;
    CK_RV SetPIN(const u8* pbOldPin, u32 nOldLen, const u8* pbNewPin, u32 nNewLen) override;
    CK_RV Open(u32 nFlags, void* pApplication, void* pNotify) override;
    CK_RV GetSessionInfo(CK_SESSION_INFO* pInfo) override;
    CK_RV GetOperationState(u8* pbState, u32* pnLen) override;
    CK_RV SetOperationState(const u8* pbState, u32 nLen, u32 hEncKey, u32 hAuthKey) override;
    CK_RV Login(u32 nUserType, const u8* pbPin, u32 nPinLen) override;
    CK_RV Logout() override;
    CK_RV SetSessionState(u32 nLoginKind) override;
    TSRV ReLogin(u32 bForce) override;
    u32 GetHandle() override { return m_nHandle; }
    void SetRemoved() override { m_sessionInfo.ulDeviceError = SESSION_DEVICE_REMOVED; }

    u32 GetFlags() const { return m_sessionInfo.flags; }
    u32 GetState() const { return m_sessionInfo.state; }
    u32 GetUserType() const { return m_nUserType; }
    const SSavedPin& SavedPin() const { return m_savedPin; }

    // object management
    CK_RV CreateObject(CK_ATTRIBUTE* pTemplate, const u32* pnCount, u32* phObject) override;
    CK_RV CopyObject(IObject* pSource, const CK_ATTRIBUTE* pTemplate, const u32* pnCount, u32* phObject) override;
    CK_RV DestroyObject(IObject* pObject) override;
    CK_RV FindObjectsInit(const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV FindObjects(u32* phObjects, const u32* pnMax, u32* pnCount) override;
    CK_RV FindObjectsFinal() override;
    CK_RV GetAttributeValue(IObject* pObject, CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV SetAttributeValue(IObject* pObject, const CK_ATTRIBUTE* pTemplate, const u32* pnCount) override;
    CK_RV GenerateKeyPair(const CK_MECHANISM* pMechanism, const CK_ATTRIBUTE* pPubTemplate, const u32* pnPubCount,
                          const CK_ATTRIBUTE* pPriTemplate, const u32* pnPriCount, u32* phPublic,
                          u32* phPrivate) override;
    CK_RV WrapKey(const CK_MECHANISM* pMechanism, IObject* pWrappingKey, IObject* pKey, u8* pbWrapped,
                  u32* pnWrappedLen) override;
    CK_RV UnwrapKey(const CK_MECHANISM* pMechanism, IObject* pUnwrappingKey, const u8* pbWrapped,
                    const u32* pnWrappedLen, const CK_ATTRIBUTE* pTemplate, const u32* pnCount, u32* phKey) override;
    // 0 when the object is one of the session's or of the token's objects (7 for null,
    // CKR_OBJECT_HANDLE_INVALID otherwise).
    CK_RV _CheckObjectHandle(IObject* pObject);
    // The object check for a key an operation is to use: a private object also needs a
    // logged-in user (CKR_USER_NOT_LOGGED_IN).
    CK_RV _CheckObjectUse(IObject* pObject);
    // Whether the session state allows the object: a token object needs a read-write
    // session (CKR_SESSION_READ_ONLY), a private one a logged-in user (CKR_USER_NOT_LOGGED_IN).
    CK_RV _IsMatchObjectAndSessionState(IObject* pObject);
    // The same rule for the storage values an object is about to get.
    CK_RV CheckSessionStateFor(u8 bToken, u8 bPrivate) const;
    // A session object the session made for itself; the session owns it from now on.
    void AddSessionObject(IObject* pObject);
    // True when the session state lets private objects be seen (a user logged in).
    bool UserLoggedIn() const;
    bool IsRemovedFlagSet() const { return m_sessionInfo.ulDeviceError == SESSION_DEVICE_REMOVED; }

private:
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    CToken* m_pToken;
    CK_SESSION_INFO m_sessionInfo;
    u32 m_nUserType;
    SSavedPin m_savedPin;
    u32 m_nHandle;

    // object management
    bool HoldsSessionObject(IObject* pObject) const;
    // Ends every session object (deleting destructor: the token is not touched).
    void DestroySessionObjects();
    // Without a logged-in user: ends the private session objects and every operation
    // context that works with a private key object.
    void DropPrivateObjects();
    // Session objects, owned; the find list holds handles of objects it does not own and
    // resolves each when it hands it out.
    std::list<IObject*> m_lstSessionObjects;
    std::list<u32> m_lstFind;
    u32 m_bFindActive = 0;

    // cryptographic operations
public:
    CK_RV EncryptInit(const CK_MECHANISM* pMech, IObject* pKey) override;
    CK_RV Encrypt(const u8* pbData, u32* pnLen, u8* pbOut, u32* pnOutLen) override;
    CK_RV EncryptUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen) override;
    CK_RV EncryptFinal(u8* pbOut, u32* pnOutLen) override;
    CK_RV DecryptInit(const CK_MECHANISM* pMech, IObject* pKey) override;
    CK_RV Decrypt(const u8* pbData, u32* pnLen, u8* pbOut, u32* pnOutLen) override;
    CK_RV DecryptUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen) override;
    CK_RV DecryptFinal(u8* pbOut, u32* pnOutLen) override;
    CK_RV DigestEncryptUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen) override;
    CK_RV DecryptDigestUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen) override;
    CK_RV SignEncryptUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen) override;
    CK_RV DecryptVerifyUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen) override;
    CK_RV GenerateKey(const CK_MECHANISM* pMech, CK_ATTRIBUTE* pTemplate, u32* pnCount, u32* phKey) override;
    CK_RV DeriveKey(const CK_MECHANISM* pMech, IObject* pBaseKey, CK_ATTRIBUTE* pTemplate, u32* pnCount,
                    u32* phKey) override;
    CK_RV DigestInit(const CK_MECHANISM* pMech) override;
    CK_RV Digest(const u8* pbData, u32 nLen, u8* pbDigest, u32* pnDigestLen) override;
    CK_RV DigestUpdate(const u8* pbPart, u32 nLen) override;
    CK_RV DigestKey(IObject* pKey) override;
    CK_RV DigestFinal(u8* pbDigest, u32* pnDigestLen) override;
    CK_RV SignInit(const CK_MECHANISM* pMech, IObject* pKey) override;
    CK_RV Sign(const u8* pbData, u32 nLen, u8* pbSig, u32* pnSigLen) override;
    CK_RV SignUpdate(const u8* pbPart, u32 nLen) override;
    CK_RV SignFinal(u8* pbSig, u32* pnSigLen) override;
    CK_RV SignRecoverInit(const CK_MECHANISM* pMech, IObject* pKey) override;
    CK_RV SignRecover(const u8* pbData, u32 nLen, u8* pbSig, u32* pnSigLen) override;
    CK_RV VerifyInit(const CK_MECHANISM* pMech, IObject* pKey) override;
    CK_RV Verify(const u8* pbData, u32 nLen, const u8* pbSig, u32* pnSigLen) override;
    CK_RV VerifyUpdate(const u8* pbPart, u32 nLen) override;
    CK_RV VerifyFinal(const u8* pbSig, u32 nSigLen) override;
    CK_RV VerifyRecoverInit(const CK_MECHANISM* pMech, IObject* pKey) override;
    CK_RV VerifyRecover(const u8* pbSig, u32 nLen, u8* pbData, u32* pnDataLen) override;

    // The encrypt or decrypt context.
    struct SCryptContext {
        u8 bUpdated;
        u8 bActive;
        IKey* pKey;
        u32 nPadFlag;
        u8 bOwnKey;        // the key was made for the context (RSA) and is released with it
        IObject* pKeyObj;  // the object whose key a borrowed key is, and its handle
        u32 hKeyObj;
        u8 bPrivateKeyObj;  // the key object is private: the context ends with the login
    };
    struct SDigestContext {
        IHash* pHash;
        u8 bActive;
        u8 bUpdated;
    };
    // The sign or verify context.
    struct SSignContext {
        IHash* pHash;
        IKey* pKey;
        CK_MECHANISM mech;  // pParameter: the context's own copy
        u8 bActive;
        u8 bUpdated;
        u8 bRecover;
        u8 bKeyOp;
        u8 bOwnKey;
        u8 bMacStarted;  // SSL3 MAC: key and pad 1 are in the inner hash
        IObject* pKeyObj;
        u32 hKeyObj;
        u8 bPrivateKeyObj;
    };
    const SCryptContext& EncryptContext() const { return m_encrypt; }
    const SCryptContext& DecryptContext() const { return m_decrypt; }
    const SDigestContext& DigestContext() const { return m_digest; }
    const SSignContext& SignContext() const { return m_sign; }
    const SSignContext& VerifyContext() const { return m_verify; }

    CK_RV _CheckMechanismAndKey(IObject* pKey, const CK_MECHANISM* pMech);
    // Ends every operation context (the destructor and the token's removal use it).
    void _ResetCryptContexts();

private:
    enum ECryptStep { CRYPT_SINGLE, CRYPT_UPDATE, CRYPT_FINAL };
    // Mechanism in the table, object, usage attribute, mechanism against key.
    CK_RV _CheckInitKey(const CK_MECHANISM* pMech, IObject* pKey, u32 nUsage);
    CK_RV _CryptStep(SCryptContext& ctx, ECryptStep eStep, bool bEncrypt, const u8* pbIn, u32* pnInLen, u8* pbOut,
                     u32* pnOutLen);
    CK_RV _CryptInit(SCryptContext& ctx, const CK_MECHANISM* pMech, IObject* pKey, bool bEncrypt);
    void _ResetCryptContext(SCryptContext& ctx);
    void _ResetDigestContext();
    // The digest's length against the caller's room: a query or a short room answers it.
    CK_RV _DigestRoom(const u8* pbDigest, u32* pnDigestLen, u32* pnSize);
    void _ResetSignContext(SSignContext& ctx);
    // A borrowed key whose object is gone ends the context (false).
    bool _KeyStillHeld(IObject* pObj, u32 hObj, IKey* pKey, u8 bOwn);
    CK_RV _TakeKey(IObject* pKey, IKey** ppKey, u8* pbOwn, u32* phObj);
    enum ESignMode { SIGN_PLAIN, SIGN_RECOVER, SIGN_ANY };
    // The state checks of a single-part sign or verify call: 0 to go on.
    CK_RV _SignSingleEnter(SSignContext& ctx, ESignMode eMode);
    CK_RV _MacVerdict(SSignContext& ctx, u8* pbMac, u32 nFull, const u8* pbSig, u32 nSigLen);
    CK_RV _SignVerifyUpdate(SSignContext& ctx, const u8* pbPart, u32 nLen, bool bNeedPart);
    CK_RV _SignVerifyInit(SSignContext& ctx, const CK_MECHANISM* pMech, IObject* pKey, u32 nUsage, u8 bRecover);
    CK_RV _HashPass(SSignContext& ctx, const u8* const* ppParts, const u32* pnLens, u32 nParts, u8* pbOut,
                    u32* pnOutLen);
    CK_RV _ExportKeyValue(IKey* pKey, u8* pbOut, u32* pnLen);
    CK_RV _HmacSignVerify(SSignContext& ctx, const u8* pbData, u32 nLen, u8* pbMac, u32* pnMacLen);
    CK_RV _Ssl3MacSignVerify(SSignContext& ctx, const u8* pbData, u32 nLen, u8 bFinal, u8* pbMac, u32* pnMacLen);
    CK_RV _ComputeMac(SSignContext& ctx, const u8* pbData, u32 nLen, u8* pbMac, u32* pnMacLen);
    CK_RV _DigestInfoSign(SSignContext& ctx, bool bSign, const u8* pbSig, u32* pnSigLen, u8* pbOut);
    CK_RV _DeriveSSL3MasterKey(IObject* pBaseKey, CK_ATTRIBUTE* pTemplate, u32* pnCount, const u8* pbSecret,
                               u32 nSecretLen, const CK_SSL3_MASTER_KEY_DERIVE_PARAMS* pParams, u32* phKey);
    CK_RV _DeriveSSL3KeyAndMac(IObject* pBaseKey, CK_ATTRIBUTE* pTemplate, u32* pnCount, const u8* pbSecret,
                               u32 nSecretLen, const CK_SSL3_KEY_MAT_PARAMS* pParams,
                               const CK_SSL3_RANDOM_DATA* pRandom, u32* phKey);

    SDigestContext m_digest;
    SSignContext m_sign;
    SSignContext m_verify;
    SCryptContext m_encrypt;
    SCryptContext m_decrypt;
};
