/*
 * Formats and parses integers, and edits or measures byte strings. Format and StrToInt raise
 * EConvertError on malformed input, whereas Cp932Length takes any bytes: it walks the text with
 * Utf8SequenceLength and passes each valid multi-byte character to Cp932Units, which asks a
 * converter kept per thread.
 */
#include "StrUtils.h"

#include <iconv.h>

#include <cstdint>
#include <cstdio>

#include "SysUtils.h"

// Only the first "%" starts a directive; a pattern without one comes back unchanged and value is
// ignored. Sign and digits are kept apart until both paddings are known.
std::string Format(std::string_view pattern, long long value) {
  std::size_t at = pattern.find('%');
  if (at == std::string_view::npos) return std::string(pattern);
  std::size_t i = at + 1;
  bool left = false, zero = false;
  for (; i < pattern.size() && (pattern[i] == '-' || pattern[i] == '0'); ++i)
    (pattern[i] == '-' ? left : zero) = true;
  int width = 0, precision = -1;
  for (; i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9'; ++i)
    width = width * 10 + (pattern[i] - '0');
  if (i < pattern.size() && pattern[i] == '.') {
    precision = 0;
    for (++i; i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9'; ++i)
      precision = precision * 10 + (pattern[i] - '0');
  }
  if (i >= pattern.size()) throw EConvertError("Format '" + std::string(pattern) + "' invalid");
  char conv = pattern[i];

  std::string digits;
  bool negative = false;
  if (conv == 'd' || conv == 'u') {
    negative = conv == 'd' && value < 0;
    // Negating as unsigned gives even the smallest long long a magnitude, which a signed negation
    // could not hold.
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                            : static_cast<unsigned long long>(value);
    // Only the low 32 bits count here, so -1 prints as 4294967295.
    if (conv == 'u') magnitude = static_cast<std::uint32_t>(value);
    digits = std::to_string(magnitude);
  } else if (conv == 'x' || conv == 'X') {
    // Hex of the 32-bit pattern, as the class library formats a negative integer.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%X", static_cast<std::uint32_t>(value));
    digits = buf;
  } else {
    throw EConvertError("Format '" + std::string(pattern) + "' invalid");
  }
  // Precision counts digits without the sign: "%.3d" turns -5 into "-005".
  if (precision >= 0 && digits.size() < static_cast<std::size_t>(precision))
    digits.insert(0, precision - digits.size(), '0');
  std::string body = (negative ? "-" : "") + digits;
  // Width counts the sign as well. "-" wins over "0", and a precision switches zero padding off.
  // Zeros go in after the sign: "%05d" of -42 has a pad of 2 and gives "-0042".
  if (body.size() < static_cast<std::size_t>(width)) {
    std::size_t pad = width - body.size();
    if (left)
      body.append(pad, ' ');
    else if (zero && precision < 0)
      body.insert(negative ? 1 : 0, pad, '0');
    else
      body.insert(0, pad, ' ');
  }
  return std::string(pattern.substr(0, at)) + body + std::string(pattern.substr(i + 1));
}

int StrToInt(std::string_view text) {
  // Never returns; the int result type only lets callers write "return fail()".
  auto fail = [&]() -> int {
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  };
  if (text.empty()) return fail();
  long long result = 0;
  if (text[0] == '$') {
    // At most eight digits after the "$", so result stays within 32 bits.
    if (text.size() == 1 || text.size() > 9) return fail();
    for (char c : text.substr(1)) {
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return fail();
      result = result * 16 + d;
    }
    // The digits are a bit pattern, so "$FFFFFFFF" is -1.
    return static_cast<int>(static_cast<std::uint32_t>(result));
  }
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') negative = text[i++] == '-';
  if (i == text.size()) return fail();
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return fail();
    result = result * 10 + (text[i] - '0');
    // Checked after each digit, so result cannot overflow however long the text is. 2147483648
    // must pass here because "-2147483648" is valid; without the minus sign the check after the
    // loop refuses it.
    if (result > 2147483648LL) return fail();
  }
  if (negative) result = -result;
  if (result > 2147483647LL) return fail();
  return static_cast<int>(result);
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte UTF-8 characters lie outside A to Z, so such text passes through intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string StringReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty from would be found at pos again and again, and the loop would never end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The search goes on in the source text after each hit, so inserted text is not searched again:
  // "aaa" with "aa" replaced by "b" gives "ba".
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  return out;
}

namespace {

// Length of the UTF-8 sequence that starts at text[i], or 0 when it is not valid there.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  auto b = static_cast<unsigned char>(text[i]);
  std::size_t n;
  std::uint32_t cp;
  if (b < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (b >= 0xC2 && b <= 0xDF)
    n = 2, cp = b & 0x1F;
  else if (b >= 0xE0 && b <= 0xEF)
    n = 3, cp = b & 0x0F;
  else if (b >= 0xF0 && b <= 0xF4)
    n = 4, cp = b & 0x07;
  else
    return 0;
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: E0 80 80 decodes to 0, which is
  // below 0x800.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// CP932 units of one valid multi-byte UTF-8 character, as iconv writes it: a few
// (half-width katakana, the yen sign, the overline) take one byte, the rest two, and one it
// cannot write counts two as well.
std::size_t Cp932Units(std::string_view character) {
  struct Converter {
    iconv_t cd = iconv_open("CP932", "UTF-8");
    ~Converter() {
      if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
  };
  // A descriptor carries conversion state, so threads cannot share one at the same time; each
  // opens its own on first use and closes it when the thread ends.
  thread_local Converter converter;
  if (converter.cd == reinterpret_cast<iconv_t>(-1)) return 2;
  // Four bytes are enough because Utf8SequenceLength accepts no longer sequence.
  char in[4], out[8];
  character.copy(in, character.size());
  char* inp = in;
  char* outp = out;
  std::size_t inLeft = character.size(), outLeft = sizeof out;
  // Returns the descriptor to its initial state, so nothing carries over from the previous
  // character.
  iconv(converter.cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(converter.cd, &inp, &inLeft, &outp, &outLeft) == static_cast<std::size_t>(-1)) return 2;
  return sizeof out - outLeft == 1 ? 1 : 2;
}

} // namespace

std::size_t Cp932Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t n = Utf8SequenceLength(utf8, i);
    // Skipping a single byte lets the scan pick up again at the next valid character. A three-byte
    // character cut after two bytes therefore counts four units.
    if (n == 0) {
      units += 2;
      ++i;
    } else {
      units += n == 1 ? 1 : Cp932Units(utf8.substr(i, n));
      i += n;
    }
  }
  return units;
}
