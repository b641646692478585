// Byte helpers of every test: command text in hexadecimal both ways, concatenation,
// slices, filled and random bytes, the token's tag-length items and its label command.
//
// The buffers are sized once and filled with memcpy: GCC 12 at -O2/-O3 reports false
// out-of-bounds writes for a small vector grown by push_back or insert.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

typedef std::vector<uint8_t> Bytes;

// "80 32 00 00 31" -> bytes; anything but hexadecimal digits is ignored. *pbOdd (when
// given) tells whether a last digit was left without its pair (and dropped).
inline Bytes HexBytes(const std::string& s, bool* pbOdd = nullptr)
{
    Bytes v;
    v.reserve(s.size() / 2);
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

// HexBytes that fails the test on an odd number of digits.
inline Bytes Hex(const std::string& s)
{
    bool bOdd = false;
    Bytes v = HexBytes(s, &bOdd);
    EXPECT_FALSE(bOdd) << "odd number of hex digits in " << s;
    return v;
}

// Bytes -> "80 32 00 00 31" (upper case); with bSpaced false "8032000031".
inline std::string ToHex(const Bytes& v, bool bSpaced = true)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(v.size() * 3);
    for (size_t i = 0; i < v.size(); ++i) {
        if (i != 0 && bSpaced)
            s.push_back(' ');
        s.push_back(kHex[v[i] >> 4]);
        s.push_back(kHex[v[i] & 15]);
    }
    return s;
}

// n bytes at p appended to out.
inline void Append(Bytes& out, const uint8_t* p, size_t n)
{
    if (n == 0)
        return;
    const size_t nAt = out.size();
    out.resize(nAt + n);
    std::memcpy(out.data() + nAt, p, n);
}
inline void Append(Bytes& out, const Bytes& v) { Append(out, v.data(), v.size()); }

// The parts one after the other.
inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    size_t n = 0;
    for (const Bytes& p : parts)
        n += p.size();
    Bytes out(n);
    size_t nAt = 0;
    for (const Bytes& p : parts) {
        if (!p.empty())
            std::memcpy(out.data() + nAt, p.data(), p.size());
        nAt += p.size();
    }
    return out;
}
inline Bytes Cat(const Bytes& a, const Bytes& b) { return Cat({a, b}); }

// nLen bytes of v from nOff (the test's own bounds).
inline Bytes Slice(const Bytes& v, size_t nOff, size_t nLen)
{
    return Bytes(v.begin() + static_cast<std::ptrdiff_t>(nOff), v.begin() + static_cast<std::ptrdiff_t>(nOff + nLen));
}

// The characters of s as bytes.
inline Bytes Text(const std::string& s)
{
    Bytes v(s.size());
    if (!s.empty())
        std::memcpy(v.data(), s.data(), s.size());
    return v;
}

// n bytes counting up from start (modulo 256).
inline Bytes Fill(size_t n, uint8_t start)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(start + i);
    return v;
}

// n bytes from a generator seeded once per process from the system's random source.
Bytes RandomBytes(size_t n);

// n bytes from the test's own generator (a seeded one repeats its run).
template <class TRng>
Bytes RandomBytes(TRng& rng, size_t n)
{
    Bytes v(n);
    for (uint8_t& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// The token's item form: tag, one length byte (0 standing for 256), value.
inline Bytes CardItem(uint8_t tag, const Bytes& value)
{
    return Cat({tag, static_cast<uint8_t>(value.size() & 0xFF)}, value);
}

// The items [tag][len][value] up to the end or a zero tag; *pOrder (when given) receives
// the tags in their order.
typedef std::map<uint8_t, Bytes> CardItemMap;
inline CardItemMap CardItems(const Bytes& v, std::vector<uint8_t>* pOrder = nullptr)
{
    CardItemMap m;
    size_t i = 0;
    while (i + 2 <= v.size() && v[i] != 0) {
        const size_t n = v[i + 1] == 0 ? 256 : v[i + 1];
        if (i + 2 + n > v.size())
            break;
        m[v[i]] = Slice(v, i + 2, n);
        if (pOrder != nullptr)
            pOrder->push_back(v[i]);
        i += 2 + n;
    }
    return m;
}

// 80 30 00 03: sets the token's label (tag 06).
inline Bytes LabelCommand(const std::string& label)
{
    return Cat(
        {0x80, 0x30, 0x00, 0x03, static_cast<uint8_t>(label.size() + 2), 0x06, static_cast<uint8_t>(label.size())},
        Text(label));
}

}  // namespace testsupport
