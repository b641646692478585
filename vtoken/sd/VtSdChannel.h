// The token's side of the SD-card channel: the file "PlaceHolder.key" with its channel
// descriptor in the second sector and the communication sector that the token watches.
// The FUSE file system vtsdfused and the in-process drives double both serve it.
//
// It checks what the host does strictly: transfers of the communication sector are 512
// bytes at exactly its offset through an unbuffered open, nothing else of the file is
// written, a command is not overwritten before its answer was read, the bytes after the
// APDU are zero, and the reload request is exactly its bytes. A breach is recorded in
// Violations() and the transfer refused. Options make it busy for k reads, show the
// command itself on the first read (the host must ask for a reload), never answer, answer
// with a hostile length or ignore the reload.
//
// The command sector carries no APDU length: VtSdCommandLength tells it from the command
// by a table of the commands whose P3 is an expected length (the others carry P3 data
// bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vtoken/VtCard.h"

namespace vtoken {

const uint32_t VT_SD_SECTOR = 512;
const uint32_t VT_SD_MAX_ANSWER_DATA = 488;
const uint32_t VT_SD_MAX_APDU = 492;
extern const uint8_t kVtSdPlaceholderSig[16];
extern const uint8_t kVtSdCommandSig[16];
extern const uint8_t kVtSdResponseSig[16];

struct SVtSdOptions {
    uint64_t m_nFileSize = 64 * 1024;  // the placeholder file's size
    uint32_t m_nCommOffset = 0x1000;   // a multiple of 512, past the descriptor
    uint32_t m_nBusyReads = 0;         // reads answered "busy" after each command
    bool m_bEcho = false;              // the reads after a command show the command until a reload
    bool m_bNeverAnswer = false;       // busy for ever
    bool m_bIgnoreReload = false;
    uint32_t m_nHostileLength = 0;  // the length field to answer instead of the right one (0: none)
    bool m_bBadSignature = false;   // the descriptor's signature is wrong
};

// The length of the APDU at the start of a command sector's APDU area (room bytes).
size_t VtSdCommandLength(const uint8_t* pApdu, size_t nRoom);

class CVtSdChannel {
public:
    // The card is not owned and must outlive the channel.
    CVtSdChannel(IVtCard* pCard, const SVtSdOptions& opt);
    void SetOptions(const SVtSdOptions& opt);
    SVtSdOptions GetOptions() const;
    uint64_t Size() const;

    // The host opened the file; bDirect: unbuffered.
    void NoteOpen(bool bWrite, bool bDirect);
    // A transfer at a file offset; bDirect: through an unbuffered open. False when the
    // token refuses it (a violation, or past the file's end for a write).
    bool Read(uint64_t nOffset, uint8_t* pBuf, size_t nLen, bool bDirect);
    bool Write(uint64_t nOffset, const uint8_t* pBuf, size_t nLen, bool bDirect);

    std::vector<std::string> Violations() const;
    uint32_t Commands() const;
    uint32_t Reloads() const;
    uint32_t CommReads() const;  // reads of the communication sector
    // The host may give up on the exchange in progress (a transfer failed on its way):
    // its next command may come before this answer was read.
    void AbandonExchange();
    // Every sector written at the communication offset, in order.
    std::vector<std::vector<uint8_t>> WrittenSectors() const;

private:
    void Violation(const std::string& strWhat);
    void Descriptor(uint8_t* pSector) const;
    void ResponseSector(uint8_t* pSector, bool bBusy) const;

    IVtCard* m_pCard;
    mutable std::mutex m_mtx;
    SVtSdOptions m_opt;
    std::vector<std::string> m_vecViolations;
    std::vector<std::vector<uint8_t>> m_vecWritten;
    std::vector<uint8_t> m_vecCommandSector;  // the last command as written
    std::vector<uint8_t> m_vecAnswer;         // data and status word
    bool m_bHaveCommand = false;
    bool m_bAnswerRead = false;
    bool m_bEchoing = false;
    uint32_t m_nBusyLeft = 0;
    uint32_t m_nCommands = 0;
    uint32_t m_nReloads = 0;
    uint32_t m_nCommReads = 0;
};

}  // namespace vtoken
