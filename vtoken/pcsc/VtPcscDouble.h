// An in-process smart-card service for tests: readers that hold virtual cards (or none),
// shared and exclusive connections, transmission with protocol checks, the reader power
// request, status, reset and removal notifications, reader-state waits on the readers and
// on the PnP pseudo-reader, cancellation, a service that can be stopped and started, injected
// failures and a bounded call log.
//
// It follows WinSCard's behaviour: a card reset by one connection answers PCSC_W_RESET_CARD
// on every other connection until that connection reconnects; a card that left the reader
// answers PCSC_W_REMOVED_CARD; the high 16 bits of a reader's event state count its card
// insertions and removals, those of the PnP pseudo-reader hold the number of readers. A
// stopped service refuses new contexts with PCSC_E_NO_SERVICE and answers
// PCSC_E_SERVICE_STOPPED on the contexts it had (also after it is started again).
//
// Put it in place with plat::SetPcscForTests(&double). All calls are serialised on one mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PlatPcsc.h"
#include "vtoken/VtCard.h"

namespace vtoken {

enum EVtPcscOp {
    VT_PCSC_ESTABLISH,
    VT_PCSC_RELEASE,
    VT_PCSC_LIST,
    VT_PCSC_CONNECT,
    VT_PCSC_RECONNECT,
    VT_PCSC_DISCONNECT,
    VT_PCSC_TRANSMIT,
    VT_PCSC_STATUS,
    VT_PCSC_CONTROL,
    VT_PCSC_STATUS_CHANGE,
    VT_PCSC_CANCEL,
    VT_PCSC_OP_COUNT,
};

// One call as the double saw it.
struct SVtPcscCall {
    EVtPcscOp m_eOp = VT_PCSC_ESTABLISH;
    std::string m_strReader;    // connection calls: the connection's reader
    uint32_t m_nArg = 0;        // scope, initialization, disposition, transmit protocol or control code
    uint32_t m_nShareMode = 0;  // connect and reconnect
    uint32_t m_nProtocols = 0;  // connect and reconnect: the preferred protocols
    uint32_t m_nResult = 0;
};

const size_t VT_PCSC_LOG_LIMIT = 4096;

class CVtPcscDouble : public plat::IPcsc {
public:
    CVtPcscDouble();
    ~CVtPcscDouble() override;
    CVtPcscDouble(const CVtPcscDouble&) = delete;
    CVtPcscDouble& operator=(const CVtPcscDouble&) = delete;

    // "Tessarin Smartcard Reader <n>".
    static std::string MakerReaderName(unsigned n);

    // Adds a reader at the end of the list, with a card (not owned; it must stay alive while
    // it is in the reader) or empty. The card's protocol is the one connections negotiate.
    // False when a reader of that name exists.
    bool AddReader(const std::string& strName, IVtCard* pCard = nullptr, uint32_t nProtocol = plat::PCSC_PROTOCOL_T0);
    // Removes a reader; its connections answer PCSC_E_READER_UNAVAILABLE.
    bool RemoveReader(const std::string& strName);
    // Puts a card into an empty reader (powering it up) or takes it out.
    bool InsertCard(const std::string& strReader, IVtCard* pCard, uint32_t nProtocol = plat::PCSC_PROTOCOL_T0);
    bool RemoveCard(const std::string& strReader);
    // Warm-resets the card as another program would: every connection to it is told.
    bool ResetCard(const std::string& strReader);

    // Stops or starts the service. Stopping ends every wait with PCSC_E_SERVICE_STOPPED.
    void SetServiceRunning(bool bRunning);

    // The next nTimes calls of eOp answer nResult and do nothing else.
    void FailNext(EVtPcscOp eOp, uint32_t nResult, uint32_t nTimes = 1);

    // The call log keeps the latest calls: past nLimit entries (0: none are kept) the older
    // half is dropped. A new double keeps VT_PCSC_LOG_LIMIT.
    std::vector<SVtPcscCall> GetCallLog() const;
    void ClearCallLog();
    void SetCallLogLimit(size_t nLimit);
    // Connections and contexts still open.
    size_t OpenConnections() const;
    size_t OpenContexts() const;
    // Blocks until at least n calls wait in GetStatusChange (so that a test knows a waiter
    // has gone to sleep) or the time-out ends; false then.
    bool WaitForWaiters(size_t n, uint32_t timeoutMs);

    // plat::IPcsc
    uint32_t EstablishContext(uint32_t scope, plat::PCSC_CONTEXT* context) override;
    uint32_t ReleaseContext(plat::PCSC_CONTEXT context) override;
    uint32_t ListReaders(plat::PCSC_CONTEXT context, std::vector<char>* readers) override;
    uint32_t Connect(plat::PCSC_CONTEXT context, const std::string& reader, uint32_t shareMode,
                     uint32_t preferredProtocols, plat::PCSC_CARD* card, uint32_t* activeProtocol) override;
    uint32_t Reconnect(plat::PCSC_CARD card, uint32_t shareMode, uint32_t preferredProtocols, uint32_t initialization,
                       uint32_t* activeProtocol) override;
    uint32_t Disconnect(plat::PCSC_CARD card, uint32_t disposition) override;
    uint32_t Transmit(plat::PCSC_CARD card, uint32_t protocol, const uint8_t* send, uint32_t sendLen, uint8_t* recv,
                      uint32_t* recvLen) override;
    uint32_t Status(plat::PCSC_CARD card, std::string* reader, uint32_t* state, uint32_t* protocol, uint8_t* atr,
                    uint32_t* atrLen) override;
    uint32_t Control(plat::PCSC_CARD card, uint32_t controlCode, const void* in, uint32_t inLen, void* out,
                     uint32_t outRoom, uint32_t* returned) override;
    uint32_t GetStatusChange(plat::PCSC_CONTEXT context, uint32_t timeoutMs, plat::PcscReaderState* states,
                             size_t count) override;
    uint32_t Cancel(plat::PCSC_CONTEXT context) override;

private:
    struct SReader {
        std::string m_strName;
        IVtCard* m_pCard = nullptr;
        uint32_t m_nProtocol = plat::PCSC_PROTOCOL_T0;
        std::vector<uint8_t> m_vecAtr;
        uint32_t m_nCardId = 0;  // changes with every card put in
        uint32_t m_nResets = 0;  // resets of the present card
        uint32_t m_nEvents = 0;  // insertions and removals
    };
    struct SContext {
        uint32_t m_nServiceEpoch = 0;
        uint32_t m_nCancels = 0;
    };
    struct SConnection {
        plat::PCSC_CONTEXT m_hContext = 0;
        std::string m_strReader;
        uint32_t m_nShareMode = 0;
        uint32_t m_nProtocol = 0;
        uint32_t m_nCardId = 0;
        uint32_t m_nResetsSeen = 0;
    };

    SReader* FindReader(const std::string& strName);
    uint32_t CheckContext(plat::PCSC_CONTEXT h) const;
    // Resolves a connection and the state of its card: 0 and the connection, or an error.
    uint32_t CheckConnection(plat::PCSC_CARD h, bool bNeedCard, SConnection** ppConn, SReader** ppReader);
    uint32_t SharingAllowed(const SReader& reader, uint32_t nShareMode, plat::PCSC_CARD hExcept) const;
    void ResetLocked(SReader& reader, plat::PCSC_CARD hBy);
    uint32_t ReaderState(const SReader& reader) const;
    // True when the entry's state differs from what the caller knew; fills the event state.
    bool Evaluate(plat::PcscReaderState& s);
    bool TakeFault(EVtPcscOp eOp, uint32_t* pnResult);
    uint32_t Log(EVtPcscOp eOp, uint32_t nResult, const std::string& strReader = std::string(), uint32_t nArg = 0,
                 uint32_t nShareMode = 0, uint32_t nProtocols = 0);
    void Changed();

    mutable std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<SReader> m_vecReaders;
    std::map<plat::PCSC_CONTEXT, SContext> m_mapContexts;
    std::map<plat::PCSC_CARD, SConnection> m_mapConnections;
    std::vector<SVtPcscCall> m_vecLog;
    size_t m_nLogLimit = VT_PCSC_LOG_LIMIT;
    std::vector<uint32_t> m_vecFaults[VT_PCSC_OP_COUNT];
    bool m_bRunning = true;
    uint32_t m_nServiceEpoch = 1;
    uint64_t m_nGeneration = 0;
    uint32_t m_nNextCardId = 1;
    uintptr_t m_nNextHandle = 0x1000;
    size_t m_nWaiting = 0;
};

}  // namespace vtoken
