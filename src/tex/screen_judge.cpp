/*
 * Decides whether one formula job may run in the shared document, using the meanings the probes
 * merged into table_. The checks run in a fixed order and the first one that fails gives the
 * verdict. The environment must be a job environment, the preamble must raise no problem, and the
 * job's context must be probed. The walk must raise no refusal, and every list TeX inserts by
 * itself must pass judge_word. The formula must not end in a token that reads on. Each word the
 * walk found must have a known meaning and pass the per-word checks.
 */
#include "formula_walk.h"
#include "meaning_screen.h"
#include "primitives.h"
#include "vetted.h"

verdict meaning_screen::judge(const screen_job& job) const {
    const std::string& formula = job.formula;
    const std::string& environment = job.environment;
    if (!job_environments().count(environment))
        return {false, "environment " + environment + " is not one a shared run sets as alone"};
    {
        const std::string problem = preamble_problem();
        if (!problem.empty())
            return {false, problem};
    }
    // The job's own context is its environment with no inner environments.
    const context_path job_context{environment, {}};
    const context_meanings* cm = find_context(table_, job_context);
    if (!cm || !cm->seen || cm->failed)
        return {false, "no meanings in " + environment};
    const formula_walk w = walk_formula(formula, environment, cm->catcodes, &cm->mathcodes);
    if (!w.refusal.empty())
        return {false, w.refusal, w.refusal_fails};
    // What TeX inserts by itself runs in every job.
    for (const char* list : inserted_lists) {
        // An inserted token list is judged as a word whose key is its name prefixed with "!".
        const verdict v = judge_word("!" + std::string(list), job_context);
        if (!v.safe)
            return {false, "\\" + v.reason};
    }
    // The formula's last token must not take what follows it in the
    // document (the environment's end) as its argument.
    {
        // The formula is tokenized with the job context's own category codes, so its last token is
        // the one TeX would read.
        const std::vector<tex_token> tokens = tokenize(formula, cm->catcodes);
        auto last = tokens.rbegin();
        while (last != tokens.rend() && (last->kind == token_kind::space || last->kind == token_kind::comment))
            ++last;
        if (last != tokens.rend()) {
            if (last->kind == token_kind::character &&
                (last->cat == tex_category::superscript || last->cat == tex_category::subscript))
                return {false, "the formula ends with ^ or _, which would take the document's next token"};
            // The meaning is looked up in the context where the walk's last word runs, not
            // necessarily the job's own context.
            if (is_control_sequence(*last) && !w.words.empty()) {
                const auto& [key, where] = w.words.back();
                const auto& here = meanings_of(where);
                const auto it = here.find(key);
                if (it != here.end()) {
                    const tex_meaning m = parse_meaning(it->second);
                    // A word reads on when it is a macro with parameters, a primitive that is not
                    // classed as typesetting, or one of the listed primitives that take the
                    // material after them.
                    const bool takes = (m.kind == meaning_kind::macro && !m.parameters.empty()) ||
                                       (m.kind == meaning_kind::primitive &&
                                        classify_primitive(m.name) != primitive_class::typeset) ||
                                       (m.kind == meaning_kind::primitive &&
                                        (m.name == "left" || m.name == "right" || m.name == "middle" ||
                                         m.name == "mathaccent" || m.name == "radical" ||
                                         m.name == "hbox" || m.name == "vbox" || m.name == "mathchoice"));
                    // a robust command: its inner command is the one that reads
                    bool robust_takes = false;
                    // A macro whose body starts with "\protect " is treated as robust. Its inner
                    // command is asked under the key plus a trailing space, and it reads on when
                    // that meaning is absent or has parameters.
                    if (m.kind == meaning_kind::macro && m.body.compare(0, 9, "\\protect ") == 0) {
                        const auto inner = here.find(key + " ");
                        robust_takes = inner == here.end() ||
                                       !parse_meaning(inner->second).parameters.empty();
                    }
                    if (takes || robust_takes)
                        return {false, "the formula ends with " + key + ", which would read on into the document"};
                }
            }
        }
    }
    // first_refusal keeps the first "not asked" verdict and is returned only when no other refusal
    // comes, so a definite reason from a later word takes precedence.
    verdict first_refusal{true, "ok"};
    for (std::size_t i = 0; i < w.words.size(); ++i) {
        const auto& [key, where] = w.words[i];
        const context_meanings* here = find_context(table_, where);
        if (!here || !here->seen || here->failed)
            return {false, "no meanings in " + where.key()};
        const auto it = here->meanings.find(key);
        if (it == here->meanings.end())
            return {false, key + " not asked in " + where.key()};
        // An undefined word that the walk recorded as an environment end in that same context is
        // allowed.
        if (it->second == "undefined" && w.environment_ends.count({key, where.key()}))
            continue;
        if (it->second == "undefined")
            return {false, key + ": undefined (in " + where.key() + ")", true};
        const vetted_word* vetted = find_vetted(it->second);
        // (a word that reads an optional argument only where it is not
        // written must be written so; the shared document stops the rest)
        if (next_token_demanded(vetted) == "{" && !w.brace_next[i])
            return {false, key + " without a { right after it"};
        if (!vetted) {
            // What a formula may spell itself: no definitions, conditionals
            // or groups of its own beyond braces and environments.
            const tex_meaning m = parse_meaning(it->second);
            if (m.kind == meaning_kind::primitive &&
                classify_primitive(m.name) != primitive_class::typeset)
                return {false, key + " is \\" + m.name + ", which a formula may not use itself"};
            if (m.kind == meaning_kind::char_let &&
                (m.name == "begin-group character" || m.name == "end-group character"))
                return {false, key + " opens or closes a group outside the formula's braces"};
        }
        const verdict v = judge_word(key, where);
        if (!v.safe) {
            // A word not asked is there because another word of the job
            // stopped the questions: tell that one.
            if (v.reason.find(" not asked") == std::string::npos)
                return v;
            if (first_refusal.safe)
                first_refusal = v;
        }
    }
    return first_refusal;
}
