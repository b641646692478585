// The PC/SC transport: a token in one of the maker's smart-card readers (device type 8).
// Its device name is the reader name as the smart-card service lists it.
#pragma once

#include <string>
#include <vector>

#include "cspp11/TSKeyMgr/CDevice.h"
#include "platform/PlatPcsc.h"

class CDevCCID : public CDevice {
public:
    CDevCCID();
    ~CDevCCID() override;

    TSRV GetDevType(u32* type) override;

    // Appends the maker's readers that hold a usable card to names from *count on (at
    // most 12 in all) and raises *count; 0 or TSR_FAIL.
    static TSRV EnumDevice(char names[][TS_DEV_NAME_LEN], u32* count);
    // The process's service context, released at detach when no connection uses it.
    static void ReleaseServiceContext();

    TSRV __OpenDevice(const char* name) override;
    void __CloseDevice() override;
    TSRV __SendAPDU(const u8* cmd, u32* cmdLen, u8* resp, u32* respLen) override;

private:
    plat::PCSC_CARD m_hCard;
    // The context the connection was made under, kept while the connection lives.
    plat::PCSC_CONTEXT m_hContext;
    // The protocol the connection negotiated, whose control information every transmit uses.
    u32 m_ulProtocol;
};

// The transport's entry points for the enumeration and creation by device type.
TSRV CCIDEnumerate(u32 type, std::vector<std::string>* names);
CDevice* CCIDCreate(u32 type);
