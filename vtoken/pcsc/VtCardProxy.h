// One virtual card shared by several processes without the smart-card service: the process
// that owns the card serves its commands over loopback TCP (CVtCardServer), and each other
// process puts a CVtRemoteCard into its own PC/SC double, so that the library's real PC/SC
// transport, device object and per-device mutex run unchanged in every process, one card
// behind them all.
//
// Frames: a request is an operation byte ('T' transmit, 'R' reset), a 32-bit big-endian
// length and the command; the answer is a 32-bit big-endian length and the reply (data and
// status word for 'T', the answer to reset for 'R'). Commands of all connections reach the
// card one at a time. A reset asked for by another process only reads the answer to reset
// that the card gave when the server started: one process's power-up must not wipe the
// security state that the others share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vtoken/VtCard.h"
#include "vtoken/pcsc/VtSocket.h"

namespace vtoken {

class CVtCardServer {
public:
    explicit CVtCardServer(IVtCard& card);
    ~CVtCardServer();  // Stop
    CVtCardServer(const CVtCardServer&) = delete;
    CVtCardServer& operator=(const CVtCardServer&) = delete;

    // Starts listening; false when no port could be had.
    bool Start();
    void Stop();
    uint16_t Port() const { return m_wPort; }
    // Held around every command; the owner holds it to look at the card between commands.
    std::mutex& CardMutex() { return m_mtxCard; }

private:
    void AcceptLoop();
    void Serve(VtSocket h);

    IVtCard& m_card;
    std::mutex m_mtxCard;
    std::mutex m_mtxConns;
    std::vector<VtSocket> m_vecConns;
    std::vector<std::thread> m_vecThreads;
    std::thread m_acceptThread;
    std::vector<uint8_t> m_vecAtr;
    std::atomic<bool> m_bStop{false};
    VtSocket m_hListen = VT_INVALID_SOCKET;
    uint16_t m_wPort = 0;
};

// The card as a process other than the owner sees it. A broken connection answers 6F00 and
// an empty answer to reset.
class CVtRemoteCard : public IVtCard {
public:
    explicit CVtRemoteCard(uint16_t wPort);
    ~CVtRemoteCard() override;
    CVtRemoteCard(const CVtRemoteCard&) = delete;
    CVtRemoteCard& operator=(const CVtRemoteCard&) = delete;

    bool Connected() const { return m_h != VT_INVALID_SOCKET; }
    SVtResponse Transmit(const uint8_t* pCmd, size_t nLen) override;
    std::vector<uint8_t> Reset() override;

private:
    bool Exchange(uint8_t byOp, const uint8_t* p, size_t n, std::vector<uint8_t>* pReply);

    std::mutex m_mtx;
    VtSocket m_h;
};

}  // namespace vtoken
