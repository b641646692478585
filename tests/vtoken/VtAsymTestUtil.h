// Helpers of the asymmetric and session-key tests: an application directory with key
// files and the user PIN verified and chained commands; OpenSSL keys from card items come
// from the oracle of tests/support.
#pragma once

#include <algorithm>

#include "VtTestUtil.h"
#include "support/OsslOracle.h"

namespace vttest {

const uint16_t kDF = 0x4F02;
const uint16_t kPub = 0xEF01;
const uint16_t kPri = 0xEF02;

inline Bytes Cmd(const std::string& strHead, const Bytes& data)
{
    return Cat({Hex(strHead), {static_cast<uint8_t>(data.size())}, data});
}

// A formatted token with directory 4F02, public-key file EF01 and private-key file EF02
// (0x300 bytes each), current, with the user PIN counted as verified.
inline void MakeApp(CVirtualToken& t)
{
    LoadFormatted(t);
    ASSERT_EQ(0x9000, Sw(t, "80 E0 01 00 0D 4F 02 10 00 00 00 00 00 00 41 50 50 31"));
    ASSERT_EQ(0x9000, Sw(t, "00 A4 00 00 02 4F 02"));
    ASSERT_EQ(0x9000, Sw(t, "80 E0 02 00 0B 00 EF 01 03 00 00 00 00 00 00 00"));
    ASSERT_EQ(0x9000, Sw(t, "80 E0 02 00 0E 04 EF 02 03 00 00 00 00 00 00 00 00 00 00"));
    SVtSecurityState sec = t.GetSecurityState();
    sec.m_bUserPin = true;
    t.SetSecurityState(sec);
}

// P2 00 for the first 128-byte piece (or all of shorter data), 01 for later ones, then
// 02 with the rest (no data when nothing is left); the last answer.
inline SVtResponse Chain(CVirtualToken& t, uint8_t cla, uint8_t ins, uint8_t p1, const Bytes& data)
{
    size_t off = 0;
    uint8_t p2 = 0;
    do {
        size_t n = std::min<size_t>(128, data.size() - off);
        Bytes c = {cla, ins, p1, p2, static_cast<uint8_t>(n)};
        c.insert(c.end(), data.begin() + static_cast<std::ptrdiff_t>(off),
                 data.begin() + static_cast<std::ptrdiff_t>(off + n));
        SVtResponse r = t.Transmit(c);
        if (r.m_wSW != 0x9000)
            return r;
        off += n;
        p2 = 1;
    } while (data.size() - off >= 128);
    Bytes c = {cla, ins, p1, 0x02, static_cast<uint8_t>(data.size() - off)};
    c.insert(c.end(), data.begin() + static_cast<std::ptrdiff_t>(off), data.end());
    if (c.size() == 5)
        c.pop_back();
    return t.Transmit(c);
}

}  // namespace vttest
