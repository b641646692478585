// Device information commands: 80 32 (query), 80 30 (set label), 80 26 (available room)
// and GET CHALLENGE.
#include <openssl/rand.h>

#include "vtoken/VtCommands.h"

namespace vtoken {

namespace {

// Items of the device query, by P2.
enum : uint8_t {
    VT_QUERY_SERIAL = 0x00,
    VT_QUERY_LABEL = 0x03,
    VT_QUERY_FIRMWARE = 0x04,
    VT_QUERY_AUTH_ALG = 0x06,
    VT_QUERY_CAPS = 0x07,
};

// The tag in the reply is not the P2 that asks for it: P2 00 returns the serial under tag 03, and
// P2 03 returns the label under tag 06.
const uint8_t VT_TAG_SERIAL = 0x03;
const uint8_t VT_TAG_LABEL = 0x06;
const size_t VT_MAX_LABEL = 32;

// 80 32 00 P2 Le.
uint16_t CmdQuery(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    if (apdu.m_byP1 != 0)
        return VT_SW_WRONG_P1P2;
    if (apdu.m_bHasData)
        return VT_SW_WRONG_LENGTH;
    const SVtDeviceAttributes& a = st.m_attr;
    switch (apdu.m_byP2) {
    case VT_QUERY_SERIAL:
        out.push_back(VT_TAG_SERIAL);
        out.push_back(static_cast<uint8_t>(a.m_vecSerial.size()));
        out.insert(out.end(), a.m_vecSerial.begin(), a.m_vecSerial.end());
        return VT_SW_OK;
    case VT_QUERY_LABEL:
        out.push_back(VT_TAG_LABEL);
        out.push_back(static_cast<uint8_t>(a.m_strLabel.size()));
        out.insert(out.end(), a.m_strLabel.begin(), a.m_strLabel.end());
        return VT_SW_OK;
    // The firmware reply is sent as stored, without the tag and length that the serial and label
    // carry.
    case VT_QUERY_FIRMWARE: out = a.m_vecFirmware; return VT_SW_OK;
    case VT_QUERY_AUTH_ALG: out.push_back(a.m_byAuthAlg); return VT_SW_OK;
    case VT_QUERY_CAPS:
        out.push_back(a.m_bySymCaps);
        out.push_back(a.m_byHashCaps);
        out.push_back(a.m_byAsymCaps);
        return VT_SW_OK;
    default: return VT_SW_WRONG_P1P2;
    }
}

// 80 30 00 03 Lc 06 n label.
uint16_t CmdSetLabel(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    (void)out;
    if (apdu.m_byP1 != 0 || apdu.m_byP2 != VT_QUERY_LABEL)
        return VT_SW_WRONG_P1P2;
    const std::vector<uint8_t>& d = apdu.m_vecData;
    // Tag and length must both be present before d[0] and d[1] are read.
    if (d.size() < 2)
        return VT_SW_WRONG_LENGTH;
    if (d[0] != VT_TAG_LABEL)
        return VT_SW_WRONG_DATA;
    // The length byte must match the rest exactly: 06 03 41 42 43 is 5 bytes, and 5 - 2 = 3.
    // Missing and surplus bytes are both refused.
    if (d[1] != d.size() - 2)
        return VT_SW_WRONG_LENGTH;
    // A zero length is refused, so this command can replace a label but not empty it.
    if (d[1] == 0 || d[1] > VT_MAX_LABEL)
        return VT_SW_WRONG_DATA;
    // The bytes are stored as they come, with no check of the character set; CmdQuery returns them
    // unchanged.
    st.m_attr.m_strLabel.assign(d.begin() + 2, d.end());
    return VT_SW_OK;
}

// 80 26 00 00 Le: the current directory's free room, two bytes when it fits, else four.
uint16_t CmdAvailableRoom(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    if (apdu.m_byP1 != 0 || apdu.m_byP2 != 0)
        return VT_SW_WRONG_P1P2;
    if (apdu.m_bHasData)
        return VT_SW_WRONG_LENGTH;
    uint32_t n = st.CurrentFreeRoom();
    // The caller tells the two forms apart by the reply's length: 0xFFFF answers FF FF, while
    // 0x10000 answers 00 01 00 00.
    if (n > 0xFFFF) {
        out.push_back(static_cast<uint8_t>(n >> 24));
        out.push_back(static_cast<uint8_t>(n >> 16));
    }
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    return VT_SW_OK;
}

// 00 84 00 00 Le: Le random bytes, kept as the challenge until the next one, a command
// that uses it, or a reset.
uint16_t CmdGetChallenge(CVtCardState& st, const CVtApdu& apdu, std::vector<uint8_t>& out)
{
    if (apdu.m_byP1 != 0 || apdu.m_byP2 != 0)
        return VT_SW_WRONG_P1P2;
    if (apdu.m_bHasData)
        return VT_SW_WRONG_LENGTH;
    // The number of random bytes is the answer length the command asks for, so the host chooses
    // the size of the challenge.
    std::vector<uint8_t> vec(apdu.Ne());
    if (RAND_bytes(vec.data(), static_cast<int>(vec.size())) != 1) {
        // A failed request also drops the previous challenge, so no later command can use it.
        st.m_vecChallenge.clear();
        return VT_SW_UNKNOWN;
    }
    // Copied before the swap, which hands the bytes of vec to the answer. The card and the host
    // then hold the same challenge, and TakeChallenge gives the card's copy out once.
    st.m_vecChallenge = vec;
    out.swap(vec);
    return VT_SW_OK;
}

}  // namespace

void VtRegisterDeviceCommands(CVtCommandTable& table)
{
    // Handlers are found by the exact pair of class and instruction, so GET CHALLENGE answers
    // under class 00 and the other three under 80. Registering a pair again replaces its handler.
    table.Register(0x80, 0x32, &CmdQuery);
    table.Register(0x80, 0x30, &CmdSetLabel);
    table.Register(0x80, 0x26, &CmdAvailableRoom);
    table.Register(0x00, 0x84, &CmdGetChallenge);
}

}  // namespace vtoken
