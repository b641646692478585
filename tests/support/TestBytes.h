// Byte helpers shared by the token tests: command text in hexadecimal, its printing, and
// the token's label command.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// "80 32 00 00 31" -> bytes; anything but hexadecimal digits is ignored. *pbOdd (when
// given) tells whether a last digit was left without its pair (and dropped).
inline std::vector<uint8_t> HexBytes(const std::string& s, bool* pbOdd = nullptr)
{
    std::vector<uint8_t> v;
    int nHalf = -1;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            continue;
        if (nHalf < 0) {
            nHalf = d;
        } else {
            v.push_back(static_cast<uint8_t>(nHalf * 16 + d));
            nHalf = -1;
        }
    }
    if (pbOdd != nullptr)
        *pbOdd = nHalf >= 0;
    return v;
}

// Bytes -> "80 32 00 00 31".
inline std::string HexText(const std::vector<uint8_t>& v)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i)
            s.push_back(' ');
        s.push_back(kHex[v[i] >> 4]);
        s.push_back(kHex[v[i] & 15]);
    }
    return s;
}

// 80 30 00 03: sets the token's label (tag 06).
inline std::vector<uint8_t> LabelCommand(const std::string& label)
{
    std::vector<uint8_t> cmd(7 + label.size());
    cmd[0] = 0x80;
    cmd[1] = 0x30;
    cmd[3] = 0x03;
    cmd[4] = static_cast<uint8_t>(label.size() + 2);
    cmd[5] = 0x06;
    cmd[6] = static_cast<uint8_t>(label.size());
    std::copy(label.begin(), label.end(), cmd.begin() + 7);
    return cmd;
}

}  // namespace testsupport
