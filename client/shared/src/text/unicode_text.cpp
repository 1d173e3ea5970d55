/*
 * Judges how text looks to a person: whether two names read alike, which characters are invisible,
 * and how to show a text so that hidden parts become visible. reads_alike compares folded forms
 * first and confusable skeletons second. shown_escaped cuts the text into pieces, marks those to
 * escape in two passes and then writes them out, using the character tests above it.
 */
#include "tc/unicode_text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "tc/text.hpp"

namespace tc {

namespace {

bool category_draws_nothing(std::int8_t category) {
  switch (category) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

// Compatibility forms as their plain ones, default-ignorable characters
// left out, case folded; every run of white space one space, none at the ends.
icu::UnicodeString folded(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc_casefold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // When normalisation is unavailable or fails, plain case folding stands in, so the comparison
  // still works but is less thorough.
  icu::UnicodeString normal = U_SUCCESS(status) ? nfkc_casefold->normalize(in, status) : in;
  if (U_FAILURE(status)) normal = in.foldCase();
  icu::UnicodeString out;
  bool space = false;
  for (int32_t i = 0; i < normal.length();) {
    const UChar32 c = normal.char32At(i);
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) {
      space = true;
      continue;
    }
    // A space is written only once a visible character follows and something precedes it, so "  a
    // \t b " becomes "a b".
    if (space && !out.isEmpty()) out.append(static_cast<UChar>(' '));
    space = false;
    out.append(c);
  }
  return out;
}

bool plain_ascii(const icu::UnicodeString& text) {
  for (int32_t i = 0; i < text.length(); ++i)
    if (text.charAt(i) >= 0x80) return false;
  return true;
}

struct SpoofCloser {
  void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// The confusable skeleton of Unicode's security mechanisms (each character
// as the prototype of the characters it looks like), then case folded, since
// prototypes may be capitals.
icu::UnicodeString skeleton(const icu::UnicodeString& text) {
  // The checker is built once, on first use, and then shared by all calls; a failed opening leaves
  // it null for good.
  static const std::unique_ptr<USpoofChecker, SpoofCloser> checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* made = uspoof_open(&status);
    if (U_FAILURE(status)) {
      if (made) uspoof_close(made);
      made = nullptr;
    }
    return std::unique_ptr<USpoofChecker, SpoofCloser>(made);
  }();
  // Without a skeleton the folded text is returned, so reads_alike falls back to plain equality of
  // the folded forms.
  if (!checker) return text;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out;
  uspoof_getSkeletonUnicodeString(checker.get(), 0, text, out, &status);
  if (U_FAILURE(status)) return text;
  return out.foldCase();
}

// Combining marks one character may carry and still be shown as it is.
constexpr std::size_t max_marks_shown = 3;

}  // namespace

bool draws_nothing(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  // Values beyond Unicode count as invisible here, while the two tests below answer false for
  // them.
  if (c > 0x10ffff) return true;
  if (c == 0x2800 || c == 0x1d159) return true;  // blank Braille pattern, null notehead
  return u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || category_draws_nothing(u_charType(code));
}

bool is_space_separator(char32_t c) {
  return c <= 0x10ffff && u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool is_combining_mark(char32_t c) {
  if (c > 0x10ffff) return false;
  const std::int8_t category = u_charType(static_cast<UChar32>(c));
  return category == U_NON_SPACING_MARK || category == U_COMBINING_SPACING_MARK || category == U_ENCLOSING_MARK;
}

bool reads_alike(std::string_view a, std::string_view b) {
  const icu::UnicodeString first = folded(a);
  const icu::UnicodeString second = folded(b);
  if (first == second) return true;
  // Skeletons also merge ordinary letters, with "m" turning into "rn", so without this line
  // "modem" and "modern" would read alike. A Latin name and one with a Cyrillic lookalike letter
  // still go on to the skeleton.
  if (plain_ascii(first) && plain_ascii(second)) return false;
  return skeleton(first) == skeleton(second);
}

std::string shown_escaped(std::string_view text) {
  const bool utf8 = is_valid_utf8(text);
  struct Piece {
    std::size_t at;
    std::size_t length;
    char32_t c;
    bool escaped = false;
  };
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    char32_t c = static_cast<unsigned char>(text[i]);
    if (utf8) {
      UChar32 code = 0;
      // This macro does not check its input, which is why it runs only on text that passed
      // is_valid_utf8. In other text each byte becomes a piece of its own.
      U8_NEXT_UNSAFE(text.data(), i, code);
      c = static_cast<char32_t>(code);
    } else {
      ++i;
    }
    pieces.push_back({at, i - at, c});
  }
  const auto space = [&](std::size_t k) { return k < pieces.size() && is_space_separator(pieces[k].c); };
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    Piece& piece = pieces[k];
    // Only a single ordinary space between two non-space characters stays: "a b" is unchanged, "a
    // b" becomes "a%20%20b", and spaces at either end are escaped.
    const bool lone_space = piece.c == ' ' && k > 0 && k + 1 < pieces.size() && !space(k - 1) && !space(k + 1);
    piece.escaped = (!utf8 && piece.c >= 0x80) || draws_nothing(piece.c) || (space(k) && !lone_space);
  }
  // Each run of marks with the character before it.
  for (std::size_t k = 0; k < pieces.size();) {
    if (!utf8 || !is_combining_mark(pieces[k].c)) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < pieces.size() && is_combining_mark(pieces[end].c)) ++end;
    // Marks need a visible character to sit on, so a run at the start, after a space or after an
    // escaped piece is escaped. This relies on the first pass having settled the piece before the
    // run.
    const bool carried = k > 0 && !pieces[k - 1].escaped && !space(k - 1);
    // The run is treated as a whole: three marks on a letter are shown, but with four, all four
    // are escaped and the letter stays.
    if (!carried || end - k > max_marks_shown)
      for (std::size_t m = k; m < end; ++m) pieces[m].escaped = true;
    k = end;
  }
  std::string out;
  for (const Piece& piece : pieces) {
    if (piece.escaped)
      out += percent_encode(text.substr(piece.at, piece.length));
    else
      out.append(text.substr(piece.at, piece.length));
  }
  return out;
}

}  // namespace tc
