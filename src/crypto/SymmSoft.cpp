// The software cipher object: DES and triple DES through the block-cipher dispatch.

#include <cstring>

#include "platform/PlatWipe.h"
#include "crypto/SoftSymm.h"
#include "crypto/SymmBase.h"

// The chaining value starts as zeros; BeginCipher loads the one an operation really uses.
CSoftSymmBase::CSoftSymmBase() : m_byRunningIV{} {}

CSoftSymmBase::~CSoftSymmBase()
{
    ResetKey();
    SecureZeroObject(m_byRunningIV);
}

TSRV CSoftSymmBase::DestroyKey()
{
    if (!HasKey())
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    // Ends any operation as well: its pending data and chaining value go with the key.
    ResetKey();
    return TSR_OK;
}

u32 CSoftSymmBase::IsSymmKeyReady() { return HasKey() ? 1u : 0u; }

TSRV CSoftSymmBase::GetKey(u8* pbOut, u32* pulLength)
{
    if (!HasKey())
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    // The missing key is reported before bad pointers, so a caller can probe the state with any
    // arguments.
    if (pbOut == nullptr || pulLength == nullptr)
        return TSR_INVALID_PARAM;
    // *pulLength is the buffer size on entry and the key length on success; a buffer that is too
    // small leaves it unchanged.
    if (*pulLength < m_ulKeyLen)
        return TSR_BUFFER_TOO_SMALL;
    std::memcpy(pbOut, m_byKey, m_ulKeyLen);
    *pulLength = m_ulKeyLen;
    return TSR_OK;
}

void CSoftSymmBase::SetIDeviceAndSessionKeyCache(IDevice*, ICache*) {}

// pbKey comes without a length: the caller must supply 8, 16 or 24 bytes to suit ulAlgID. Both
// refusals come before any field changes, so a failed call leaves the previous key in place.
TSRV CSoftSymmBase::SetKey(u32 ulAlgID, const u8* pbKey)
{
    if (pbKey == nullptr)
        return TSR_INVALID_PARAM;
    u32 ulKeyLen;
    switch (ulAlgID) {
    case ALGID_DES: ulKeyLen = 8; break;
    case ALGID_3DES_112: ulKeyLen = 16; break;
    case ALGID_3DES: ulKeyLen = 24; break;
    default: return TSR_ALG_NOT_SUPPORTED;
    }
    // The whole field is cleared first: an 8-byte key set after a 24-byte one would otherwise
    // leave bytes 8 to 23 of the old key behind.
    SecureZeroObject(m_byKey);
    std::memcpy(m_byKey, pbKey, ulKeyLen);
    m_ulAlgID = ulAlgID;
    m_ulKeyLen = ulKeyLen;
    m_ulBlockLen = 8;
    m_ulIVLen = 8;
    return TSR_OK;
}

// StreamInit takes the direction: 1 enciphers here, 0 deciphers in DecryptInit.
TSRV CSoftSymmBase::EncryptInit() { return StreamInit(1); }

TSRV CSoftSymmBase::EncryptUpdate(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength)
{
    return StreamEncryptUpdate(pbIn, ulLength, pbOut, pulOutLength);
}

TSRV CSoftSymmBase::EncryptFinal(u8* pbOut, u32* pulOutLength) { return StreamEncryptFinal(pbOut, pulOutLength); }

TSRV CSoftSymmBase::Encrypt(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength)
{
    return StreamEncrypt(pbIn, ulLength, pbOut, pulOutLength);
}

TSRV CSoftSymmBase::DecryptInit() { return StreamInit(0); }

TSRV CSoftSymmBase::DecryptUpdate(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength, u32 bHoldBack)
{
    return StreamDecryptUpdate(pbIn, ulLength, pbOut, pulOutLength, bHoldBack);
}

TSRV CSoftSymmBase::DecryptFinal(u8* pbOut, u32* pulOutLength, u32 bHoldBack)
{
    return StreamDecryptFinal(pbOut, pulOutLength, bHoldBack);
}

TSRV CSoftSymmBase::Decrypt(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength)
{
    return StreamDecrypt(pbIn, ulLength, pbOut, pulOutLength);
}

// The software cipher runs ECB and CBC only; OFB is a mode of the token cipher.
TSRV CSoftSymmBase::BeginCipher(u32)
{
    if (m_ulMode != SYMM_MODE_ECB && m_ulMode != SYMM_MODE_CBC)
        return TSR_INVALID_PARAM;
    SecureZeroObject(m_byRunningIV);
    // The operation chains on a copy, so the IV in m_byIV is still there for the next one. An IV
    // length above SYMM_MAX_IV copies nothing and leaves the zeros.
    std::memcpy(m_byRunningIV, m_byIV, m_ulIVLen <= SYMM_MAX_IV ? m_ulIVLen : 0);
    return TSR_OK;
}

// Passes one piece to the dispatcher, which tells ECB from CBC by whether pbIV is null.
// BeginCipher must have run first in CBC, and ulLength must be a multiple of 8, because both DES
// and triple DES refuse anything else.
TSRV CSoftSymmBase::CipherPiece(u32 bEncrypt, const u8* pbIn, u32 ulLength, u8* pbOut, u32)
{
    u8* pbIV;
    if (m_ulMode == SYMM_MODE_ECB)
        pbIV = nullptr;
    else if (m_ulMode == SYMM_MODE_CBC)
        pbIV = m_byRunningIV;  // rewritten in place: the chain runs on across pieces and calls
    else
        return TSR_INVALID_PARAM;
    const u32 ulAlgID = m_ulAlgID;
    const u32 ulKeyLen = m_ulKeyLen;
    return bEncrypt ? SoftSymmEncrypt(&ulAlgID, m_byKey, &ulKeyLen, pbIn, &ulLength, pbOut, pbIV)
                    : SoftSymmDecrypt(&ulAlgID, m_byKey, &ulKeyLen, pbIn, &ulLength, pbOut, pbIV);
}

void CSoftSymmBase::EndCipher() { SecureZeroObject(m_byRunningIV); }
