// Secure-messaging tests: the expected commands and answers computed with the OpenSSL
// oracle of tests/support, independently of the library's own primitives, and a scripted
// token that answers challenges, the serial number and whatever a test sets.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_device_script.h"

#include "cspp11/TSCache/ICache.h"
#include "support/OsslOracle.h"

namespace smtest {

using devtest::Answer;
using namespace testsupport;

inline uint8_t PinP2(uint32_t type) { return type == 0 ? 0x01 : 0x00; }

// The PIN commands for a PIN type (type 0: P2 01, else 00); protected pieces under the
// transfer key.
inline Bytes ExpectedVerify(const std::string& pin, uint32_t type, const Bytes& chal)
{
    return VerifyPinCommand(pin, PinP2(type), chal);
}

inline Bytes ExpectedChangePin(const std::string& oldPin, const std::string& newPin, uint32_t type, const Bytes& chal)
{
    return ChangePinCommand(oldPin, newPin, PinP2(type), chal);
}

inline Bytes ExpectedUnblock(const std::string& adminPin, const std::string& newUserPin, const Bytes& chal)
{
    return UnblockCommand(adminPin, newUserPin, chal);
}

inline Bytes ExpectedProtectedUpdate(uint16_t offset, const Bytes& data, const Bytes& chal)
{
    return ProtectedUpdateCommand(offset, data, TransferKey(), chal);
}

inline Bytes ProtectedReadReply(const Bytes& data, const Bytes& chal)
{
    return testsupport::ProtectedReadReply(data, TransferKey(), chal);
}

const char* const kSerialHex = "0102030405060708";

// A scripted token: GET CHALLENGE answers a new 8-byte challenge each time (kept in
// m_vecChallenges), the serial-number query answers kSerialHex, and every other command
// answers the next status queued for its INS, else m_onOther, else 90 00.
class CSmCard {
public:
    explicit CSmCard(devtest::CScriptDevice& dev) : m_dev(dev)
    {
        m_dev.m_handler = [this](const Bytes& c) { return Answer1(c); };
    }

    Answer Answer1(const Bytes& c)
    {
        if (c.size() >= 5 && c[0] == 0x00 && c[1] == 0x84) {
            if (m_nChallengeSw != 0x9000)
                return Answer::Sw(m_nChallengeSw);
            Bytes ch(8);
            for (size_t i = 0; i < 8; ++i)
                ch[i] = static_cast<uint8_t>(0xA0 + 0x11 * i + m_vecChallenges.size());
            m_vecChallenges.push_back(ch);
            return Answer::Ok(ch);
        }
        if (c.size() >= 5 && c[0] == 0x80 && c[1] == 0x32 && c[3] == 0x00) {
            if (m_bNoSerial)
                return Answer::Sw(0x6A82);
            return Answer::Ok(Cat({0x03, 0x08}, Hex(kSerialHex)));
        }
        std::deque<Answer>& q = m_queued[c[1]];
        if (!q.empty()) {
            Answer a = q.front();
            q.pop_front();
            return a;
        }
        if (m_onOther)
            return m_onOther(c);
        return Answer::Ok();
    }

    void Queue(uint8_t byIns, uint16_t sw, const Bytes& data = Bytes())
    {
        m_queued[byIns].push_back(Answer::Sw(sw, data));
    }

    // The commands sent with this CLA and INS.
    std::vector<Bytes> Sent(uint8_t byCla, uint8_t byIns) const
    {
        std::vector<Bytes> out;
        for (const Bytes& c : m_dev.m_vecSent)
            if (c.size() >= 2 && c[0] == byCla && c[1] == byIns)
                out.push_back(c);
        return out;
    }
    Bytes LastChallenge() const { return m_vecChallenges.empty() ? Bytes() : m_vecChallenges.back(); }

    devtest::CScriptDevice& m_dev;
    std::vector<Bytes> m_vecChallenges;
    std::map<uint8_t, std::deque<Answer>> m_queued;
    std::function<Answer(const Bytes&)> m_onOther;
    uint16_t m_nChallengeSw = 0x9000;
    bool m_bNoSerial = false;
};

// A scripted device with the device layer's globals and the PIN cache open.
class SmTest : public devtest::DeviceLayerTest {
protected:
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        ASSERT_EQ(m_dev.Open("SM-SCRIPT-DEVICE"), TSR_OK);
        ASSERT_NE(g_pPinCache, nullptr);
        ClearLogin();
    }
    void TearDown() override
    {
        ClearLogin();
        DeviceLayerTest::TearDown();
    }
    void ClearLogin()
    {
        if (g_pPinCache != nullptr) {
            uint32_t n = 16;
            g_pPinCache->RemoveInfo(kSerialHex, &n);
        }
    }
    // The login flag as the PIN cache holds it: -1 without a record.
    int CachedLogin()
    {
        uint32_t n = 16, nItem = PIN_CACHE_ITEM_LOGIN;
        uint8_t b = 0xEE;
        if (g_pPinCache->GetInfo(kSerialHex, &n, &b, &nItem) != TSR_OK)
            return -1;
        return b;
    }
    void SetCachedLogin(uint8_t b)
    {
        uint32_t n = 16, nItem = PIN_CACHE_ITEM_LOGIN;
        ASSERT_EQ(g_pPinCache->SetInfo(kSerialHex, &n, &b, &nItem), TSR_OK);
    }

    devtest::CScriptDevice m_dev;
    CSmCard m_card{m_dev};
};

}  // namespace smtest
