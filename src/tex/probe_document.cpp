#include "probe_document.h"

#include <map>

#include "document.h"

std::string context_path::key() const {
    std::string k = job_environment;
    for (const std::string& e : inner)
        k += "/" + e;
    return k;
}

namespace {

// What an environment needs after \begin{name} before its body.
std::string probe_arguments(const std::string& environment) {
    static const std::map<std::string, std::string> args = {
        {"array", "{c}"},   {"subarray", "{c}"},  {"tabular", "{c}"},   {"alignat", "{1}"},
        {"alignat*", "{1}"}, {"alignedat", "{1}"}, {"xalignat", "{1}"}, {"xalignat*", "{1}"},
        {"xxalignat", "{1}"},
    };
    const auto it = args.find(environment);
    return it == args.end() ? "" : it->second;
}

std::string char_codes(const std::string& name) {
    std::string codes;
    for (const char c : name)
        codes += (codes.empty() ? "" : ",") + std::to_string(static_cast<unsigned char>(c));
    return codes;
}

// The lists TeX holds when the document starts: material that the
// preamble put on the first page, or a mode it left open, would be on a
// lone run's page and on the first page only of a shared run.
const char* const lists_probe =
    "\\immediate\\write-1{mrprobe:lists}\\showboxdepth=1000 \\showboxbreadth=1000 "
    "\\showlists\\immediate\\write-1{mrprobe:lists:end}%\n";

// Written after the lists: the helpers. Meanings are printed while every
// character is a letter: TeX then puts a space after every control
// sequence it prints (after \@ too, not only after \alpha), so that a body
// can be read back into words. A word goes to the writer in braces (in an
// alignment cell, \cr or & read as an undelimited argument would end the
// cell) and never through an \edef (where a word \let to # is an error).
// Everything goes to <jobname>.mrp, one item a line: a line end or
// carriage return in an item (LaTeX's own messages hold ^^J) is written as
// ^^J or ^^M, or the rest of the item would be lost to the reader.
const char* const probe_helpers = R"(\newlinechar=-1 %
\ExplSyntaxOn
\iow_new:N \g__mrprobe_iow
\iow_open:Nn \g__mrprobe_iow { \c_sys_jobname_str .mrp }
\str_new:N \l__mrprobe_line_str
\cs_new_protected:Npn \__mrprobe_put:x #1
  {
    \str_set:Nx \l__mrprobe_line_str {#1}
    \exp_args:NNxx \str_replace_all:Nnn \l__mrprobe_line_str { \char_generate:nn {10} {12} }
      { \c_circumflex_str \c_circumflex_str J }
    \exp_args:NNxx \str_replace_all:Nnn \l__mrprobe_line_str { \char_generate:nn {13} {12} }
      { \c_circumflex_str \c_circumflex_str M }
    \iow_now:Nx \g__mrprobe_iow { \l__mrprobe_line_str }
  }
\cs_new_protected:Npn \__mrprobe_write:nn #1#2 { \__mrprobe_put:x { W ~ #1 ~ \token_to_meaning:N #2 } }
\cs_new:Npn \__mrprobe_char:n #1 { \char_generate:nn {#1} { \int_compare:nNnTF {#1} = {32} {10} {12} } }
\cs_new_protected:Npn \__mrprobe_ask:nn #1#2
  {
    \if_cs_exist:w \clist_map_function:nN {#2} \__mrprobe_char:n \cs_end:
      \exp_args:Nno \__mrprobe_write:nn {#1} { \cs:w \clist_map_function:nN {#2} \__mrprobe_char:n \cs_end: }
    \else:
      \__mrprobe_put:x { W ~ #1 ~ undefined }
    \fi:
  }
\cs_new_protected:Npn \__mrprobe_letters:
  { \int_step_inline:nnn {0} {255} { \char_set_catcode_letter:n {##1} } }
\cs_new:Npn \__mrprobe_cat:n #1 { ~ \char_value_catcode:n {#1} }
\cs_new:Npn \__mrprobe_math:n #1 { ~ \char_value_mathcode:n {#1} }
\cs_new_protected:Npn \__mrprobe_codes:
  {
    \__mrprobe_put:x { K \int_step_function:nnnN {0} {1} {255} \__mrprobe_cat:n }
    \__mrprobe_put:x { M \int_step_function:nnnN {0} {1} {127} \__mrprobe_math:n }
  }
\cs_new_protected:Npn \__mrprobe_toks:nN #1#2
  { \group_begin: \__mrprobe_letters: \__mrprobe_put:x { T ~ #1 ~ \exp_not:V #2 } \group_end: }
\cs_new_protected:Npn \__mrprobe_meaning:nc #1#2
  { \group_begin: \__mrprobe_letters: \__mrprobe_put:x { S ~ #1 ~ \token_to_meaning:c {#2} } \group_end: }
\cs_new_protected:Npn \__mrprobe_value:nN #1#2 { \__mrprobe_put:x { S ~ #1 ~ \int_use:N #2 } }
\cs_new_protected:Npn \__mrprobe_hook:n #1
  {
    \__mrprobe_meaning:nc { hook:#1 } { __hook \c_space_tl #1 }
    \__mrprobe_meaning:nc { hooktop:#1 } { __hook_toplevel \c_space_tl #1 }
    \__mrprobe_meaning:nc { hooknext:#1 } { __hook_next \c_space_tl #1 }
    \hook_if_empty:nTF {#1} { \__mrprobe_put:x { H ~ #1 ~ 1 } } { \__mrprobe_put:x { H ~ #1 ~ 0 } }
  }
\cs_new_protected:Npn \__mrprobe_state:
  {
    \clist_map_inline:nn
      {
        @oddhead, @evenhead, @oddfoot, @evenfoot, if@specialpage, @outputpage, @makecol,
        @opcol, @startcolumn, @specialoutput, @doclearpage, @combinefloats, @makespecialcolbox,
        @outputdblcol, @texttop, @textbottom, @begindvi, shipout, clearpage, newpage,
        setcounter, enddocument, @enddocumenthook, @currlist, @deferlist, @dbldeferlist,
        @toplist, @botlist, @midlist, @dbltoplist, @freelist
      }
      { \__mrprobe_meaning:nc {##1} {##1} }
    \__mrprobe_toks:nN { output } \output
    \__mrprobe_toks:nN { everyjob } \everyjob
    \__mrprobe_toks:nN { everyeof } \everyeof
    \__mrprobe_toks:nN { everymath } \everymath
    \__mrprobe_toks:nN { everydisplay } \everydisplay
    \__mrprobe_toks:nN { everyhbox } \everyhbox
    \__mrprobe_toks:nN { everyvbox } \everyvbox
    \__mrprobe_toks:nN { everycr } \everycr
    \__mrprobe_toks:nN { everypar } \everypar
    \__mrprobe_value:nN { globaldefs } \globaldefs
    \__mrprobe_value:nN { endlinechar } \endlinechar
    \__mrprobe_value:nN { escapechar } \escapechar
    \__mrprobe_value:nN { insertpenalties } \insertpenalties
    \__mrprobe_value:nN { deadcycles } \deadcycles
    \seq_if_exist:NT \g__hook_all_seq { \seq_map_function:NN \g__hook_all_seq \__mrprobe_hook:n }
  }
\cs_new_protected:Npn \__mrprobe_context:n #1
  { \iow_log:x { mrprobe:context:#1 } \__mrprobe_put:x { C ~ #1 } }
\cs_new_protected:Npn \__mrprobe_done:n #1
  { \__mrprobe_put:x { E ~ #1 } \iow_log:x { mrprobe:done:#1 } }
\cs_new_protected:Npn \__mrprobe_end:
  { \__mrprobe_put:x { END } \iow_close:N \g__mrprobe_iow }
\cs_new_eq:NN \MRPROBEask \__mrprobe_ask:nn
\cs_new_eq:NN \MRPROBEletters \__mrprobe_letters:
\cs_new_eq:NN \MRPROBEwrite \__mrprobe_write:nn
\cs_new_eq:NN \MRPROBEcodes \__mrprobe_codes:
\cs_new_eq:NN \MRPROBEstate \__mrprobe_state:
\cs_new_eq:NN \MRPROBEcontext \__mrprobe_context:n
\cs_new_eq:NN \MRPROBEdone \__mrprobe_done:n
\cs_new_eq:NN \MRPROBEend \__mrprobe_end:
\ExplSyntaxOff
\def\MRPROBEactive#1#2{\begingroup\lccode`\~=#2\relax\lowercase{\endgroup\MRPROBEwrite{#1}{~}}}%
)";

// The words, asked by their character codes (a word that does not exist
// is reported undefined, and not made); an active character through
// \lowercase with its \lccode.
std::string asking_code(const std::vector<std::string>& words) {
    std::string asks = "\\def\\MRPROBEasks{%\n";
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& key = words[i];
        const std::string n = std::to_string(i);
        if (key.size() >= 1 && key[0] == '\\')
            asks += "\\MRPROBEask{" + n + "}{" + char_codes(key.substr(1)) + "}%\n";
        else if (key.size() == 1)
            asks += "\\MRPROBEactive{" + n + "}{" +
                    std::to_string(static_cast<unsigned char>(key[0])) + "}%\n";
    }
    return asks + "}%\n\\def\\MRPROBErun{\\begingroup\\MRPROBEletters\\MRPROBEasks\\endgroup}%\n";
}

// One context: its environments opened as a job opens them (after the
// resets the shared document makes before each page), the codes and the
// meanings asked in there, and the environments closed again.
std::string context_code(const context_path& path, std::size_t number) {
    const std::string n = std::to_string(number);
    std::string code = "\\setcounter{page}{1}\\setcounter{equation}{0}\n\\MRPROBEcontext{" + n + "}%\n";
    std::vector<std::string> environments;
    if (!path.job_environment.empty())
        environments.push_back(path.job_environment);
    environments.insert(environments.end(), path.inner.begin(), path.inner.end());
    for (const std::string& e : environments)
        code += "\\begin{" + e + "}" + probe_arguments(e) + "%\n";
    code += "\\MRPROBEcodes\n\\MRPROBErun\n";
    for (auto e = environments.rbegin(); e != environments.rend(); ++e)
        code += "\\end{" + *e + "}%\n";
    return code + "\\MRPROBEdone{" + n + "}%\n\\clearpage\n";
}

}  // namespace

std::string probe_document(const std::string& preamble, const probe_request& request) {
    // The start of a shared document without pages: the preamble runs in
    // the state it runs in for the jobs.
    std::string doc = shared_document(preamble, {});
    doc.erase(doc.rfind("\\end{document}"));
    doc += lists_probe;
    doc += probe_helpers;
    doc += "\\MRPROBEcontext{0}%\n";
    if (request.run_state)
        doc += "\\MRPROBEstate\n";
    doc += "\\MRPROBEdone{0}%\n";
    doc += asking_code(request.words);
    for (std::size_t c = 0; c < request.contexts.size(); ++c)
        doc += context_code(request.contexts[c], c + 1);
    return doc + "\\MRPROBEend\n\\end{document}\n";
}
