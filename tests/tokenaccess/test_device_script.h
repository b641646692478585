// A scripted transport for the device-core tests: a CDevice whose raw exchange plays a
// table of answers (or asks a handler when the table is empty) and records every command
// it was given.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "cspp11/TSKeyMgr/CDevice.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "support/TestBytes.h"

namespace devtest {

typedef std::vector<uint8_t> Bytes;

// "80 32 00 00 31" -> bytes; anything but hexadecimal digits is ignored.
inline Bytes Hex(const std::string& s) { return testsupport::HexBytes(s); }

inline std::string ToHex(const Bytes& v) { return testsupport::HexText(v); }

inline Bytes Fill(size_t n, uint8_t start)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(start + i);
    return v;
}

// One answer of the transport.
struct Answer {
    Bytes data;
    uint16_t sw = 0x9000;
    TSRV transportRv = TSR_OK;         // a transport failure instead of an answer
    uint32_t reportLen = 0xFFFFFFFFu;  // a length to report instead of the data's own

    static Answer Sw(uint16_t sw, const Bytes& data = Bytes())
    {
        Answer a;
        a.sw = sw;
        a.data = data;
        return a;
    }
    static Answer Ok(const Bytes& data = Bytes()) { return Sw(0x9000, data); }
    static Answer Fail(TSRV rv)
    {
        Answer a;
        a.transportRv = rv;
        return a;
    }
};

class CScriptDevice : public CDevice {
public:
    CScriptDevice() = default;
    ~CScriptDevice() override
    {
        __CloseDevice();
        if (m_pbDestroyed != nullptr)
            *m_pbDestroyed = true;
        if (m_pbHadMutex != nullptr)
            *m_pbHadMutex = m_hMutex != nullptr;
    }

    // Opens as IDevice::CreateIDevice would, without the enumeration.
    TSRV Open(const char* szName, uint32_t nSlot = 0)
    {
        uint32_t n = nSlot;
        return _CreateDevice(szName, &n);
    }

    TSRV GetDevType(u32* type) override
    {
        *type = m_nType;
        return TSR_OK;
    }

    TSRV __OpenDevice(const char* name) override
    {
        m_strOpenedWith = name;
        return m_openRv;
    }
    void __CloseDevice() override {}
    TSRV __SendAPDU(const u8* cmd, u32* cmdLen, u8* resp, u32* respLen) override
    {
        m_vecSent.emplace_back(cmd, cmd + *cmdLen);
        if (m_vecSent.size() > m_nMaxExchanges) {
            ADD_FAILURE() << "more than " << m_nMaxExchanges << " raw exchanges";
            return TSR_SEND_FAILED;
        }
        Answer a;
        if (!m_script.empty()) {
            a = m_script.front();
            m_script.pop_front();
        } else if (m_handler) {
            a = m_handler(m_vecSent.back());
        } else {
            a = Answer::Sw(0x6D00);
        }
        if (a.transportRv != TSR_OK)
            return a.transportRv;
        if (a.data.size() > *respLen)
            return TSR_BUFFER_TOO_SMALL;
        if (!a.data.empty())
            std::memcpy(resp, a.data.data(), a.data.size());
        *respLen = a.reportLen != 0xFFFFFFFFu ? a.reportLen : static_cast<u32>(a.data.size());
        return CARD_SW(a.sw);
    }

    // Access for the tests.
    using CDevice::CommandMac;
    plat::HANDLE_T Mutex() const { return m_hMutex; }
    void SetExchangeLockMs(uint32_t n) { m_ulExchangeLockMs = n; }
    const char* Name() const { return m_szDevName; }

    std::deque<Answer> m_script;
    std::function<Answer(const Bytes&)> m_handler;
    std::vector<Bytes> m_vecSent;
    size_t m_nMaxExchanges = 100000;
    TSRV m_openRv = TSR_OK;
    std::string m_strOpenedWith;
    uint32_t m_nType = DEV_TYPE_SD;
    bool* m_pbDestroyed = nullptr;
    bool* m_pbHadMutex = nullptr;
};

// SendAPDU with a command in text and a room; the data that came back.
inline TSRV Send(IDevice* pDev, const std::string& strCmd, uint32_t nRoom, Bytes* pOut, uint32_t* pnLen = nullptr)
{
    Bytes cmd = Hex(strCmd);
    uint32_t nCmdLen = static_cast<uint32_t>(cmd.size());
    Bytes resp(nRoom + 16, 0xEE);
    uint32_t nLen = nRoom;
    TSRV rv = pDev->SendAPDU(cmd.data(), &nCmdLen, resp.data(), &nLen);
    if (pnLen != nullptr)
        *pnLen = nLen;
    if (pOut != nullptr)
        pOut->assign(resp.begin(), resp.begin() + (nLen <= nRoom ? nLen : nRoom));
    // Nothing may be written past the room.
    for (size_t i = nRoom; i < resp.size(); ++i)
        EXPECT_EQ(resp[i], 0xEE) << "written past the room at " << i;
    return rv;
}

// The device layer's globals for one test.
class DeviceLayerTest : public ::testing::Test {
protected:
    void SetUp() override { TSKeyMgrInit(); }
    void TearDown() override { TSKeyMgrFinal(); }
};

typedef std::vector<std::string> Lines;

// The first n bytes of each command the device was sent, as text.
inline Lines Headers(const CScriptDevice& dev, size_t n = 5)
{
    Lines out;
    for (const Bytes& b : dev.m_vecSent)
        out.push_back(ToHex(Bytes(b.begin(), b.begin() + std::min(n, b.size()))));
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace devtest
