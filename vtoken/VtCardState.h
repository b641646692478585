// Everything the virtual token keeps: its device attributes outside the file system, the
// file system with the current selection and the key records, the security state and the
// last challenge.
// The command handlers work on this; CVirtualToken owns one and serialises access to it.
#pragma once

#include <cstdint>
#include <string>
#include <map>
#include <vector>

#include "vtoken/VtCrypto.h"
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
    bool m_bDevAuth = false;   // device authentication (80 82) passed
    bool m_bExtAuth = false;   // external authentication with the master file's key passed
    bool m_bUserPin = false;   // the current directory's user PIN verified
    bool m_bAdminPin = false;  // the current directory's administrator PIN verified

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
    // Record every exchange in the APDU log, which keeps the latest m_nApduLogLimit
    // exchanges (past the limit the older half is dropped).
    bool m_bLogApdus = true;
    uint32_t m_nApduLogLimit = 32768;
    // Keep the data of PIN, key and authentication commands in the log. Off, the log keeps
    // only their header and P3.
    bool m_bRawApduLog = false;
    // A wrong administrator PIN in UNBLOCK answers 63Cx (tries left) instead of 6988.
    bool m_bUnblockAnswers63Cx = false;
    // SM2 signing: answer the one-command form 00 CB; off, it answers 6D00 and the host
    // signs with the three-command form.
    bool m_bSm2SignOneCommand = true;
    // Exportable RSA pair (80 CE 00 i): withhold the private exponent (answer 6A86 to
    // component 1).
    bool m_bWithholdExportD = false;
    // Accept the algorithm bytes of SM1 (05) and SSF33 (03) and run the non-standard
    // stand-in cipher for them (VtStandInCipher). Off, they are refused.
    bool m_bStandInCiphers = false;
    // What the token keeps of a directory's verified PINs across a SELECT of another
    // directory. Off (a token in a PC/SC reader, the default): every directory SELECT
    // forgets them, and the host logs the user in again after each switch with the PIN it
    // keeps. On (a token behind the USB mass-storage or the SD-card channel, whose host
    // does not log in again): each directory's verified PINs are kept while another
    // directory is current and are in force again when it is selected; a reset, an erase
    // and the clearing of the security state forget them all.
    bool m_bKeepDirPinsAcrossSelect = false;
    // The most answer data one exchange of the transport carries (0: no limit). A longer
    // answer is kept and answers 61xx; GET RESPONSE serves it in pieces of at most this
    // many bytes.
    uint32_t m_nMaxAnswerData = 0;
};

const size_t VT_SESSION_SLOTS = 3;

// A session-key slot: the algorithm byte of the import and the key.
struct SVtSessionSlot {
    SVtSessionSlot() = default;
    SVtSessionSlot(const SVtSessionSlot&) = default;
    SVtSessionSlot& operator=(const SVtSessionSlot&) = default;
    ~SVtSessionSlot() { VtWipe(m_vecKey); }
    void Free()
    {
        VtWipe(m_vecKey);
        m_bUsed = false;
        m_byAlg = 0;
    }

    bool m_bUsed = false;
    uint8_t m_byAlg = 0;
    std::vector<uint8_t> m_vecKey;
};

// A chain of commands in progress: a key handed over in pieces or taken from a file, and
// the data pieces that follow. Its kind names where the key came from. Not saved.
struct SVtChain {
    SVtChain() = default;
    SVtChain(const SVtChain&) = delete;
    SVtChain& operator=(const SVtChain&) = delete;
    SVtChain(SVtChain&&) = default;
    SVtChain& operator=(SVtChain&&) = default;
    ~SVtChain() { Clear(); }
    void Clear();
    void ClearData();

    uint8_t m_byKind = 0;
    bool m_bKeyClosed = false;
    std::vector<uint8_t> m_vecKey;
    std::vector<uint8_t> m_vecData;
    std::vector<uint8_t> m_vecAux;  // kind-specific: C1 and C3, the point of an encryption
};

// The symmetric operation of the last init (80 A2 80 00), and the key stream of 80 BC.
struct SVtCipherContext {
    bool m_bActive = false;
    uint16_t m_wKeyId = 0;
    bool m_bEncrypt = true;
    bool m_bCbc = false;
    std::vector<uint8_t> m_vecChain;  // CBC: the chaining value
    bool m_bStream[VT_SESSION_SLOTS] = {false, false, false};
    std::vector<uint8_t> m_vecStream[VT_SESSION_SLOTS];  // OFB: the last output block per slot
};

// The transient state of the asymmetric and symmetric commands; a reset or a restored
// state drops it.
struct SVtOperations {
    SVtChain m_pub;     // 80 C6 / 8C C6
    SVtChain m_pri;     // 80 CA
    SVtChain m_dec;     // 80 E8
    SVtChain m_enc;     // 80 EA
    SVtChain m_export;  // 80 CE 00: the exportable pair's items
    SVtCipherContext m_cipher;
    uint8_t m_byDigest = 0xFF;  // 80 C0: P1 of the digest in progress, FF for none
    std::vector<uint8_t> m_vecDigestData;
    void Clear();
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
    // Forgets every authentication and verified PIN, also those kept for other directories.
    void ClearSecurity();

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
    // SVtOptions::m_bKeepDirPinsAcrossSelect, and the PINs kept per directory path (user,
    // administrator); neither is part of a snapshot.
    bool m_bKeepDirPins = false;
    std::map<std::vector<uint16_t>, std::pair<bool, bool>> m_mapKeptPins;
    std::vector<uint8_t> m_vecChallenge;
    SVtSessionSlot m_slots[VT_SESSION_SLOTS];
    SVtOperations m_ops;

    // Not part of the saved state: set by the token for each command.
    IVtAccessPolicy* m_pPolicy = nullptr;
    const SVtOptions* m_pOptions = nullptr;
    // Set by a handler whose answer a T=0 reader must fetch with GET RESPONSE even though
    // the command had no data (its length differs from the Le it asked for).
    bool m_bAnswerByGetResponse = false;
};

}  // namespace vtoken
