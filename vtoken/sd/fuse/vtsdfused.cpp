// vtsdfused: a FUSE file system that serves a virtual token as the SD-card channel file
// "PlaceHolder.key", for the host's real SD transport on a directory that the drive map
// names.
//
//   vtsdfused --mount DIR [--state FILE] [--size N] [--comm-offset N] [--busy-reads K]
//             [--report FILE]
//
// --state: the token's state, loaded at start when the file exists and saved when the
// file system is unmounted. --size: the medium's total size as statvfs reports it
// (default 16 MiB). --comm-offset: the communication sector's offset (default 4096).
// --busy-reads: reads answered "busy" after each command. --report: the strict checks'
// findings, one per line, written at the end (an empty file when the host did everything
// right). "ready" is printed on standard output once the mount is in place.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vtoken/VirtualToken.h"
#include "vtoken/sd/VtSdChannel.h"

namespace {

const char* const kFileName = "PlaceHolder.key";
const char* const kFilePath = "/PlaceHolder.key";

struct SServer {
    vtoken::CVirtualToken token;
    std::unique_ptr<vtoken::CVtSdChannel> pChannel;
    uint64_t nMediumSize = 16ull * 1024 * 1024;
    std::string strState, strReport;
};

SServer* g_pServer = nullptr;

int DoGetattr(const char* path, struct stat* st, struct fuse_file_info*)
{
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, kFilePath) == 0) {
        st->st_mode = S_IFREG | 0666;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(g_pServer->pChannel->Size());
        return 0;
    }
    return -ENOENT;
}

int DoReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*, enum fuse_readdir_flags)
{
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, kFileName, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int DoOpen(const char* path, struct fuse_file_info* fi)
{
    if (strcmp(path, kFilePath) != 0)
        return -ENOENT;
    const bool bWrite = (fi->flags & O_ACCMODE) != O_RDONLY;
    const bool bDirect = (fi->flags & O_DIRECT) != 0;
    g_pServer->pChannel->NoteOpen(bWrite, bDirect);
    // Every transfer reaches the token as the host made it: no page cache in between.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->fh = bDirect ? 1 : 0;
    return 0;
}

int DoRead(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi)
{
    if (strcmp(path, kFilePath) != 0)
        return -ENOENT;
    const uint64_t nSize = g_pServer->pChannel->Size();
    if (off < 0 || static_cast<uint64_t>(off) >= nSize)
        return 0;
    if (size > nSize - static_cast<uint64_t>(off))
        size = static_cast<size_t>(nSize - static_cast<uint64_t>(off));
    if (!g_pServer->pChannel->Read(static_cast<uint64_t>(off), reinterpret_cast<uint8_t*>(buf), size, fi->fh != 0))
        return -EIO;
    return static_cast<int>(size);
}

int DoWrite(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info* fi)
{
    if (strcmp(path, kFilePath) != 0)
        return -ENOENT;
    if (off < 0 || !g_pServer->pChannel->Write(static_cast<uint64_t>(off), reinterpret_cast<const uint8_t*>(buf), size,
                                               fi->fh != 0))
        return -EIO;
    return static_cast<int>(size);
}

int DoTruncate(const char*, off_t, struct fuse_file_info*) { return -EPERM; }

int DoStatfs(const char*, struct statvfs* sv)
{
    memset(sv, 0, sizeof(*sv));
    sv->f_bsize = 512;
    sv->f_frsize = 512;
    sv->f_blocks = g_pServer->nMediumSize / 512;
    sv->f_namemax = 255;
    return 0;
}

void* DoInit(struct fuse_conn_info*, struct fuse_config* cfg)
{
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    std::printf("ready\n");
    std::fflush(stdout);
    return nullptr;
}

bool ParseNumber(const char* text, uint64_t* out)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0')
        return false;
    *out = v;
    return true;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: vtsdfused --mount DIR [--state FILE] [--size N] [--comm-offset N] [--busy-reads K] "
                 "[--report FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    SServer server;
    g_pServer = &server;
    std::string strMount;
    vtoken::SVtSdOptions opt;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return Usage();
        const char* value = argv[++i];
        uint64_t n = 0;
        if (arg == "--mount") {
            strMount = value;
        } else if (arg == "--state") {
            server.strState = value;
        } else if (arg == "--report") {
            server.strReport = value;
        } else if (arg == "--size" && ParseNumber(value, &n) && n >= 4096) {
            server.nMediumSize = n;
        } else if (arg == "--comm-offset" && ParseNumber(value, &n) && n % 512 == 0 && n >= 1024 &&
                   n <= 0x7FFFFE00ull) {
            opt.m_nCommOffset = static_cast<uint32_t>(n);
        } else if (arg == "--busy-reads" && ParseNumber(value, &n) && n <= 1000) {
            opt.m_nBusyReads = static_cast<uint32_t>(n);
        } else {
            return Usage();
        }
    }
    if (strMount.empty())
        return Usage();
    opt.m_nFileSize = std::max<uint64_t>(64 * 1024, opt.m_nCommOffset + 512ull);

    FILE* pState = server.strState.empty() ? nullptr : std::fopen(server.strState.c_str(), "rb");
    if (pState != nullptr) {
        std::fclose(pState);
        if (server.token.LoadStateFromFile(server.strState) != TSR_OK) {
            std::fprintf(stderr, "vtsdfused: cannot load %s\n", server.strState.c_str());
            return 1;
        }
    }
    vtoken::SVtOptions tokenOpt = server.token.GetOptions();
    tokenOpt.m_nMaxAnswerData = vtoken::VT_SD_MAX_ANSWER_DATA;
    server.token.SetOptions(tokenOpt);
    server.pChannel.reset(new vtoken::CVtSdChannel(&server.token, opt));

    struct fuse_operations ops;
    memset(&ops, 0, sizeof(ops));
    ops.getattr = DoGetattr;
    ops.readdir = DoReaddir;
    ops.open = DoOpen;
    ops.read = DoRead;
    ops.write = DoWrite;
    ops.truncate = DoTruncate;
    ops.statfs = DoStatfs;
    ops.init = DoInit;

    // Foreground, one thread: the channel serialises anyway and the state is saved below.
    std::vector<char*> fuseArgs = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"),
                                   const_cast<char*>(strMount.c_str())};
    const int rc = fuse_main(static_cast<int>(fuseArgs.size()), fuseArgs.data(), &ops, nullptr);

    if (!server.strState.empty() && server.token.SaveStateToFile(server.strState) != TSR_OK)
        std::fprintf(stderr, "vtsdfused: cannot save %s\n", server.strState.c_str());
    const std::vector<std::string> vecViolations = server.pChannel->Violations();
    for (const std::string& v : vecViolations)
        std::fprintf(stderr, "vtsdfused: %s\n", v.c_str());
    if (!server.strReport.empty()) {
        FILE* f = std::fopen(server.strReport.c_str(), "w");
        if (f != nullptr) {
            for (const std::string& v : vecViolations)
                std::fprintf(f, "%s\n", v.c_str());
            std::fprintf(f, "commands %u\n", server.pChannel->Commands());
            std::fclose(f);
        }
    }
    return rc;
}
