/*
 * Plays the token's side of an exchange through a file: the host writes a command sector at the
 * communication offset and reads the answer back from the same place. Write checks the sector,
 * runs the APDU on the card at once and stores the answer; the flags it sets decide whether later
 * Reads return the echoed command, a busy sector or that answer. Reads elsewhere return the
 * descriptor, which holds the offset, and zeros. Broken host rules are collected as violations.
 * Violation, Descriptor and ResponseSector expect their caller to hold m_mtx.
 */
#include "vtoken/sd/VtSdChannel.h"

#include <algorithm>
#include <cstring>

namespace vtoken {

const uint8_t kVtSdPlaceholderSig[16] = {0x7C, 0xD7, 0xEB, 0x3E, 0xDA, 0x06, 0x76, 0x81,
                                         0xFD, 0xE0, 0x18, 0x78, 0x03, 0x9C, 0x03, 0x17};
const uint8_t kVtSdCommandSig[16] = {0x45, 0x80, 0x77, 0x8D, 0x18, 0xBB, 0x16, 0x2B,
                                     0xC7, 0x0D, 0xD8, 0xD5, 0xB0, 0x28, 0x55, 0x57};
// The signature tells the host an answer from its own echoed command, since both are read at the
// same offset.
const uint8_t kVtSdResponseSig[16] = {0xE6, 0x80, 0xC9, 0xFD, 0x18, 0xBB, 0x16, 0x2B,
                                      0xC7, 0x0D, 0xD8, 0xD5, 0xB0, 0x28, 0x55, 0x52};

namespace {

// Commands whose P3 is the length of the answer expected, not of data sent: they are five
// bytes long. Every other command carries P3 data bytes (none for P3 = 0).
struct SLeCommand {
    uint8_t m_byCla, m_byIns;
};
const SLeCommand kLeCommands[] = {
    {0x00, 0xB0},  // READ BINARY
    {0x04, 0xB0},  // READ BINARY, protected
    {0x00, 0x84},  // GET CHALLENGE
    {0x00, 0xC0},  // GET RESPONSE
    {0x80, 0x32},  // device queries (serial number, label, version, capabilities)
    {0x80, 0x26},  // available room
    {0x80, 0xA6},  // current directory
    {0x80, 0x34},  // file information
};

const uint8_t kCommandKind[4] = {0x01, 0x80, 0x00, 0x00};
const uint8_t kReload = 0xE1;

}  // namespace

// Returns the length of the whole APDU, or 0 when it does not fit in nRoom. With P3 = 0x10, a 00
// B0 command is 5 bytes long because P3 only asks for 16 bytes, while 00 D6 is 5 + 16 = 21.
size_t VtSdCommandLength(const uint8_t* pApdu, size_t nRoom)
{
    if (nRoom < 5)
        return 0;
    for (const SLeCommand& c : kLeCommands)
        if (pApdu[0] == c.m_byCla && pApdu[1] == c.m_byIns)
            return 5;
    // The reset request has no data either.
    if (pApdu[0] == 0 && pApdu[1] == 0 && pApdu[2] == 0 && pApdu[3] == 0)
        return 5;
    const size_t n = 5 + static_cast<size_t>(pApdu[4]);
    return n <= nRoom ? n : 0;
}

CVtSdChannel::CVtSdChannel(IVtCard* pCard, const SVtSdOptions& opt) : m_pCard(pCard), m_opt(opt) {}

// The echo flag and the busy count are copied when a command is written, so changing them affects
// the next command. The never-answer flag and the false length are looked up at each read of the
// answer.
void CVtSdChannel::SetOptions(const SVtSdOptions& opt)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    m_opt = opt;
}

SVtSdOptions CVtSdChannel::GetOptions() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_opt;
}

uint64_t CVtSdChannel::Size() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_opt.m_nFileSize;
}

void CVtSdChannel::Violation(const std::string& strWhat) { m_vecViolations.push_back(strWhat); }

std::vector<std::string> CVtSdChannel::Violations() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vecViolations;
}

uint32_t CVtSdChannel::Commands() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_nCommands;
}

uint32_t CVtSdChannel::Reloads() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_nReloads;
}

uint32_t CVtSdChannel::CommReads() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_nCommReads;
}

std::vector<std::vector<uint8_t>> CVtSdChannel::WrittenSectors() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vecWritten;
}

// Leaves the command and its answer in place; only the check for an overwritten unread answer is
// satisfied.
void CVtSdChannel::AbandonExchange()
{
    std::lock_guard<std::mutex> lock(m_mtx);
    m_bAnswerRead = true;
}

void CVtSdChannel::NoteOpen(bool bWrite, bool bDirect)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    if (bWrite && !bDirect)
        Violation("the channel was opened for writing without O_DIRECT");
}

void CVtSdChannel::Descriptor(uint8_t* pSector) const
{
    std::memset(pSector, 0, VT_SD_SECTOR);
    std::memcpy(pSector, kVtSdPlaceholderSig, 16);
    if (m_opt.m_bBadSignature)
        pSector[0] ^= 0xFF;
    // Least significant byte first: an offset of 0x00012000 is stored as 00 20 01 00.
    for (int i = 0; i < 4; ++i)
        pSector[16 + i] = static_cast<uint8_t>(m_opt.m_nCommOffset >> (8 * i));
    pSector[20] = 0x01;  // two 64-bit values the host reads and does not interpret
    pSector[28] = 0x02;
}

void CVtSdChannel::ResponseSector(uint8_t* pSector, bool bBusy) const
{
    std::memset(pSector, 0, VT_SD_SECTOR);
    std::memcpy(pSector, kVtSdResponseSig, 16);
    if (bBusy) {
        pSector[16] = 0xEE;
        return;
    }
    // The length field leaves out the two status bytes, though they are copied after the data: a
    // 10-byte answer is announced as 00 08 and all 10 bytes follow from byte 22.
    const size_t nData = m_vecAnswer.size() >= 2 ? m_vecAnswer.size() - 2 : 0;
    const uint32_t nLength = m_opt.m_nHostileLength != 0 ? m_opt.m_nHostileLength : static_cast<uint32_t>(nData);
    pSector[20] = static_cast<uint8_t>(nLength >> 8);
    pSector[21] = static_cast<uint8_t>(nLength & 0xFF);
    const size_t nCopy = std::min<size_t>(m_vecAnswer.size(), VT_SD_SECTOR - 22);
    if (nCopy != 0)
        std::memcpy(pSector + 22, m_vecAnswer.data(), nCopy);
    // With a false length the tail is not zero, so a host that reads by that length picks up
    // recognisable filler.
    if (m_opt.m_nHostileLength != 0)
        std::fill(pSector + 22 + nCopy, pSector + VT_SD_SECTOR, 0xA5);
}

bool CVtSdChannel::Read(uint64_t nOffset, uint8_t* pBuf, size_t nLen, bool bDirect)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    const uint64_t nComm = m_opt.m_nCommOffset;
    // Half-open ranges: with the sector at 0x2000, a read of 0x200 bytes from 0x1E00 ends just
    // before it and does not touch it; one byte more does.
    const bool bTouchesComm = nOffset < nComm + VT_SD_SECTOR && nOffset + nLen > nComm;
    if (bTouchesComm) {
        if (nOffset != nComm || nLen != VT_SD_SECTOR || !bDirect) {
            Violation("a read of the communication sector that is not one unbuffered sector");
            return false;
        }
        ++m_nCommReads;
        if (!m_bHaveCommand) {
            std::memset(pBuf, 0, VT_SD_SECTOR);
        } else if (m_bEchoing) {
            // The echo comes before the busy check, so these reads leave the busy count alone and
            // the answer unread.
            std::memcpy(pBuf, m_vecCommandSector.data(), VT_SD_SECTOR);
        } else if (m_opt.m_bNeverAnswer || m_nBusyLeft > 0) {
            if (m_nBusyLeft > 0)
                --m_nBusyLeft;
            ResponseSector(pBuf, true);
        } else {
            ResponseSector(pBuf, false);
            m_bAnswerRead = true;
        }
        return true;
    }
    // The rest of the file: the descriptor in the second sector, zeros elsewhere.
    uint8_t byDesc[VT_SD_SECTOR];
    Descriptor(byDesc);
    for (size_t i = 0; i < nLen; ++i) {
        const uint64_t off = nOffset + i;
        pBuf[i] = off >= VT_SD_SECTOR && off < 2 * VT_SD_SECTOR ? byDesc[off - VT_SD_SECTOR] : 0;
    }
    return true;
}

bool CVtSdChannel::Write(uint64_t nOffset, const uint8_t* pBuf, size_t nLen, bool bDirect)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    if (nOffset != m_opt.m_nCommOffset || nLen != VT_SD_SECTOR || !bDirect) {
        Violation("a write that is not one unbuffered sector at the communication offset");
        return false;
    }
    // Recorded before its content is checked, so WrittenSectors also shows sectors that are then
    // refused.
    m_vecWritten.emplace_back(pBuf, pBuf + VT_SD_SECTOR);
    if (std::memcmp(pBuf, kVtSdCommandSig, 16) != 0) {
        Violation("a sector without the command signature");
        return false;
    }
    if (std::memcmp(pBuf + 16, kCommandKind, 4) == 0) {
        // Reported, but the new command still runs. A channel set never to answer is exempt, as
        // its host has no answer to read.
        if (m_bHaveCommand && !m_bAnswerRead && !m_opt.m_bNeverAnswer)
            Violation("a command overwritten before its answer was read");
        const size_t n = VtSdCommandLength(pBuf + 20, VT_SD_MAX_APDU);
        if (n == 0) {
            Violation("a command whose length does not fit the sector");
            return false;
        }
        if (!std::all_of(pBuf + 20 + n, pBuf + VT_SD_SECTOR, [](uint8_t b) { return b == 0; }))
            Violation("bytes after the APDU are not zero");
        const uint8_t* apdu = pBuf + 20;
        SVtResponse resp;
        if (apdu[0] == 0 && apdu[1] == 0 && apdu[2] == 0 && apdu[3] == 0) {
            resp.m_vecData = m_pCard->Reset();
        } else {
            resp = m_pCard->Transmit(apdu, n);
        }
        m_vecAnswer = resp.Bytes();
        if (m_vecAnswer.size() > VT_SD_MAX_ANSWER_DATA + 2) {
            Violation("the card's answer does not fit the response sector");
            m_vecAnswer.resize(VT_SD_MAX_ANSWER_DATA + 2);
        }
        // The card has already run; from here only the reads hold the answer back, first by the
        // echo, then by the busy count.
        m_vecCommandSector.assign(pBuf, pBuf + VT_SD_SECTOR);
        m_bHaveCommand = true;
        m_bAnswerRead = false;
        m_bEchoing = m_opt.m_bEcho;
        m_nBusyLeft = m_opt.m_nBusyReads;
        ++m_nCommands;
        return true;
    }
    // The reload request: exactly the signature, 0xE1 at byte 20 and zeros.
    bool bReload = pBuf[20] == kReload;
    // Byte 20 was compared above, so it is skipped; the first other nonzero byte ends the loop.
    for (size_t i = 16; i < VT_SD_SECTOR && bReload; ++i)
        bReload = i == 20 || pBuf[i] == 0;
    if (!bReload) {
        Violation("an unknown command sector");
        return false;
    }
    // Ending the echo does not run the card again: later reads give the stored answer once the
    // busy count is used up.
    ++m_nReloads;
    if (!m_opt.m_bIgnoreReload)
        m_bEchoing = false;
    else
        m_bAnswerRead = true;  // the host cannot get this answer: it may send the next command
    return true;
}

}  // namespace vtoken
