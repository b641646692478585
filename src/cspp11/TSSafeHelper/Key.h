// The keys of the token object model: the factory, the base that answers "not supported",
// session keys over the software cipher (DES, triple DES) or the token's cipher (SM1, SM4,
// SSF33), and RSA keys whose private half stays on the token.
#pragma once

#include "common/base/TSResult.h"

// Puts symmetric session keys and RSA key pairs behind one interface, so a caller obtains a key by
// algorithm id from the static factory and then works through IKey. CKey stores the device,
// algorithm id, container and key spec, and gives the whole interface a default answer, so a
// subclass overrides just the operations its kind of key can do. Session keys carry streaming work
// through init, update and final with per-direction state, and leave signing to the base. RSA keys
// do the reverse: they implement the one-call sign, verify, encrypt and decrypt operations and
// inherit the base's update and final.
class IDevice;
class ISymmBase;

// Key specs.
#define KEY_SPEC_EXCHANGE 1u
#define KEY_SPEC_SIGNATURE 2u
// Specs are compared as whole values, not tested as bits: a combined 1 | 4 = 5 would not count as
// a session spec in NoContainerSpec.
#define KEY_SPEC_SESSION 4u
// Container index and file selector of a key on no token file.
#define KEY_NO_CONTAINER 0xFFFFu

// CryptoAPI key parameters.
#define KP_IV 1u
#define KP_SALT 2u
#define KP_PADDING 3u
#define KP_MODE 4u
#define KP_MODE_BITS 5u
#define KP_PERMISSIONS 6u
#define KP_ALGID 7u
#define KP_BLOCKLEN 8u
#define KP_KEYLEN 9u
#define KP_SALT_EX 10u

// Key blob types.
#define KEY_BLOB_PRIVATE 1u
#define KEY_BLOB_PUBLIC 2u

class IKey {
public:
    // Virtual so that deleting through an IKey pointer runs the subclass destructor, which
    // CKeySession relies on.
    virtual ~IKey() {}
    virtual TSRV Duplicate(IKey** ppOut) = 0;
    virtual void Release() = 0;
    virtual u32 GetAlgID() = 0;
    virtual u16 GetContainerIndex() = 0;
    virtual u32 GetKeySpec() = 0;
    virtual TSRV SetParam(const u32* pnId, const u8* pbData) = 0;
    virtual TSRV GetParam(const u32* pnId, u8* pbData, u32* pnLen) = 0;
    virtual TSRV GenKey(const u32* pnFlags) = 0;
    virtual TSRV Import(const u32* pnBlobType, const u8* pbData, const u32* pnLen, const u32* pnFlags) = 0;
    virtual TSRV Export(const u32* pnBlobType, u8* pbOut, u32* pnLen) = 0;
    virtual TSRV GetCryptInitState(u32 bEncrypt, u32* pnState) = 0;
    virtual TSRV EncryptInit(u32 bUsingForCSP) = 0;
    virtual TSRV EncryptUpdate(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen, u32 bUsingForCSP) = 0;
    virtual TSRV EncryptFinal(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen, u32 bUsingForCSP) = 0;
    virtual TSRV DecryptInit() = 0;
    virtual TSRV DecryptUpdate(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen, u32 bUsingForCSP) = 0;
    virtual TSRV DecryptFinal(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen, u32 bUsingForCSP) = 0;
    virtual TSRV Sign(const u8* pbData, const u32* pnLen, u8* pbOut, u32* pnOutLen) = 0;
    virtual TSRV Verify(const u8* pbData, const u32* pnLen, const u8* pbSig, const u32* pnSigLen) = 0;
    virtual TSRV PublicEncrypt(const u8* pbData, const u32* pnLen, u8* pbOut, u32* pnOutLen, u32 bPadding) = 0;
    virtual TSRV PrivateDecrypt(const u8* pbData, const u32* pnLen, u8* pbOut, u32* pnOutLen, u32 bPadding) = 0;

    // Never throws: TSR_ALG_NOT_SUPPORTED for another id (out untouched), TSR_NO_MEMORY
    // with a null out.
    static TSRV CreateIKey(IDevice* pDevice, u32 nAlgId, u16 wContainer, u16 wFileSel, u32 nKeySpec, IKey** ppOut);
};

// Concrete rather than abstract: a method a subclass does not override still links and answers
// from here, so a missing override shows up at run time, not at compile time.
class CKey : public IKey {
public:
    CKey(IDevice* pDevice, u32 nAlgId, u16 wContainer, u32 nKeySpec);
    ~CKey() override = default;

    TSRV Duplicate(IKey** ppOut) override;
    void Release() override;
    u32 GetAlgID() override { return m_nAlgId; }
    u16 GetContainerIndex() override { return m_wContainer; }
    u32 GetKeySpec() override { return m_nKeySpec; }
    TSRV SetParam(const u32* pnId, const u8* pbData) override;
    TSRV GetParam(const u32* pnId, u8* pbData, u32* pnLen) override;
    TSRV GenKey(const u32* pnFlags) override;
    TSRV Import(const u32* pnBlobType, const u8* pbData, const u32* pnLen, const u32* pnFlags) override;
    TSRV Export(const u32* pnBlobType, u8* pbOut, u32* pnLen) override;
    TSRV GetCryptInitState(u32 bEncrypt, u32* pnState) override;
    TSRV EncryptInit(u32 bUsingForCSP) override;
    TSRV EncryptUpdate(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen, u32 bUsingForCSP) override;
    TSRV EncryptFinal(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen, u32 bUsingForCSP) override;
    TSRV DecryptInit() override;
    TSRV DecryptUpdate(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen, u32 bUsingForCSP) override;
    TSRV DecryptFinal(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen, u32 bUsingForCSP) override;
    TSRV Sign(const u8* pbData, const u32* pnLen, u8* pbOut, u32* pnOutLen) override;
    TSRV Verify(const u8* pbData, const u32* pnLen, const u8* pbSig, const u32* pnSigLen) override;
    TSRV PublicEncrypt(const u8* pbData, const u32* pnLen, u8* pbOut, u32* pnOutLen, u32 bPadding) override;
    TSRV PrivateDecrypt(const u8* pbData, const u32* pnLen, u8* pbOut, u32* pnOutLen, u32 bPadding) override;

protected:
    // A raw pointer that the defaulted destructor leaves untouched; destroying a CKey does not by
    // itself end the device.
    IDevice* m_pIDevice;
    u32 m_nAlgId;
    u16 m_wContainer;
    u32 m_nKeySpec;
    // Not a constructor argument, unlike the other fields here, so the creator of a key cannot
    // choose it at construction.
    u32 m_bExportable;
};

class CKeySession final : public CKey {
public:
    CKeySession(IDevice* pDevice, const u32* pnAlgId);
    // Written out because the key holds a raw cipher pointer; a memberwise copy would leave two
    // keys sharing one cipher and its running state.
    CKeySession(const CKeySession& src);
    ~CKeySession() override;

    TSRV Duplicate(IKey** ppOut) override;
    TSRV SetParam(const u32* pnId, const u8* pbData) override;
    TSRV GetParam(const u32* pnId, u8* pbData, u32* pnLen) override;
    TSRV GenKey(const u32* pnFlags) override;
    TSRV Import(const u32* pnBlobType, const u8* pbData, const u32* pnLen, const u32* pnFlags) override;
    TSRV Export(const u32* pnBlobType, u8* pbOut, u32* pnLen) override;
    TSRV GetCryptInitState(u32 bEncrypt, u32* pnState) override;
    TSRV EncryptInit(u32 bUsingForCSP) override;
    TSRV EncryptUpdate(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen, u32 bUsingForCSP) override;
    TSRV EncryptFinal(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen, u32 bUsingForCSP) override;
    TSRV DecryptInit() override;
    TSRV DecryptUpdate(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen, u32 bUsingForCSP) override;
    TSRV DecryptFinal(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen, u32 bUsingForCSP) override;

    // Binds the token's session-key cache record (made, with the token's keys destroyed,
    // when absent) to the cipher. 1 attached, 0 not.
    u32 AttachSessionKeyCache(IDevice* pDevice);
    static ISymmBase* CreateSymmBase(u32 nAlgId);
    u32 IsAttached() const { return m_bInit; }
    // Hands out the key's own pointer, not a copy, so whatever a caller changes on the cipher also
    // affects this key's later calls.
    ISymmBase* Cipher() { return m_pISymmBase; }

private:
    // Assignment is barred because it would overwrite the cipher pointer of a live key; use
    // Duplicate or the copy constructor.
    CKeySession& operator=(const CKeySession&) = delete;
    // Decryption has separate CSP and P11 paths, chosen by bUsingForCSP on the public calls.
    // DecryptInit takes no such flag, so a caller must pass the same value from the first update
    // through the final.
    TSRV DecryptUpdateForCSP(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen);
    TSRV DecryptFinalForCSP(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen);
    TSRV DecryptUpdateForP11(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen);
    TSRV DecryptFinalForP11(const u8* pbIn, u32* pnInLen, u8* pbOut, u32* pnOutLen);
    // A cipher length of 65535 or above means "not set".
    static bool LenSet(u32 n);

    u32 m_nDefaultPadding;
    u32 m_nPermissions;
    // Encryption and decryption have separate flags, so starting one direction need not be
    // recorded as starting the other.
    u32 m_bInitEncrypt;
    u32 m_bInitDecrypt;
    ISymmBase* m_pISymmBase;
    // The value IsAttached reports; it is distinct from the two per-direction flags above.
    u32 m_bInit;
};

#define RSA_PUBKEY_BUF_LEN 1024u

class CKeyRSA final : public CKey {
public:
    // The file selector comes last here but before the key spec in CreateIKey. Both are integers,
    // so swapped arguments convert silently and compile.
    CKeyRSA(IDevice* pDevice, u32 nAlgId, u16 wContainer, u32 nKeySpec, u16 wFileSel);
    CKeyRSA(const CKeyRSA& src);

    TSRV Duplicate(IKey** ppOut) override;
    TSRV GetParam(const u32* pnId, u8* pbData, u32* pnLen) override;
    TSRV GenKey(const u32* pnFlags) override;
    TSRV Import(const u32* pnBlobType, const u8* pbData, const u32* pnLen, const u32* pnFlags) override;
    TSRV Export(const u32* pnBlobType, u8* pbOut, u32* pnLen) override;
    TSRV EncryptInit(u32 bUsingForCSP) override;
    TSRV DecryptInit() override;
    TSRV Sign(const u8* pbData, const u32* pnLen, u8* pbOut, u32* pnOutLen) override;
    TSRV Verify(const u8* pbData, const u32* pnLen, const u8* pbSig, const u32* pnSigLen) override;
    TSRV PublicEncrypt(const u8* pbData, const u32* pnLen, u8* pbOut, u32* pnOutLen, u32 bPadding) override;
    TSRV PrivateDecrypt(const u8* pbData, const u32* pnLen, u8* pbOut, u32* pnOutLen, u32 bPadding) override;

    u16 GetFileSelector() const { return m_wFileSel; }
    u32 IsSoftware() const { return m_bSoftware; }
    // In bytes: id 0x202 gives 256 (2048 bits), and any other id falls through to 128 (1024 bits),
    // so a new RSA size needs its own case here.
    u32 ModulusLen() const { return m_nAlgId == 0x202u ? 256u : 128u; }

private:
    CKeyRSA& operator=(const CKeyRSA&) = delete;
    // Each container takes two consecutive ids, told apart by a selector of 0 or 1: container 1
    // with selector 1 gives 0xEF11 + 2 + 1 = 0xEF14. The cast keeps the low 16 bits, so
    // KEY_NO_CONTAINER with selector 0 wraps to 0xEF0F; rule out keys without a container first.
    u16 PriFid() const { return static_cast<u16>(0xEF11u + 2u * m_wContainer + m_wFileSel); }
    // Lies 0x10 above the matching private id: container 1 with selector 1 gives 0xEF24. The
    // ranges stay apart for containers 0 to 7; container 8's first private id would equal
    // container 0's first public id, 0xEF21.
    u16 PubFid() const { return static_cast<u16>(0xEF21u + 2u * m_wContainer + m_wFileSel); }
    // Decides by key spec alone and does not look at m_wContainer; a spec of 0 counts the same as
    // a session spec.
    bool NoContainerSpec() const { return m_nKeySpec == 0 || m_nKeySpec == KEY_SPEC_SESSION; }
    // Raw public-key operation through the software RSA object on the held public key.
    TSRV SoftPublic(const u8* pbBlock, u8* pbOut, const u8* pbSig, const u32* pnSigLen);

    // Held inline, so copying the key copies the bytes and no destructor is needed to free them;
    // data written here must fit in 1024 bytes.
    u8 m_abPubKey[RSA_PUBKEY_BUF_LEN];
    u16 m_wFileSel;
    u32 m_nPubKeyLen;
    u32 m_bSoftware;
    u32 m_bEncrypt;
    u32 m_bDecrypt;
};
