// The session's sign and verify contexts: RSA signatures with PKCS #1 version 1.5 (the
// raw mechanisms and hash-and-sign with a DigestInfo), and the MACs the session computes
// itself with its hash object: HMAC and the SSL 3.0 MAC, compared in constant time.
#include <cstring>
#include <new>

#include "cspp11/TSSafeHelper/Hash.h"
#include "cspp11/TSSafeHelper/Key.h"
#include "cspp11/TSSafeHelper/Object/Object.h"
#include "cspp11/TSSafeHelper/Session.h"
#include "cspp11/TSSafeHelper/SessionMech.h"
#include "cspp11/TSSafeHelper/SessionObjectUtil.h"
#include "cspp11/TSSafeHelper/Token.h"
#include "platform/PlatWipe.h"

namespace {

// The block size in bytes of MD5, SHA-1 and SHA-256, to which HMAC pads its key. A hash with a
// larger block, such as SHA-512 with 128 bytes, could not use this value.
const u32 kHmacBlock = 64;
const u32 kKeyExportRoom = 512;
const u32 kHashRoom = 64;
// 19 bytes of prefix and a 32-byte value, as SHA-256 needs: 51 bytes. A longer hash needs more
// room here before _DigestInfoSign can take it.
const u32 kMaxDigestInfo = 19 + 32;

// Key and hash calls may report a short buffer with either code. The callers keep the context
// alive on both, so that the operation can be repeated with more room.
bool TooSmall(CK_RV rv) { return rv == CKR_BUFFER_TOO_SMALL || rv == TSR_BUFFER_TOO_SMALL; }

// Every byte is looked at whatever the first difference.
bool EqualConstantTime(const u8* a, const u8* b, u32 n)
{
    // The differences are gathered in a volatile, so the compiler has to keep each step and cannot
    // leave the loop early. With n = 0 the buffers count as equal.
    volatile u8 d = 0;
    for (u32 i = 0; i < n; ++i)
        d = static_cast<u8>(d | (a[i] ^ b[i]));
    return d == 0;
}

// The modulus length of an RSA key, 0 for another key.
u32 RsaModulusLen(IKey* pKey)
{
    // The result is also the signature length: algorithm 0x201 gives 128 bytes and 0x202 gives
    // 256. Sign takes 0 to mean that the key cannot make an RSA signature.
    const u32 nAlg = pKey->GetAlgID();
    return nAlg == 0x201u ? 128u : nAlg == 0x202u ? 256u : 0u;
}

}  // namespace

// Ends an operation and frees what the context owns. Calling it again does no harm, since the
// cleared context holds only null pointers and zero flags.
void CSession::_ResetSignContext(SSignContext& ctx)
{
    if (ctx.pHash != nullptr)
        ctx.pHash->Release();
    // A borrowed key belongs to its object and must stay alive; only a key taken with bOwnKey set
    // is released here.
    if (ctx.pKey != nullptr && ctx.bOwnKey)
        ctx.pKey->Release();
    if (ctx.mech.pParameter != nullptr) {
        // The parameter copy is wiped while its length is still known and before its memory goes
        // back to the heap.
        SecureZero(ctx.mech.pParameter, ctx.mech.ulParameterLen);
        delete[] static_cast<u8*>(ctx.mech.pParameter);
    }
    // Clearing the whole structure also sets bActive to 0, which lets the next init call in. This
    // needs SSignContext to stay plain data without constructors or members that manage memory.
    std::memset(&ctx, 0, sizeof(ctx));
}

// Common start of the four init calls. The pieces are gathered in locals and stored in the context
// only once they are all there, so a failure before that point has to free them by hand.
CK_RV CSession::_SignVerifyInit(SSignContext& ctx, const CK_MECHANISM* pMech, IObject* pKey, u32 nUsage, u8 bRecover)
{
    // A running operation is refused before anything else and is left as it was, so a second init
    // cannot disturb it.
    if (ctx.bActive)
        return TSR_OPERATION_ACTIVE;
    if (m_sessionInfo.ulDeviceError == SESSION_DEVICE_REMOVED) {
        _ResetSignContext(ctx);
        return TSR_DEVICE_REMOVED;
    }
    CK_RV rv = _CheckInitKey(pMech, pKey, nUsage);
    if (rv != CKR_OK)
        return rv;
    const u32 m = pMech->mechanism;
    // A cipher mechanism passes the key check but neither signs nor computes a MAC.
    if (!IsRsaKeyMechanism(m) && !IsHmacMechanism(m) && !IsSsl3MacMechanism(m))
        return CKR_MECHANISM_INVALID;
    u8* pParam = nullptr;
    if (pMech->ulParameterLen != 0) {
        if (pMech->pParameter == nullptr)
            return CKR_MECHANISM_PARAM_INVALID;
        // The parameter is copied because later calls read it from the context, when the caller's
        // structure may no longer exist.
        pParam = new (std::nothrow) u8[pMech->ulParameterLen];
        if (pParam == nullptr)
            return TSR_NO_MEMORY;
        std::memcpy(pParam, pMech->pParameter, pMech->ulParameterLen);
    }
    IKey* pIKey = nullptr;
    u8 bOwn = 0;
    u32 hObj = 0;
    // bOwn tells whether this function now has to release the key, so each failure below has to
    // look at it. hObj is kept so that later calls can check that the key object is still the same
    // one.
    rv = _TakeKey(pKey, &pIKey, &bOwn, &hObj);
    if (rv != CKR_OK) {
        delete[] pParam;
        return rv;
    }
    IHash* pHash = nullptr;
    const u32 nHash = GetHashAlgFromMechanism(m);
    // Recover mode works on the caller's data directly and gets no hash object. ctx.pHash then
    // stays null, which Verify tests before it hashes anything.
    if (!bRecover) {
        IDevice* pDev = m_pToken != nullptr ? m_pToken->GetDevice() : nullptr;
        rv = IHash::CreateIHash(pDev, &nHash, &pHash);
        if (rv != TSR_OK) {
            delete[] pParam;
            if (bOwn)
                pIKey->Release();
            return rv;
        }
    }
    // From here on the context owns the hash, the parameter copy and, with bOwn, the key. Nothing
    // may fail between these assignments; a later failure is cleaned up by _ResetSignContext
    // alone.
    ctx.pHash = pHash;
    ctx.pKey = pIKey;
    ctx.mech.mechanism = m;
    ctx.mech.pParameter = pParam;
    ctx.mech.ulParameterLen = pMech->ulParameterLen;
    ctx.bActive = 1;
    ctx.bUpdated = 0;
    ctx.bRecover = bRecover;
    // Sign and Verify branch on this flag: 1 leads to the RSA key, 0 to a MAC computed in the
    // session.
    ctx.bKeyOp = IsRsaKeyMechanism(m) ? 1 : 0;
    ctx.bOwnKey = bOwn;
    ctx.bMacStarted = 0;
    ctx.pKeyObj = pKey;
    ctx.hKeyObj = hObj;
    // Remembered now, so that DropPrivateObjects can end the context without asking the key object
    // again.
    ctx.bPrivateKeyObj = ObjectFlag(pKey, CKA_PRIVATE);
    if (bRecover)
        return CKR_OK;
    // The hash is started here, so hash-and-sign mechanisms can pass data to HashData at once. The
    // MAC code starts it again when it has its key.
    rv = pHash->Init(&nHash);
    if (rv != TSR_OK)
        _ResetSignContext(ctx);
    return rv;
}

CK_RV CSession::SignInit(const CK_MECHANISM* pMech, IObject* pKey)
{
    // Plain and recover signing share m_sign, so only one of the two can be active in a session at
    // a time.
    return _SignVerifyInit(m_sign, pMech, pKey, CKA_SIGN, 0);
}

CK_RV CSession::SignRecoverInit(const CK_MECHANISM* pMech, IObject* pKey)
{
    return _SignVerifyInit(m_sign, pMech, pKey, CKA_SIGN, 1);
}

CK_RV CSession::VerifyInit(const CK_MECHANISM* pMech, IObject* pKey)
{
    // Verification has a context of its own, so it can run beside a signature in the same session.
    return _SignVerifyInit(m_verify, pMech, pKey, CKA_VERIFY, 0);
}

CK_RV CSession::VerifyRecoverInit(const CK_MECHANISM* pMech, IObject* pKey)
{
    return _SignVerifyInit(m_verify, pMech, pKey, CKA_VERIFY, 1);
}

// ---- MACs ------------------------------------------------------------------------------------

CK_RV CSession::_HashPass(SSignContext& ctx, const u8* const* ppParts, const u32* pnLens, u32 nParts, u8* pbOut,
                          u32* pnOutLen)
{
    const u32 nHash = GetHashAlgFromMechanism(ctx.mech.mechanism);
    // Init starts the hash object afresh and drops what it had taken in. An inner hash value must
    // therefore be read out before this method is called for the outer pass.
    CK_RV rv = ctx.pHash->Init(&nHash);
    // The loop ends at the first failure. Empty parts are skipped, so a null pointer with length 0
    // does not reach the hash object.
    for (u32 i = 0; rv == TSR_OK && i < nParts; ++i)
        if (pnLens[i] != 0)
            rv = ctx.pHash->HashData(ppParts[i], pnLens[i]);
    if (rv != TSR_OK)
        return rv;
    const u32 nId = HP_HASHVAL;
    return ctx.pHash->GetHashParam(&nId, pbOut, pnOutLen);
}

// HMAC in one call: hash(key ^ 0x5C.. | hash(key ^ 0x36.. | data)). It restarts the hash object
// for each pass and keeps nothing between calls, which is why _SignVerifyUpdate does not offer
// HMAC.
CK_RV CSession::_HmacSignVerify(SSignContext& ctx, const u8* pbData, u32 nLen, u8* pbMac, u32* pnMacLen)
{
    u8 abKey[kKeyExportRoom];
    u8 abPad[kHmacBlock];
    u8 abInner[kHashRoom];
    // These guards wipe the key, the pads and the inner hash on each way out, the early returns
    // included.
    CScopedWipe w1(abKey, sizeof(abKey));
    CScopedWipe w2(abPad, sizeof(abPad));
    CScopedWipe w3(abInner, sizeof(abInner));
    u32 nKey = sizeof(abKey);
    CK_RV rv = _ExportKeyValue(ctx.pKey, abKey, &nKey);
    if (rv != CKR_OK)
        return rv;
    // A key longer than the block is replaced by its hash: a 100-byte key under SHA-1 becomes 20
    // bytes. A key of exactly 64 bytes is used as it is.
    if (nKey > kHmacBlock) {
        const u8* pp[] = {abKey};
        const u32 nn[] = {nKey};
        u8 abHashed[kHashRoom];
        u32 nHashed = sizeof(abHashed);
        rv = _HashPass(ctx, pp, nn, 1, abHashed, &nHashed);
        if (rv != CKR_OK)
            return rv;
        // The whole buffer is cleared first, because the shorter hash value would leave the tail
        // of the long key behind it.
        SecureZero(abKey, sizeof(abKey));
        std::memcpy(abKey, abHashed, nHashed);
        SecureZero(abHashed, sizeof(abHashed));
        nKey = nHashed;
    }
    // Bytes past the key count as 0: with a 20-byte key, positions 20 to 63 of the pad are plain
    // 0x36.
    for (u32 i = 0; i < kHmacBlock; ++i)
        abPad[i] = static_cast<u8>((i < nKey ? abKey[i] : 0) ^ 0x36);
    const u8* ppIn[] = {abPad, pbData};
    const u32 nnIn[] = {kHmacBlock, nLen};
    u32 nInner = sizeof(abInner);
    rv = _HashPass(ctx, ppIn, nnIn, 2, abInner, &nInner);
    if (rv != CKR_OK)
        return rv;
    // The inner pass has already taken in the first pad, so its buffer can be reused. The key has
    // to be mixed in anew, not XORed onto the old pad.
    for (u32 i = 0; i < kHmacBlock; ++i)
        abPad[i] = static_cast<u8>((i < nKey ? abKey[i] : 0) ^ 0x5C);
    const u8* ppOut[] = {abPad, abInner};
    const u32 nnOut[] = {kHmacBlock, nInner};
    // The output is the full hash value. Cutting it to the mechanism's MAC length is left to the
    // callers.
    return _HashPass(ctx, ppOut, nnOut, 2, pbMac, pnMacLen);
}

// SSL 3.0 MAC: hash(key | 0x5C pad | hash(key | 0x36 pad | data)). The inner hash stays open in
// ctx.pHash between calls, so data may come in pieces. The output pointers are used only with
// bFinal set, and updates pass null for them.
CK_RV CSession::_Ssl3MacSignVerify(SSignContext& ctx, const u8* pbData, u32 nLen, u8 bFinal, u8* pbMac, u32* pnMacLen)
{
    // The pad length goes with the hash: 48 bytes for MD5 and 40 for the other, SHA-1. abPad is
    // sized for the longer one.
    const u32 nPad = ctx.mech.mechanism == CKM_SSL3_MD5_MAC ? 48u : 40u;
    u8 abKey[kKeyExportRoom];
    u8 abPad[48];
    CScopedWipe w(abKey, sizeof(abKey));
    u32 nKey = sizeof(abKey);
    CK_RV rv = _ExportKeyValue(ctx.pKey, abKey, &nKey);
    if (rv != CKR_OK)
        return rv;
    const u32 nHash = GetHashAlgFromMechanism(ctx.mech.mechanism);
    // Key and first pad go in once, before the first piece. Starting again on a later piece would
    // throw away the data hashed so far.
    if (!ctx.bMacStarted) {
        std::memset(abPad, 0x36, sizeof(abPad));
        rv = ctx.pHash->Init(&nHash);
        if (rv == TSR_OK && nKey != 0)
            rv = ctx.pHash->HashData(abKey, nKey);
        if (rv == TSR_OK)
            rv = ctx.pHash->HashData(abPad, nPad);
        if (rv != TSR_OK)
            return rv;
        ctx.bMacStarted = 1;
    }
    if (nLen != 0) {
        rv = ctx.pHash->HashData(pbData, nLen);
        if (rv != TSR_OK)
            return rv;
    }
    if (!bFinal)
        return CKR_OK;
    u8 abInner[kHashRoom];
    u32 nInner = sizeof(abInner);
    const u32 nId = HP_HASHVAL;
    // The inner value has to leave the hash object before _HashPass starts the same object again
    // for the outer hash.
    rv = ctx.pHash->GetHashParam(&nId, abInner, &nInner);
    if (rv != TSR_OK)
        return rv;
    std::memset(abPad, 0x5C, sizeof(abPad));
    const u8* pp[] = {abKey, abPad, abInner};
    const u32 nn[] = {nKey, nPad, nInner};
    return _HashPass(ctx, pp, nn, 3, pbMac, pnMacLen);
}

CK_RV CSession::_ComputeMac(SSignContext& ctx, const u8* pbData, u32 nLen, u8* pbMac, u32* pnMacLen)
{
    // Used when bKeyOp is 0. The init call let only HMAC and SSL 3.0 MAC mechanisms in besides
    // RSA, so whatever is not HMAC here is the latter.
    if (IsHmacMechanism(ctx.mech.mechanism))
        return _HmacSignVerify(ctx, pbData, nLen, pbMac, pnMacLen);
    return _Ssl3MacSignVerify(ctx, pbData, nLen, 1, pbMac, pnMacLen);
}

// ---- RSA -------------------------------------------------------------------------------------

// Signs (bSign) into pbOut or verifies pbSig over the DigestInfo of the context's hash value.
CK_RV CSession::_DigestInfoSign(SSignContext& ctx, bool bSign, const u8* pbSig, u32* pnSigLen, u8* pbOut)
{
    const u32 nHash = GetHashAlgFromMechanism(ctx.mech.mechanism);
    u32 nPrefix = 0;
    const u8* pPrefix = DigestInfoPrefix(nHash, &nPrefix);
    u8 abInfo[kMaxDigestInfo];
    // The hash value is written straight behind the space for the prefix. SHA-256 has 51 - 19 = 32
    // bytes left, exactly its size; SHA-1 with its 15-byte prefix has 36 left for 20, giving a
    // DigestInfo of 35 bytes.
    u32 nValue = sizeof(abInfo) - nPrefix;
    const u32 nId = HP_HASHVAL;
    CK_RV rv = ctx.pHash->GetHashParam(&nId, abInfo + nPrefix, &nValue);
    if (rv != TSR_OK)
        return rv;
    std::memcpy(abInfo, pPrefix, nPrefix);
    const u32 nInfo = nPrefix + nValue;
    if (bSign)
        return ctx.pKey->Sign(abInfo, &nInfo, pbOut, pnSigLen);
    return ctx.pKey->Verify(abInfo, &nInfo, pbSig, pnSigLen);
}

// ---- sign ------------------------------------------------------------------------------------

CK_RV CSession::_SignSingleEnter(SSignContext& ctx, ESignMode eMode)
{
    // SIGN_PLAIN refuses a recover context and SIGN_RECOVER a plain one, while SIGN_ANY takes
    // both. A refused call leaves the context alone.
    if (!ctx.bActive || (eMode == SIGN_PLAIN && ctx.bRecover) || (eMode == SIGN_RECOVER && !ctx.bRecover))
        return CKR_OPERATION_NOT_INITIALIZED;
    // Once a part has gone in, a single call would mix its data with that part. It is refused, but
    // the context lives on for the final call.
    if (ctx.bUpdated)
        return TSR_OPERATION_ACTIVE;
    if (m_sessionInfo.ulDeviceError == SESSION_DEVICE_REMOVED) {
        _ResetSignContext(ctx);
        return TSR_DEVICE_REMOVED;
    }
    return CKR_OK;
}

// Compares a computed MAC with the caller's and ends the context.
CK_RV CSession::_MacVerdict(SSignContext& ctx, u8* pbMac, u32 nFull, const u8* pbSig, u32 nSigLen)
{
    // Read before the reset below clears the mechanism. It can be shorter than nFull, as a MAC may
    // be a cut hash value.
    const u32 nMac = MacLength(&ctx.mech);
    // The lengths are tested first, so the comparison cannot run past either buffer. A caller's
    // MAC of another length is a mismatch even if its first bytes agree.
    const bool bOk = nSigLen == nMac && nMac <= nFull && EqualConstantTime(pbMac, pbSig, nMac);
    SecureZero(pbMac, nFull);
    _ResetSignContext(ctx);
    return bOk ? CKR_OK : TSR_SIGNATURE_MISMATCH;
}

CK_RV CSession::Sign(const u8* pbData, u32 nLen, u8* pbSig, u32* pnSigLen)
{
    SSignContext& ctx = m_sign;
    CK_RV rv = _SignSingleEnter(ctx, SIGN_PLAIN);
    if (rv != CKR_OK)
        return rv;
    if (pbData == nullptr || nLen == 0 || pnSigLen == nullptr) {
        _ResetSignContext(ctx);
        return TSR_INVALID_PARAM;
    }
    // DestroyObject can remove the key object after the init call without touching this context.
    // The check has to come before ctx.pKey is used.
    if (!_KeyStillHeld(ctx.pKeyObj, ctx.hKeyObj, ctx.pKey, ctx.bOwnKey)) {
        _ResetSignContext(ctx);
        return CKR_KEY_HANDLE_INVALID;
    }
    if (!ctx.bKeyOp) {
        // The length is the mechanism's: a query or a short buffer is answered before
        // anything is computed, so the call with room starts from the same state.
        const u32 nMac = MacLength(&ctx.mech);
        if (pbSig == nullptr) {
            *pnSigLen = nMac;
            return CKR_OK;
        }
        if (*pnSigLen < nMac)
            return CKR_BUFFER_TOO_SMALL;
        // The full hash value is computed here and only its first nMac bytes go out, so the caller
        // needs room for the MAC length alone.
        u8 abMac[kHashRoom];
        u32 nFull = sizeof(abMac);
        rv = _ComputeMac(ctx, pbData, nLen, abMac, &nFull);
        if (rv == CKR_OK) {
            std::memcpy(pbSig, abMac, nMac);
            *pnSigLen = nMac;
        }
        // Success and failure both end the operation once the MAC has been computed.
        _ResetSignContext(ctx);
        return rv;
    }
    const u32 k = RsaModulusLen(ctx.pKey);
    if (k == 0)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (pbSig == nullptr) {
        *pnSigLen = k;
        return CKR_OK;
    }
    // Tested before any hashing: the data below goes into the running hash, and a repeated call
    // must not find it there already. Like the length query, this leaves the context active.
    if (*pnSigLen < k)
        return CKR_BUFFER_TOO_SMALL;
    rv = CKR_OK;
    if (IsHashSignMechanism(ctx.mech.mechanism)) {
        rv = ctx.pHash->HashData(pbData, nLen);
        if (rv == TSR_OK)
            rv = _DigestInfoSign(ctx, true, nullptr, pnSigLen, pbSig);
    } else {
        // The raw mechanisms hand the data to the key as it came; the hash object plays no part.
        rv = ctx.pKey->Sign(pbData, &nLen, pbSig, pnSigLen);
    }
    if (!TooSmall(rv))
        _ResetSignContext(ctx);
    return rv;
}

CK_RV CSession::SignUpdate(const u8* pbPart, u32 nLen) { return _SignVerifyUpdate(m_sign, pbPart, nLen, false); }

// The multi-part step of both contexts; the verify side refuses an empty part.
CK_RV CSession::_SignVerifyUpdate(SSignContext& ctx, const u8* pbPart, u32 nLen, bool bNeedPart)
{
    if (!ctx.bActive || ctx.bRecover)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (m_sessionInfo.ulDeviceError == SESSION_DEVICE_REMOVED) {
        _ResetSignContext(ctx);
        return TSR_DEVICE_REMOVED;
    }
    if (bNeedPart && (pbPart == nullptr || nLen == 0)) {
        _ResetSignContext(ctx);
        return TSR_INVALID_PARAM;
    }
    // From now on _SignSingleEnter turns away Sign or Verify on this context, and only the final
    // call can finish it.
    ctx.bUpdated = 1;
    CK_RV rv;
    if (IsHashSignMechanism(ctx.mech.mechanism)) {
        rv = ctx.pHash->HashData(pbPart, nLen);
    } else if (IsSsl3MacMechanism(ctx.mech.mechanism)) {
        // Each SSL 3.0 MAC step exports the key again, so the key must still be there for every
        // part. Hash-and-sign needs its key only in the final call.
        rv = _KeyStillHeld(ctx.pKeyObj, ctx.hKeyObj, ctx.pKey, ctx.bOwnKey)
                 ? _Ssl3MacSignVerify(ctx, pbPart, nLen, 0, nullptr, nullptr)
                 : CKR_KEY_HANDLE_INVALID;
    } else {
        // Raw RSA and HMAC have no multi-part form here, and trying it ends the operation.
        rv = CKR_MECHANISM_INVALID;
    }
    if (rv != CKR_OK)
        _ResetSignContext(ctx);
    return rv;
}

CK_RV CSession::SignFinal(u8* pbSig, u32* pnSigLen)
{
    SSignContext& ctx = m_sign;
    if (!ctx.bActive || ctx.bRecover)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (m_sessionInfo.ulDeviceError == SESSION_DEVICE_REMOVED) {
        _ResetSignContext(ctx);
        return TSR_DEVICE_REMOVED;
    }
    if (pbSig == nullptr || pnSigLen == nullptr) {
        _ResetSignContext(ctx);
        return TSR_INVALID_PARAM;
    }
    if (!_KeyStillHeld(ctx.pKeyObj, ctx.hKeyObj, ctx.pKey, ctx.bOwnKey)) {
        _ResetSignContext(ctx);
        return CKR_KEY_HANDLE_INVALID;
    }
    const u32 m = ctx.mech.mechanism;
    if (IsHashSignMechanism(m)) {
        // Refused before the hash value is read, with the context kept, so the caller can repeat
        // the call with a larger buffer.
        if (*pnSigLen < RsaModulusLen(ctx.pKey))
            return CKR_BUFFER_TOO_SMALL;
        CK_RV rv = _DigestInfoSign(ctx, true, nullptr, pnSigLen, pbSig);
        if (!TooSmall(rv))
            _ResetSignContext(ctx);
        return rv;
    }
    if (IsSsl3MacMechanism(m)) {
        const u32 nMac = MacLength(&ctx.mech);
        if (*pnSigLen < nMac)
            return CKR_BUFFER_TOO_SMALL;
        u8 abMac[kHashRoom];
        u32 nFull = sizeof(abMac);
        // No new data, only bFinal: this closes the inner hash over the parts taken so far.
        // Without any part before it, the MAC covers an empty message.
        CK_RV rv = _Ssl3MacSignVerify(ctx, nullptr, 0, 1, abMac, &nFull);
        if (rv != CKR_OK)
            return rv;
        std::memcpy(pbSig, abMac, nMac);
        *pnSigLen = nMac;
        _ResetSignContext(ctx);
        return CKR_OK;
    }
    _ResetSignContext(ctx);
    return CKR_MECHANISM_INVALID;
}

CK_RV CSession::SignRecover(const u8* pbData, u32 nLen, u8* pbSig, u32* pnSigLen)
{
    SSignContext& ctx = m_sign;
    CK_RV rv = _SignSingleEnter(ctx, SIGN_RECOVER);
    if (rv != CKR_OK)
        return rv;
    if (pbData == nullptr || nLen == 0 || pnSigLen == nullptr) {
        _ResetSignContext(ctx);
        return TSR_INVALID_PARAM;
    }
    const u32 m = ctx.mech.mechanism;
    // Only the raw mechanisms can be used for recovery, because a hashed message could not be got
    // back from its signature.
    if (m != CKM_RSA_PKCS && m != CKM_RSA_X_509) {
        _ResetSignContext(ctx);
        return CKR_MECHANISM_INVALID;
    }
    const u32 k = RsaModulusLen(ctx.pKey);
    if (pbSig == nullptr) {
        *pnSigLen = k;
        return CKR_OK;
    }
    if (*pnSigLen < k)
        return CKR_BUFFER_TOO_SMALL;
    rv = ctx.pKey->Sign(pbData, &nLen, pbSig, pnSigLen);
    if (!TooSmall(rv))
        _ResetSignContext(ctx);
    return rv;
}

// ---- verify ----------------------------------------------------------------------------------

CK_RV CSession::Verify(const u8* pbData, u32 nLen, const u8* pbSig, u32* pnSigLen)
{
    SSignContext& ctx = m_verify;
    // SIGN_ANY lets a context from VerifyRecoverInit verify here as well, which is why the missing
    // hash has to be dealt with below.
    CK_RV rv = _SignSingleEnter(ctx, SIGN_ANY);
    if (rv != CKR_OK)
        return rv;
    if (pbData == nullptr || pbSig == nullptr || pnSigLen == nullptr || *pnSigLen == 0) {
        _ResetSignContext(ctx);
        return TSR_INVALID_PARAM;
    }
    if (!_KeyStillHeld(ctx.pKeyObj, ctx.hKeyObj, ctx.pKey, ctx.bOwnKey)) {
        _ResetSignContext(ctx);
        return CKR_KEY_HANDLE_INVALID;
    }
    const u32 m = ctx.mech.mechanism;
    // A recover-mode context has no hash: only the raw mechanisms verify there.
    if (ctx.pHash == nullptr && m != CKM_RSA_PKCS && m != CKM_RSA_X_509) {
        _ResetSignContext(ctx);
        return CKR_MECHANISM_INVALID;
    }
    if (ctx.bKeyOp) {
        if (IsHashSignMechanism(m)) {
            rv = ctx.pHash->HashData(pbData, nLen);
            if (rv == TSR_OK)
                rv = _DigestInfoSign(ctx, false, pbSig, pnSigLen, nullptr);
        } else {
            rv = ctx.pKey->Verify(pbData, &nLen, pbSig, pnSigLen);
        }
        if (!TooSmall(rv))
            _ResetSignContext(ctx);
        return rv;
    }
    u8 abMac[kHashRoom];
    u32 nFull = sizeof(abMac);
    rv = _ComputeMac(ctx, pbData, nLen, abMac, &nFull);
    if (rv != CKR_OK)
        return rv;
    // The verdict also wipes the computed MAC and ends the context, whether it matches or not.
    return _MacVerdict(ctx, abMac, nFull, pbSig, *pnSigLen);
}

CK_RV CSession::VerifyUpdate(const u8* pbPart, u32 nLen) { return _SignVerifyUpdate(m_verify, pbPart, nLen, true); }

CK_RV CSession::VerifyFinal(const u8* pbSig, u32 nSigLen)
{
    SSignContext& ctx = m_verify;
    if (!ctx.bActive || ctx.bRecover)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (m_sessionInfo.ulDeviceError == SESSION_DEVICE_REMOVED) {
        _ResetSignContext(ctx);
        return TSR_DEVICE_REMOVED;
    }
    if (pbSig == nullptr || nSigLen == 0) {
        _ResetSignContext(ctx);
        // A missing or empty signature is reported as one that does not match, not as a bad
        // parameter.
        return TSR_SIGNATURE_MISMATCH;
    }
    if (!_KeyStillHeld(ctx.pKeyObj, ctx.hKeyObj, ctx.pKey, ctx.bOwnKey)) {
        _ResetSignContext(ctx);
        return CKR_KEY_HANDLE_INVALID;
    }
    const u32 m = ctx.mech.mechanism;
    if (IsHashSignMechanism(m)) {
        // nSigLen is this call's own copy, so passing its address cannot change anything of the
        // caller's.
        CK_RV rv = _DigestInfoSign(ctx, false, pbSig, &nSigLen, nullptr);
        if (!TooSmall(rv))
            _ResetSignContext(ctx);
        return rv;
    }
    if (IsSsl3MacMechanism(m)) {
        u8 abMac[kHashRoom];
        u32 nFull = sizeof(abMac);
        CK_RV rv = _Ssl3MacSignVerify(ctx, nullptr, 0, 1, abMac, &nFull);
        if (rv != CKR_OK)
            return rv;
        return _MacVerdict(ctx, abMac, nFull, pbSig, nSigLen);
    }
    _ResetSignContext(ctx);
    return CKR_MECHANISM_INVALID;
}

CK_RV CSession::VerifyRecover(const u8* pbSig, u32 nLen, u8* pbData, u32* pnDataLen)
{
    SSignContext& ctx = m_verify;
    CK_RV rv = _SignSingleEnter(ctx, SIGN_RECOVER);
    if (rv != CKR_OK)
        return rv;
    if (pbSig == nullptr || pnDataLen == nullptr || nLen == 0) {
        _ResetSignContext(ctx);
        return TSR_SIGNATURE_MISMATCH;
    }
    const u32 m = ctx.mech.mechanism;
    if (m != CKM_RSA_PKCS && m != CKM_RSA_X_509) {
        _ResetSignContext(ctx);
        return TSR_INVALID_PARAM;
    }
    // The key's raw public operation on the signature gives the signed block.
    u8 abBlock[256];
    // 256 bytes hold the block of the longest modulus RsaModulusLen knows.
    u32 nBlock = sizeof(abBlock);
    rv = ctx.pKey->PublicEncrypt(pbSig, &nLen, abBlock, &nBlock, 0);
    if (rv != TSR_OK) {
        _ResetSignContext(ctx);
        return rv;
    }
    const u8* pOut = abBlock;
    u32 nOut = nBlock;
    if (m == CKM_RSA_PKCS) {
        // 0x00 0x01, at least eight 0xFF, 0x00, the data.
        u32 i = 2;
        // Stops at the first byte that is not 0xFF, or at the end of the block if there is none.
        while (i < nBlock && abBlock[i] == 0xFF)
            ++i;
        // The order matters: the length test guards the fixed positions, and i >= nBlock guards
        // abBlock[i]. The 11 bytes are two leading bytes, eight 0xFF and the 0x00 separator.
        if (nBlock < 11 || abBlock[0] != 0x00 || abBlock[1] != 0x01 || i - 2 < 8 || i >= nBlock || abBlock[i] != 0x00) {
            _ResetSignContext(ctx);
            return TSR_SIGNATURE_MISMATCH;
        }
        // Example: 35 bytes of data in a 128-byte block leave 90 bytes of 0xFF, so i is 92, the
        // data starts at 93 and nOut is 128 - 92 - 1 = 35.
        pOut = abBlock + i + 1;
        nOut = nBlock - i - 1;
    }
    // The length is known only after the public operation and the padding check, so a query does
    // the full work. The context stays active and the next call does it again.
    if (pbData == nullptr) {
        *pnDataLen = nOut;
        return CKR_OK;
    }
    if (*pnDataLen < nOut) {
        *pnDataLen = nOut;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pbData, pOut, nOut);
    *pnDataLen = nOut;
    _ResetSignContext(ctx);
    return CKR_OK;
}
