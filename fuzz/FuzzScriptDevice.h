// A device object for the fuzz targets whose raw exchange answers from the fuzzer's
// input: each answer is [control][SW1][SW2][length][data...] (control bit 0: a transport
// failure instead); once the input is used up every exchange answers 6F 00. The transport
// keeps the raw-exchange contract (never more data than the room), so what is checked is
// how the device layer treats the answers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cspp11/TSKeyMgr/CDevice.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"

inline void FuzzCheck(bool bOk)
{
    if (!bOk)
        __builtin_trap();
}

class CFuzzScriptDevice : public CDevice {
public:
    // One object for the whole run, opened once (the named mutex is made once).
    static CFuzzScriptDevice* Get()
    {
        static CFuzzScriptDevice* s_pDev = [] {
            TSKeyMgrInit();
            CFuzzScriptDevice* p = new CFuzzScriptDevice();
            u32 nSlot = 0;
            if (p->_CreateDevice("fuzz-script-device", &nSlot) != TSR_OK)
                std::abort();
            return p;
        }();
        return s_pDev;
    }

    void Load(const uint8_t* pData, size_t nLen)
    {
        m_pData = pData;
        m_nLeft = nLen;
        m_nExchanges = 0;
    }
    size_t Exchanges() const { return m_nExchanges; }

    TSRV __OpenDevice(const char*) override { return TSR_OK; }
    void __CloseDevice() override {}
    TSRV __SendAPDU(const u8* cmd, u32* cmdLen, u8* resp, u32* respLen) override
    {
        FuzzCheck(cmd != nullptr && *cmdLen >= 5);
        ++m_nExchanges;
        if (m_nLeft < 4)
            return CARD_SW(0x6F00);
        const uint8_t byCtl = m_pData[0];
        const uint16_t wSW = static_cast<uint16_t>(m_pData[1] << 8 | m_pData[2]);
        size_t n = m_pData[3];
        m_pData += 4;
        m_nLeft -= 4;
        if (n > m_nLeft)
            n = m_nLeft;
        const uint8_t* pAnswer = m_pData;
        m_pData += n;
        m_nLeft -= n;
        if (byCtl & 1)
            return TSR_RECV_FAILED;
        if (n > *respLen)
            return TSR_BUFFER_TOO_SMALL;
        if (n != 0)
            std::memcpy(resp, pAnswer, n);
        *respLen = static_cast<u32>(n);
        return CARD_SW(wSW);
    }

private:
    CFuzzScriptDevice() = default;
    const uint8_t* m_pData = nullptr;
    size_t m_nLeft = 0;
    size_t m_nExchanges = 0;
};
