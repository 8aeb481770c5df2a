// The flag rule: which option kind a flag's text names. Only the first
// character counts, c or C for a call and p or P for a put; any other first
// character, or no text at all, is refused. One rule for every form the text
// comes in: UTF-8 bytes (a str read in place, an Arrow string column) and
// UCS-4 code points (the elements of a NumPy str array).
#pragma once

#include <cstddef>
#include <cstdint>

namespace strikeline::python {

enum class FlagVerdict : std::uint8_t { call = 0, put = 1, refused = 2 };

// The verdict on the first unit of a text, a UTF-8 byte or a code point.
// c, C, p and P are single bytes in UTF-8, so any other first byte (the lead
// byte of a longer character included) is refused.
constexpr FlagVerdict verdict_of_first(std::uint32_t first) noexcept {
    switch (first) {
        case 'c':
        case 'C': return FlagVerdict::call;
        case 'p':
        case 'P': return FlagVerdict::put;
        default: return FlagVerdict::refused;
    }
}

// UTF-8 text: valid by construction, as the interpreter or Arrow wrote it.
constexpr FlagVerdict flag_verdict(const char* text, std::size_t size) noexcept {
    return size == 0 ? FlagVerdict::refused
                     : verdict_of_first(static_cast<unsigned char>(text[0]));
}

// UCS-4 text. A code point that has no UTF-8 form (a lone surrogate, or one
// beyond U+10FFFF) anywhere in the text makes it text the module cannot
// read, as reading such a str as UTF-8 fails.
constexpr FlagVerdict flag_verdict(const std::uint32_t* text, std::size_t size) noexcept {
    if (size == 0) return FlagVerdict::refused;
    const FlagVerdict verdict = verdict_of_first(text[0]);
    if (verdict == FlagVerdict::refused) return verdict;
    for (std::size_t i = 0; i < size; ++i) {
        if ((text[i] >= 0xD800 && text[i] <= 0xDFFF) || text[i] > 0x10FFFF) {
            return FlagVerdict::refused;
        }
    }
    return verdict;
}

}  // namespace strikeline::python
