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
        pKey->AddRef();
        if (m_pSKeySymmKey != nullptr)
            m_pSKeySymmKey->Release();
        m_pSKeySymmKey = pKey;
    }
    m_nFlag = SK_MAC_STATE_IDLE;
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

u32 CSKeyMAC::ChainBlock(const u8* pbBlock)
{
    u8 byX[SK_MAC_BLOCK_LEN], byY[SK_MAC_BLOCK_LEN];
    for (u32 i = 0; i < SK_MAC_BLOCK_LEN; ++i)
        byX[i] = static_cast<u8>(pbBlock[i] ^ m_byChain[i]);
    const u32 rv = m_pSKeySymmKey->EncryptBlock(byX, byY);
    if (rv == TSR_OK)
        std::memcpy(m_byChain, byY, SK_MAC_BLOCK_LEN);
    else
        TS_LOG(TS_LOG_ERR, "Encrypt failed. usrv = 0x%08x", rv);
    SecureZeroObject(byX);
    SecureZeroObject(byY);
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
    // A failing block leaves the object as it was before the call, so the caller can give
    // the same data again; the pending buffer never takes more than one block.
    u8 bySavedChain[SK_MAC_BLOCK_LEN], bySavedPending[SK_MAC_BLOCK_LEN];
    std::memcpy(bySavedChain, m_byChain, SK_MAC_BLOCK_LEN);
    std::memcpy(bySavedPending, m_byPending, SK_MAC_BLOCK_LEN);
    const u32 ulSavedPending = m_ulPendingLen, ulSavedTotal = m_ulTotalLen;
    u32 nDone = 0, rv = TSR_OK;
    while (rv == TSR_OK && nDone < ulLen) {
        const u32 nRoom = SK_MAC_BLOCK_LEN - m_ulPendingLen;
        const u32 nTake = ulLen - nDone < nRoom ? ulLen - nDone : nRoom;
        std::memcpy(m_byPending + m_ulPendingLen, pbData + nDone, nTake);
        m_ulPendingLen += nTake;
        nDone += nTake;
        m_ulTotalLen += nTake;
        if (m_ulPendingLen == SK_MAC_BLOCK_LEN) {
            rv = ChainBlock(m_byPending);
            if (rv == TSR_OK)
                m_ulPendingLen = 0;
        }
    }
    if (rv != TSR_OK) {
        std::memcpy(m_byChain, bySavedChain, SK_MAC_BLOCK_LEN);
        std::memcpy(m_byPending, bySavedPending, SK_MAC_BLOCK_LEN);
        m_ulPendingLen = ulSavedPending;
        m_ulTotalLen = ulSavedTotal;
    }
    SecureZeroObject(bySavedChain);
    SecureZeroObject(bySavedPending);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
        return rv;
    }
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
    for (u32 off = 0; off < ulLen; off += SK_MAC_BLOCK_LEN) {
        const u32 rv = ChainBlock(pbData + off);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
            return rv;
        }
    }
    std::memcpy(pbOut, m_byChain, SK_MAC_BLOCK_LEN);
    *pulOutLen = SK_MAC_BLOCK_LEN;
    m_nFlag = SK_MAC_STATE_IDLE;
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}
