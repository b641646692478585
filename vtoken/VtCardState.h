// Everything the virtual token keeps: its device attributes outside the file system, the
// file system with the current selection and the key records, the security state and the
// last challenge.
// The command handlers work on this; CVirtualToken owns one and serialises access to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vtoken/VtFileSystem.h"

namespace vtoken {

class IVtAccessPolicy;

// Attributes that no file holds.
struct SVtDeviceAttributes {
    // Serial number, item 3 of the serial-number reply.
    std::vector<uint8_t> m_vecSerial{0x54, 0x53, 0x56, 0x54, 0x00, 0x00, 0x00, 0x01};
    // Token label: at most 32 characters.
    std::string m_strLabel;
    // Reply to the firmware query: byte 0 is the version, major in the high nibble.
    std::vector<uint8_t> m_vecFirmware{0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Device-authentication algorithm byte (6: SM4).
    uint8_t m_byAuthAlg = 0x06;
    // Capability bytes: symmetric, hash and asymmetric algorithm bits.
    uint8_t m_bySymCaps = 0x20;
    uint8_t m_byHashCaps = 0x05;
    uint8_t m_byAsymCaps = 0x07;
    // Answer to reset: direct convention, T=0 only, ten historical bytes.
    std::vector<uint8_t> m_vecATR{0x3B, 0x6A, 0x00, 0x00, 'T', 'S', 'V', 'T', 'O', 'K', 'E', 'N', '0', '1'};
    // Room of the whole card in bytes.
    uint32_t m_nCapacity = 0x10000;

    // Checks the limits above (serial 1 to 32 bytes, label up to 32 characters, firmware
    // reply 1 to 32 bytes, ATR 2 to 33 bytes).
    bool IsValid() const;
};

// Security state. Reset, erase and 80 C2 clear it all; selecting a directory clears what
// belongs to the current directory (its register and its PINs), while the master file's
// register and the authentications of the master file survive.
struct SVtSecurityState {
    uint8_t m_byMFLevel = 0;
    uint8_t m_byDFLevel = 0;
    bool m_bDevAuth = false;    // device authentication (80 82) passed
    bool m_bExtAuth = false;    // external authentication with the master file's key passed
    bool m_bUserPin = false;    // the current directory's user PIN verified
    bool m_bAdminPin = false;   // the current directory's administrator PIN verified

    void Clear() { *this = SVtSecurityState(); }
    void ClearDF()
    {
        m_byDFLevel = 0;
        m_bUserPin = false;
        m_bAdminPin = false;
    }
    bool operator==(const SVtSecurityState& o) const
    {
        return m_byMFLevel == o.m_byMFLevel && m_byDFLevel == o.m_byDFLevel && m_bDevAuth == o.m_bDevAuth &&
               m_bExtAuth == o.m_bExtAuth && m_bUserPin == o.m_bUserPin && m_bAdminPin == o.m_bAdminPin;
    }
};

struct SVtOptions {
    // T=0 framing: a command with data whose answer has data answers 61xx without data and
    // GET RESPONSE serves the answer; a command without data whose Le differs from the
    // answer's length answers 6Cxx (xx the right length) and has its answer discarded.
    bool m_bT0 = false;
    // Record every exchange in the APDU log.
    bool m_bLogApdus = true;
    // Keep the data of PIN, key and authentication commands in the log. Off, the log keeps
    // only their header and P3.
    bool m_bRawApduLog = false;
    // A wrong administrator PIN in UNBLOCK answers 63Cx (tries left) instead of 6988.
    bool m_bUnblockAnswers63Cx = false;
};

class CVtCardState {
public:
    CVtCardState() = default;
    CVtCardState(const CVtCardState&) = delete;
    CVtCardState& operator=(const CVtCardState&) = delete;
    CVtCardState(CVtCardState&&) = default;
    CVtCardState& operator=(CVtCardState&&) = default;

    // The challenge for a command that uses it: hands it out once and forgets it, so that
    // every protected command needs a fresh one. Empty when there is none.
    std::vector<uint8_t> TakeChallenge();

    // Room the current directory has left (the card's capacity without a master file).
    uint32_t CurrentFreeRoom() const;

    // Makes a directory current: the elementary-file selection and the directory's
    // security state go.
    void EnterDF(CVtFile* pDF);

    // The record of a key type and id in the current directory's key file, or in the
    // master file's; null when there is none.
    SVtKeyRecord* FindDFKey(uint8_t byType, uint8_t byId);
    SVtKeyRecord* FindMFKey(uint8_t byType, uint8_t byId);
    const SVtKeyRecord* FindMFKey(uint8_t byType, uint8_t byId) const;
    // The transfer key: the current directory's, else the master file's.
    const SVtKeyRecord* TransferKey();

    SVtDeviceAttributes m_attr;
    CVtFileSystem m_fs;
    SVtSecurityState m_sec;
    std::vector<uint8_t> m_vecChallenge;

    // Not part of the saved state: set by the token for each command.
    IVtAccessPolicy* m_pPolicy = nullptr;
    const SVtOptions* m_pOptions = nullptr;
    // Set by a handler whose answer a T=0 reader must fetch with GET RESPONSE even though
    // the command had no data (its length differs from the Le it asked for).
    bool m_bAnswerByGetResponse = false;
};

}  // namespace vtoken
