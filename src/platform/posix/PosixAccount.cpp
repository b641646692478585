// The account the process runs under.
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/PlatAccount.h"

namespace plat {

// Looks up the passwd entry of the effective user and copies out its login name, cut to 260 bytes;
// a failed lookup leaves the output empty.
Err AccountName(std::string* out)
{
    out->clear();
    long nSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(nSize > 0 ? static_cast<size_t>(nSize) : 16384u);
    passwd pw;
    passwd* pResult = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &pResult) != 0 || pResult == nullptr ||
        pResult->pw_name == nullptr)
        return Err::Other;
    // pw_name points into buf, so the name is copied before buf goes away.
    out->assign(pResult->pw_name);
    if (out->size() > 260)
        out->resize(260);
    return Err::Ok;
}

}  // namespace plat
