// The device layer over the smart-card service double: a fixture that puts the double in
// place of the system's service and gives the tests its readers and virtual tokens.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// First: the fixture's headers bring the system's on Windows (see IDevice.h).
#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"
#include "vtoken/fixture/VtFormatKey.h"
#include "vtoken/pcsc/VtPcscDouble.h"

#include "test_device_script.h"

#include "cspp11/TSKeyMgr/CDevCCID.h"
#include "platform/PlatPcsc.h"

namespace devtest {

// A card that answers every command with what the test set and 90 00 or the set status.
// The buffers a transport handed to its service (each once), looked at once the exchange
// is over: read right after the transport returned, before anything else used the stack
// again.
class CBufferWatch {
public:
    void Note(const void* p, uint32_t len)
    {
        if (p == nullptr)
            return;
        for (const auto& b : m_vecBuffers)
            if (b.first == p)
                return;
        m_vecBuffers.emplace_back(static_cast<const uint8_t*>(p), len);
    }
    // Bytes of the pattern still in any of them, counted in runs of four or more: the
    // secrets are long runs, while a lone byte of the pattern on the dead stack can be
    // anything that ran since (a sanitizer's runtime, a signal).
    size_t BytesLeft(uint8_t pattern) const
    {
        const size_t kMinRun = 4;
        size_t n = 0;
        for (const auto& b : m_vecBuffers) {
            const volatile uint8_t* p = b.first;
            size_t nRun = 0;
            for (uint32_t i = 0; i <= b.second; ++i) {
                if (i < b.second && p[i] == pattern) {
                    ++nRun;
                    continue;
                }
                if (nRun >= kMinRun)
                    n += nRun;
                nRun = 0;
            }
        }
        return n;
    }
    void Clear() { m_vecBuffers.clear(); }
    bool Empty() const { return m_vecBuffers.empty(); }

private:
    std::vector<std::pair<const uint8_t*, uint32_t>> m_vecBuffers;
};

class CFixedCard : public vtoken::IVtCard {
public:
    vtoken::SVtResponse Transmit(const uint8_t* pCmd, size_t nLen) override
    {
        m_vecSeen.emplace_back(pCmd, pCmd + nLen);
        return m_answer;
    }
    std::vector<uint8_t> Reset() override { return {0x3B, 0x02, 0x14}; }
    vtoken::SVtResponse m_answer;
    std::vector<Bytes> m_vecSeen;
};

class CcidTest : public DeviceLayerTest {
protected:
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        for (u32 type : {DEV_TYPE_UDK_DISK, DEV_TYPE_UDK_CDROM, DEV_TYPE_HID, DEV_TYPE_CCID, DEV_TYPE_SD})
            SetDevTransportForTests(type, nullptr, nullptr);
        plat::SetPcscForTests(&m_pcsc);
    }
    void TearDown() override
    {
        for (IDevice* pDev : m_vecOpen)
            pDev->Release();
        m_vecOpen.clear();
        DeviceLayerTest::TearDown();
        plat::SetPcscForTests(nullptr);
    }

    // A token formatted by the test fixture (its state formatted once per test program), in
    // a maker's reader.
    vtoken::CVirtualToken& AddFormattedToken(const std::string& strReader, uint32_t nProtocol = plat::PCSC_PROTOCOL_T0)
    {
        m_vecTokens.emplace_back(new vtoken::CVirtualToken());
        vtoken::CVirtualToken& t = *m_vecTokens.back();
        EXPECT_FALSE(vtoken::VtFormatKeyState().empty()) << "the fixture could not format a token";
        EXPECT_EQ(t.LoadState(vtoken::VtFormatKeyState()), TSR_OK);
        t.ClearApduLog();
        EXPECT_TRUE(m_pcsc.AddReader(strReader, &t, nProtocol));
        return t;
    }

    IDevice* Create(const std::string& strName, TSRV expectRv = TSR_OK)
    {
        IDevice* pDev = nullptr;
        EXPECT_EQ(IDevice::CreateIDevice(strName.c_str(), 0, &pDev), expectRv) << strName;
        if (pDev != nullptr)
            m_vecOpen.push_back(pDev);
        return pDev;
    }
    void Close(IDevice* pDev)
    {
        for (size_t i = 0; i < m_vecOpen.size(); ++i) {
            if (m_vecOpen[i] == pDev) {
                m_vecOpen.erase(m_vecOpen.begin() + static_cast<long>(i));
                break;
            }
        }
        pDev->Release();
    }
    std::vector<vtoken::SVtPcscCall> Calls(vtoken::EVtPcscOp eOp) const
    {
        std::vector<vtoken::SVtPcscCall> out;
        for (const vtoken::SVtPcscCall& c : m_pcsc.GetCallLog())
            if (c.m_eOp == eOp)
                out.push_back(c);
        return out;
    }

    vtoken::CVtPcscDouble m_pcsc;
    std::vector<std::unique_ptr<vtoken::CVirtualToken>> m_vecTokens;
    std::vector<IDevice*> m_vecOpen;
};

// A formatted token in the first maker's reader, opened, with the master file selected;
// the parameter chooses the token's framing (true: T=0).
class CcidTokenTest : public CcidTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        CcidTest::SetUp();
        m_pToken = &AddFormattedToken(vtoken::CVtPcscDouble::MakerReaderName(0));
        vtoken::SVtOptions opt = m_pToken->GetOptions();
        opt.m_bT0 = GetParam();
        m_pToken->SetOptions(opt);
        m_pDev = Create(vtoken::CVtPcscDouble::MakerReaderName(0));
        ASSERT_NE(m_pDev, nullptr);
        u16 wMF = FID_MASTER_FILE;
        ASSERT_EQ(m_pDev->SelectFile(&wMF), TSR_OK);
    }

    vtoken::CVirtualToken* m_pToken = nullptr;
    IDevice* m_pDev = nullptr;
};

}  // namespace devtest
