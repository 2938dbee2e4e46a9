#include "meaning_screen.h"

#include <algorithm>
#include <set>

#include "meaning.h"
#include "vetted.h"

const char* const inserted_lists[6] = {"everymath", "everydisplay", "everyhbox",
                                       "everyvbox", "everycr",      "everypar"};

meaning_screen::meaning_screen(const meaning_table& table) : table_(table) {}

namespace {

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

// The words that some known macro assigns (\def, \let, \chardef ... targets).
std::set<std::string> assigned_somewhere(const meaning_map& meanings) {
    std::set<std::string> out;
    for (const auto& [key, text] : meanings) {
        const direct_judgement& d = judged_direct(key, text);
        if (d.status != direct_judgement::macro)
            continue;
        const std::set<std::string> own = defined_here(d, meanings);
        out.insert(own.begin(), own.end());
    }
    return out;
}

namespace {

// The words a macro's followed spots read (every reading), in order.
std::vector<std::string> words_read(const direct_judgement& d, const std::vector<follow>& how) {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < d.tokens.spots.size(); ++k)
        if (how[k] != follow::no)
            for (const auto& r : d.tokens.spots[k].readings)
                out.insert(out.end(), r.begin(), r.end());
    return out;
}

// Whether a body names a word that vetted code trusts: reading it is
// harmless, but whether a body only reads a word is not always plain.
std::string names_trusted_word(const direct_judgement& d) {
    for (const printed_spot& sp : d.tokens.spots)
        for (const auto& r : sp.readings)
            for (const std::string& w : r)
                if (trusted_words().count(w))
                    return "names " + w + ", which only vetted code may";
    return "";
}

}  // namespace

// What judging a word of a context needs of it, worked out once.
const meaning_screen::analysed_word& meaning_screen::analysed(context_state& st, const std::string& key) const {
    const auto found = st.analysed.find(key);
    if (found != st.analysed.end())
        return found->second;
    analysed_word a;
    const auto it = st.meanings.find(key);
    if (it != st.meanings.end()) {
        const direct_judgement& d = judged_direct(key, it->second);
        if (d.status == direct_judgement::unsafe) {
            a.problem = d.reason;
        } else if (d.status == direct_judgement::macro) {
            a.problem = balance_problem(d, st.meanings);
            if (a.problem.empty() && !find_vetted(it->second))
                a.problem = names_trusted_word(d);
            if (a.problem.empty()) {
                if (!st.have_assigned) {
                    st.assigned = assigned_somewhere(st.meanings);
                    st.have_assigned = true;
                }
                a.how = followed_spots(d, st.meanings, &st.assigned);
                a.reads = words_read(d, a.how);
                a.macro = true;
                a.direct = &d;
            }
        }
    }
    return st.analysed.emplace(key, std::move(a)).first->second;
}

// The unsafe words of one context, with why (a direct reason or "via \x"):
// direct checks, then a fixed point over macro bodies. With `pending`, a
// word not asked yet may still be safe (the next round tells); without, it
// is unsafe. Only what `key` reaches is judged, once: a word's verdict
// depends on the words it reads alone, so what is judged stays judged.
void meaning_screen::judge_reach(context_state& st, const std::string& key, bool pending) const {
    std::set<std::string>& judged = pending ? st.judged_pending : st.judged;
    std::map<std::string, std::string>& unsafe = pending ? st.unsafe_pending : st.unsafe;
    if (judged.count(key))
        return;
    // The words not judged yet that `key` reaches (those judged before
    // reach only judged words).
    std::vector<std::string> fresh;
    std::vector<std::string> stack = {key};
    std::set<std::string> seen;
    while (!stack.empty()) {
        const std::string w = std::move(stack.back());
        stack.pop_back();
        if (judged.count(w) || !seen.insert(w).second || !st.meanings.count(w))
            continue;
        fresh.push_back(w);
        const analysed_word& a = analysed(st, w);
        stack.insert(stack.end(), a.reads.rbegin(), a.reads.rend());
    }
    std::sort(fresh.begin(), fresh.end());
    std::vector<const std::string*> macros;
    for (const std::string& w : fresh) {
        const analysed_word& a = analysed(st, w);
        if (!a.problem.empty())
            unsafe[w] = a.problem;
        else if (a.macro)
            macros.push_back(&w);
    }
    const meaning_map& meanings = st.meanings;
    for (bool changed = true; changed;) {
        changed = false;
        for (const std::string* k : macros) {
            const std::string& key_now = *k;
            if (unsafe.count(key_now))
                continue;
            const analysed_word& a = analysed(st, key_now);
            const direct_judgement& d = *a.direct;
            std::string why;
            std::string fallback;  // an undefined word: told only when nothing worse is found
            const std::vector<follow>& how = a.how;
            for (std::size_t j = 0; j < d.tokens.spots.size(); ++j) {
                if (how[j] == follow::no)
                    continue;
                const printed_spot& sp = d.tokens.spots[j];
                bool some_possible = false;
                std::string missing;
                for (const auto& r : sp.readings) {
                    bool defined = true, possible = true;
                    for (const std::string& w : r) {
                        if (scratch_words().count(w))
                            continue;
                        const auto it = meanings.find(w);
                        if (it == meanings.end()) {
                            defined = false;
                            possible = possible && pending;
                            if (missing.empty())
                                missing = w + " not asked";
                        } else if (it->second == "undefined") {
                            defined = possible = false;
                            if (missing.empty())
                                missing = w + " undefined";
                        }
                    }
                    some_possible = some_possible || possible;
                    if (!defined)
                        continue;
                    for (const std::string& w : r)
                        if (why.empty() && unsafe.count(w))
                            why = "via " + w;
                }
                if (!some_possible && fallback.empty() && how[j] == follow::yes)
                    fallback = "uses " + missing;
                if (!why.empty())
                    break;
            }
            if (why.empty())
                why = fallback;
            if (!why.empty()) {
                unsafe[key_now] = why;
                changed = true;
            }
        }
    }
    // Tell the reason that matters: a word not asked is there only because
    // the questions stopped at another unsafe word; point to that one.
    const auto terminal = [&unsafe](std::string w) {
        std::set<std::string> visited;
        for (;;) {
            const auto it = unsafe.find(w);
            if (it == unsafe.end() || it->second.compare(0, 4, "via ") != 0 || !visited.insert(w).second)
                return it == unsafe.end() ? std::string() : it->second;
            w = it->second.substr(4);
        }
    };
    for (int pass = 0; pass < 4; ++pass) {
        for (const std::string* k : macros) {
            const std::string& key_now = *k;
            auto u = unsafe.find(key_now);
            if (u == unsafe.end() || terminal(key_now).find(" not asked") == std::string::npos)
                continue;
            const analysed_word& a = analysed(st, key_now);
            const direct_judgement& d = *a.direct;
            for (std::size_t j = 0; j < d.tokens.spots.size(); ++j)
                for (const auto& r : d.tokens.spots[j].readings)
                    for (const std::string& w : r)
                        if (a.how[j] != follow::no && w != key_now && unsafe.count(w) &&
                            meanings.at(w) != "undefined" &&
                            terminal(w).find(" not asked") == std::string::npos &&
                            u->second.find(" not asked") != std::string::npos + 1) {
                            u->second = "via " + w;
                            goto next_macro;
                        }
        next_macro:;
        }
    }
    judged.insert(fresh.begin(), fresh.end());
    judged.insert(key);
}

const meaning_map& meaning_screen::meanings_of(const context_path& where) const {
    context_state& st = states_[where.key()];
    if (st.have_meanings)
        return st.meanings;
    st.have_meanings = true;
    if (const context_meanings* cm = find_context(table_, where))
        st.meanings = cm->meanings;
    // The token lists TeX inserts by itself, as macros of their own.
    for (const char* list : inserted_lists) {
        const auto it = table_.state.items.find(list);
        if (it != table_.state.items.end())
            st.meanings["!" + std::string(list)] = "macro:->" + it->second;
    }
    return st.meanings;
}

bool meaning_screen::surely_unsafe(const context_path& where, const std::string& key) const {
    meanings_of(where);
    context_state& st = states_[where.key()];
    judge_reach(st, key, true);
    return st.unsafe_pending.count(key) > 0;
}

bool meaning_screen::may_enter(const context_path& where) const {
    if (where.inner.empty())
        return job_environments().count(where.job_environment) > 0;
    context_path parent = where;
    const std::string name = parent.inner.back();
    parent.inner.pop_back();
    const context_meanings* cm = find_context(table_, parent);
    if (!cm || !cm->seen || cm->failed)
        return false;
    for (const std::string& w : {cs_key(name), cs_key("end" + name)}) {
        const auto it = cm->meanings.find(w);
        if (it == cm->meanings.end())
            return false;
        // \end makes an undefined \end<name> \relax
        if (w != cs_key(name) && it->second == "undefined")
            continue;
        if (surely_unsafe(parent, w) || parse_meaning(it->second).kind != meaning_kind::macro)
            return false;
    }
    return true;
}

verdict meaning_screen::judge_word(const std::string& key, const context_path& where) const {
    const context_meanings* cm = find_context(table_, where);
    if (!cm || !cm->seen || cm->failed)
        return {false, "no meanings for " + where.key()};
    meanings_of(where);
    context_state& st = states_[where.key()];
    if (!st.meanings.count(key))
        return {false, key + " not asked in " + where.key()};
    judge_reach(st, key, false);
    std::string chain = key;
    std::string current = key;
    std::set<std::string> seen;
    for (;;) {
        const auto u = st.unsafe.find(current);
        if (u == st.unsafe.end())
            return chain == key ? verdict{true, "ok"} : verdict{false, chain};
        if (starts_with(u->second, "via ") && seen.insert(current).second) {
            current = u->second.substr(4);
            chain += " -> " + current;
            continue;
        }
        return {false, chain + ": " + u->second + " (in " + where.key() + ")"};
    }
}


namespace {

bool is_inserted_list(const std::string& item) {
    for (const char* list : inserted_lists)
        if (item == list)
            return true;
    return false;
}

bool hook_item(const std::string& item) {
    return starts_with(item, "hook:") || starts_with(item, "hooktop:") || starts_with(item, "hooknext:");
}

std::string item_or_none(const std::map<std::string, std::string>& items, const std::string& name) {
    const auto it = items.find(name);
    return it == items.end() ? "(none)" : it->second;
}

// Whether a hook's code, where the preamble left it, is LaTeX's own, or
// where LaTeX's own top-level code is empty, vetted code in its place.
bool hook_as_latex_leaves_it(const preamble_state& state, const preamble_state& baseline,
                             const std::string& hook) {
    for (const char* part : {"hook:", "hooktop:", "hooknext:"}) {
        const std::string now = item_or_none(state.items, part + hook);
        const std::string own = item_or_none(baseline.items, part + hook);
        if (now == own)
            continue;
        if (std::string(part) != "hooktop:" || own != "macro:->")
            return false;
        const auto vetted = vetted_hook_code().equal_range(hook);
        if (std::none_of(vetted.first, vetted.second, [&now](const auto& v) { return v.second == now; }))
            return false;
    }
    return true;
}

}  // namespace

std::string meaning_screen::preamble_problem() const {
    if (!preamble_problem_)
        preamble_problem_ = find_preamble_problem();
    return *preamble_problem_;
}

std::string meaning_screen::find_preamble_problem() const {
    const preamble_state& now = table_.state;
    const preamble_state& own = table_.baseline;
    if (!now.known || !own.known)
        return "the probe did not finish: the preamble is in doubt";
    if (now.lists != own.lists)
        return "the preamble leaves material or a mode for the first page";
    // The page style, the output routine, the page-making macros and the
    // parameters a page reads: as LaTeX leaves them, so that every page of
    // a shared run is made as a lone run's page.
    for (const auto* items : {&now.items, &own.items})
        for (const auto& [name, value] : *items) {
            (void)value;
            if (is_inserted_list(name) || hook_item(name))
                continue;
            if (item_or_none(now.items, name) != item_or_none(own.items, name))
                return "the preamble changes \\" + name;
        }
    // Hooks run around pages, environments, paragraphs and font changes: a
    // hook with code of the preamble's would run in every job. The hooks of
    // classes and packages have run while the preamble was read.
    for (const auto& [hook, empty] : now.hooks_empty) {
        if (empty || starts_with(hook, "package/") || starts_with(hook, "class/"))
            continue;
        if (!hook_as_latex_leaves_it(now, own, hook))
            return "hook " + hook + " holds code of the preamble's";
    }
    return "";
}
