// UUIDs from the RPC run-time.
#include <windows.h>
#include <rpc.h>

#include "platform/PlatUuid.h"

namespace plat {

Err NewUuidString(std::string* pOut)
{
    if (pOut == nullptr)
        return Err::Other;
    pOut->clear();
    UUID id;
    RPC_STATUS st = UuidCreate(&id);
    // A local-only UUID is accepted as well: it is still unique on this computer.
    if (st != RPC_S_OK && st != RPC_S_UUID_LOCAL_ONLY)
        return Err::Other;
    RPC_CSTR psz = nullptr;
    if (UuidToStringA(&id, &psz) != RPC_S_OK || psz == nullptr)
        return Err::Other;
    pOut->assign(reinterpret_cast<const char*>(psz));
    RpcStringFreeA(&psz);
    // 32 hex digits and four hyphens make 36 characters; assign copied them before the RPC string
    // was freed.
    return pOut->size() == 36 ? Err::Ok : Err::Other;
}

}  // namespace plat
