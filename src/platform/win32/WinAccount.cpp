// The account the process runs under.
#include <windows.h>

#include "platform/PlatAccount.h"

namespace plat {

Err AccountName(std::string* out)
{
    out->clear();
    char szName[261] = {0};
    DWORD nSize = sizeof(szName);
    if (!::GetUserNameA(szName, &nSize))
        return Err::Other;
    szName[sizeof(szName) - 1] = '\0';
    out->assign(szName);
    return Err::Ok;
}

}  // namespace plat
