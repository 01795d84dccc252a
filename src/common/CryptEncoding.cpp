/*
 * Turns bytes into Base64 text and back by shifting them through an integer: the encoder takes
 * three bytes at a time, the decoder adds six bits per character and takes out a byte whenever
 * eight are ready. ValueOf mirrors kAlphabet, so the two have to change together.
 */
#include "common/CryptEncoding.h"

namespace VykCore {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

std::string EncodeBase64Line(const unsigned char* data, size_t length)
{
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned w = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
        out += kAlphabet[(w >> 18) & 63];
        out += kAlphabet[(w >> 12) & 63];
        out += kAlphabet[(w >> 6) & 63];
        out += kAlphabet[w & 63];
    }
    // One or two bytes are left. The single byte 0x4D gives the indexes 19 and 16, then padding:
    // "TQ==".
    if (i < length) {
        unsigned w = unsigned(data[i]) << 16;
        if (i + 1 < length) w |= unsigned(data[i + 1]) << 8;
        out += kAlphabet[(w >> 18) & 63];
        out += kAlphabet[(w >> 12) & 63];
        out += i + 1 < length ? kAlphabet[(w >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool DecodeBase64Line(const char* text, size_t length, SecretBytes& out)
{
    out.clear();
    // Padding only at the end, at most two characters, completing a group of four.
    size_t padding = 0;
    while (length > 0 && text[length - 1] == '=' && padding < 2) {
        --length;
        ++padding;
    }
    // "TQ==" and "TQ" pass, "TQ=" does not.
    if (padding && (length + padding) % 4 != 0) return false;
    // A lone last character carries six bits, too few for a byte.
    if (length % 4 == 1) return false;
    out.reserve(length / 4 * 3 + 2);
    unsigned w = 0;
    int bits = 0;
    for (size_t i = 0; i < length; ++i) {
        const int v = ValueOf(static_cast<unsigned char>(text[i]));
        if (v < 0) {
            out.clear();
            return false;
        }
        // Bits already written out drift off the top of w; at most the low 12 are still needed.
        w = (w << 6) | unsigned(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((w >> bits) & 0xFF));
        }
    }
    return true;
}

} // namespace VykCore
