// Key tests on the virtual token: a fixture with a device over the smart-card service
// double, an application with container 0 and the user PIN verified, the host form of a
// card key and the standard's SM2 cipher record; the OpenSSL side of every check is the
// oracle of tests/support.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "skf.h"

#include "test_device_ccid_util.h"

#include "support/OsslOracle.h"

namespace keytest {

using namespace testsupport;

const u16 kApp = 0x4F02;
// Container 0: exchange and signature key files.
const u16 kPubExch = 0xEF21, kPubSign = 0xEF22;
const u16 kPriExch = 0xEF11, kPriSign = 0xEF12;
const char* const kUserPin = "user-123";

// The host form of a card key: every length byte becomes two bytes (0 meaning 256).
inline Bytes CardToHostForm(const Bytes& v)
{
    Bytes o;
    size_t i = 0;
    while (i + 2 <= v.size() && v[i] != 0) {
        size_t n = v[i + 1] == 0 ? 256 : v[i + 1];
        if (i + 2 + n > v.size())
            break;
        o.push_back(v[i]);
        o.push_back(static_cast<uint8_t>(n >> 8));
        o.push_back(static_cast<uint8_t>(n & 0xFF));
        o.insert(o.end(), v.begin() + static_cast<std::ptrdiff_t>(i + 2),
                 v.begin() + static_cast<std::ptrdiff_t>(i + 2 + n));
        i += 2 + n;
    }
    return o;
}

// The standard's cipher record with room for nC2 bytes of cipher.
struct SEccCipher {
    explicit SEccCipher(const SSm2Cipher& c) : m_vec(sizeof(ECCCIPHERBLOB) + c.c2.size(), 0)
    {
        std::copy(c.x.begin(), c.x.end(), m_vec.begin() + offsetof(ECCCIPHERBLOB, XCoordinate) + 32);
        std::copy(c.y.begin(), c.y.end(), m_vec.begin() + offsetof(ECCCIPHERBLOB, YCoordinate) + 32);
        std::copy(c.c3.begin(), c.c3.end(), m_vec.begin() + offsetof(ECCCIPHERBLOB, HASH));
        const ULONG nLen = static_cast<ULONG>(c.c2.size());
        memcpy(m_vec.data() + offsetof(ECCCIPHERBLOB, CipherLen), &nLen, sizeof(nLen));
        std::copy(c.c2.begin(), c.c2.end(), m_vec.begin() + offsetof(ECCCIPHERBLOB, Cipher));
    }
    ECCCIPHERBLOB* Get() { return reinterpret_cast<ECCCIPHERBLOB*>(m_vec.data()); }
    Bytes m_vec;
};

// A formatted token, application kApp with container 0 (its key files) and the user PIN
// verified, and a device on it.
class KeyVtTest : public devtest::CcidTest {
protected:
    void SetUp() override
    {
        CcidTest::SetUp();
        testsupport::LoadOsslProviders();
        m_pToken = &AddFormattedToken(vtoken::CVtPcscDouble::MakerReaderName(0));
        m_pDev = Create(vtoken::CVtPcscDouble::MakerReaderName(0));
        ASSERT_NE(m_pDev, nullptr);
        u16 wMF = FID_MASTER_FILE;
        ASSERT_EQ(m_pDev->SelectFile(&wMF), TSR_OK);
        u16 wApp = kApp;
        u32 nSize = 0x6000;
        ASSERT_EQ(m_pDev->CreateApp(&wApp, &nSize, nullptr, nullptr, "admin-12", 10, kUserPin, 6), TSR_OK);
        u32 nUser = 1;
        ASSERT_EQ(m_pDev->VerifyPIN(kUserPin, &nUser), TSR_OK);
        ASSERT_EQ(m_pDev->CreateContainer(0, 1), TSR_OK);
        m_pToken->ClearApduLog();
    }

    // A second device object on the same token (its own state from the start).
    IDevice* Reopen() { return Create(vtoken::CVtPcscDouble::MakerReaderName(0)); }

    Bytes FileContent(u16 wFid)
    {
        vtoken::SVtFileView v;
        EXPECT_TRUE(m_pToken->InspectFile({FID_MASTER_FILE, kApp, wFid}, &v)) << std::hex << wFid;
        return v.m_vecContent;
    }

    // The header (four bytes) of each command in the token's log since the last clear.
    std::vector<std::string> LoggedHeaders()
    {
        std::vector<std::string> out;
        for (const vtoken::SVtApduLogEntry& e : m_pToken->GetApduLog()) {
            const Bytes& c = e.m_vecCommand;
            out.push_back(
                ToHex(Bytes(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(4, c.size())))));
        }
        return out;
    }

    vtoken::CVirtualToken* m_pToken = nullptr;
    IDevice* m_pDev = nullptr;
};

}  // namespace keytest
