/*
 * Runs a CBC-MAC as a small state machine over a session key. Init loads the IV as chaining value
 * and opens the operation; data then goes either through any number of Update calls closed by
 * Final, or through a single Calc. Both paths send whole blocks to the key through ChainData,
 * which advances m_byChain, and the MAC is that chaining value at the end. Update keeps a partial
 * block in m_byPending between calls. A delivered MAC returns the state to idle, so a new Init is
 * needed before more data.
 */
#include "gm/SKObjects/SKeyMAC.h"

#include <cstring>

#include "common/base/TSResult.h"
#include "common/log/Logger.h"
#include "gm/SKObjects/SKeySymmKey.h"
#include "platform/PlatWipe.h"

u32 CSKeyMAC::Init(CSKeySymmKey* pKey, const BLOCKCIPHERPARAM* pParam)
{
    static const char* const kFunc = "CSKeyMAC::Init";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (pKey == nullptr || pParam == nullptr) {
        TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, TSR_INVALID_PARAM);
        return TSR_INVALID_PARAM;
    }
    if (pKey != m_pSKeySymmKey) {
        // The new key is referenced before the old one is released, so it survives even if the old
        // key held the last other reference to it.
        pKey->AddRef();
        if (m_pSKeySymmKey != nullptr)
            m_pSKeySymmKey->Release();
        m_pSKeySymmKey = pKey;
    }
    // Idle until all steps below succeed: a failed Init also ends a MAC that was in progress, and
    // later calls are refused.
    m_nFlag = SK_MAC_STATE_IDLE;
    // EncryptInit gets a copy because the caller's parameter block is const; the IV below is read
    // from the original.
    BLOCKCIPHERPARAM param = *pParam;
    u32 rv = m_pSKeySymmKey->EncryptInit(&param);
    if (rv == TSR_OK && m_pSKeySymmKey->GetBlockLen() != SK_MAC_BLOCK_LEN)
        rv = TSR_KEY_OPERATION_NOT_INITIALIZED;
    if (rv == TSR_OK) {
        std::memcpy(m_byChain, pParam->IV, SK_MAC_BLOCK_LEN);
        SecureZeroObject(m_byPending);
        m_ulPendingLen = 0;
        m_ulTotalLen = 0;
        m_nFlag = SK_MAC_STATE_INIT;
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
    return rv;
}

u32 CSKeyMAC::ChainData(const u8* pbHead, u32 ulHeadLen, const u8* pbData, u32 ulLen)
{
    const u32 rv = m_pSKeySymmKey->ChainBlocks(m_byChain, pbHead, ulHeadLen, pbData, ulLen);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "Encrypt failed. usrv = 0x%08x", rv);
    return rv;
}

u32 CSKeyMAC::Update(const u8* pbData, u32 ulLen)
{
    static const char* const kFunc = "CSKeyMAC::Update";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (m_nFlag != SK_MAC_STATE_INIT && m_nFlag != SK_MAC_STATE_DATA) {
        TS_LOG(TS_LOG_ERR, "m_nFlag is invalid. m_nFlag = %d", static_cast<int>(m_nFlag));
        return TSR_FAIL;
    }
    if (pbData == nullptr && ulLen != 0)
        return TSR_INVALID_PARAM;
    // The pending bytes and the data's whole blocks go through the chain in one run; a
    // failing run leaves the object as it was before the call, so the caller can give the
    // same data again. The pending buffer never takes more than one block.
    const u64 nWhole = (static_cast<u64>(m_ulPendingLen) + ulLen) / SK_MAC_BLOCK_LEN * SK_MAC_BLOCK_LEN;
    if (nWhole == 0) {
        // Pending and new bytes together are under 16 here, so the copy stays inside m_byPending.
        if (ulLen != 0)
            std::memcpy(m_byPending + m_ulPendingLen, pbData, ulLen);
        m_ulPendingLen += ulLen;
    } else {
        // Cannot go below zero, since nWhole is at least 16 and the pending length at most 15. In
        // the example 32 - 5 = 27 bytes come from the data, and 30 - 27 = 3 become the new pending
        // bytes.
        const u32 nFromData = static_cast<u32>(nWhole - m_ulPendingLen);
        const u32 rv = ChainData(m_byPending, m_ulPendingLen, pbData, nFromData);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
            return rv;
        }
        SecureZeroObject(m_byPending);
        m_ulPendingLen = ulLen - nFromData;
        if (m_ulPendingLen != 0)
            std::memcpy(m_byPending, pbData + nFromData, m_ulPendingLen);
    }
    // Only the remainder modulo 16 is used later, and a wrap at 2^32 keeps it, as 2^32 is a
    // multiple of 16.
    m_ulTotalLen += ulLen;
    m_nFlag = SK_MAC_STATE_DATA;
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

u32 CSKeyMAC::Final(u8* pbOut, u32* pulOutLen)
{
    static const char* const kFunc = "CSKeyMAC::Final";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (m_nFlag != SK_MAC_STATE_DATA) {
        TS_LOG(TS_LOG_ERR, "m_nFlag is invalid. m_nFlag = %d", static_cast<int>(m_nFlag));
        return TSR_FAIL;
    }
    if (pulOutLen == nullptr)
        return TSR_INVALID_PARAM;
    if (m_ulTotalLen % SK_MAC_BLOCK_LEN != 0 || m_ulPendingLen != 0)
        return TSR_DATA_ERROR;
    // A length query leaves the state alone, as does a buffer that is too small, so the caller can
    // call again with a proper buffer.
    if (pbOut == nullptr) {
        *pulOutLen = SK_MAC_BLOCK_LEN;
        return TSR_OK;
    }
    if (*pulOutLen < SK_MAC_BLOCK_LEN)
        return TSR_BUFFER_TOO_SMALL;
    std::memcpy(pbOut, m_byChain, SK_MAC_BLOCK_LEN);
    *pulOutLen = SK_MAC_BLOCK_LEN;
    m_nFlag = SK_MAC_STATE_IDLE;
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

u32 CSKeyMAC::Calc(const u8* pbData, u32 ulLen, u8* pbOut, u32* pulOutLen)
{
    static const char* const kFunc = "CSKeyMAC::Calc";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    // Stricter than Update: once Update has taken data, only Final can finish the operation.
    if (m_nFlag != SK_MAC_STATE_INIT) {
        TS_LOG(TS_LOG_ERR, "m_nFlag is invalid. m_nFlag=%d", static_cast<int>(m_nFlag));
        return TSR_FAIL;
    }
    if (pulOutLen == nullptr || (pbData == nullptr && ulLen != 0))
        return TSR_INVALID_PARAM;
    if (pbOut == nullptr) {
        *pulOutLen = SK_MAC_BLOCK_LEN;
        return TSR_OK;
    }
    if (*pulOutLen < SK_MAC_BLOCK_LEN)
        return TSR_BUFFER_TOO_SMALL;
    // As Final: only whole blocks make a MAC.
    if (ulLen % SK_MAC_BLOCK_LEN != 0)
        return TSR_DATA_ERROR;
    // No pending bytes can exist in the INIT state, so the head is empty. On failure the state
    // stays INIT and the call can be repeated.
    const u32 rv = ChainData(nullptr, 0, pbData, ulLen);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
        return rv;
    }
    std::memcpy(pbOut, m_byChain, SK_MAC_BLOCK_LEN);
    *pulOutLen = SK_MAC_BLOCK_LEN;
    m_nFlag = SK_MAC_STATE_IDLE;
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}
