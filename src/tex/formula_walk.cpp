/*
 * Tokenizes a formula with the given category codes and walks its tokens once, recording what a
 * later judgement needs: each control sequence (as cs_key) and some characters as words, each
 * tagged with its context and whether a { follows; every context path met; and the end names of
 * environments the formula opens. The walk tracks brace depth, a stack of inner environments with
 * the depth where each opened, and optional-argument brackets. Problems do not stop the walk:
 * refuse keeps only the first reason and its flag, and the closing checks run after the last
 * token.
 */
#include "formula_walk.h"

#include "meaning.h"
#include "vetted.h"

namespace {

// Words after which a [ is a delimiter, not an optional argument.
bool takes_delimiter(const std::string& name) {
    // After these words a [ leaves after_word false, so it is never tracked as an optional
    // argument.
    static const std::set<std::string> names = {
        "left", "right", "middle", "big", "Big", "bigg", "Bigg", "bigl", "bigr", "Bigl",
        "Bigr", "biggl", "biggr", "Biggl", "Biggr", "bigm", "Bigm", "biggm", "Biggm"};
    return names.count(name) > 0;
}

}  // namespace

formula_walk walk_formula(const std::string& formula, const std::string& environment,
                          const catcode_table& catcodes, const std::array<long, 128>* mathcodes) {
    formula_walk w;
    const std::vector<tex_token> tokens = tokenize(formula, catcodes);
    const auto rows = job_environments().find(environment);
    // The job's environment must be in job_environments(), and its bool value there decides
    // whether a top-level & is allowed.
    const bool job_rows = rows != job_environments().end() && rows->second;
    // The job's environment plus the stack of environments opened inside the formula; each
    // distinct path is inserted into w.contexts.
    context_path here{environment, {}};
    w.contexts.insert(here);
    // Kept in step with here.inner: each is pushed and popped together, so back() is safe whenever
    // inner is not empty.
    std::vector<int> env_depth;  // brace depth where each inner environment opened
    int depth = 0;
    // A [ right after a word that may read an optional argument: its ] must
    // come in the formula at the same depth, or the argument would run on
    // into the next job (\sqrt[ at the end of a formula).
    std::vector<int> open_brackets;
    // True right after a control word that may read an optional argument, and kept across spaces,
    // so "\sqrt [3]" still counts.
    bool after_word = false;
    const auto add_word = [&w](std::string key, const context_path& where, bool brace_next) {
        w.words.emplace_back(std::move(key), where);
        w.brace_next.push_back(brace_next);
    };
    // Only the first call sets the reason and its fails flag; later calls change nothing, so the
    // walk can go on gathering words.
    const auto refuse = [&w](const std::string& why, bool fails = false) {
        if (w.refusal.empty()) {
            w.refusal = why;
            w.refusal_fails = fails;
        }
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const tex_token& t = tokens[i];
        const bool word_before = after_word;
        after_word = t.kind == token_kind::space && after_word;
        // This runs for every token, before the ^^ check, and sees depth before this token changes
        // it.
        if (t.kind == token_kind::character && t.name == "[" && word_before)
            open_brackets.push_back(depth);
        else if (t.kind == token_kind::character && t.name == "]" && !open_brackets.empty() &&
                 open_brackets.back() == depth)
            open_brackets.pop_back();
        else if (t.kind == token_kind::character && t.cat == tex_category::end_group &&
                 !open_brackets.empty() && open_brackets.back() >= depth)
            refuse("an optional argument [ that its group closes before its ]");
        // A token written with ^^ is refused and examined no further.
        if (t.via_carets) {
            refuse("^^ notation at byte " + std::to_string(t.begin));
            continue;
        }
        switch (t.kind) {
        case token_kind::paragraph:
            refuse("an empty line (\\par)");
            continue;
        case token_kind::end_of_line:
            refuse("an end-of-line character inside a line");
            continue;
        case token_kind::ignored:
            refuse("an ignored character");
            continue;
        case token_kind::comment:
            // Only a comment ending at the formula's end, when the formula has no final line feed,
            // is refused; earlier comments are skipped.
            if (t.end >= formula.size() && (formula.empty() || formula.back() != '\n'))
                refuse("a comment on the last line would hide the environment's end");
            continue;
        case token_kind::space:
            continue;
        case token_kind::character: {
            const auto c = static_cast<unsigned char>(t.name[0]);
            switch (t.cat) {
            case tex_category::letter:
            case tex_category::other:
                if (c >= 128)
                    refuse("a non-ASCII character");
                else if (!mathcodes || (*mathcodes)[c] == 0x8000)
                    add_word(std::string(1, static_cast<char>(c)), here, false);
                break;
            case tex_category::begin_group: ++depth; break;
            case tex_category::end_group:
                // A } may not drop below the depth at which the innermost inner environment
                // opened, as in "{\begin{x}}", where depth falls from 1 to 0.
                if (--depth < 0 || (!env_depth.empty() && depth < env_depth.back()))
                    refuse("a } that closes a group the formula did not open", true);
                break;
            case tex_category::alignment:
                // Outside every group and environment of the formula, in a
                // job without rows, TeX has no alignment to give it to; in
                // braces a macro may have made one (plain \matrix{a&b}).
                if (!job_rows && here.inner.empty())
                    refuse("& outside rows", depth == 0);
                break;
            case tex_category::superscript:
            case tex_category::subscript:
            case tex_category::space:
                break;
            case tex_category::math_shift: refuse("$ (a change of mode)"); break;
            case tex_category::parameter: refuse("# (a parameter character)"); break;
            case tex_category::active:
                // An active character runs its meaning in the run's state, as a
                // word does (LaTeX's ~ is \nobreakspace{}): asked and judged as
                // one. A byte the input encoding made active reads the bytes
                // after it: refused, as every non-ASCII character is.
                if (c >= 128)
                    refuse("a non-ASCII character");
                else
                    add_word(std::string(1, static_cast<char>(c)), here, false);
                break;
            // Any category not listed above is refused with its number.
            default: refuse("a character of category " + std::to_string(static_cast<int>(t.cat)));
            }
            continue;
        }
        case token_kind::control_word:
        case token_kind::control_symbol:
            break;
        }
        // A control token with an empty name is refused and not recorded.
        if (t.name.empty()) {
            refuse("a backslash at the end runs into the document");
            continue;
        }
        if (t.kind == token_kind::control_word && (t.name == "begin" || t.name == "end")) {
            // \begin{name} / \end{name}: the name as characters in braces.
            std::string name;
            std::size_t j = i + 1;
            // The name must start with a { not written with ^^, then hold only letters and *, up
            // to its }.
            bool ok = j < tokens.size() && tokens[j].kind == token_kind::character &&
                      tokens[j].cat == tex_category::begin_group && !tokens[j].via_carets;
            for (++j; ok && j < tokens.size(); ++j) {
                const tex_token& u = tokens[j];
                if (u.via_carets || u.kind != token_kind::character) {
                    ok = false;
                    break;
                }
                if (u.cat == tex_category::end_group)
                    break;
                if (u.cat != tex_category::letter && !(u.cat == tex_category::other && u.name == "*")) {
                    ok = false;
                    break;
                }
                name += u.name;
            }
            // The loop leaves j on the closing }; running out of tokens, or "\begin{}", refuses.
            if (!ok || j >= tokens.size() || name.empty()) {
                refuse("\\" + t.name + " without an environment name in braces", true);
                continue;
            }
            // Skipping to the } keeps the name's characters from being read as words.
            i = j;
            // The job is maths already: a display of its own is an error.
            if (t.name == "begin" && name != "math" && job_environments().count(name))
                refuse("\\begin{" + name + "} inside the formula's maths", true);
            if (t.name == "begin") {
                // The end key is recorded twice, in the outer context and then in the new inner
                // one, with environment_ends given each context's key.
                add_word("\\begin", here, false);
                add_word(cs_key(name), here, false);
                add_word(cs_key("end" + name), here, false);
                w.environment_ends.emplace(cs_key("end" + name), here.key());
                here.inner.push_back(name);
                env_depth.push_back(depth);
                w.contexts.insert(here);
                add_word(cs_key("end" + name), here, false);
                w.environment_ends.emplace(cs_key("end" + name), here.key());
            } else {
                // \end must match the innermost open name at the same brace depth as its \begin,
                // so "\begin{a}{\end{a}}" is refused.
                if (here.inner.empty() || here.inner.back() != name || env_depth.back() != depth) {
                    refuse("\\end{" + name + "} does not close what the formula opened", true);
                    continue;
                }
                add_word("\\end", here, false);
                here.inner.pop_back();
                env_depth.pop_back();
            }
            continue;
        }
        // \[ and \] are refused, but still recorded as words below.
        if (t.kind == token_kind::control_symbol && (t.name == "[" || t.name == "]"))
            refuse("\\" + t.name + " (display maths) inside the formula's maths", true);
        std::size_t next = i + 1;
        // Comments between a control sequence and a { do not stop the { from counting as its next
        // token.
        while (next < tokens.size() && tokens[next].kind == token_kind::comment)
            ++next;
        add_word(cs_key(t.name), here,
                 next < tokens.size() && tokens[next].kind == token_kind::character &&
                     tokens[next].cat == tex_category::begin_group && !tokens[next].via_carets);
        // Control symbols and delimiter words clear after_word, so a [ after them is not tracked.
        after_word = t.kind == token_kind::control_word && !takes_delimiter(t.name);
    }
    // These closing checks record a reason only when no token was refused earlier.
    if (!open_brackets.empty())
        refuse("an optional argument [ without its ]: it would read on into the next job");
    if (depth > 0)
        refuse("a { the formula does not close", true);
    if (!here.inner.empty())
        refuse("\\begin{" + here.inner.back() + "} without its \\end", true);
    // The words, brace_next flags, contexts and environment ends are filled in even when there is
    // a refusal.
    return w;
}
