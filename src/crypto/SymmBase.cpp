// Common fields, accessors and streaming rules of the symmetric cipher objects.

#include <cstring>

#include "platform/PlatWipe.h"
#include "crypto/SymmBase.h"

namespace {

const uint64_t kMaxU32 = 0xFFFFFFFFu;

inline u32 Min(u32 a, u32 b) { return a < b ? a : b; }

}  // namespace

CSymmBase::CSymmBase()
    : m_ulAlgID(SYMM_NONE),
      m_usKeyHandle(SYMM_NONE),
      m_byKey{},
      m_ulKeyLen(SYMM_NONE),
      m_ulBlockLen(SYMM_NONE),
      m_ulPaddingType(SYMM_PADDING_NONE),
      m_ulMode(SYMM_MODE_ECB),
      m_ulIVLen(SYMM_NONE),
      m_byIV{},
      m_byPending{},
      m_ulPendingLen(0),
      m_ulState(SYMM_STATE_IDLE)
{
}

CSymmBase::~CSymmBase()
{
    SecureZeroObject(m_byKey);
    SecureZeroObject(m_byIV);
    SecureZeroObject(m_byPending);
}

void CSymmBase::Release() { ReleaseObject(this); }

u32 CSymmBase::GetBlockLen() { return m_ulBlockLen; }

u32 CSymmBase::GetReservedDataSize() { return m_ulPendingLen; }

u32 CSymmBase::GetKeyLen() { return m_ulKeyLen; }

u32 CSymmBase::GetIVLen() { return m_ulIVLen; }

TSRV CSymmBase::GetIV(u8* pbOut, u32* pulLength)
{
    if (pbOut == nullptr || pulLength == nullptr)
        return TSR_INVALID_PARAM;
    // Until a key or an IV is set the length reads "none": an IV of zero bytes.
    const u32 ulLen = m_ulIVLen <= SYMM_MAX_IV ? m_ulIVLen : 0;
    if (*pulLength < ulLen)
        return TSR_BUFFER_TOO_SMALL;
    std::memcpy(pbOut, m_byIV, ulLen);
    *pulLength = ulLen;
    return TSR_OK;
}

u32 CSymmBase::GetMode() { return m_ulMode; }

u32 CSymmBase::GetPaddingType() { return m_ulPaddingType; }

TSRV CSymmBase::SetIV(const u8* pbIV, u32 ulLength)
{
    if (pbIV == nullptr || ulLength > SYMM_MAX_IV)
        return TSR_INVALID_PARAM;
    SecureZeroObject(m_byIV);
    std::memcpy(m_byIV, pbIV, ulLength);
    m_ulIVLen = ulLength;
    return TSR_OK;
}

TSRV CSymmBase::SetPaddingType(u32 ulType)
{
    if (ulType > 3)
        return TSR_INVALID_PARAM;
    m_ulPaddingType = ulType;
    return TSR_OK;
}

TSRV CSymmBase::SetMode(u32 ulMode)
{
    if (ulMode != SYMM_MODE_CBC && ulMode != SYMM_MODE_ECB && ulMode != SYMM_MODE_OFB)
        return TSR_INVALID_PARAM;
    m_ulMode = ulMode;
    return TSR_OK;
}

TSRV CSymmBase::EndOperation(TSRV rv)
{
    m_ulState = SYMM_STATE_IDLE;
    SecureZeroObject(m_byPending);
    m_ulPendingLen = 0;
    EndCipher();
    return rv;
}

void CSymmBase::ResetKey()
{
    EndOperation(TSR_OK);
    m_ulAlgID = SYMM_NONE;
    SecureZeroObject(m_byKey);
    m_ulKeyLen = SYMM_NONE;
    m_ulBlockLen = SYMM_NONE;
    m_ulMode = SYMM_MODE_ECB;
    m_ulPaddingType = SYMM_PADDING_NONE;
    SecureZeroObject(m_byIV);
    m_ulIVLen = 0;
}

// A key with a usable block length and a pending count that fits it. The block length
// divides the piece size, so pieces always hold whole blocks.
bool CSymmBase::OperationSane() const
{
    return HasKey() && m_ulBlockLen != 0 && m_ulBlockLen <= SYMM_MAX_BLOCK && SYMM_PIECE % m_ulBlockLen == 0 &&
           m_ulPendingLen <= m_ulBlockLen;
}

// PKCS#5: the last byte p is 1 to B and the last p bytes all equal p.
bool CSymmBase::PaddingLength(const u8* pbBlock, u32* pulPad) const
{
    const u32 B = m_ulBlockLen;
    const u32 p = pbBlock[B - 1];
    if (p < 1 || p > B)
        return false;
    for (u32 i = B - p; i < B; ++i) {
        if (pbBlock[i] != p)
            return false;
    }
    *pulPad = p;
    return true;
}

// Runs ulTotal bytes (whole blocks) of the stream formed by the pending bytes followed by
// pbIn through the back end into pbOut, in pieces of at most one work buffer. With pending
// bytes the output runs ahead of the input by that many bytes, so each piece is gathered
// in the work buffer and the input bytes that its output will overwrite are carried over
// first: pbIn and pbOut may be the same buffer. With bHoldLast the result of the last
// block stays in the work buffer instead of going to pbOut. The caller sets the pending
// length afterwards.
TSRV CSymmBase::RunStream(u32 bEncrypt, const u8* pbIn, u32 ulTotal, u8* pbOut, bool bHoldLast, u32 bFinal)
{
    const u32 B = m_ulBlockLen;
    const u32 P = m_ulPendingLen;
    u8 carry[SYMM_MAX_BLOCK];
    TSRV rv = TSR_OK;
    for (u32 pos = 0; pos < ulTotal;) {
        const u32 n = Min(ulTotal - pos, SYMM_PIECE);
        const bool bLast = pos + n == ulTotal;
        const bool bHold = bHoldLast && bLast;
        const u8* pbSrc = pbIn + pos;
        if (P != 0) {
            std::memcpy(m_byPending + P, pbIn + pos, n - P);
            if (!bLast)
                std::memcpy(carry, pbIn + pos + n - P, P);
            pbSrc = m_byPending;
        }
        rv = CipherPiece(bEncrypt, pbSrc, n, bHold ? m_byPending : pbOut + pos, bFinal != 0 && bLast ? 1 : 0);
        if (rv != TSR_OK)
            break;
        if (bHold) {
            std::memcpy(pbOut + pos, m_byPending, n - B);
            std::memmove(m_byPending, m_byPending + n - B, B);
        } else if (P != 0 && !bLast) {
            std::memcpy(m_byPending, carry, P);
        }
        pos += n;
    }
    SecureZeroObject(carry);
    return rv;
}

TSRV CSymmBase::StreamInit(u32 bEncrypt)
{
    // Init starts afresh in any state.
    EndOperation(TSR_OK);
    if (!HasKey() || !OperationSane())
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    // A chaining mode needs an IV of at least one block.
    if (m_ulMode != SYMM_MODE_ECB && (m_ulIVLen > SYMM_MAX_IV || m_ulIVLen < m_ulBlockLen))
        return EndOperation(TSR_INVALID_PARAM);
    const TSRV rv = BeginCipher(bEncrypt);
    if (rv != TSR_OK)
        return EndOperation(rv);
    m_ulPendingLen = 0;
    m_ulState = bEncrypt ? SYMM_STATE_ENCRYPT_INIT : SYMM_STATE_DECRYPT_INIT;
    return TSR_OK;
}

TSRV CSymmBase::StreamEncryptUpdate(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength)
{
    if ((m_ulState != SYMM_STATE_ENCRYPT_INIT && m_ulState != SYMM_STATE_ENCRYPT_UPDATE) || !OperationSane())
        return EndOperation(TSR_KEY_OPERATION_NOT_INITIALIZED);
    if (pulOutLength == nullptr || (pbIn == nullptr && ulLength != 0))
        return EndOperation(TSR_INVALID_PARAM);
    m_ulState = SYMM_STATE_ENCRYPT_UPDATE;

    const u32 B = m_ulBlockLen;
    const u32 P = m_ulPendingLen;
    const uint64_t T = static_cast<uint64_t>(P) + ulLength;
    const uint64_t N = T / B * B;
    if (N > kMaxU32)
        return EndOperation(TSR_INVALID_PARAM);
    if (pbOut == nullptr) {
        *pulOutLength = static_cast<u32>(N);
        return TSR_OK;
    }
    if (*pulOutLength < N)
        return EndOperation(TSR_BUFFER_TOO_SMALL);
    if (T < B) {
        if (ulLength != 0)
            std::memcpy(m_byPending + P, pbIn, ulLength);
        m_ulPendingLen = static_cast<u32>(T);
        *pulOutLength = 0;
        return TSR_OK;
    }

    // The part-block after the whole blocks stays pending; it is read before the output
    // may overwrite it.
    const u32 R = static_cast<u32>(T - N);
    u8 tail[SYMM_MAX_BLOCK];
    std::memcpy(tail, pbIn + ulLength - R, R);
    const TSRV rv = RunStream(1, pbIn, static_cast<u32>(N), pbOut, false, 0);
    if (rv == TSR_OK) {
        std::memcpy(m_byPending, tail, R);
        m_ulPendingLen = R;
        *pulOutLength = static_cast<u32>(N);
    }
    SecureZeroObject(tail);
    return rv == TSR_OK ? TSR_OK : EndOperation(rv);
}

TSRV CSymmBase::StreamEncryptFinal(u8* pbOut, u32* pulOutLength)
{
    if ((m_ulState != SYMM_STATE_ENCRYPT_INIT && m_ulState != SYMM_STATE_ENCRYPT_UPDATE) || !OperationSane())
        return EndOperation(TSR_KEY_OPERATION_NOT_INITIALIZED);
    if (pulOutLength == nullptr)
        return EndOperation(TSR_INVALID_PARAM);
    const u32 B = m_ulBlockLen;
    u32 P = m_ulPendingLen;
    if (m_ulPaddingType == SYMM_PADDING_NONE && P % B != 0)
        return EndOperation(TSR_DATA_ERROR);
    if (pbOut == nullptr) {
        *pulOutLength = m_ulPaddingType != SYMM_PADDING_NONE ? B : P;
        return TSR_OK;
    }
    if (m_ulPaddingType == SYMM_PADDING_PKCS5) {
        const u32 pad = B - P;  // a whole block when nothing is pending
        std::memset(m_byPending + P, static_cast<int>(pad), pad);
        P = B;
    } else if (P % B != 0) {
        // Padding types 2 and 3 add nothing: a part-block cannot be enciphered.
        return EndOperation(TSR_INVALID_PARAM);
    }
    if (P != 0 && *pulOutLength < P)
        return EndOperation(TSR_BUFFER_TOO_SMALL);
    const TSRV rv = CipherPiece(1, m_byPending, P, pbOut, 1);
    if (rv == TSR_OK)
        *pulOutLength = P;
    return EndOperation(rv);
}

TSRV CSymmBase::StreamEncrypt(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength)
{
    if (m_ulState != SYMM_STATE_ENCRYPT_INIT || !OperationSane())
        return EndOperation(TSR_KEY_OPERATION_NOT_INITIALIZED);
    if (pulOutLength == nullptr || (pbIn == nullptr && ulLength != 0))
        return EndOperation(TSR_INVALID_PARAM);
    const u32 B = m_ulBlockLen;
    const u32 R = ulLength % B;
    if (R != 0 && m_ulPaddingType == SYMM_PADDING_NONE)
        return EndOperation(OneShotLengthError());
    if (ulLength == 0 && m_ulPaddingType == SYMM_PADDING_PKCS5)
        return EndOperation(TSR_INVALID_PARAM);
    if (R != 0 && m_ulPaddingType != SYMM_PADDING_PKCS5)
        return EndOperation(TSR_INVALID_PARAM);  // padding types 2 and 3 fill no part-block
    const uint64_t L = m_ulPaddingType != SYMM_PADDING_NONE ? static_cast<uint64_t>(ulLength) - R + B : ulLength;
    if (L > kMaxU32)
        return EndOperation(TSR_INVALID_PARAM);
    if (pbOut == nullptr) {
        *pulOutLength = static_cast<u32>(L);
        return TSR_OK;
    }
    if (*pulOutLength < L)
        return EndOperation(TSR_BUFFER_TOO_SMALL);

    const u32 W = ulLength - R;
    u8 rest[SYMM_MAX_BLOCK];
    if (R != 0)
        std::memcpy(rest, pbIn + W, R);  // before the output may overwrite it
    m_ulPendingLen = 0;
    TSRV rv = RunStream(1, pbIn, W, pbOut, false, 0);
    u32 ulTotal = W;
    if (rv == TSR_OK && m_ulPaddingType == SYMM_PADDING_PKCS5) {
        if (R != 0)
            std::memcpy(m_byPending, rest, R);
        std::memset(m_byPending + R, static_cast<int>(B - R), B - R);
        rv = CipherPiece(1, m_byPending, B, pbOut + W, 0);
        ulTotal += B;
    }
    SecureZeroObject(rest);
    if (rv == TSR_OK)
        *pulOutLength = ulTotal;
    return EndOperation(rv);
}

TSRV CSymmBase::StreamDecryptUpdate(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength, u32 bHoldBack)
{
    if ((m_ulState != SYMM_STATE_DECRYPT_INIT && m_ulState != SYMM_STATE_DECRYPT_UPDATE) || !OperationSane())
        return EndOperation(TSR_KEY_OPERATION_NOT_INITIALIZED);
    if (pulOutLength == nullptr)
        return EndOperation(TSR_INVALID_PARAM);
    if (pbIn == nullptr) {
        *pulOutLength = 0;
        return TSR_OK;
    }
    m_ulState = SYMM_STATE_DECRYPT_UPDATE;

    const u32 B = m_ulBlockLen;
    const u32 P = m_ulPendingLen;
    if (pbOut == nullptr) {
        const uint64_t q = (static_cast<uint64_t>(P) + ulLength) / B * B;
        if (q > kMaxU32)
            return EndOperation(TSR_INVALID_PARAM);
        *pulOutLength = static_cast<u32>(q);
        return TSR_OK;
    }

    // A full pending block is plaintext held back by the previous call: it goes out first.
    const bool bHeld = P == B;
    const u32 H = bHeld ? B : 0;
    const uint64_t T = static_cast<uint64_t>(bHeld ? 0 : P) + ulLength;
    u8 held[SYMM_MAX_BLOCK];
    if (T < B) {
        if (*pulOutLength < H)
            return EndOperation(TSR_BUFFER_TOO_SMALL);
        if (bHeld) {
            std::memcpy(held, m_byPending, B);
            std::memcpy(m_byPending, pbIn, ulLength);  // read before the output may overwrite it
            std::memcpy(pbOut, held, B);
            SecureZeroObject(held);
            m_ulPendingLen = ulLength;
        } else {
            std::memcpy(m_byPending + P, pbIn, ulLength);
            m_ulPendingLen = static_cast<u32>(T);
        }
        *pulOutLength = H;
        return TSR_OK;
    }

    // Keep back a part-block of ciphertext, or, holding back with padding, the last block.
    const uint64_t D = T / B * B;
    const u32 R = static_cast<u32>(T - D);
    const u32 K = (bHoldBack != 0 && R == 0 && m_ulPaddingType != SYMM_PADDING_NONE) ? B : R;
    const uint64_t ulOut = H + D - (K == B ? B : 0);
    if (ulOut > *pulOutLength)
        return EndOperation(TSR_BUFFER_TOO_SMALL);

    u8 tail[SYMM_MAX_BLOCK];
    std::memcpy(tail, pbIn + ulLength - R, R);
    const u8* pbFrom = pbIn;
    u8* pbTo = pbOut;
    if (bHeld) {
        // The first input block takes the held block's place as pending ciphertext.
        std::memcpy(held, m_byPending, B);
        std::memcpy(m_byPending, pbIn, B);
        std::memcpy(pbOut, held, B);
        SecureZeroObject(held);
        m_ulPendingLen = B;
        pbFrom += B;
        pbTo += B;
    }
    const TSRV rv = RunStream(0, pbFrom, static_cast<u32>(D), pbTo, K == B, 0);
    if (rv == TSR_OK) {
        if (K != B) {
            std::memcpy(m_byPending, tail, R);
            m_ulPendingLen = R;
        } else {
            m_ulPendingLen = B;
        }
        *pulOutLength = static_cast<u32>(ulOut);
    }
    SecureZeroObject(tail);
    return rv == TSR_OK ? TSR_OK : EndOperation(rv);
}

TSRV CSymmBase::StreamDecryptFinal(u8* pbOut, u32* pulOutLength, u32 bHoldBack)
{
    if ((m_ulState != SYMM_STATE_DECRYPT_INIT && m_ulState != SYMM_STATE_DECRYPT_UPDATE) || !OperationSane())
        return EndOperation(TSR_KEY_OPERATION_NOT_INITIALIZED);
    if (pulOutLength == nullptr)
        return EndOperation(TSR_INVALID_PARAM);
    const u32 B = m_ulBlockLen;
    const u32 P = m_ulPendingLen;

    if (bHoldBack != 0) {
        // The data is the pending buffer: nothing, or the held plaintext block. A part-block
        // of ciphertext left over is an error whatever the padding.
        if (P != 0 && P != B)
            return EndOperation(TSR_DATA_ERROR);
        if (m_ulPaddingType != SYMM_PADDING_NONE && P != B)
            return EndOperation(TSR_DATA_ERROR);
        u32 ulOut = P;
        if (m_ulPaddingType == SYMM_PADDING_PKCS5) {
            u32 pad = 0;
            if (!PaddingLength(m_byPending, &pad))
                return EndOperation(TSR_DATA_ERROR);
            ulOut = B - pad;
        }
        if (pbOut == nullptr) {
            *pulOutLength = ulOut;
            return TSR_OK;
        }
        if (*pulOutLength < ulOut)
            return EndOperation(TSR_BUFFER_TOO_SMALL);
        std::memcpy(pbOut, m_byPending, ulOut);
        *pulOutLength = ulOut;
        return EndOperation(TSR_OK);
    }

    // The last piece of ciphertext is in pbOut, *pulOutLength bytes, deciphered in place.
    if (P == B)  // a block held back by a holding update cannot be finished this way
        return EndOperation(TSR_INVALID_PARAM);
    const u32 ulLen = *pulOutLength;
    const uint64_t T = static_cast<uint64_t>(P) + ulLen;
    const uint64_t D = T / B * B;
    if (pbOut == nullptr) {
        // No data: what such data would at most yield.
        if (D > kMaxU32)
            return EndOperation(TSR_INVALID_PARAM);
        *pulOutLength = static_cast<u32>(D);
        return TSR_OK;
    }
    if (T != D)
        return EndOperation(TSR_DATA_ERROR);  // a part-block would be left over
    if (D == 0) {
        if (m_ulPaddingType == SYMM_PADDING_PKCS5)
            return EndOperation(TSR_DATA_ERROR);
        *pulOutLength = 0;
        return EndOperation(TSR_OK);
    }
    // The last block stays in the work buffer until its padding is checked, so nothing is
    // written past the data's own length.
    TSRV rv = RunStream(0, pbOut, static_cast<u32>(D), pbOut, true, 0);
    u32 pad = 0;
    if (rv == TSR_OK && m_ulPaddingType == SYMM_PADDING_PKCS5 && !PaddingLength(m_byPending, &pad))
        rv = TSR_DATA_ERROR;
    if (rv == TSR_OK && D - pad > ulLen)
        rv = TSR_BUFFER_TOO_SMALL;
    if (rv != TSR_OK) {
        SecureZero(pbOut, static_cast<size_t>(D - B));
        return EndOperation(rv);
    }
    std::memcpy(pbOut + D - B, m_byPending, B - pad);
    *pulOutLength = static_cast<u32>(D - pad);
    return EndOperation(TSR_OK);
}

TSRV CSymmBase::StreamDecrypt(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength)
{
    if (m_ulState != SYMM_STATE_DECRYPT_INIT || !OperationSane())
        return EndOperation(TSR_KEY_OPERATION_NOT_INITIALIZED);
    if (pulOutLength == nullptr || (pbIn == nullptr && ulLength != 0))
        return EndOperation(TSR_INVALID_PARAM);
    const u32 B = m_ulBlockLen;
    if (ulLength % B != 0)
        return EndOperation(OneShotLengthError());
    if (ulLength == 0 && m_ulPaddingType != SYMM_PADDING_NONE)
        return EndOperation(TSR_INVALID_PARAM);
    if (pbOut == nullptr) {
        *pulOutLength = ulLength;
        return TSR_OK;
    }
    if (*pulOutLength < ulLength)
        return EndOperation(TSR_BUFFER_TOO_SMALL);
    // With padding the last block stays in the work buffer until its padding is checked,
    // so the padding bytes never reach the output.
    const bool bPad = m_ulPaddingType == SYMM_PADDING_PKCS5;
    m_ulPendingLen = 0;
    TSRV rv = RunStream(0, pbIn, ulLength, pbOut, bPad, 0);
    u32 pad = 0;
    if (rv == TSR_OK && bPad) {
        if (PaddingLength(m_byPending, &pad))
            std::memcpy(pbOut + ulLength - B, m_byPending, B - pad);
        else
            rv = TSR_DATA_ERROR;
    }
    if (rv != TSR_OK)
        SecureZero(pbOut, ulLength);
    else
        *pulOutLength = ulLength - pad;
    return EndOperation(rv);
}
