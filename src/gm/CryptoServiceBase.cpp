// The exports of random numbers, session keys and the symmetric ciphers.
#include <cstring>

#include "gm/SkfHandles.h"
#include "platform/PlatWipe.h"

namespace {

// One GET CHALLENGE answers at most this many bytes here.
const u32 kRandomChunk = 245;

// The common body of the cipher functions: the key check, the method, its failure logged
// with szOp and converted. bOneShot: an input that is not a whole number of blocks is
// reported as a data-length error.
template <class Op>
u32 SymmCall(const char* szFunc, HANDLE hKey, const char* szOp, bool bOneShot, Op op)
{
    // The reference lives to the end of the function, so the key object stays held while op works
    // on the bare pointer.
    CSKeyRef<CSKeySymmKey> key;
    const u32 ulResult = SkfResolveSymmKey(szFunc, hKey, false, &key);
    if (ulResult != 0)
        return ulResult;
    const u32 rv = op(key.Get());
    // In a one-shot call the input is complete, so a bad length is the caller's mistake and gets
    // its own code. For the other calls the same result takes the general conversion below.
    if (bOneShot && rv == TSR_DATA_LEN) {
        TS_LOG(TS_LOG_ERR, "%s failed. usrv = 0x%08x", szOp, rv);
        return SAR_INDATALENERR;
    }
    return SkfConvert(szOp, rv);
}

}  // namespace

// Fills the caller's buffer with random bytes from the token, as many requests as the length
// needs. A length of 0 is an error and not an empty success.
SKF_EXPORT ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen)
{
    // The API mutex keeps other processes' challenge-and-verify pairs whole: a challenge
    // of ours between them would spoil their cryptogram and cost a PIN try.
    return SkfFrame("SKF_GenRandom", ESkfLock::After, [&]() -> u32 {
        if (pbRandom == nullptr || ulRandomLen == 0) {
            TS_LOG(TS_LOG_ERR, "Check Param(%s) failed. ", "SKF_GenRandom");
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyDevice> dev;
        const u32 ulResult = SkfResolveDevice("SKF_GenRandom", hDev, 1, false, &dev);
        if (ulResult != 0)
            return ulResult;
        // Advances by the bytes delivered. For 600 bytes the rounds ask for 245, 245 and 110, with
        // off at 0, 245 and 490. Since off stays below the length inside the loop, the subtraction
        // cannot wrap and n is at least 1.
        for (u32 off = 0; off < ulRandomLen;) {
            const u32 n = ulRandomLen - off > kRandomChunk ? kRandomChunk : ulRandomLen - off;
            u8 byChunk[kRandomChunk];
            const TSRV rv = SkfTokenRandom(dev.Get(), byChunk, n);
            // A failure in a later round ends the call, with the chunks of earlier rounds already
            // in the caller's buffer; the content counts only when SAR_OK is returned.
            if (rv != TSR_OK) {
                TS_LOG(TS_LOG_ERR, "GetChallenge failed. usrv = 0x%08x", rv);
                return ConvertTsrvToSar(rv);
            }
            std::memcpy(pbRandom + off, byChunk, n);
            // Clears the stack copy once it has been handed over, so the random bytes, which may
            // become key material, do not linger there.
            SecureZero(byChunk, sizeof(byChunk));
            off += n;
        }
        return SAR_OK;
    });
}

// Writes the public key of the container's signing pair (1) or its other pair (0) to pbBlob.
// *pulBlobLen holds the room on entry and the blob's length after success.
SKF_EXPORT ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen)
{
    return SkfFrame("SKF_ExportPublicKey", ESkfLock::After, [&]() -> u32 {
        // Stricter than the certificate functions, which take any nonzero value as 1: here a 2 is
        // refused.
        if (bSignFlag != 0 && bSignFlag != 1) {
            TS_LOG(TS_LOG_ERR, "The parameter bSignFlag is wrong!");
            return SAR_INVALIDPARAMERR;
        }
        if (pulBlobLen == nullptr)
            return SAR_INVALIDPARAMERR;
        CSKeyRef<CSKeyContainer> con;
        const u32 ulResult = SkfResolveContainer("SKF_ExportPublicKey", hContainer, &con);
        if (ulResult != 0)
            return ulResult;
        u32 ulLen = *pulBlobLen;
        const u32 rv = con->ExportPublicKey(static_cast<u32>(bSignFlag), pbBlob, &ulLen);
        // The length is copied back on success alone; after an error the caller still finds the
        // value passed in.
        if (rv == 0)
            *pulBlobLen = ulLen;
        return SkfConvert("ExportPublicKey", rv);
    });
}

// Has the container unwrap a session key and returns a handle to the resulting key object, ready
// for the cipher functions below. The unwrapped key itself is not given to the caller.
SKF_EXPORT ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                             ULONG ulWrapedLen, HANDLE* phKey)
{
    return SkfFrame("SKF_ImportSessionKey", ESkfLock::After, [&]() -> u32 {
        if (pbWrapedData == nullptr) {
            TS_LOG(TS_LOG_ERR, "The parameter pbWrapedData is NULL!");
            return SAR_INVALIDPARAMERR;
        }
        if (phKey == nullptr || ulWrapedLen == 0)
            return SAR_INVALIDPARAMERR;
        CSKeyRef<CSKeyContainer> con;
        const u32 ulResult = SkfResolveContainer("SKF_ImportSessionKey", hContainer, &con);
        if (ulResult != 0)
            return ulResult;
        CSKeyRef<CSKeySymmKey> key;
        // On success key holds the new object; it is not known to the caller until SkfRegister has
        // entered it in the table.
        const u32 rv = con->ImportSessionKey(ulAlgId, 0, pbWrapedData, ulWrapedLen, key.Out());
        if (rv != 0)
            return SkfConvert("ExportPublicKey", rv);
        return SkfRegister(key.Get(), "AddSKeyObject(pSKeySymmKey) failed.", phKey);
    });
}

// Makes a key object from plain key bytes supplied by the caller. The key belongs to the device
// and needs no container or application.
SKF_EXPORT ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey)
{
    return SkfFrame("SKF_SetSymmKey", ESkfLock::After, [&]() -> u32 {
        if (phKey == nullptr || pbKey == nullptr) {
            // The casts narrow the pointers to 32 bits to match the format, so a 64-bit build logs
            // their lower halves; that is enough to see which one is null.
            TS_LOG(TS_LOG_ERR, "Parameter invalid. phKey = 0x%08x pbKey = 0x%08x", static_cast<u32>(SkfHandle(phKey)),
                   static_cast<u32>(SkfHandle(pbKey)));
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyDevice> dev;
        const u32 ulResult = SkfResolveDevice("SKF_SetSymmKey", hDev, 1, false, &dev);
        if (ulResult != 0)
            return ulResult;
        // The name under which the steps below appear in the log, kept in one place so that the
        // Enter and Exit lines match.
        static const char* const kInline = "CSKeyDevice::SetSymmKey";
        CSKeySymmKey* pNew = new (std::nothrow) CSKeySymmKey(dev.Get());
        if (pNew == nullptr)
            return SAR_MEMORYERR;
        // Takes the object over at once, so a failing SetSymKey can simply return below.
        CSKeyRef<CSKeySymmKey> key(pNew);
        TS_LOG(TS_LOG_DBG, "  Enter %s", kInline);
        const u32 ulAlg = ulAlgID;
        // No key length is passed along: the buffer must hold as many bytes as the algorithm's key
        // has, which this function cannot check.
        const u32 rv = key->SetSymKey(&ulAlg, pbKey);
        // Logged here but returned only after the Exit line, so the log shows a matching pair for
        // failures too.
        if (rv != 0)
            TS_LOG(TS_LOG_ERR, "SetSymKey Failed!");
        TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kInline, rv);
        if (rv != 0)
            return SkfConvert("SetSymmKey", rv);
        return SkfRegister(key.Get(), "AddSKeyObject(pSKeyContainer) failed.", phKey);
    });
}

// Starts an encryption on the key with the given parameters. The later calls pass nothing but the
// key handle and their buffers, so the state between them lives in the key object; two interleaved
// encryptions need two key handles.
SKF_EXPORT ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam)
{
    return SkfFrame("SKF_EncryptInit", ESkfLock::After, [&]() -> u32 {
        // A const local whose address is passed on; it ends with this lambda, so EncryptInit must
        // not keep the pointer.
        const BLOCKCIPHERPARAM param = EncryptParam;
        return SymmCall("SKF_EncryptInit", hKey, "EncryptInit", false,
                        [&](CSKeySymmKey* p) { return p->EncryptInit(&param); });
    });
}

// Encrypts a complete message in one call after SKF_EncryptInit. pbEncryptedData may be null as
// far as this function is concerned and is passed on, while the length pointer is required.
SKF_EXPORT ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                    ULONG* pulEncryptedLen)
{
    return SkfFrame("SKF_Encrypt", ESkfLock::After, [&]() -> u32 {
        if (pulEncryptedLen == nullptr || SkfNullInput(pbData, ulDataLen))
            return SAR_INVALIDPARAMERR;
        return SymmCall("SKF_Encrypt", hKey, "Encrypt", true, [&](CSKeySymmKey* p) {
            // The SkfLen temporary lives to the end of the full expression, so it outlasts the
            // call that uses its pointer. The same pattern serves the other cipher calls.
            return p->Encrypt(pbData, ulDataLen, pbEncryptedData, SkfLen(pulEncryptedLen).Get());
        });
    });
}

// Encrypts one part of a longer message. Unlike SKF_Encrypt it insists on an output buffer, and a
// bad data length is not singled out, since bOneShot is false.
SKF_EXPORT ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                          ULONG* pulEncryptedLen)
{
    return SkfFrame("SKF_EncryptUpdate", ESkfLock::After, [&]() -> u32 {
        if (pulEncryptedLen == nullptr || pbEncryptedData == nullptr || SkfNullInput(pbData, ulDataLen))
            return SAR_INVALIDPARAMERR;
        return SymmCall("SKF_EncryptUpdate", hKey, "EncryptUpdate", false, [&](CSKeySymmKey* p) {
            return p->EncryptUpdate(pbData, ulDataLen, pbEncryptedData, SkfLen(pulEncryptedLen).Get());
        });
    });
}

// Ends a multi-part encryption. There is no input, as what remains is held by the key object; a
// null output buffer is passed on and not refused here.
SKF_EXPORT ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen)
{
    return SkfFrame("SKF_EncryptFinal", ESkfLock::After, [&]() -> u32 {
        if (pulEncryptedDataLen == nullptr)
            return SAR_INVALIDPARAMERR;
        return SymmCall("SKF_EncryptFinal", hKey, "EncryptInit", false, [&](CSKeySymmKey* p) {
            return p->EncryptFinal(pbEncryptedData, SkfLen(pulEncryptedDataLen).Get());
        });
    });
}

// Starts a decryption on the key; the counterpart of SKF_EncryptInit, with the parameters handed
// over in the same way.
SKF_EXPORT ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam)
{
    return SkfFrame("SKF_DecryptInit", ESkfLock::After, [&]() -> u32 {
        const BLOCKCIPHERPARAM param = DecryptParam;
        return SymmCall("SKF_DecryptInit", hKey, "DecryptInit", false,
                        [&](CSKeySymmKey* p) { return p->DecryptInit(&param); });
    });
}

// Decrypts a complete message in one call. Being one-shot, it reports ciphertext of a wrong length
// as SAR_INDATALENERR.
SKF_EXPORT ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                    ULONG* pulDataLen)
{
    return SkfFrame("SKF_Decrypt", ESkfLock::After, [&]() -> u32 {
        if (pulDataLen == nullptr || SkfNullInput(pbEncryptedData, ulEncryptedLen))
            return SAR_INVALIDPARAMERR;
        return SymmCall("SKF_Decrypt", hKey, "Decrypt", true, [&](CSKeySymmKey* p) {
            return p->Decrypt(pbEncryptedData, ulEncryptedLen, pbData, SkfLen(pulDataLen).Get());
        });
    });
}

// Decrypts one part of a longer message. As with SKF_EncryptUpdate, both the output buffer and its
// length pointer must be present.
SKF_EXPORT ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                          ULONG* pulDataLen)
{
    return SkfFrame("SKF_DecryptUpdate", ESkfLock::After, [&]() -> u32 {
        if (pulDataLen == nullptr || pbData == nullptr || SkfNullInput(pbEncryptedData, ulEncryptedLen))
            return SAR_INVALIDPARAMERR;
        return SymmCall("SKF_DecryptUpdate", hKey, "DecryptUpdate", false, [&](CSKeySymmKey* p) {
            return p->DecryptUpdate(pbEncryptedData, ulEncryptedLen, pbData, SkfLen(pulDataLen).Get());
        });
    });
}

// Ends a multi-part decryption and delivers what the key object still holds; it should follow the
// last SKF_DecryptUpdate on the same handle.
SKF_EXPORT ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen)
{
    return SkfFrame("SKF_DecryptFinal", ESkfLock::After, [&]() -> u32 {
        if (pulDecryptedDataLen == nullptr)
            return SAR_INVALIDPARAMERR;
        return SymmCall("SKF_DecryptFinal", hKey, "DecryptFinal", false, [&](CSKeySymmKey* p) {
            return p->DecryptFinal(pbDecryptedData, SkfLen(pulDecryptedDataLen).Get());
        });
    });
}

// Releases an object such as a session key through its handle. No type is checked here: the lookup
// is the one SKF_CloseContainer uses, and the table's result is returned without conversion.
SKF_EXPORT ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle)
{
    return SkfFrame("SKF_CloseHandle", ESkfLock::None,
                    [&]() -> u32 { return SkfTable()->DeleteSKObjectByHandle(SkfHandle(hHandle)); });
}
