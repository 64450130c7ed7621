#pragma once
// Letter case of the ASCII letters only, for names that are matched without
// regard to case (keys, schemes, host names). Every other value, and every
// byte from 0x80 up, stays as it is: no locale is consulted, so the result
// is the same on every machine.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::ascii {

template <class Char>
constexpr Char lower(Char c) {
  return c >= Char('A') && c <= Char('Z') ? Char(c - Char('A') + Char('a')) : c;
}

template <class Char>
constexpr Char upper(Char c) {
  return c >= Char('a') && c <= Char('z') ? Char(c - Char('a') + Char('A')) : c;
}

// The text with its ASCII letters lowered.
inline std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// The text with its ASCII letters raised.
inline std::string raised(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

// Whether a and b are the same but for the case of ASCII letters.
template <class Char>
constexpr bool sameIgnoringCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

constexpr bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return sameIgnoringCase<char>(a, b);
}

constexpr bool sameIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return sameIgnoringCase<wchar_t>(a, b);
}

}  // namespace quorvel::ascii
