// The virtual token: a card that runs the token command set on its own state, for tests
// and the demo. It answers command APDUs with data and a status word; options choose T=0
// framing, faults can be injected, exchanges are counted and can be logged (a bounded log), the whole state can be
// saved and restored, and tests read the state directly through the inspection calls.
//
// Verified PINs across a SELECT depend on the transport the token sits behind
// (SVtOptions::m_bKeepDirPinsAcrossSelect): in a PC/SC reader every directory SELECT forgets
// the directory's verified PINs, and the host's application object logs the user in again
// after each switch; behind the mass-storage or SD-card channel each directory keeps its
// verified PINs while another one is current, since that host switches directories without
// logging in again. A reset, an erase and the clearing of the security state forget all.
//
// All calls are serialised on one internal mutex, so transports may call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/TSResult.h"
#include "vtoken/VtAccessPolicy.h"
#include "vtoken/VtApdu.h"
#include "vtoken/VtCard.h"
#include "vtoken/VtCardState.h"
#include "vtoken/VtCommands.h"

namespace vtoken {

// "Answer SW to the Nth command matching CLA/INS/P1/P2": a command whose header bytes
// equal m_byHeader in the bits of m_byMask counts as a match. From the m_nNth match on
// (counted from when the rule was added), m_nCount matching commands (0: all of them)
// are not carried out and answer m_vecData with m_wSW instead.
struct SVtFaultRule {
    uint8_t m_byHeader[4] = {0, 0, 0, 0};
    uint8_t m_byMask[4] = {0, 0, 0, 0};
    uint32_t m_nNth = 1;
    uint32_t m_nCount = 1;
    uint16_t m_wSW = VT_SW_UNKNOWN;
    std::vector<uint8_t> m_vecData;
    // When not -1: only commands that arrive while this elementary file is selected match
    // ("the Nth UPDATE BINARY while EF x is selected").
    int32_t m_nSelectedEF = -1;

    // Matches CLA and INS, any P1 and P2.
    static SVtFaultRule ForIns(uint8_t byCla, uint8_t byIns, uint16_t wSW, uint32_t nNth = 1);
    // Matches the whole header.
    static SVtFaultRule ForHeader(uint8_t byCla, uint8_t byIns, uint8_t byP1, uint8_t byP2, uint16_t wSW,
                                  uint32_t nNth = 1);
    // Matches CLA and INS while the elementary file is selected.
    static SVtFaultRule ForInsOnEF(uint8_t byCla, uint8_t byIns, uint16_t wEF, uint16_t wSW, uint32_t nNth = 1);
    bool Matches(const uint8_t* pHeader) const;
};

struct SVtApduLogEntry {
    std::vector<uint8_t> m_vecCommand;  // without the data of a secret command (see m_bRedacted)
    SVtResponse m_response;
    bool m_bInjected = false;    // the answer came from a fault rule
    bool m_bRedacted = false;    // only the header and P3 kept (SVtOptions::m_bRawApduLog off)
    int32_t m_nSelectedEF = -1;  // the elementary file selected when the command arrived, or -1
};

// A copy of one file as the inspection interface shows it.
struct SVtFileView {
    EVtFileKind m_eKind = VT_FILE_EF;
    uint16_t m_wFid = 0;
    uint8_t m_byType = 0;
    uint32_t m_nSize = 0;
    uint8_t m_byAccess[4] = {0, 0, 0, 0};
    std::vector<uint8_t> m_vecExtra;
    std::vector<uint8_t> m_vecName;
    std::vector<uint8_t> m_vecContent;
    std::vector<uint16_t> m_vecChildren;  // directories: the children's file ids in creation order
    uint32_t m_nFreeRoom = 0;             // directories
};

class CVirtualToken : public IVtCard {
public:
    CVirtualToken();
    ~CVirtualToken() override;
    CVirtualToken(const CVirtualToken&) = delete;
    CVirtualToken& operator=(const CVirtualToken&) = delete;

    // IVtCard. A command whose first four bytes are zero is the reset request: it answers
    // the answer to reset, clears the security state and the challenge and makes the
    // master file current.
    SVtResponse Transmit(const uint8_t* pCmd, size_t nLen) override;
    std::vector<uint8_t> Reset() override;
    SVtResponse Transmit(const std::vector<uint8_t>& vecCmd) { return Transmit(vecCmd.data(), vecCmd.size()); }

    SVtOptions GetOptions() const;
    void SetOptions(const SVtOptions& opt);

    // The access policy that the file commands ask; null allows everything. A new token
    // has a CVtAccessPolicy with every rule on.
    std::shared_ptr<IVtAccessPolicy> GetAccessPolicy() const;
    void SetAccessPolicy(std::shared_ptr<IVtAccessPolicy> pPolicy);

    void AddFault(const SVtFaultRule& rule);
    void ClearFaults();
    // Rules that will still fire.
    size_t PendingFaults() const;

    std::vector<SVtApduLogEntry> GetApduLog() const;
    void ClearApduLog();
    // Commands of the log with that INS (any CLA), and, when nEF is not -1, that arrived
    // while that elementary file was selected.
    size_t CountCommands(uint8_t byIns, int32_t nEF = -1) const;
    // All commands of the log.
    size_t CountCommands() const;
    // Every exchange since the token was made, logged or not (the reset request included).
    uint64_t ExchangeCount() const;

    // The whole card state (attributes, files and key records, selection, security state,
    // challenge, session-key slots) as bytes; it holds the keys in the clear, like the card itself. Options,
    // access policy, fault rules, the log and a T=0 answer waiting for GET RESPONSE are
    // not part of it. A failed load leaves the state as it was.
    std::vector<uint8_t> SaveState() const;
    TSRV LoadState(const uint8_t* pData, size_t nLen);
    TSRV LoadState(const std::vector<uint8_t>& vec) { return LoadState(vec.data(), vec.size()); }
    TSRV SaveStateToFile(const std::string& strPath) const;
    TSRV LoadStateFromFile(const std::string& strPath);

    // Inspection. Paths start with the master file: {0x3F00, 0x4F02, 0xEF01}.
    SVtDeviceAttributes GetAttributes() const;
    // False for values out of range, or a capacity smaller than the files already take.
    bool SetAttributes(const SVtDeviceAttributes& attr);
    bool InspectFile(const std::vector<uint16_t>& vecPath, SVtFileView* pView) const;
    std::vector<uint16_t> CurrentDFPath() const;  // empty without a master file
    bool CurrentEF(uint16_t* pFid) const;         // false when none is selected
    SVtSecurityState GetSecurityState() const;
    void SetSecurityState(const SVtSecurityState& sec);
    std::vector<uint8_t> GetChallenge() const;  // empty when there is none
    // Replaces the challenge (at most 256 bytes), so that a test knows what a command
    // proves; false for a longer one.
    bool SetChallenge(const std::vector<uint8_t>& vecChallenge);
    // The key records of the key file of the directory at the path, in installing order
    // (retry counters and changed flags included); false when the path names no directory
    // with a key file.
    bool InspectKeys(const std::vector<uint16_t>& vecDFPath, std::vector<SVtKeyRecord>* pKeys) const;
    // One record of that key file; false when it is not there.
    bool InspectKey(const std::vector<uint16_t>& vecDFPath, uint8_t byType, uint8_t byId, SVtKeyRecord* pKey) const;

    // The three session-key slots (id 0 to 2), keys included.
    std::vector<SVtSessionSlot> InspectSessionSlots() const;

private:
    struct SFault {
        SVtFaultRule m_rule;
        uint32_t m_nSeen = 0;
    };

    SVtResponse Process(const uint8_t* pCmd, size_t nLen, bool* pInjected);
    SVtResponse GetResponse(const CVtApdu& apdu);
    SVtResponse Frame(const CVtApdu& apdu, uint16_t wSW, std::vector<uint8_t>& vecOut);
    std::vector<uint8_t> ResetLocked();
    size_t PieceLength(size_t nLeft) const;
    void DropPending();

    mutable std::mutex m_mtx;
    CVtCardState m_state;
    SVtOptions m_opt;
    CVtCommandTable m_table;
    std::shared_ptr<IVtAccessPolicy> m_pPolicy;
    std::vector<SFault> m_vecFaults;
    std::vector<SVtApduLogEntry> m_vecLog;
    uint64_t m_nExchanges = 0;
    std::vector<uint8_t> m_vecPending;  // T=0 answer waiting for GET RESPONSE
    size_t m_nPendingOff = 0;
};

}  // namespace vtoken
