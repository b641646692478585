// Helpers of the virtual-token tests: commands in hexadecimal text, and a token formatted
// once per test program whose saved state each test restores.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/TestBytes.h"
#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"

namespace vttest {

using namespace vtoken;
using namespace testsupport;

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
