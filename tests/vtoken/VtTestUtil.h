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

// A token formatted with the default parameters: the state the fixture formatted once.
inline void LoadFormatted(CVirtualToken& t)
{
    ASSERT_FALSE(VtFormattedState().empty()) << "the fixture could not format a token";
    ASSERT_EQ(TSR_OK, t.LoadState(VtFormattedState()));
    t.ClearApduLog();
}

inline SVtFileView View(const CVirtualToken& t, const std::vector<uint16_t>& vecPath)
{
    SVtFileView v;
    EXPECT_TRUE(t.InspectFile(vecPath, &v)) << "no file at the path";
    return v;
}

}  // namespace vttest
