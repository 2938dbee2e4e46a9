/*
 * Keeps probed meaning tables in a process-wide map and in JSON files under the user's cache
 * directory. Each table is keyed by text naming the engine, search path, kpathsea environment,
 * date and preamble. A lookup tries memory first, then the file, and drops either when a file it
 * recorded now has a different identity (device, inode, size and times). Memory entries are also
 * keyed by the absolute output directory and are guarded by one mutex. Files are read only when
 * the directory and the file belong to the effective user and allow no group or other writes.
 * Files are written under a temporary name that is then renamed into place.
 */
#include "meaning_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "environment.h"
#include "fd_owner.h"
#include "tool_invocations.h"
#include "work_directory.h"
#include "user_cache.h"

namespace {

std::string entry_name(const std::string& key) {
    // The key text is also stored inside the file and compared on read, so the name alone never
    // decides a hit.
    return cache_entry_name(key) + ".json";
}

using json = nlohmann::json;

// A file's identity as text: a change of contents or a replacement changes
// it; "-" when the file is not there.
std::string identity(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "-";
    // For a file on device 2049, inode 12, 300 bytes, this gives "2049:12:300:" followed by the
    // mtime and ctime as seconds.nanoseconds. A rewrite of the same size still changes the times,
    // and a replacement by rename changes the inode.
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
}

bool private_to_us(int fd) {
    struct stat st;
    // Only a directory owned by the effective user with no group or other write bit passes; a
    // descriptor that fstat cannot read fails too.
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The meanings directory, made (with its parents, mode 0700) when missing,
// and held open only when it is ours and no one else can write to it.
fd_owner open_meanings_dir() {
    // With MATHRAST_CACHE set to off, only the disk cache is skipped; entries kept in memory still
    // serve.
    if (environment_value("MATHRAST_CACHE").value_or("") == "off")
        return fd_owner();
    const std::optional<std::string> root = cache_root();
    if (!root)
        return fd_owner();
    const std::string dir = path_in(*root, "meanings");
    const auto open_dir = [](const std::string& d) {
        return fd_owner(open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    };
    fd_owner fd = open_dir(dir);
    if (!fd && errno == ENOENT) {
        // Each prefix ending before a slash is made, starting after the leading one. Prefixes that
        // already exist make mkdir return an error that is not looked at, and the open below
        // settles whether the chain worked.
        for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1))
            mkdir(dir.substr(0, slash).c_str(), 0700);
        mkdir(dir.c_str(), 0700);
        fd = open_dir(dir);
        // the directories above must be ours too
        fd_owner above = open_dir(*root);
        if (!above || !private_to_us(above.fd))
            fd.reset();
    }
    // Checked here as well because a directory found on the first try was not made by this
    // process.
    if (fd && !private_to_us(fd.fd))
        fd.reset();
    return fd;
}

json state_json(const preamble_state& s) {
    return {{"known", s.known}, {"items", s.items}, {"hooks_empty", s.hooks_empty}, {"lists", s.lists}};
}

preamble_state state_from(const json& j) {
    preamble_state s;
    s.known = j.at("known").get<bool>();
    s.items = j.at("items").get<std::map<std::string, std::string>>();
    s.hooks_empty = j.at("hooks_empty").get<std::map<std::string, bool>>();
    s.lists = j.at("lists").get<std::string>();
    return s;
}

json table_json(const meaning_table& table) {
    json contexts = json::object();
    for (const auto& [key, c] : table.contexts) {
        std::vector<int> cats;
        for (tex_category cat : c.catcodes)
            cats.push_back(static_cast<int>(cat));
        // Catcodes are stored as plain ints; table_from turns them back into categories.
        contexts[key] = {{"failed", c.failed}, {"seen", c.seen}, {"catcodes", cats},
                         {"mathcodes", c.mathcodes}, {"meanings", c.meanings}};
    }
    return {{"contexts", contexts}, {"state", state_json(table.state)},
            {"baseline", state_json(table.baseline)}};
}

meaning_table table_from(const json& j) {
    meaning_table table;
    // A missing field or a wrong type throws from at or get; read_meaning_entry catches it and
    // treats the file as absent.
    for (const auto& [key, c] : j.at("contexts").items()) {
        context_meanings& m = table.contexts[key];
        m.failed = c.at("failed").get<bool>();
        m.seen = c.at("seen").get<bool>();
        const std::vector<int> cats = c.at("catcodes").get<std::vector<int>>();
        const std::vector<long> maths = c.at("mathcodes").get<std::vector<long>>();
        // Both code arrays must match the table's fixed sizes exactly, so a file written for other
        // sizes is refused rather than copied short or past the end.
        if (cats.size() != m.catcodes.size() || maths.size() != m.mathcodes.size())
            throw std::runtime_error("codes");
        for (std::size_t i = 0; i < cats.size(); ++i)
            m.catcodes[i] = static_cast<tex_category>(cats[i] & 15);
        std::copy(maths.begin(), maths.end(), m.mathcodes.begin());
        m.meanings = c.at("meanings").get<std::map<std::string, std::string>>();
    }
    table.state = state_from(j.at("state"));
    table.baseline = state_from(j.at("baseline"));
    return table;
}

// Tables of this process, by key and output directory (a file found there
// may differ from one directory to the next): a batch reads the cache once
// per preamble and directory.
std::string memory_key(const std::string& key, const std::string& absolute_work_dir) {
    // The directory "/a" with key "k" gives "out /a\nk"; the same key in another directory is a
    // separate memory entry.
    return "out " + absolute_work_dir + "\n" + key;
}

// An entry kept in memory, with the identities its files had then.
struct remembered {
    meaning_entry entry;
    std::vector<std::string> identities;
};

remembered remember(const meaning_entry& entry) {
    // Identities are taken when the entry is remembered, so it goes stale as soon as any input
    // changes after this point.
    remembered r{entry, {}};
    for (const std::string& path : entry.inputs)
        r.identities.push_back(identity(path));
    return r;
}

bool still_true(const remembered& r) {
    // inputs and identities have the same length and order because remember builds one from the
    // other.
    for (std::size_t i = 0; i < r.entry.inputs.size(); ++i)
        if (identity(r.entry.inputs[i]) != r.identities[i])
            return false;
    return true;
}

std::mutex memory_lock;
// A function-local static made on first use; every access in this file happens under memory_lock.
std::map<std::string, remembered>& memory() {
    static std::map<std::string, remembered> tables;
    return tables;
}

// The cache file's text for the key, when the file is ours alone.
std::optional<std::string> kept_text(const std::string& key) {
    const fd_owner dir = open_meanings_dir();
    if (!dir)
        return std::nullopt;
    const fd_owner file = open_in(dir.fd, entry_name(key), O_RDONLY);
    struct stat st;
    // The file must be regular, owned by the effective user, and not writable by group or others;
    // failing any check means no cached text.
    if (!file || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    // Read again by name in the same directory; the descriptor above served only the checks.
    return read_file_in(dir.fd, entry_name(key));
}

}  // namespace

std::optional<std::string> meaning_key(const std::string& preamble) {
    // Without a latex program whose absolute path resolves, no key is made and nothing is cached.
    const std::optional<std::string> latex = latex_program();
    const std::optional<std::string> engine = latex ? absolute_path(*latex) : std::nullopt;
    if (!engine)
        return std::nullopt;
    // The probe's way of writing what it found, first: a table written
    // another way is not this one.
    std::string key = "probe 2\n";
    // Both the name as found and the absolute path go in, with the engine file's identity, so a
    // replaced engine gives a new key.
    key += "engine " + *latex + " " + *engine + " " + identity(*engine) + "\n";
    // The output directory by its role, as the preamble formats name it: a
    // kept table is used only with the same format, which the format cache
    // remakes when a file the preamble read there differs.
    key += "texinputs " + tex_inputs("@OUT@", environment_value("TEXINPUTS")) + "\n";
    std::vector<std::string> env;
    // environ holds variables in no set order; the sort below makes the same set give the same
    // key.
    for (char** p = environ; p && *p; ++p) {
        const std::string entry(*p);
        const std::string name = entry.substr(0, entry.find('='));
        // kpathsea's variables (TEXMF..., lower-case ones from texmf.cnf)
        if (name.compare(0, 3, "TEX") == 0 || name.compare(0, 4, "KPSE") == 0 ||
            (!name.empty() && name[0] >= 'a' && name[0] <= 'z'))
            env.push_back(entry);
    }
    std::sort(env.begin(), env.end());
    for (const std::string& e : env)
        key += "env " + e + "\n";
    // Without a local date no key is made; since the date is part of the key, a new day gives a
    // new key.
    const std::optional<std::string> date = local_date();
    if (!date)
        return std::nullopt;
    key += "date " + *date + "\n";
    // The preamble comes last, after a line of its own, so every header line comes before any of
    // its text.
    return key + "preamble\n" + preamble;
}

std::string meaning_entry_text(const std::string& key, const meaning_entry& entry) {
    json files = json::object();
    // Inputs are stored as an object from path to identity taken at this moment; a repeated path
    // keeps one member.
    for (const std::string& path : entry.inputs)
        files[path] = identity(path);
    return json{{"key", key}, {"inputs", files}, {"table", table_json(entry.table)}}.dump();
}

std::optional<meaning_entry> read_meaning_entry(const std::string& text, const std::string& key,
                                                bool check_inputs) {
    try {
        // parse, at and get throw on malformed or incomplete text, and each such throw is caught
        // below.
        const json j = json::parse(text);
        if (j.at("key").get<std::string>() != key)
            return std::nullopt;
        meaning_entry entry;
        for (const auto& [path, id] : j.at("inputs").items()) {
            // check_inputs is false for outdated_meanings, which wants the table even after its
            // inputs changed.
            if (check_inputs && id.get<std::string>() != identity(path))
                return std::nullopt;
            entry.inputs.push_back(path);
        }
        entry.table = table_from(j.at("table"));
        return entry;
    } catch (const std::exception&) {
        return std::nullopt;  // not a whole entry: probed again
    }
}

std::optional<meaning_entry> cached_meanings(const std::string& key, const std::string& absolute_work_dir) {
    {
        // The lock is released before the disk is read, so other threads are not held up by file
        // reads.
        std::lock_guard<std::mutex> hold(memory_lock);
        const auto it = memory().find(memory_key(key, absolute_work_dir));
        if (it != memory().end()) {
            // A memory hit is checked against the current file identities on each lookup; a stale
            // one is erased and the disk is tried.
            if (still_true(it->second))
                return it->second.entry;
            memory().erase(it);
        }
    }
    const std::optional<std::string> text = kept_text(key);
    // The disk entry's inputs are checked against their recorded identities, and only a passing
    // entry is remembered, with identities taken now.
    std::optional<meaning_entry> entry = text ? read_meaning_entry(*text, key, true) : std::nullopt;
    if (entry) {
        std::lock_guard<std::mutex> hold(memory_lock);
        memory()[memory_key(key, absolute_work_dir)] = remember(*entry);
    }
    return entry;
}

std::optional<meaning_table> outdated_meanings(const std::string& key) {
    const std::optional<std::string> text = kept_text(key);
    std::optional<meaning_entry> entry = text ? read_meaning_entry(*text, key, false) : std::nullopt;
    if (!entry)
        return std::nullopt;
    // Only the table is returned; the recorded inputs are dropped.
    return std::move(entry->table);
}

void keep_meanings_in_memory(const std::string& key, const std::string& absolute_work_dir,
                             const meaning_entry& entry) {
    std::lock_guard<std::mutex> hold(memory_lock);
    // Replaces whatever was kept for the same key and directory.
    memory()[memory_key(key, absolute_work_dir)] = remember(entry);
}

void keep_meanings(const std::string& key, const std::string& absolute_work_dir, const meaning_entry& entry) {
    // Memory comes first, so the entry serves this process even when the disk cache is off or
    // cannot be opened.
    keep_meanings_in_memory(key, absolute_work_dir, entry);
    const fd_owner dir = open_meanings_dir();
    if (!dir)
        return;
    const std::string text = meaning_entry_text(key, entry);
    // The process id in the name keeps two processes writing the same key from sharing a temporary
    // file.
    const std::string temporary = ".new-" + std::to_string(getpid()) + "-" + entry_name(key);
    // O_EXCL fails when a file of that name exists, such as one left by an earlier process with
    // the same id; the entry is then not written to disk.
    fd_owner out = open_in(dir.fd, temporary, O_WRONLY | O_CREAT | O_EXCL);
    if (!out)
        return;
    bool ok = true;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; a zero or
    // negative return ends it as a failure.
    for (std::size_t at = 0; ok && at < text.size();) {
        const ssize_t n = write(out.fd, text.data() + at, text.size() - at);
        ok = n > 0;
        at += ok ? static_cast<std::size_t>(n) : 0;
    }
    // The contents are synced before the rename; the rename replaces the entry in one step, so a
    // reader opens either the old file or the new one.
    ok = ok && fsync(out.fd) == 0;
    out.reset();
    // On any failure the temporary file is removed, and any earlier entry stays in place.
    if (!ok || renameat(dir.fd, temporary.c_str(), dir.fd, entry_name(key).c_str()) != 0)
        unlinkat(dir.fd, temporary.c_str(), 0);
}
