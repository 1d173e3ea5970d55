// Judging text that comes from outside before it stands beside our own: which
// characters cannot be seen where they are drawn, and which texts a reader
// cannot tell apart. Built on the Unicode data of the system's ICU.
#pragma once

#include <string>
#include <string_view>

namespace tc {

// Characters that draw nothing, or only blank, or that change how the text
// around them reads: controls, format characters, line and paragraph
// separators, every default-ignorable code point (zero-width characters,
// variation selectors, the Hangul fillers among them), unassigned and
// private-use code points, and the symbols drawn as blank (the blank Braille
// pattern, the null notehead). Spaces are not among them.
bool draws_nothing(char32_t c);

// Unicode's space separators (category Zs), the plain space among them.
bool is_space_separator(char32_t c);

// Combining marks (categories Mn, Mc, Me): drawn on the character before them.
bool is_combining_mark(char32_t c);

// True for texts a reader takes for the same: their compatibility forms
// (full-width letters, the no-break space, ligatures) read as the plain
// ones, invisible characters are left out, every run of white space counts
// as one space, white space at the ends and letter case do not count, and
// letters of other scripts that look like those of the other text (a
// Cyrillic "о" beside a Latin "o") count as those. Two texts that are both
// plain ASCII after that are alike only when equal: distinct ASCII names
// ("Modem", "Modern") stay distinct. Bytes that are not UTF-8 read as U+FFFD.
bool reads_alike(std::string_view a, std::string_view b);

// Text from outside as a question shows it, percent-escaped wherever it could
// hide, pad or shape the text around it: bytes that are not UTF-8; characters
// that draw nothing or only blank (draws_nothing); every space but a single
// plain one between two other characters (a run of spaces or blanks could
// push words of its choosing onto a line of their own); and combining marks
// with no shown character before them, or more than three on one (enough for
// the accents, vowel signs and stacks of real scripts, too few to draw over
// the lines around them). Everything else stands as it is.
std::string shown_escaped(std::string_view text);

}  // namespace tc
