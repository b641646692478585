// Host-side computations of the secure-messaging tests, written here on OpenSSL's EVP
// (not the token's code): PIN keys, triple-DES cryptograms and command MACs, SM4 device
// authentication, protected file pieces; and an application directory created with the
// commands and key records with which the host creates one.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VtTestUtil.h"
#include "common/settings/Settings.h"
#include "crypto/KeyDerive.h"

namespace vttest {

typedef std::vector<uint8_t> Bytes;

inline Bytes Cat(const Bytes& a, const Bytes& b)
{
    Bytes v(a);
    v.insert(v.end(), b.begin(), b.end());
    return v;
}

// One EVP pass without padding; fails the test on any error.
inline Bytes Evp(const EVP_CIPHER* pCipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool bEncrypt)
{
    Bytes out(in.size() + 32);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> pCtx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n1 = 0, n2 = 0;
    bool bOk = pCtx &&
               EVP_CipherInit_ex(pCtx.get(), pCipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                 bEncrypt ? 1 : 0) == 1 &&
               EVP_CIPHER_CTX_set_padding(pCtx.get(), 0) == 1 &&
               EVP_CipherUpdate(pCtx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
               EVP_CipherFinal_ex(pCtx.get(), out.data() + n1, &n2) == 1;
    EXPECT_TRUE(bOk) << "OpenSSL cipher step failed";
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

inline Bytes Des3Ecb(const Bytes& key, const Bytes& in) { return Evp(EVP_des_ede_ecb(), key, Bytes(), in, true); }
inline Bytes Des3EcbDecrypt(const Bytes& key, const Bytes& in)
{
    return Evp(EVP_des_ede_ecb(), key, Bytes(), in, false);
}
inline Bytes Sm4Ecb(const Bytes& key, const Bytes& in) { return Evp(EVP_sm4_ecb(), key, Bytes(), in, true); }

// The ISO padding of the MAC: 80, then zeros up to a multiple of 8, always added.
inline Bytes PadIso(const Bytes& in)
{
    Bytes v(in);
    v.push_back(0x80);
    while (v.size() % 8 != 0)
        v.push_back(0);
    return v;
}

// First 4 bytes of the last block of 3DES-CBC under key with IV over the padded input.
inline Bytes Mac(const Bytes& key, const Bytes& iv, const Bytes& in)
{
    Bytes c = Evp(EVP_des_ede_cbc(), key, iv, PadIso(in), true);
    return Bytes(c.end() - 8, c.end() - 4);
}

inline Bytes Sha1(const std::string& s)
{
    Bytes d(SHA_DIGEST_LENGTH);
    SHA1(reinterpret_cast<const uint8_t*>(s.data()), s.size(), d.data());
    return d;
}

inline Bytes PinKey(const std::string& strPin)
{
    Bytes d = Sha1(strPin);
    d.resize(16);
    return d;
}

// The key derivation of the installation's key string.
inline Bytes Derived(uint32_t nSelector)
{
    Bytes k(16);
    const uint8_t* pPass = CSettings::KeyString();
    EXPECT_NE(nullptr, pPass);
    if (pPass != nullptr) {
        EXPECT_EQ(TSR_OK, DeriveKeyFromString(pPass, 16, 0, 0, nSelector, k.data(), 16, 1));
    }
    return k;
}

// A command with its MAC appended: header, Lc, data, MAC over all of them; Lc raised by 4.
inline Bytes WithMac(const Bytes& header4, const Bytes& data, const Bytes& key, const Bytes& iv)
{
    Bytes cmd(header4);
    cmd.push_back(static_cast<uint8_t>(data.size()));
    cmd.insert(cmd.end(), data.begin(), data.end());
    Bytes mac = Mac(key, iv, cmd);
    cmd.insert(cmd.end(), mac.begin(), mac.end());
    cmd[4] = static_cast<uint8_t>(cmd[4] + 4);
    return cmd;
}

inline Bytes Challenge(CVirtualToken& t)
{
    SVtResponse r = Send(t, "00 84 00 00 08");
    EXPECT_EQ(VT_SW_OK, r.m_wSW);
    return r.m_vecData;
}

// The PIN commands as the host builds them, for challenge c.
inline Bytes VerifyCmd(const std::string& strPin, uint8_t byP2, const Bytes& c)
{
    Bytes k = PinKey(strPin);
    return WithMac({0x04, 0x20, 0x00, byP2}, Des3Ecb(k, c), k, c);
}

inline Bytes ChangePinCmd(const std::string& strOld, const std::string& strNew, uint8_t byP2, const Bytes& c)
{
    Bytes k = PinKey(strOld);
    return WithMac({0x84, 0x5E, 0x01, byP2}, Cat(Des3Ecb(k, c), Des3Ecb(k, PinKey(strNew))), k, c);
}

inline Bytes UnblockBlock(const std::string& strNewUser)
{
    Bytes block(56, 0);
    block[0] = 0x11;
    Bytes h = Sha1(strNewUser);
    std::copy(h.begin(), h.end(), block.begin() + 2);
    block[50] = 0x80;
    return block;
}

inline Bytes UnblockCmd(const std::string& strAdmin, const std::string& strNewUser, const Bytes& c)
{
    Bytes k = PinKey(strAdmin);
    return WithMac({0x84, 0x24, 0x00, 0x01}, Des3Ecb(k, UnblockBlock(strNewUser)), k, c);
}

// A protected piece: n, the data, 80 and zeros when n + 1 is not a multiple of 8.
inline Bytes ProtectedBlock(const Bytes& data)
{
    Bytes p{static_cast<uint8_t>(data.size())};
    p.insert(p.end(), data.begin(), data.end());
    if (p.size() % 8 != 0) {
        p.push_back(0x80);
        while (p.size() % 8 != 0)
            p.push_back(0);
    }
    return p;
}

inline Bytes ProtectedUpdateCmd(uint16_t wOff, const Bytes& data, const Bytes& key, const Bytes& c)
{
    return WithMac({0x04, 0xD6, static_cast<uint8_t>(wOff >> 8), static_cast<uint8_t>(wOff)},
                   Des3Ecb(key, ProtectedBlock(data)), key, c);
}

// The PIN records of an application: (maximum, remaining) as the PIN information reports.
struct SPinInfo {
    unsigned m_nMax;
    unsigned m_nLeft;
    bool m_bChanged;
};

inline SPinInfo PinInfo(CVirtualToken& t, uint8_t byP2)
{
    SVtResponse r = t.Transmit({0x00, 0x20, 0x00, byP2, 0x00});
    EXPECT_EQ(VT_SW_OK, r.m_wSW);
    EXPECT_EQ(2u, r.m_vecData.size());
    if (r.m_vecData.size() != 2)
        return SPinInfo{99, 99, false};
    return SPinInfo{static_cast<unsigned>(r.m_vecData[0] >> 4), static_cast<unsigned>(r.m_vecData[0] & 15),
                    (r.m_vecData[1] & 0x80) != 0};
}

const uint16_t kApp = 0x4F02;
const char kAdminPin[] = "Admin-PIN-01";
const char kUserPin[] = "user-pin-01";

// In the master file: the application directory 4F02 of the given size with the key
// file and the seven key records, the data-object map and the container file, as the
// host creates them; the directory stays selected and the security state is cleared.
inline void CreateApp(CVirtualToken& t, unsigned nAdminTries = 10, unsigned nUserTries = 6, uint16_t wSize = 0x4000,
                      const std::string& strAdmin = kAdminPin, const std::string& strUser = kUserPin)
{
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
    Bytes df = Hex("80 E0 01 00 0E 4F 02 00 00 F0 F0 00 00 FF 51 58 4B 45 59");
    df[7] = static_cast<uint8_t>(wSize >> 8);
    df[8] = static_cast<uint8_t>(wSize);
    ASSERT_EQ(VT_SW_OK, t.Transmit(df).m_wSW);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 02"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 02 00 0B 1E 00 00 03 00 F0 F0 00 00 FF 00"));
    const Bytes admin = PinKey(strAdmin), user = PinKey(strUser);
    const uint8_t byA = static_cast<uint8_t>((nAdminTries << 4) | nAdminTries);
    const uint8_t byU = static_cast<uint8_t>((nUserTries << 4) | nUserTries);
    struct {
        uint8_t m_byId;
        Bytes m_attr;
        Bytes m_key;
    } const kRecords[] = {
        {0x00, {0x39, 0xF0, 0x22, 0xFF, 0x12}, Derived(64)}, {0x01, {0x3A, 0xF0, 0x55, byA, 0x15}, admin},
        {0x01, {0x3B, 0xF0, 0x55, 0x00, 0x05}, admin},       {0x00, {0x3A, 0xF0, 0x54, byU, 0x14}, user},
        {0x00, {0x3B, 0xF0, 0x54, 0xFF, 0x10}, user},        {0x00, {0x36, 0xF0, 0x22, 0xFF, 0x10}, Derived(112)},
        {0x00, {0x38, 0x33, 0x33, 0xFF, 0x10}, admin},
    };
    for (const auto& r : kRecords) {
        Bytes cmd{0x80, 0xD4, 0x01, r.m_byId, 0x15};
        cmd = Cat(Cat(cmd, r.m_attr), r.m_key);
        ASSERT_EQ(VT_SW_OK, t.Transmit(cmd).m_wSW) << ToHex(r.m_attr);
    }
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 02 00 0B 00 EF 60 00 20 F0 F0 03 00 FF 00"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 02 00 0B 00 EF 02 06 36 F0 F0 04 00 FF 00"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 C2 00 00 00"));
}

// Formatted token with the application, its state restored for each test.
inline const Bytes& AppState()
{
    static const Bytes s_vec = [] {
        CVirtualToken t;
        LoadFormatted(t);
        CreateApp(t);
        return t.SaveState();
    }();
    return s_vec;
}

inline void LoadApp(CVirtualToken& t)
{
    ASSERT_EQ(TSR_OK, t.LoadState(AppState()));
    t.ClearApduLog();
}

inline SVtKeyRecord Key(const CVirtualToken& t, const std::vector<uint16_t>& vecDF, uint8_t byType, uint8_t byId)
{
    SVtKeyRecord k;
    EXPECT_TRUE(t.InspectKey(vecDF, byType, byId, &k)) << "no key record " << int(byType) << "/" << int(byId);
    return k;
}

inline std::shared_ptr<CVtAccessPolicy> Policy(CVirtualToken& t)
{
    auto p = std::dynamic_pointer_cast<CVtAccessPolicy>(t.GetAccessPolicy());
    EXPECT_TRUE(p != nullptr);
    return p;
}

}  // namespace vttest
