// Secure-messaging tests of the virtual token: the host's side comes from the OpenSSL
// oracle of tests/support (not the token's code); here the PIN information, and an
// application directory created with the commands and key records with which the host
// creates one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "VtTestUtil.h"
#include "support/OsslOracle.h"

namespace vttest {

// A command with its MAC: header, Lc, data, MAC over all of them; Lc raised by 4.
inline Bytes WithMac(const Bytes& header4, const Bytes& data, const Bytes& key, const Bytes& iv)
{
    return testsupport::WithMac(key, iv, Cat({header4, {static_cast<uint8_t>(data.size())}, data}));
}

inline Bytes Challenge(CVirtualToken& t)
{
    SVtResponse r = Send(t, "00 84 00 00 08");
    EXPECT_EQ(VT_SW_OK, r.m_wSW);
    return r.m_vecData;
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
        {0x00, {0x39, 0xF0, 0x22, 0xFF, 0x12}, DerivedKey(64)}, {0x01, {0x3A, 0xF0, 0x55, byA, 0x15}, admin},
        {0x01, {0x3B, 0xF0, 0x55, 0x00, 0x05}, admin},          {0x00, {0x3A, 0xF0, 0x54, byU, 0x14}, user},
        {0x00, {0x3B, 0xF0, 0x54, 0xFF, 0x10}, user},           {0x00, {0x36, 0xF0, 0x22, 0xFF, 0x10}, DerivedKey(112)},
        {0x00, {0x38, 0x33, 0x33, 0xFF, 0x10}, admin},
    };
    for (const auto& r : kRecords) {
        Bytes cmd{0x80, 0xD4, 0x01, r.m_byId, 0x15};
        cmd = Cat({cmd, r.m_attr, r.m_key});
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
