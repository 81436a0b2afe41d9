// Text services of the run-time library: integer formatting, hex conversion, ASCII
// lower-casing, replace-all and code page 932 unit counting. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Formats one integer with a single printf-style directive: %[-][0][width][.precision]d|u|x|X.
// As in the class library, %x writes upper-case digits. Text around the directive is kept.
std::string Format(std::string_view pattern, long long value);

// Decimal, or hexadecimal after a "$" prefix ("$f" is 15). Raises EConvertError otherwise.
int StrToInt(std::string_view text);

// Lowers ASCII A to Z only; every other byte stays as it is.
std::string LowerCase(std::string_view text);

// Replaces every occurrence of from (not empty) by to, scanning left to right.
std::string StringReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// Length of a UTF-8 text counted in code page 932 byte units: a character CP932 writes in one
// byte counts one, any other character two (also one it cannot encode, or a byte that is not
// valid UTF-8).
std::size_t Cp932Length(std::string_view utf8);
