// The flag rule: which option kind a flag's text names. Only the first
// character counts, c or C for a call and p or P for a put; any other first
// character, or no text at all, is refused. One rule for every form the text
// comes in: UTF-8 bytes (a str read in place, an Arrow string column) and
// UCS-4 code points (the elements of a NumPy str array).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace strikeline::python {

enum class FlagVerdict : std::uint8_t { call = 0, put = 1, refused = 2 };

namespace detail {

// The verdict on each ASCII character as the first of a flag. A table
// rather than a switch: a column of calls and puts in no order would make
// the switch's branch unpredictable.
constexpr std::array<FlagVerdict, 128> first_character_verdicts() noexcept {
    std::array<FlagVerdict, 128> verdicts{};
    for (FlagVerdict& verdict : verdicts) verdict = FlagVerdict::refused;
    verdicts['c'] = verdicts['C'] = FlagVerdict::call;
    verdicts['p'] = verdicts['P'] = FlagVerdict::put;
    return verdicts;
}

inline constexpr std::array<FlagVerdict, 128> kFirstCharacter = first_character_verdicts();

}  // namespace detail

// The verdict on the first unit of a text, a UTF-8 byte or a code point:
// c or C gives a call, p or P a put. They are single bytes in UTF-8, so any
// other first byte (the lead byte of a longer character included) is
// refused.
constexpr FlagVerdict verdict_of_first(std::uint32_t first) noexcept {
    return first < detail::kFirstCharacter.size() ? detail::kFirstCharacter[first]
                                                  : FlagVerdict::refused;
}

// UTF-8 text: valid by construction, as the interpreter or Arrow wrote it.
constexpr FlagVerdict flag_verdict(const char* text, std::size_t size) noexcept {
    return size == 0 ? FlagVerdict::refused
                     : verdict_of_first(static_cast<unsigned char>(text[0]));
}

// UCS-4 text of `size` code points, code point i being unit(i). A code
// point that has no UTF-8 form (a lone surrogate, or one beyond U+10FFFF)
// anywhere in the text makes it text the module cannot read, as reading
// such a str as UTF-8 fails.
template <class Unit>
constexpr FlagVerdict ucs4_flag_verdict(Unit&& unit, std::size_t size) noexcept {
    if (size == 0) return FlagVerdict::refused;
    const FlagVerdict verdict = verdict_of_first(unit(0));
    if (verdict == FlagVerdict::refused) return verdict;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t c = unit(i);
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return FlagVerdict::refused;
    }
    return verdict;
}

constexpr FlagVerdict flag_verdict(const std::uint32_t* text, std::size_t size) noexcept {
    return ucs4_flag_verdict([text](std::size_t i) { return text[i]; }, size);
}

}  // namespace strikeline::python
