// Parts of the platform layer that are the same on every backend.
#include "platform/PlatTypes.h"
