// Command and response units of the virtual token, and the status words it answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vtoken {

// Status words.
enum : uint16_t {
    VT_SW_OK = 0x9000,
    VT_SW_AUTH_FAILED = 0x6300,        // authentication failed
    VT_SW_WRONG_LENGTH = 0x6700,       // Lc or the data do not fit the command
    VT_SW_INCOMPATIBLE_FILE = 0x6981,  // the selected file has another structure
    VT_SW_SECURITY = 0x6982,           // security status not satisfied
    VT_SW_BLOCKED = 0x6983,            // authentication method blocked
    VT_SW_BAD_CRYPTOGRAM = 0x6984,     // the authentication data do not match
    VT_SW_CONDITIONS = 0x6985,         // conditions of use not satisfied
    VT_SW_NO_CURRENT_EF = 0x6986,      // no elementary file selected
    VT_SW_SM_MISSING = 0x6987,         // secure messaging expected
    VT_SW_SM_WRONG = 0x6988,           // the command MAC does not match
    VT_SW_WRONG_DATA = 0x6A80,
    VT_SW_FUNC_NOT_SUPPORTED = 0x6A81,
    VT_SW_FILE_NOT_FOUND = 0x6A82,
    VT_SW_NO_ROOM = 0x6A84,
    VT_SW_WRONG_P1P2 = 0x6A86,
    VT_SW_NO_KEY = 0x6A88,  // referenced key not found
    VT_SW_FILE_EXISTS = 0x6A89,
    VT_SW_OFFSET = 0x6B00,  // offset outside the file
    VT_SW_INS = 0x6D00,
    VT_SW_CLA = 0x6E00,
    VT_SW_UNKNOWN = 0x6F00,
};

// T=0 answers: more data (61xx) and wrong expected length (6Cxx). xx = 00 stands for 256.
inline uint16_t VtSwMoreData(size_t n) { return static_cast<uint16_t>(0x6100 | (n & 0xFF)); }
inline uint16_t VtSwWrongLe(size_t n) { return static_cast<uint16_t>(0x6C00 | (n & 0xFF)); }
// A wrong PIN: x tries left (0 to 15).
inline uint16_t VtSwTriesLeft(unsigned n) { return static_cast<uint16_t>(0x63C0 | (n & 0x0F)); }

// PIN, key-loading and authentication commands carry secrets (or material from which
// they follow) in their data: logs show only the first bytes of such a command that this
// returns (its header and P3); for any other command, all of them.
size_t VtLoggableLength(const uint8_t* pCmd, size_t nLen);

// One short command APDU: CLA INS P1 P2, then P3 and the data. A command of four or five
// bytes carries no data and its P3 (0 when absent) is Le; a longer one carries exactly
// P3 data bytes.
class CVtApdu {
public:
    // False when the length does not fit that shape (the card answers 6700).
    bool Parse(const uint8_t* pCmd, size_t nLen);

    // The expected answer length of a command without data: P3, with 0 meaning 256.
    size_t Ne() const { return m_byP3 == 0 ? 256 : m_byP3; }

    uint8_t m_byCla = 0;
    uint8_t m_byIns = 0;
    uint8_t m_byP1 = 0;
    uint8_t m_byP2 = 0;
    uint8_t m_byP3 = 0;
    bool m_bHasData = false;
    std::vector<uint8_t> m_vecData;
};

// A response: the data and the status word that follows them.
struct SVtResponse {
    std::vector<uint8_t> m_vecData;
    uint16_t m_wSW = VT_SW_OK;

    // Data followed by SW1 SW2, as a reader returns them.
    std::vector<uint8_t> Bytes() const;
};

}  // namespace vtoken
