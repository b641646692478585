// Operations the token does not offer.
#include "cspp11/TSKeyMgr/CDevice.h"

// Answers with a fixed refusal and sends nothing to the token. The interface declares these
// operations pure virtual in a fixed order, so each needs a body.
TSRV CDevice::UnsupportedAsymOp() { return TSR_NOT_SUPPORTED; }
TSRV CDevice::UnsupportedKeyOp1() { return TSR_NOT_SUPPORTED; }
TSRV CDevice::UnsupportedKeyOp2() { return TSR_NOT_SUPPORTED; }
TSRV CDevice::UnsupportedKeyOp3() { return TSR_NOT_SUPPORTED; }
TSRV CDevice::UnsupportedSymOp1() { return TSR_NOT_SUPPORTED; }
TSRV CDevice::UnsupportedSymOp2() { return TSR_NOT_SUPPORTED; }
TSRV CDevice::UnsupportedSymOp3() { return TSR_NOT_SUPPORTED; }
