// vtformat: makes the stored state of a formatted virtual token, for vtokend to serve.
//
//   vtformat --out FILE [--label TEXT] [--serial HEX]
//
// --serial: the token's serial number (2 to 64 hexadecimal digits, default
// 5453565400000001), so that tokens served side by side can be told apart.
//
// A new virtual token receives the formatting commands of the host-side fixture (master
// file, its key file, the application list and the format information, keys derived
// from the installation settings) and its whole state is written to FILE. vtokend loads
// DIR/card-<port>.state at start when it runs with --state-dir DIR.
//
// Exit codes: 0 written, 1 formatting or writing failed, 64 bad arguments.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/settings/Settings.h"
#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"
#include "vtoken/fixture/VtHostChannel.h"

namespace {

void Usage(FILE* f) { std::fprintf(f, "usage: vtformat --out FILE [--label TEXT] [--serial HEX]\n"); }

// Hexadecimal digits to bytes; false for anything else or an odd count.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out)
{
    out->clear();
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (size_t k = i; k < i + 2; ++k) {
            const char c = text[k];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0)
                return false;
            v = v * 16 + d;
        }
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string strOut, strSerialArg;
    vtoken::SVtFormatParams params;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--out" && i + 1 < argc) {
            strOut = argv[++i];
        } else if (a == "--label" && i + 1 < argc) {
            params.m_strLabel = argv[++i];
        } else if (a == "--serial" && i + 1 < argc) {
            strSerialArg = argv[++i];
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else {
            Usage(stderr);
            return 64;
        }
    }
    if (strOut.empty()) {
        Usage(stderr);
        return 64;
    }
    if (params.m_strLabel.empty() || params.m_strLabel.size() > 32) {
        std::fprintf(stderr, "vtformat: the label must have 1 to 32 characters\n");
        return 64;
    }

    vtoken::CVirtualToken token;
    if (!strSerialArg.empty()) {
        vtoken::SVtDeviceAttributes attr = token.GetAttributes();
        if (!ParseHex(strSerialArg, &attr.m_vecSerial) || !token.SetAttributes(attr)) {
            std::fprintf(stderr, "vtformat: the serial number must be 2 to 64 hexadecimal digits\n");
            return 64;
        }
    }
    TSRV rv = vtoken::VtFormatToken(token, params);
    // The installation secrets the keys were derived from are not kept.
    CSettings::Release();
    if (rv != TSR_OK) {
        std::fprintf(stderr, "vtformat: formatting failed (0x%08X)\n", rv);
        return 1;
    }
    // The token is left as after a reset, the way a reader hands it over.
    token.Reset();
    rv = token.SaveStateToFile(strOut);
    if (rv != TSR_OK) {
        std::fprintf(stderr, "vtformat: cannot write %s (0x%08X)\n", strOut.c_str(), rv);
        return 1;
    }

    std::string strSerial;
    vtoken::CVtHostChannel channel(token);
    if (channel.GetSN(&strSerial) != TSR_OK)
        strSerial = "?";
    std::printf("vtformat: formatted token %s labelled \"%s\" written to %s\n", strSerial.c_str(),
                params.m_strLabel.c_str(), strOut.c_str());
    return 0;
}
