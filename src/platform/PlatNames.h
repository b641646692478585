// Naming rules of named kernel objects shared by every backend (internal to src/platform).
#pragma once

#include <string>

namespace plat {
namespace names {

// The isolation prefix from $ZMT300_IPC_PREFIX ("" when unset).
std::string IpcPrefix();

// Length of a leading namespace ("Global\\" or "Local\\", any case), 0 when none.
size_t NamespaceLength(const std::string& name);

// The name with the isolation prefix put in front of the object's own name, after a
// leading namespace: "Global\\X" -> "Global\\<prefix>X", "X" -> "<prefix>X".
std::string WithIpcPrefix(const std::string& name);

}  // namespace names
}  // namespace plat
