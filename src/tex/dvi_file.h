// What of a DVI file tells whether dvips's PostScript for it is dvips's own:
// the file's specials, which can carry PostScript of the document's, and the
// time TeX wrote into its preamble.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct dvi_summary {
    std::string comment;                // the preamble's, " TeX output YYYY.MM.DD:HHMM"
    std::vector<std::string> specials;  // every \special's text, in order
};

// The bytes of parameters after a DVI command of fixed length (bop's 44
// among them); -1 for the others (specials and font definitions, read
// apart) and undefined codes.
int dvi_parameter_bytes(int op);

// Walks the DVI file's commands; none when it is not a well-formed DVI file.
std::optional<dvi_summary> read_dvi_summary(const std::string& bytes);

// Whether dvips turns this special into PostScript of its own making (see
// below).
bool dvips_own_special(const std::string& special);

// Whether dvips turns every one of these specials into PostScript of its own
// making: LaTeX's l3backend header (from the TeX tree), the paper size, and
// colour changes to a colour of a known model given by numbers or named in
// dvips's colour header. Anything else (literal PostScript, a file of the
// document's, a colour that is a PostScript name of the document's choice)
// is not.
bool dvips_own_specials(const std::vector<std::string>& specials);
