// The POSIX SCSI pass-through backend: USB devices of the scsi_generic class under a sysfs
// root, SG_IO on device nodes under a dev root. Both roots are parameters so that tests can
// give a fake tree. The header building and the result mapping are pure functions.
#pragma once

#include <scsi/sg.h>

#include <string>

#include "platform/PlatScsi.h"

namespace plat {

// Fills an SG_IO header for the command (its command block, sense area and data).
void FillSgHeader(ScsiCommand* cmd, sg_io_hdr_t* hdr);
// What the request's outcome means for the caller: 0 with the sense length and status
// copied into cmd, or an error code (EIO for a transport or driver failure).
uint32_t SgResult(const sg_io_hdr_t& hdr, ScsiCommand* cmd);

class CPosixScsi : public IScsi {
public:
    CPosixScsi(const std::string& sysRoot, const std::string& devRoot);
    uint32_t ListInterfaces(uint32_t devClass, std::vector<std::string>* paths) override;
    uint32_t Open(const std::string& path, SCSI_HANDLE* out) override;
    void Close(SCSI_HANDLE h) override;
    uint32_t Execute(SCSI_HANDLE h, ScsiCommand* cmd) override;

private:
    std::string m_strSys;
    std::string m_strDev;
};

}  // namespace plat
