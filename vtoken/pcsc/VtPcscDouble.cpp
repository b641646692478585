/*
 * Plays the PC/SC service in memory, over a list of readers and the IVtCard objects put into them.
 * The test controls and the PC/SC calls share readers, contexts and connections under one mutex,
 * m_mtx, which the private helpers expect to be held already. A PC/SC call first takes a queued
 * fault if there is one, then checks its handles, does its work and ends in Log, which hands the
 * result code back. A connection remembers the card id and reset count it last saw, and comparing
 * them with the reader's shows a swapped or reset card. State changes go through Changed, which
 * wakes threads blocked in GetStatusChange.
 */
#include "vtoken/pcsc/VtPcscDouble.h"

#include <chrono>
#include <cstring>

namespace vtoken {

using namespace plat;

CVtPcscDouble::CVtPcscDouble() = default;

CVtPcscDouble::~CVtPcscDouble() = default;

std::string CVtPcscDouble::MakerReaderName(unsigned n) { return "Tessarin Smartcard Reader " + std::to_string(n); }

// ---- test controls -------------------------------------------------------------------

bool CVtPcscDouble::AddReader(const std::string& strName, IVtCard* pCard, uint32_t nProtocol)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    // Readers are found by name, also from the connections, so a name has to be present and
    // unique.
    if (strName.empty() || FindReader(strName) != nullptr)
        return false;
    SReader r;
    r.m_strName = strName;
    if (pCard != nullptr) {
        r.m_pCard = pCard;
        r.m_nProtocol = nProtocol;
        // Each insertion takes a fresh id, even for the same card object, so that connections to
        // the earlier insertion can be told apart.
        r.m_nCardId = m_nNextCardId++;
        // The answer to reset is kept in the reader; Status and Evaluate serve it from there
        // without touching the card.
        r.m_vecAtr = pCard->Reset();
    }
    m_vecReaders.push_back(std::move(r));
    Changed();
    return true;
}

bool CVtPcscDouble::RemoveReader(const std::string& strName)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    for (auto it = m_vecReaders.begin(); it != m_vecReaders.end(); ++it) {
        if (it->m_strName == strName) {
            // Connections to this reader stay in the map. They hold its name, not a pointer, and
            // get PCSC_E_READER_UNAVAILABLE from CheckConnection. The return right after the erase
            // matters, as the iterator is no longer valid.
            m_vecReaders.erase(it);
            Changed();
            return true;
        }
    }
    return false;
}

bool CVtPcscDouble::InsertCard(const std::string& strReader, IVtCard* pCard, uint32_t nProtocol)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    SReader* pReader = FindReader(strReader);
    if (pReader == nullptr || pCard == nullptr || pReader->m_pCard != nullptr)
        return false;
    pReader->m_pCard = pCard;
    pReader->m_nProtocol = nProtocol;
    pReader->m_nCardId = m_nNextCardId++;
    // The count can start again from 0 because the new card id already separates older connections
    // from this card.
    pReader->m_nResets = 0;
    pReader->m_vecAtr = pCard->Reset();
    // This counter shows up in the upper half of the event state, so a card taken out and put back
    // between two status calls is still noticed.
    pReader->m_nEvents++;
    Changed();
    return true;
}

bool CVtPcscDouble::RemoveCard(const std::string& strReader)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    SReader* pReader = FindReader(strReader);
    if (pReader == nullptr || pReader->m_pCard == nullptr)
        return false;
    pReader->m_pCard = nullptr;
    pReader->m_nCardId = 0;
    pReader->m_vecAtr.clear();
    pReader->m_nEvents++;
    Changed();
    return true;
}

bool CVtPcscDouble::ResetCard(const std::string& strReader)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    SReader* pReader = FindReader(strReader);
    if (pReader == nullptr || pReader->m_pCard == nullptr)
        return false;
    // Passing 0 credits the reset to no connection, so open ones get PCSC_W_RESET_CARD on their
    // next use of the card.
    ResetLocked(*pReader, 0);
    return true;
}

void CVtPcscDouble::SetServiceRunning(bool bRunning)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    // Setting the same state again does nothing; without this a second start would reset the
    // cards.
    if (bRunning == m_bRunning)
        return;
    m_bRunning = bRunning;
    if (!bRunning) {
        // Everything established so far belongs to the service that stopped.
        m_nServiceEpoch++;
    } else {
        // A starting service powers the cards up.
        for (SReader& r : m_vecReaders)
            if (r.m_pCard != nullptr)
                ResetLocked(r, 0);
    }
    Changed();
}

void CVtPcscDouble::FailNext(EVtPcscOp eOp, uint32_t nResult, uint32_t nTimes)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    // eOp is used as an index into m_vecFaults, so it is checked first.
    if (static_cast<int>(eOp) < 0 || static_cast<int>(eOp) >= static_cast<int>(VT_PCSC_OP_COUNT))
        return;
    // Faults queue up behind earlier ones for the same operation. With nTimes = 2 and an empty
    // queue, the next two calls return nResult and the third runs normally.
    for (uint32_t i = 0; i < nTimes; ++i)
        m_vecFaults[eOp].push_back(nResult);
}

std::vector<SVtPcscCall> CVtPcscDouble::GetCallLog() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    // Returns a copy, which the caller can read while other threads go on logging.
    return m_vecLog;
}

void CVtPcscDouble::ClearCallLog()
{
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vecLog.clear();
}

void CVtPcscDouble::SetCallLogLimit(size_t nLimit)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    m_nLogLimit = nLimit;
    // Drops the oldest entries: 10 calls with a new limit of 4 lose the first 6.
    if (m_vecLog.size() > nLimit)
        m_vecLog.erase(m_vecLog.begin(), m_vecLog.end() - static_cast<std::ptrdiff_t>(nLimit));
}

size_t CVtPcscDouble::OpenConnections() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_mapConnections.size();
}

size_t CVtPcscDouble::OpenContexts() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_mapContexts.size();
}

// Lets a test wait until n threads are blocked in GetStatusChange before it changes something. A
// waiter raises m_nWaiting and keeps the mutex until it sleeps, so when this returns true those
// threads are really waiting.
bool CVtPcscDouble::WaitForWaiters(size_t n, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mtx);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_nWaiting >= n; });
}

// ---- helpers -------------------------------------------------------------------------

CVtPcscDouble::SReader* CVtPcscDouble::FindReader(const std::string& strName)
{
    // The pointer leads into m_vecReaders, so it is good only while the mutex is held and no
    // reader is added or removed.
    for (SReader& r : m_vecReaders)
        if (r.m_strName == strName)
            return &r;
    return nullptr;
}

uint32_t CVtPcscDouble::CheckContext(PCSC_CONTEXT h) const
{
    auto it = m_mapContexts.find(h);
    if (it == m_mapContexts.end())
        return PCSC_E_INVALID_HANDLE;
    // The epoch goes up at each stop. A context made in epoch 0 stays stopped after a restart,
    // because the service is then in epoch 1; the program has to establish a new one.
    if (!m_bRunning || it->second.m_nServiceEpoch != m_nServiceEpoch)
        return PCSC_E_SERVICE_STOPPED;
    return PCSC_S_SUCCESS;
}

// Checks from the outside in: handle, context, reader, then card. The two output pointers are set
// only on success.
uint32_t CVtPcscDouble::CheckConnection(PCSC_CARD h, bool bNeedCard, SConnection** ppConn, SReader** ppReader)
{
    auto it = m_mapConnections.find(h);
    if (it == m_mapConnections.end())
        return PCSC_E_INVALID_HANDLE;
    uint32_t rv = CheckContext(it->second.m_hContext);
    if (rv != PCSC_S_SUCCESS)
        return rv;
    SReader* pReader = FindReader(it->second.m_strReader);
    if (pReader == nullptr)
        return PCSC_E_READER_UNAVAILABLE;
    // Reconnect passes false here, since it is the call that repairs a connection after its card
    // was reset or changed.
    if (bNeedCard) {
        // The id is compared as well, because a different card may be in the reader by now.
        if (pReader->m_pCard == nullptr || pReader->m_nCardId != it->second.m_nCardId)
            return PCSC_W_REMOVED_CARD;
        if (pReader->m_nResets != it->second.m_nResetsSeen)
            return PCSC_W_RESET_CARD;
    }
    *ppConn = &it->second;
    *ppReader = pReader;
    return PCSC_S_SUCCESS;
}

// Exclusive use conflicts in both directions: beside one shared connection a second shared one is
// allowed, but an exclusive one is not. hExcept leaves out the caller's own connection when it
// changes its mode.
uint32_t CVtPcscDouble::SharingAllowed(const SReader& reader, uint32_t nShareMode, PCSC_CARD hExcept) const
{
    for (const auto& kv : m_mapConnections) {
        if (kv.first == hExcept || kv.second.m_strReader != reader.m_strName)
            continue;
        if (nShareMode == PCSC_SHARE_EXCLUSIVE || kv.second.m_nShareMode == PCSC_SHARE_EXCLUSIVE)
            return PCSC_E_SHARING_VIOLATION;
    }
    return PCSC_S_SUCCESS;
}

void CVtPcscDouble::ResetLocked(SReader& reader, PCSC_CARD hBy)
{
    if (reader.m_pCard == nullptr)
        return;
    reader.m_vecAtr = reader.m_pCard->Reset();
    // Raising the count makes the other connections outdated, while the one named by hBy is
    // brought up to date below. If A and B both saw 2 and A resets, the count is 3, A holds 3, and
    // B gets PCSC_W_RESET_CARD until it reconnects.
    reader.m_nResets++;
    auto it = m_mapConnections.find(hBy);
    if (it != m_mapConnections.end())
        it->second.m_nResetsSeen = reader.m_nResets;
    Changed();
}

// Computes the state from the connection map at each call, so no flag has to be kept in step when
// connections come and go.
uint32_t CVtPcscDouble::ReaderState(const SReader& reader) const
{
    if (reader.m_pCard == nullptr)
        return PCSC_STATE_EMPTY;
    uint32_t st = PCSC_STATE_PRESENT;
    for (const auto& kv : m_mapConnections) {
        if (kv.second.m_strReader != reader.m_strName)
            continue;
        st |= PCSC_STATE_INUSE;
        if (kv.second.m_nShareMode == PCSC_SHARE_EXCLUSIVE)
            st |= PCSC_STATE_EXCLUSIVE;
    }
    return st;
}

// Fills in one entry and tells whether it differs from what the caller last knew.
bool CVtPcscDouble::Evaluate(PcscReaderState& s)
{
    s.atrLen = 0;
    // An ignored entry is handed back without the changed bit and does not end a wait.
    if (s.currentState & PCSC_STATE_IGNORE) {
        s.eventState = s.currentState & ~PCSC_STATE_CHANGED;
        return false;
    }
    uint32_t ev;
    if (s.reader == PCSC_PNP_READER) {
        // For this special name the upper 16 bits carry the number of readers, so 2 readers give
        // 0x00020000.
        ev = static_cast<uint32_t>(m_vecReaders.size() & 0xFFFFu) << 16;
    } else {
        const SReader* pReader = FindReader(s.reader);
        if (pReader == nullptr) {
            ev = PCSC_STATE_UNKNOWN;
        } else {
            // The reader's event count goes into the upper 16 bits: after 3 events, 0x00030000 is
            // added to the state bits.
            ev = ReaderState(*pReader) | ((pReader->m_nEvents & 0xFFFFu) << 16);
            size_t n = pReader->m_pCard != nullptr ? pReader->m_vecAtr.size() : 0;
            if (n > PCSC_MAX_ATR)
                n = PCSC_MAX_ATR;
            if (n > 0)
                memcpy(s.atr, pReader->m_vecAtr.data(), n);
            s.atrLen = static_cast<uint32_t>(n);
        }
    }
    // The changed and match bits are masked off before comparing, so a caller can pass the last
    // eventState back as currentState. An unaware entry counts as changed whatever the state is.
    bool bChanged =
        s.currentState == PCSC_STATE_UNAWARE || (s.currentState & ~(PCSC_STATE_CHANGED | PCSC_STATE_ATRMATCH)) != ev;
    s.eventState = bChanged ? (ev | PCSC_STATE_CHANGED) : ev;
    return bChanged;
}

bool CVtPcscDouble::TakeFault(EVtPcscOp eOp, uint32_t* pnResult)
{
    std::vector<uint32_t>& q = m_vecFaults[eOp];
    if (q.empty())
        return false;
    *pnResult = q.front();
    q.erase(q.begin());
    return true;
}

// Returns nResult unchanged, so that callers can log and return in one statement.
uint32_t CVtPcscDouble::Log(EVtPcscOp eOp, uint32_t nResult, const std::string& strReader, uint32_t nArg,
                            uint32_t nShareMode, uint32_t nProtocols)
{
    SVtPcscCall c;
    c.m_eOp = eOp;
    c.m_strReader = strReader;
    c.m_nArg = nArg;
    c.m_nShareMode = nShareMode;
    c.m_nProtocols = nProtocols;
    c.m_nResult = nResult;
    if (m_nLogLimit == 0)
        return nResult;
    // A full log loses its older half plus one entry, so not every call has to shift the vector.
    // With a limit of 100 it drops 51, keeps 49 and then adds the new one.
    if (m_vecLog.size() >= m_nLogLimit)
        m_vecLog.erase(m_vecLog.begin(), m_vecLog.begin() + static_cast<std::ptrdiff_t>(m_vecLog.size() / 2 + 1));
    m_vecLog.push_back(std::move(c));
    return nResult;
}

void CVtPcscDouble::Changed()
{
    // Waiters test this counter, not the wake-up itself, so a wake-up without a change sends them
    // back to sleep.
    m_nGeneration++;
    m_cv.notify_all();
}

// ---- plat::IPcsc ---------------------------------------------------------------------

uint32_t CVtPcscDouble::EstablishContext(uint32_t scope, PCSC_CONTEXT* context)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    uint32_t rv;
    if (context != nullptr)
        *context = 0;
    // Faults come before the parameter checks, so a queued result is returned whatever the
    // arguments are.
    if (TakeFault(VT_PCSC_ESTABLISH, &rv))
        return Log(VT_PCSC_ESTABLISH, rv, std::string(), scope);
    if (context == nullptr)
        return Log(VT_PCSC_ESTABLISH, PCSC_E_INVALID_PARAMETER, std::string(), scope);
    if (scope != PCSC_SCOPE_USER && scope != PCSC_SCOPE_SYSTEM)
        return Log(VT_PCSC_ESTABLISH, PCSC_E_INVALID_VALUE, std::string(), scope);
    if (!m_bRunning)
        return Log(VT_PCSC_ESTABLISH, PCSC_E_NO_SERVICE, std::string(), scope);
    // Contexts and connections draw from the same counter, so a handle of one kind does not turn
    // up among the other.
    PCSC_CONTEXT h = m_nNextHandle++;
    SContext c;
    c.m_nServiceEpoch = m_nServiceEpoch;
    m_mapContexts[h] = c;
    *context = h;
    return Log(VT_PCSC_ESTABLISH, PCSC_S_SUCCESS, std::string(), scope);
}

uint32_t CVtPcscDouble::ReleaseContext(PCSC_CONTEXT context)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    uint32_t rv;
    if (TakeFault(VT_PCSC_RELEASE, &rv))
        return Log(VT_PCSC_RELEASE, rv);
    // Only the map is consulted, not CheckContext, so a context can still be released after its
    // service has stopped.
    auto it = m_mapContexts.find(context);
    if (it == m_mapContexts.end())
        return Log(VT_PCSC_RELEASE, PCSC_E_INVALID_HANDLE);
    m_mapContexts.erase(it);
    // Its connections go with it, leaving the cards as they are.
    for (auto c = m_mapConnections.begin(); c != m_mapConnections.end();) {
        if (c->second.m_hContext == context)
            c = m_mapConnections.erase(c);
        else
            ++c;
    }
    // Also wakes a GetStatusChange that waits on this context; it finds the context gone and
    // returns PCSC_E_INVALID_HANDLE.
    Changed();
    return Log(VT_PCSC_RELEASE, PCSC_S_SUCCESS);
}

uint32_t CVtPcscDouble::ListReaders(PCSC_CONTEXT context, std::vector<char>* readers)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    uint32_t rv;
    if (readers != nullptr)
        readers->clear();
    if (TakeFault(VT_PCSC_LIST, &rv))
        return Log(VT_PCSC_LIST, rv);
    if (readers == nullptr)
        return Log(VT_PCSC_LIST, PCSC_E_INVALID_PARAMETER);
    rv = CheckContext(context);
    if (rv != PCSC_S_SUCCESS)
        return Log(VT_PCSC_LIST, rv);
    if (m_vecReaders.empty())
        return Log(VT_PCSC_LIST, PCSC_E_NO_READERS_AVAILABLE);
    // Builds the usual multi-string: each name ends in a zero and one more zero ends the list, so
    // readers A and B give A 0 B 0 0.
    for (const SReader& r : m_vecReaders) {
        readers->insert(readers->end(), r.m_strName.begin(), r.m_strName.end());
        readers->push_back('\0');
    }
    readers->push_back('\0');
    return Log(VT_PCSC_LIST, PCSC_S_SUCCESS);
}

uint32_t CVtPcscDouble::Connect(PCSC_CONTEXT context, const std::string& reader, uint32_t shareMode,
                                uint32_t preferredProtocols, PCSC_CARD* card, uint32_t* activeProtocol)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    uint32_t rv;
    if (card != nullptr)
        *card = 0;
    auto log = [&](uint32_t r) { return Log(VT_PCSC_CONNECT, r, reader, 0, shareMode, preferredProtocols); };
    if (TakeFault(VT_PCSC_CONNECT, &rv))
        return log(rv);
    if (card == nullptr)
        return log(PCSC_E_INVALID_PARAMETER);
    rv = CheckContext(context);
    if (rv != PCSC_S_SUCCESS)
        return log(rv);
    SReader* pReader = FindReader(reader);
    if (pReader == nullptr)
        return log(PCSC_E_UNKNOWN_READER);
    if (shareMode < PCSC_SHARE_EXCLUSIVE || shareMode > PCSC_SHARE_DIRECT)
        return log(PCSC_E_INVALID_VALUE);
    uint32_t nProtocol = PCSC_PROTOCOL_UNDEFINED;
    // A direct connection needs neither a card nor a matching protocol. Its protocol stays
    // undefined, and Transmit refuses it for that reason.
    if (shareMode != PCSC_SHARE_DIRECT) {
        if (pReader->m_pCard == nullptr)
            return log(PCSC_E_NO_SMARTCARD);
        // Separates a request that names no known protocol from one that names a protocol this
        // card does not speak.
        if ((preferredProtocols & (PCSC_PROTOCOL_T0 | PCSC_PROTOCOL_T1 | PCSC_PROTOCOL_RAW)) == 0)
            return log(PCSC_E_INVALID_VALUE);
        if ((preferredProtocols & pReader->m_nProtocol) == 0)
            return log(PCSC_E_PROTO_MISMATCH);
        nProtocol = pReader->m_nProtocol;
    }
    rv = SharingAllowed(*pReader, shareMode, 0);
    if (rv != PCSC_S_SUCCESS)
        return log(rv);
    SConnection conn;
    conn.m_hContext = context;
    conn.m_strReader = reader;
    conn.m_nShareMode = shareMode;
    conn.m_nProtocol = nProtocol;
    // Card id and reset count are taken as they are now; later calls on the handle are measured
    // against them.
    conn.m_nCardId = pReader->m_nCardId;
    conn.m_nResetsSeen = pReader->m_nResets;
    PCSC_CARD h = m_nNextHandle++;
    m_mapConnections[h] = conn;
    *card = h;
    if (activeProtocol != nullptr)
        *activeProtocol = nProtocol;
    // A new connection can change the in-use and exclusive bits of the reader, which a status
    // waiter may be watching.
    Changed();
    return log(PCSC_S_SUCCESS);
}

uint32_t CVtPcscDouble::Reconnect(PCSC_CARD card, uint32_t shareMode, uint32_t preferredProtocols,
                                  uint32_t initialization, uint32_t* activeProtocol)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    uint32_t rv;
    auto it = m_mapConnections.find(card);
    // Copied before any check so that failed calls are logged with their reader too; an unknown
    // handle logs an empty name.
    std::string strReader = it != m_mapConnections.end() ? it->second.m_strReader : std::string();
    auto log = [&](uint32_t r) {
        return Log(VT_PCSC_RECONNECT, r, strReader, initialization, shareMode, preferredProtocols);
    };
    if (TakeFault(VT_PCSC_RECONNECT, &rv))
        return log(rv);
    SConnection* pConn = nullptr;
    SReader* pReader = nullptr;
    rv = CheckConnection(card, false, &pConn, &pReader);
    if (rv != PCSC_S_SUCCESS)
        return log(rv);
    if (shareMode < PCSC_SHARE_EXCLUSIVE || shareMode > PCSC_SHARE_DIRECT || initialization > PCSC_EJECT_CARD)
        return log(PCSC_E_INVALID_VALUE);
    if (pReader->m_pCard == nullptr)
        return log(PCSC_E_NO_SMARTCARD);
    if (shareMode != PCSC_SHARE_DIRECT && (preferredProtocols & pReader->m_nProtocol) == 0)
        return log(PCSC_E_PROTO_MISMATCH);
    // The connection's own handle is left out, so the only connection to a reader can go from
    // shared to exclusive.
    rv = SharingAllowed(*pReader, shareMode, card);
    if (rv != PCSC_S_SUCCESS)
        return log(rv);
    pConn->m_nShareMode = shareMode;
    pConn->m_nProtocol = shareMode != PCSC_SHARE_DIRECT ? pReader->m_nProtocol : PCSC_PROTOCOL_UNDEFINED;
    // Adopts the card that is in the reader now, even if it is not the one first connected to.
    pConn->m_nCardId = pReader->m_nCardId;
    // ResetLocked brings this connection's reset count up to date itself. On the other branch the
    // connection accepts the resets that have happened so far, which clears PCSC_W_RESET_CARD.
    if (initialization == PCSC_RESET_CARD || initialization == PCSC_UNPOWER_CARD)
        ResetLocked(*pReader, card);
    else
        pConn->m_nResetsSeen = pReader->m_nResets;
    if (activeProtocol != nullptr)
        *activeProtocol = pConn->m_nProtocol;
    Changed();
    return log(PCSC_S_SUCCESS);
}

uint32_t CVtPcscDouble::Disconnect(PCSC_CARD card, uint32_t disposition)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    uint32_t rv;
    auto it = m_mapConnections.find(card);
    std::string strReader = it != m_mapConnections.end() ? it->second.m_strReader : std::string();
    if (TakeFault(VT_PCSC_DISCONNECT, &rv))
        return Log(VT_PCSC_DISCONNECT, rv, strReader, disposition);
    // The handle alone decides here, so a connection can be closed even when the service has
    // stopped or the reader is gone.
    if (it == m_mapConnections.end())
        return Log(VT_PCSC_DISCONNECT, PCSC_E_INVALID_HANDLE, strReader, disposition);
    // A copy is needed because the erase makes the iterator invalid, and the fields are used after
    // it.
    SConnection conn = it->second;
    m_mapConnections.erase(it);
    SReader* pReader = FindReader(conn.m_strReader);
    // The card id has to match, so closing an old connection does not reset a card that was
    // inserted later.
    if (pReader != nullptr && pReader->m_pCard != nullptr && pReader->m_nCardId == conn.m_nCardId &&
        (disposition == PCSC_RESET_CARD || disposition == PCSC_UNPOWER_CARD))
        ResetLocked(*pReader, 0);
    Changed();
    return Log(VT_PCSC_DISCONNECT, PCSC_S_SUCCESS, strReader, disposition);
}

uint32_t CVtPcscDouble::Transmit(PCSC_CARD card, uint32_t protocol, const uint8_t* send, uint32_t sendLen,
                                 uint8_t* recv, uint32_t* recvLen)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    uint32_t rv;
    auto it = m_mapConnections.find(card);
    std::string strReader = it != m_mapConnections.end() ? it->second.m_strReader : std::string();
    // The caller's buffer size must be read before *recvLen is set to 0 for the failure returns.
    uint32_t nRoom = recvLen != nullptr && recv != nullptr ? *recvLen : 0;
    if (recvLen != nullptr)
        *recvLen = 0;
    if (TakeFault(VT_PCSC_TRANSMIT, &rv))
        return Log(VT_PCSC_TRANSMIT, rv, strReader, protocol);
    // Four bytes are the least a command can have: class, instruction and two parameters.
    if (recvLen == nullptr || send == nullptr || sendLen < 4)
        return Log(VT_PCSC_TRANSMIT, PCSC_E_INVALID_PARAMETER, strReader, protocol);
    SConnection* pConn = nullptr;
    SReader* pReader = nullptr;
    rv = CheckConnection(card, true, &pConn, &pReader);
    if (rv != PCSC_S_SUCCESS)
        return Log(VT_PCSC_TRANSMIT, rv, strReader, protocol);
    if (pConn->m_nProtocol == PCSC_PROTOCOL_UNDEFINED || protocol != pConn->m_nProtocol)
        return Log(VT_PCSC_TRANSMIT, PCSC_E_PROTO_MISMATCH, strReader, protocol);
    std::vector<uint8_t> vecAnswer = pReader->m_pCard->Transmit(send, sendLen).Bytes();
    // The card has already run the command at this point; when the answer does not fit, its
    // effects stay and only the answer is withheld.
    if (vecAnswer.size() > nRoom)
        return Log(VT_PCSC_TRANSMIT, PCSC_E_INSUFFICIENT_BUFFER, strReader, protocol);
    memcpy(recv, vecAnswer.data(), vecAnswer.size());
    *recvLen = static_cast<uint32_t>(vecAnswer.size());
    return Log(VT_PCSC_TRANSMIT, PCSC_S_SUCCESS, strReader, protocol);
}

uint32_t CVtPcscDouble::Status(PCSC_CARD card, std::string* reader, uint32_t* state, uint32_t* protocol, uint8_t* atr,
                               uint32_t* atrLen)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    uint32_t rv;
    auto it = m_mapConnections.find(card);
    std::string strReader = it != m_mapConnections.end() ? it->second.m_strReader : std::string();
    if (TakeFault(VT_PCSC_STATUS, &rv))
        return Log(VT_PCSC_STATUS, rv, strReader);
    if (atr != nullptr && atrLen == nullptr)
        return Log(VT_PCSC_STATUS, PCSC_E_INVALID_PARAMETER, strReader);
    SConnection* pConn = nullptr;
    SReader* pReader = nullptr;
    rv = CheckConnection(card, true, &pConn, &pReader);
    if (rv != PCSC_S_SUCCESS)
        return Log(VT_PCSC_STATUS, rv, strReader);
    if (reader != nullptr)
        *reader = pReader->m_strName;
    if (state != nullptr)
        *state = pConn->m_nProtocol != PCSC_PROTOCOL_UNDEFINED ? PCSC_CARD_SPECIFIC : PCSC_CARD_POWERED;
    if (protocol != nullptr)
        *protocol = pConn->m_nProtocol;
    if (atrLen != nullptr) {
        // The room is read before *atrLen is overwritten with the real length. A null atr is thus
        // a plain length query, and a buffer that is too small still learns the size it needs.
        uint32_t nRoom = *atrLen;
        *atrLen = static_cast<uint32_t>(pReader->m_vecAtr.size());
        if (atr != nullptr) {
            if (nRoom < pReader->m_vecAtr.size())
                return Log(VT_PCSC_STATUS, PCSC_E_INSUFFICIENT_BUFFER, strReader);
            if (!pReader->m_vecAtr.empty())
                memcpy(atr, pReader->m_vecAtr.data(), pReader->m_vecAtr.size());
        }
    }
    return Log(VT_PCSC_STATUS, PCSC_S_SUCCESS, strReader);
}

uint32_t CVtPcscDouble::Control(PCSC_CARD card, uint32_t controlCode, const void* in, uint32_t inLen, void* out,
                                uint32_t outRoom, uint32_t* returned)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    uint32_t rv;
    auto it = m_mapConnections.find(card);
    std::string strReader = it != m_mapConnections.end() ? it->second.m_strReader : std::string();
    if (returned != nullptr)
        *returned = 0;
    if (TakeFault(VT_PCSC_CONTROL, &rv))
        return Log(VT_PCSC_CONTROL, rv, strReader, controlCode);
    SConnection* pConn = nullptr;
    SReader* pReader = nullptr;
    rv = CheckConnection(card, true, &pConn, &pReader);
    if (rv != PCSC_S_SUCCESS)
        return Log(VT_PCSC_CONTROL, rv, strReader, controlCode);
    if (controlCode != PCSC_IOCTL_SMARTCARD_POWER)
        return Log(VT_PCSC_CONTROL, PCSC_E_UNSUPPORTED_FEATURE, strReader, controlCode);
    if (in == nullptr || inLen < 4)
        return Log(VT_PCSC_CONTROL, PCSC_E_INVALID_PARAMETER, strReader, controlCode);
    const uint8_t* p = static_cast<const uint8_t*>(in);
    // Assembled low byte first, independent of the alignment of the input: 01 00 00 00 gives 1.
    uint32_t nAction = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    if (nAction != PCSC_WARM_RESET && nAction != PCSC_COLD_RESET)
        return Log(VT_PCSC_CONTROL, PCSC_E_UNSUPPORTED_FEATURE, strReader, controlCode);
    (void)out;
    (void)outRoom;
    // Credited to this connection, which can go on using the card, while others see
    // PCSC_W_RESET_CARD.
    ResetLocked(*pReader, card);
    return Log(VT_PCSC_CONTROL, PCSC_S_SUCCESS, strReader, controlCode);
}

uint32_t CVtPcscDouble::GetStatusChange(PCSC_CONTEXT context, uint32_t timeoutMs, PcscReaderState* states, size_t count)
{
    std::unique_lock<std::mutex> lock(m_mtx);
    uint32_t rv;
    if (TakeFault(VT_PCSC_STATUS_CHANGE, &rv))
        return Log(VT_PCSC_STATUS_CHANGE, rv, std::string(), timeoutMs);
    rv = CheckContext(context);
    if (rv != PCSC_S_SUCCESS)
        return Log(VT_PCSC_STATUS_CHANGE, rv, std::string(), timeoutMs);
    if (count > 0 && states == nullptr)
        return Log(VT_PCSC_STATUS_CHANGE, PCSC_E_INVALID_PARAMETER, std::string(), timeoutMs);

    // Cancel raises this count, so comparing it after the wait shows a cancel made during this
    // call; one made earlier has no effect. CheckContext has passed, so the lookup adds no entry.
    const uint32_t nCancels = m_mapContexts[context].m_nCancels;
    // A fixed point in time, so going round the loop after unrelated changes does not lengthen the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool bAny = false;
        // Evaluate stands to the left of the || so that it runs for each entry; the other way
        // round, entries after the first change would not be filled in.
        for (size_t i = 0; i < count; ++i)
            bAny = Evaluate(states[i]) || bAny;
        if (bAny)
            return Log(VT_PCSC_STATUS_CHANGE, PCSC_S_SUCCESS, std::string(), timeoutMs);
        if (timeoutMs == 0)
            return Log(VT_PCSC_STATUS_CHANGE, PCSC_E_TIMEOUT, std::string(), timeoutMs);

        // Read under the same lock as the evaluation, and the wait gives up the lock only when it
        // sleeps, so no change can slip in between unnoticed.
        const uint64_t nGeneration = m_nGeneration;
        auto woken = [&] {
            auto c = m_mapContexts.find(context);
            return m_nGeneration != nGeneration || c == m_mapContexts.end() || c->second.m_nCancels != nCancels ||
                   CheckContext(context) != PCSC_S_SUCCESS;
        };
        m_nWaiting++;
        // Wakes WaitForWaiters, which shares this condition variable. Other status waiters wake
        // too but sleep again, as the generation has not moved.
        m_cv.notify_all();
        bool bWoken;
        if (timeoutMs == PCSC_INFINITE) {
            m_cv.wait(lock, woken);
            bWoken = true;
        } else {
            bWoken = m_cv.wait_until(lock, deadline, woken);
        }
        m_nWaiting--;

        // The mutex was free during the wait, so the context is looked up afresh. A released
        // context is reported first, then a cancel, then a stopped service.
        auto c = m_mapContexts.find(context);
        if (c == m_mapContexts.end())
            return Log(VT_PCSC_STATUS_CHANGE, PCSC_E_INVALID_HANDLE, std::string(), timeoutMs);
        if (c->second.m_nCancels != nCancels)
            return Log(VT_PCSC_STATUS_CHANGE, PCSC_E_CANCELLED, std::string(), timeoutMs);
        rv = CheckContext(context);
        if (rv != PCSC_S_SUCCESS)
            return Log(VT_PCSC_STATUS_CHANGE, rv, std::string(), timeoutMs);
        // On a timeout the entries are evaluated once more, so the caller gets current states.
        // After a real wake-up the loop starts again instead, since the change may concern none of
        // the readers asked about.
        if (!bWoken) {
            bAny = false;
            for (size_t i = 0; i < count; ++i)
                bAny = Evaluate(states[i]) || bAny;
            return Log(VT_PCSC_STATUS_CHANGE, bAny ? PCSC_S_SUCCESS : PCSC_E_TIMEOUT, std::string(), timeoutMs);
        }
    }
}

uint32_t CVtPcscDouble::Cancel(PCSC_CONTEXT context)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    uint32_t rv;
    if (TakeFault(VT_PCSC_CANCEL, &rv))
        return Log(VT_PCSC_CANCEL, rv);
    rv = CheckContext(context);
    if (rv != PCSC_S_SUCCESS)
        return Log(VT_PCSC_CANCEL, rv);
    // Ends the waits running on this context at this moment, all of them, since each compares the
    // count with its own starting value.
    m_mapContexts[context].m_nCancels++;
    m_cv.notify_all();
    return Log(VT_PCSC_CANCEL, PCSC_S_SUCCESS);
}

}  // namespace vtoken
