// Helpers of the virtual-token tests: hexadecimal command text, and a token formatted
// once per test program whose saved state each test restores.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"

namespace vttest {

using namespace vtoken;

// "80 32 00 00 31" -> bytes; spaces are ignored.
inline std::vector<uint8_t> Hex(const std::string& s)
{
    std::vector<uint8_t> v;
    int nHalf = -1;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            continue;
        if (nHalf < 0) {
            nHalf = d;
        } else {
            v.push_back(static_cast<uint8_t>(nHalf * 16 + d));
            nHalf = -1;
        }
    }
    EXPECT_LT(nHalf, 0) << "odd number of hex digits in " << s;
    return v;
}

inline std::string ToHex(const std::vector<uint8_t>& v)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i)
            s.push_back(' ');
        s.push_back(kHex[v[i] >> 4]);
        s.push_back(kHex[v[i] & 15]);
    }
    return s;
}

inline SVtResponse Send(CVirtualToken& t, const std::string& strHex) { return t.Transmit(Hex(strHex)); }
inline uint16_t Sw(CVirtualToken& t, const std::string& strHex) { return Send(t, strHex).m_wSW; }

// The saved state of a token formatted with the default parameters.
inline const std::vector<uint8_t>& FormattedState()
{
    static const std::vector<uint8_t> s_vec = [] {
        CVirtualToken t;
        EXPECT_EQ(TSR_OK, VtFormatToken(t, SVtFormatParams()));
        return t.SaveState();
    }();
    return s_vec;
}

inline void LoadFormatted(CVirtualToken& t)
{
    ASSERT_EQ(TSR_OK, t.LoadState(FormattedState()));
    t.ClearApduLog();
}

inline SVtFileView View(const CVirtualToken& t, const std::vector<uint16_t>& vecPath)
{
    SVtFileView v;
    EXPECT_TRUE(t.InspectFile(vecPath, &v)) << "no file at the path";
    return v;
}

}  // namespace vttest
