// The framing server: shares the SCSI and HID doubles of one process with other processes
// over loopback TCP, for multi-process tests on both targets. A client process puts a
// CVtScsiRemote or CVtHidRemote in place of the platform's service; each of its calls is
// carried out on the server's double, with the client's own handles. Because the doubles
// refuse a send or receive that interleaves with another handle's exchange on the same
// device, the server refuses interleaved send/receive pairs from two clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatHid.h"
#include "platform/PlatScsi.h"
#include "vtoken/usb/VtSocket.h"

namespace vtoken {

class CVtFrameServer {
public:
    // Either double may be null (its calls then fail). Not owned.
    CVtFrameServer(plat::IScsi* pScsi, plat::IHid* pHid);
    ~CVtFrameServer();
    CVtFrameServer(const CVtFrameServer&) = delete;
    CVtFrameServer& operator=(const CVtFrameServer&) = delete;

    // Listens on 127.0.0.1 (port 0: any free one); false when it cannot.
    bool Start(uint16_t wPort = 0);
    uint16_t Port() const { return m_wPort; }
    void Stop();

private:
    void AcceptLoop();
    void Serve(VT_SOCKET s);
    bool Answer(const std::vector<uint8_t>& vecRequest, std::vector<uint8_t>* pAnswer);

    plat::IScsi* m_pScsi;
    plat::IHid* m_pHid;
    VT_SOCKET m_listen = VT_NO_SOCKET;
    uint16_t m_wPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_accept;
    std::mutex m_mtx;
    std::vector<VT_SOCKET> m_vecClients;
    std::vector<std::thread> m_vecThreads;
};

// A client's SCSI pass-through service over a framing server.
class CVtScsiRemote : public plat::IScsi {
public:
    explicit CVtScsiRemote(uint16_t wPort);
    ~CVtScsiRemote() override;
    bool Connected() const { return m_s != VT_NO_SOCKET; }

    uint32_t ListInterfaces(uint32_t devClass, std::vector<std::string>* paths) override;
    uint32_t Open(const std::string& path, plat::SCSI_HANDLE* out) override;
    void Close(plat::SCSI_HANDLE h) override;
    uint32_t Execute(plat::SCSI_HANDLE h, plat::ScsiCommand* cmd) override;

private:
    bool Call(const std::vector<uint8_t>& vecRequest, std::vector<uint8_t>* pAnswer);
    VT_SOCKET m_s;
    std::mutex m_mtx;
};

// A client's HID service over a framing server.
class CVtHidRemote : public plat::IHid {
public:
    explicit CVtHidRemote(uint16_t wPort);
    ~CVtHidRemote() override;
    bool Connected() const { return m_s != VT_NO_SOCKET; }

    uint32_t ListInterfaces(std::vector<std::string>* paths) override;
    uint32_t Open(const std::string& path, plat::HID_HANDLE* out) override;
    void Close(plat::HID_HANDLE h) override;
    uint32_t GetCaps(plat::HID_HANDLE h, plat::HidCaps* caps) override;
    uint32_t Write(plat::HID_HANDLE h, const uint8_t* report, uint32_t len, uint32_t timeoutMs) override;
    uint32_t Read(plat::HID_HANDLE h, uint8_t* report, uint32_t len, uint32_t timeoutMs, uint32_t* got) override;
    uint32_t SetFeature(plat::HID_HANDLE h, const uint8_t* report, uint32_t len) override;
    uint32_t GetFeature(plat::HID_HANDLE h, uint8_t* report, uint32_t len) override;
    uint32_t GetConfiguration(plat::HID_HANDLE h, uint8_t* buf, uint32_t len) override;

private:
    bool Call(const std::vector<uint8_t>& vecRequest, std::vector<uint8_t>* pAnswer);
    VT_SOCKET m_s;
    std::mutex m_mtx;
};

}  // namespace vtoken
