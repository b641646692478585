#include "vtoken/VtApdu.h"

namespace vtoken {

bool CVtApdu::Parse(const uint8_t* pCmd, size_t nLen)
{
    m_vecData.clear();
    m_bHasData = false;
    m_byP3 = 0;
    if (pCmd == nullptr || nLen < 4)
        return false;
    m_byCla = pCmd[0];
    m_byIns = pCmd[1];
    m_byP1 = pCmd[2];
    m_byP2 = pCmd[3];
    if (nLen == 4)
        return true;
    m_byP3 = pCmd[4];
    if (nLen == 5)
        return true;
    if (m_byP3 == 0 || nLen != 5u + m_byP3)
        return false;
    m_bHasData = true;
    m_vecData.assign(pCmd + 5, pCmd + nLen);
    return true;
}

size_t VtLoggableLength(const uint8_t* pCmd, size_t nLen)
{
    if (pCmd == nullptr || nLen <= 5)
        return pCmd == nullptr ? 0 : nLen;
    static const uint8_t kSecret[][2] = {
        {0x04, 0x20},  // VERIFY
        {0x84, 0x5E},  // CHANGE PIN
        {0x84, 0x24},  // UNBLOCK
        {0x80, 0xD4},  // WRITE KEY and the change of the device-authentication key
        {0x80, 0x82},  // device authentication
        {0x00, 0x82},  // external authentication
        {0x04, 0xD6},  // protected UPDATE BINARY (private keys travel this way)
    };
    // Session-key import, and the upload of a caller's private key.
    if (pCmd[0] == 0x80 && ((pCmd[1] == 0xA0 && pCmd[2] == 0x01) || (pCmd[1] == 0xCA && (pCmd[2] & 0x80) != 0) ||
                            (pCmd[1] == 0xE8 && pCmd[2] == 0x81)))
        return 5;
    for (const auto& c : kSecret)
        if (pCmd[0] == c[0] && pCmd[1] == c[1])
            return 5;
    return nLen;
}

std::vector<uint8_t> SVtResponse::Bytes() const
{
    std::vector<uint8_t> out(m_vecData);
    out.push_back(static_cast<uint8_t>(m_wSW >> 8));
    out.push_back(static_cast<uint8_t>(m_wSW & 0xFF));
    return out;
}

}  // namespace vtoken
