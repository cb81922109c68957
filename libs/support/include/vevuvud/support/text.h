#pragma once

#include <string>
#include <string_view>

namespace vevuvud {

// Folds a foreign error text (an OS message, a library's diagnostic) into one line: line breaks and
// tabs become single spaces and surrounding blanks are dropped, so log lines and queue rows stay
// one line each.
inline std::string one_line(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            pending_space = true;
            continue;
        }
        if (pending_space && !out.empty() && out.back() != ' ')
            out.push_back(' ');
        pending_space = false;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    size_t start = out.find_first_not_of(' ');
    return start == std::string::npos ? std::string{} : out.substr(start);
}

namespace detail {

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances i, or returns
// 0xFFFFFFFF (and advances by one byte) for an invalid sequence.
inline char32_t decode_utf8(std::string_view text, size_t& i)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return 0xFFFFFFFF;
    }
    if (i + static_cast<size_t>(extra) >= text.size()) {
        ++i;
        return 0xFFFFFFFF;
    }
    for (int k = 1; k <= extra; ++k) {
        unsigned char b = byte(i + static_cast<size_t>(k));
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFFFFFF;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFFFFFF;
    }
    i += static_cast<size_t>(extra) + 1;
    return cp;
}

inline bool is_unicode_whitespace(char32_t cp)
{
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

} // namespace detail

inline bool is_valid_utf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        if (detail::decode_utf8(text, i) == 0xFFFFFFFF)
            return false;
    }
    return true;
}

// Replaces every invalid UTF-8 sequence with U+FFFD.
inline std::string to_valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        if (detail::decode_utf8(text, i) == 0xFFFFFFFF)
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(start, i - start));
    }
    return out;
}

// Trims leading and trailing Unicode white space (not only ASCII blanks) from UTF-8 text.
inline std::string_view trim_unicode(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        char32_t cp = detail::decode_utf8(text, next);
        if (cp == 0xFFFFFFFF || !detail::is_unicode_whitespace(cp))
            break;
        begin = next;
    }
    size_t end = begin;
    size_t last_non_space = begin;
    while (end < text.size()) {
        char32_t cp = detail::decode_utf8(text, end);
        if (cp == 0xFFFFFFFF || !detail::is_unicode_whitespace(cp))
            last_non_space = end;
    }
    return text.substr(begin, last_non_space - begin);
}

} // namespace vevuvud
