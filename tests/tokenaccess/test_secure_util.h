// Secure-messaging tests: the expected commands and answers computed with OpenSSL (SHA-1,
// two-key triple DES in ECB and CBC), independently of the library's own primitives, and
// a scripted token that answers challenges, the serial number and whatever a test sets.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_device_script.h"

#include "common/settings/Settings.h"
#include "crypto/KeyDerive.h"
#include "cspp11/TSCache/ICache.h"
#include "support/OsslProviders.h"

namespace smtest {

using devtest::Answer;
using devtest::Bytes;
using devtest::Hex;
using devtest::ToHex;

inline Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes Sha1(const Bytes& in)
{
    Bytes out(20);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha1(), nullptr), 1);
    return out;
}

// Triple DES (K1 K2 K1 from a 16-byte key) or, with an 8-byte key, single DES; no padding.
inline Bytes Cipher(const Bytes& key, const Bytes& in, bool bEncrypt, const Bytes& iv = Bytes())
{
    testsupport::LoadOsslProviders();
    const EVP_CIPHER* c = nullptr;
    if (key.size() == 16)
        c = iv.empty() ? EVP_des_ede_ecb() : EVP_des_ede_cbc();
    else
        c = iv.empty() ? EVP_des_ecb() : EVP_des_cbc();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), bEncrypt ? 1 : 0), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

inline Bytes Ecb(const Bytes& key, const Bytes& in) { return Cipher(key, in, true); }

// 80 and zeros to the next multiple of 8, always at least one byte.
inline Bytes Pad80(Bytes in)
{
    in.push_back(0x80);
    while (in.size() % 8 != 0)
        in.push_back(0x00);
    return in;
}

// The first 4 bytes of the last block of triple-DES CBC over the padded input.
inline Bytes Mac(const Bytes& key, const Bytes& iv, const Bytes& in)
{
    Bytes c = Cipher(key, Pad80(in), true, iv);
    return Bytes(c.end() - 8, c.end() - 4);
}

inline Bytes PinKey(const std::string& pin)
{
    Bytes d = Sha1(Text(pin));
    return Bytes(d.begin(), d.begin() + 16);
}

// A command with its MAC appended and Lc raised by 4.
inline Bytes WithMac(const Bytes& key, const Bytes& iv, Bytes cmd)
{
    Bytes m = Mac(key, iv, cmd);
    cmd[4] = static_cast<uint8_t>(cmd[4] + 4);
    return Cat(cmd, m);
}

inline uint8_t PinP2(uint32_t type) { return type == 0 ? 0x01 : 0x00; }

inline Bytes ExpectedVerify(const std::string& pin, uint32_t type, const Bytes& chal)
{
    const Bytes k = PinKey(pin);
    return WithMac(k, chal, Cat({0x04, 0x20, 0x00, PinP2(type), 0x08}, Ecb(k, chal)));
}

inline Bytes ExpectedChangePin(const std::string& oldPin, const std::string& newPin, uint32_t type, const Bytes& chal)
{
    const Bytes k = PinKey(oldPin);
    const Bytes h = Sha1(Text(newPin));
    Bytes cmd = Cat({0x84, 0x5E, 0x01, PinP2(type), 0x18}, Ecb(k, chal));
    cmd = Cat(cmd, Ecb(k, Bytes(h.begin(), h.begin() + 16)));
    return WithMac(k, chal, cmd);
}

inline Bytes ExpectedUnblock(const std::string& adminPin, const std::string& newUserPin, const Bytes& chal)
{
    const Bytes k = PinKey(adminPin);
    Bytes block(56, 0);
    block[0] = 0x11;
    const Bytes h = Sha1(Text(newUserPin));
    std::copy(h.begin(), h.end(), block.begin() + 2);
    block[50] = 0x80;
    return WithMac(k, chal, Cat({0x84, 0x24, 0x00, 0x01, 0x38}, Ecb(k, block)));
}

// The installation's key string derived with a selector (the derivation is the library's
// own, checked by its own tests).
inline Bytes KeyOfSelector(uint32_t selector)
{
    Bytes k(16);
    EXPECT_EQ(DeriveKeyFromString(CSettings::KeyString(), 16, 0, 0, selector, k.data(), 16, 1), TSR_OK);
    return k;
}
inline Bytes TransferKey() { return KeyOfSelector(KDF_SELECTOR_112); }

// The plain block of a protected piece: length byte, data, 80 00 .. unless already whole.
inline Bytes ProtectedBlock(const Bytes& data)
{
    Bytes b = Cat({static_cast<uint8_t>(data.size())}, data);
    if (b.size() % 8 != 0)
        b = Pad80(b);
    return b;
}

inline Bytes ExpectedProtectedUpdate(uint16_t offset, const Bytes& data, const Bytes& chal)
{
    const Bytes k = TransferKey();
    const Bytes e = Ecb(k, ProtectedBlock(data));
    Bytes cmd = Cat(
        {0x04, 0xD6, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), static_cast<uint8_t>(e.size())},
        e);
    return WithMac(k, chal, cmd);
}

// What a token answers to a protected read of these bytes: E followed by the MAC of E.
inline Bytes ProtectedReadReply(const Bytes& data, const Bytes& chal)
{
    const Bytes k = TransferKey();
    const Bytes e = Ecb(k, ProtectedBlock(data));
    return Cat(e, Mac(k, chal, e));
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
