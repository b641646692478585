// Fixture of the layer check: a primitive that includes the device core, one layer up.
#pragma once
#include "cspp11/TSKeyMgr/CDevice.h"
