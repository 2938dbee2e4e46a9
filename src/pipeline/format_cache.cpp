#include "format_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <vector>

#include "environment.h"
#include "fd_owner.h"
#include "latex_document.h"
#include "preamble_format.h"
#include "publish.h"
#include "stages.h"
#include "tool_invocations.h"
#include "user_cache.h"
#include "work_directory.h"

extern char** environ;

namespace {

// Each entry holds a format of about 18 MB.
constexpr std::size_t max_entries = 8;
// An entry used this recently may be loading in another run: it stays.
constexpr time_t in_use_seconds = 60;
// The date is part of the key: an entry unused for two days is dead.
constexpr time_t unused_seconds = 2 * 24 * 3600;
// Directories searched on disk (not through an ls-R database), each watched
// for a new file; a search path with more is not worth a format.
constexpr std::size_t max_watched_directories = 2000;

const char format_file[] = "formula.fmt";
const char manifest_file[] = "manifest";
const char private_dump_directory[] = ".format";

bool private_to_us(const struct stat& st) {
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int64_t nanoseconds(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

file_identity identity_of(const std::string& path) {
    file_identity id;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return id;
    id.exists = true;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<uint64_t>(st.st_size);
    id.mtime_ns = nanoseconds(st.st_mtim);
    id.ctime_ns = nanoseconds(st.st_ctim);
    return id;
}

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return nanoseconds(t);
}

bool below(const std::string& path, const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

// The directories of a run that a format's manifest names by role, so that
// one format serves every output directory: "@OUT@" the output directory,
// "@CWD@" the caller's. Only when neither lies in the other, or they are
// one, can a file's path tell which one it was found through.
struct run_directories {
    std::string out;
    std::optional<std::string> cwd;
    bool by_role = false;
};

run_directories directories_of(const format_request& request) {
    run_directories d{request.area->absolute_work_dir, request.cwd, false};
    d.by_role = d.out != "/" && (!d.cwd || (*d.cwd != "/" && !below(*d.cwd, d.out) &&
                                            !below(d.out, *d.cwd)));
    return d;
}

std::string by_role(const std::string& path, const run_directories& d) {
    if (!d.by_role)
        return path;
    if (below(path, d.out))
        return "@OUT@" + path.substr(d.out.size());
    if (d.cwd && below(path, *d.cwd))
        return "@CWD@" + path.substr(d.cwd->size());
    return path;
}

std::optional<std::string> by_path(const std::string& path, const run_directories& d) {
    if (path.compare(0, 5, "@OUT@") == 0)
        return d.out + path.substr(5);
    if (path.compare(0, 5, "@CWD@") == 0)
        return d.cwd ? std::optional<std::string>(*d.cwd + path.substr(5)) : std::nullopt;
    return path;
}

// Variables that kpathsea, TeX or the date read, besides those the runs set.
bool shapes_tex(const std::string& name) {
    static const char* const prefixes[] = {"TEX", "KPATHSEA", "KPSE", "SELFAUTO"};
    static const char* const names[] = {"HOME", "TZ", "SOURCE_DATE_EPOCH", "FORCE_SOURCE_DATE"};
    static const char* const set_by_us[] = {"TEXINPUTS", "TEXMFOUTPUT", "openin_any",
                                            "openout_any", "shell_escape"};
    for (const char* n : set_by_us)
        if (name == n)
            return false;
    for (const char* p : prefixes)
        if (name.compare(0, std::char_traits<char>::length(p), p) == 0)
            return true;
    for (const char* n : names)
        if (name == n)
            return true;
    for (const char* suffix : {"FONTS", "INPUTS"}) {
        const std::size_t n = std::char_traits<char>::length(suffix);
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0)
            return true;
    }
    // kpathsea's own settings are lower case (texmf_casefold_search, ...);
    // not the shell's "_", which names each program it starts.
    return !name.empty() && name[0] >= 'a' && name[0] <= 'z' &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
           });
}

// Everything a format's contents depend on besides the files it read: the
// engine, the search path the preamble was read with, the environment that
// shapes kpathsea's paths, the date (\day, \month, \year, read by the
// preamble, are in the format), and the document's head itself.
std::optional<std::string> format_key(const format_request& request, const run_directories& d) {
    const std::optional<std::string> latex = latex_program();
    const std::optional<std::string> engine = latex ? absolute_path(*latex) : std::nullopt;
    if (!engine)
        return std::nullopt;
    std::string key = "engine " + *latex + " " + *engine + "\n";
    key += "texinputs " +
           (d.by_role ? dump_tex_inputs("@OUT@", request.caller_texinputs,
                                        d.cwd ? std::optional<std::string>("@CWD@") : std::nullopt)
                      : dump_tex_inputs(d.out, request.caller_texinputs, d.cwd)) +
           "\n";
    std::vector<std::string> env;
    for (char** p = environ; p && *p; ++p) {
        const std::string entry(*p);
        if (shapes_tex(entry.substr(0, entry.find('='))))
            env.push_back(entry);
    }
    std::sort(env.begin(), env.end());
    for (const std::string& e : env)
        key += "env " + e + "\n";
    const std::optional<std::string> date = local_date();
    if (!date)
        return std::nullopt;
    key += "date " + *date + "\n";
    return key + "head\n" + request.head;
}

bool is_entry_name(const std::string& name) {
    return name.size() == 16 &&
           std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c)); });
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool present_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// None of the names is a file in `dir`, in any case of letters (kpathsea
// matches names so, directory by directory).
bool absent_in(const std::string& dir, const std::vector<std::string>& names) {
    std::vector<std::string> folded;
    for (const std::string& name : names) {
        if (present_file(path_in(dir, name)))
            return false;
        if (name.find('/') == std::string::npos)
            folded.push_back(lower(name));
    }
    if (folded.empty())
        return true;
    std::sort(folded.begin(), folded.end());
    fd_owner fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return true;  // latex cannot search it either
    for (const std::string& entry : directory_names(fd.fd)) {
        if (std::binary_search(folded.begin(), folded.end(), lower(entry)) &&
            present_file(path_in(dir, entry)))
            return false;
    }
    return true;
}

bool dependencies_hold(const format_manifest& m, const run_directories& d) {
    for (const identity_record& r : m.records) {
        const std::optional<std::string> path = by_path(r.path, d);
        if (!path || identity_of(*path) != r.identity)
            return false;
    }
    if (!absent_in(d.out, m.unfound_in_output))
        return false;
    return m.unfound_in_cwd.empty() || (d.cwd && absent_in(*d.cwd, m.unfound_in_cwd));
}

// The cache directory, made (with its parents) when missing, and held open
// only when it is ours and no one else can write to it.
fd_owner open_cache(const std::string& root) {
    const auto open_root = [&root] {
        return fd_owner(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    };
    fd_owner fd = open_root();
    if (!fd && errno == ENOENT) {
        for (std::size_t slash = root.find('/', 1); slash != std::string::npos;
             slash = root.find('/', slash + 1))
            mkdir(root.substr(0, slash).c_str(), 0700);
        mkdir(root.c_str(), 0700);
        fd = open_root();
    }
    struct stat st;
    if (fd && (fstat(fd.fd, &st) != 0 || !S_ISDIR(st.st_mode) || !private_to_us(st)))
        fd.reset();
    return fd;
}

void remove_entry(int cache_fd, const std::string& name) {
    if (unlinkat(cache_fd, name.c_str(), 0) == 0)
        return;
    fd_owner entry = open_in(cache_fd, name, O_RDONLY | O_DIRECTORY);
    if (entry) {
        remove_contents(entry.fd);
        unlinkat(cache_fd, name.c_str(), AT_REMOVEDIR);
    }
}

// An entry of the cache, open, with its manifest when both are ours and
// the manifest is whole.
struct open_entry {
    fd_owner dir, manifest_fd;
    format_manifest manifest;
};

std::optional<open_entry> entry_of(int cache_fd, const std::string& name) {
    open_entry e;
    e.dir = open_in(cache_fd, name, O_RDONLY | O_DIRECTORY);
    struct stat st;
    if (!e.dir || fstat(e.dir.fd, &st) != 0 || !private_to_us(st))
        return std::nullopt;
    e.manifest_fd = open_in(e.dir.fd, manifest_file, O_RDONLY);
    if (!e.manifest_fd || fstat(e.manifest_fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || !private_to_us(st))
        return std::nullopt;
    std::optional<format_manifest> m = read_manifest(read_file_in(e.dir.fd, manifest_file));
    if (!m)
        return std::nullopt;
    e.manifest = std::move(*m);
    return e;
}

// Whether the entry's format file is ours and the one its manifest made.
bool format_file_is_the_manifests(const open_entry& e, const std::string& path) {
    struct stat st;
    return fstatat(e.dir.fd, format_file, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           private_to_us(st) && identity_of(path) == e.manifest.format;
}

// The entry's answer if it is ours, whole, made for this key and still
// true to everything it depended on.
std::optional<format_answer> usable_entry(int cache_fd, const std::string& root,
                                          const std::string& name, const std::string& key,
                                          const run_directories& d) {
    const std::optional<open_entry> e = entry_of(cache_fd, name);
    if (!e || e->manifest.key != key || !dependencies_hold(e->manifest, d))
        return std::nullopt;
    format_answer answer;
    if (e->manifest.refused) {
        answer.how = format_lookup::refused;
    } else {
        const std::string path = path_in(path_in(root, name), format_file);
        if (!format_file_is_the_manifests(*e, path))
            return std::nullopt;
        answer.how = format_lookup::found;
        answer.format = preamble_format{path, e->manifest.trusted, true};
    }
    futimens(e->manifest_fd.fd, nullptr);  // used: the last to go
    return answer;
}

// Keeps the newest entries; an entry in use in the last minute always stays.
void evict(int cache_fd, const std::string& kept) {
    const time_t now = std::time(nullptr);
    std::vector<std::pair<time_t, std::string>> entries;
    std::vector<std::string> locks;
    for (const std::string& name : directory_names(cache_fd)) {
        struct stat st;
        if (is_entry_name(name)) {
            if (fstatat(cache_fd, (name + "/" + manifest_file).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
                fstatat(cache_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                entries.emplace_back(st.st_mtime, name);
        } else if (name.size() == 21 && name.compare(16, 5, ".lock") == 0 &&
                   is_entry_name(name.substr(0, 16))) {
            locks.push_back(name);
        }
    }
    std::sort(entries.rbegin(), entries.rend());
    std::set<std::string> left;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const time_t age = now - entries[i].first;
        if (entries[i].second != kept && (i >= max_entries || age > unused_seconds) &&
            age > in_use_seconds)
            remove_entry(cache_fd, entries[i].second);
        else
            left.insert(entries[i].second);
    }
    for (const std::string& lock : locks) {
        struct stat st;
        if (left.count(lock.substr(0, 16)) || fstatat(cache_fd, lock.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            now - st.st_mtime <= in_use_seconds)
            continue;
        fd_owner fd = open_in(cache_fd, lock, O_RDONLY);
        if (fd && flock(fd.fd, LOCK_EX | LOCK_NB) == 0)
            unlinkat(cache_fd, lock.c_str(), 0);
    }
}

enum class dump_outcome { made, refused, failed };

struct dump_result {
    dump_outcome how = dump_outcome::failed;
    dump_dependencies deps;
};

bool has_tex_error(const std::string& log) {
    return log.compare(0, 1, "!") == 0 || log.find("\n!") != std::string::npos;
}

// Has latex make the format of the request's preamble in `dir` (held by
// `dir_fd`), and says what it read and looked for. A preamble that latex
// reports an error in, or that cannot be left out of a run, is refused;
// a dump that was stopped, or could not write, failed (it says nothing of
// the preamble).
dump_result dump_format(const std::string& dir, int dir_fd, const format_request& request,
                        const job_log& log) {
    dump_result result;
    if (write_text_file(dir_fd, work_file(".tex"), dump_document(request.head)) ||
        write_text_file(dir_fd, dump_code_name, dump_code(begin_document_line(request.head))))
        return result;
    const child_spec spec = latex_dump_invocation(
        dir, dir_fd,
        dump_tex_inputs(request.area->absolute_work_dir, request.caller_texinputs, request.cwd));
    const child_result ran = run_in_job_time(spec, log);
    if (ran.outcome != child_outcome::exited || ran.kept_apart.size() >= spec.capture_limit)
        return result;
    const kpathsea_trace trace = read_kpathsea_trace(ran.kept_apart);
    if (!trace.readable)
        return result;
    result.deps = read_dump_dependencies(trace, read_file_in(dir_fd, work_file(".fls")),
                                         request.area->absolute_work_dir, request.cwd);
    const std::string tex_log = read_file_in(dir_fd, work_file(".log"));
    struct stat st;
    if (ran.code != 0 || tex_log.empty() || has_tex_error(tex_log)) {
        if (!tex_log.empty() && tex_log.find("I can't write on file") == std::string::npos &&
            !no_space_left(dir_fd))
            result.how = dump_outcome::refused;
    } else if (!result.deps.usable) {
        result.how = dump_outcome::refused;
    } else if (fstatat(dir_fd, format_file, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        result.how = dump_outcome::made;
    }
    for (const std::string& name : {work_file(".tex"), std::string(dump_code_name),
                                    work_file(".log"), work_file(".fls")})
        remove_in(dir_fd, name);
    if (result.how != dump_outcome::made)
        remove_in(dir_fd, format_file);
    return result;
}

// latex writes formats compressed, and spends most of a run inflating
// LaTeX's own: the cache keeps its formats inflated (zlib reads them as
// they are).
bool inflate_format(int dir_fd) {
    fd_owner in = open_in(dir_fd, format_file, O_RDONLY);
    fd_owner out = open_in(dir_fd, "inflated.fmt", O_WRONLY | O_CREAT | O_TRUNC);
    if (!in || !out)
        return false;
    gzFile gz = gzdopen(in.fd, "rb");
    if (!gz)
        return false;
    in.fd = -1;  // gzclose closes it
    std::vector<char> buffer(std::size_t{1} << 18);
    bool ok = true;
    for (;;) {
        const int n = gzread(gz, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        ok = write_all(out.fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (!ok)
            break;
    }
    ok = gzclose(gz) == Z_OK && ok;
    ok = close(out.fd) == 0 && ok;
    out.fd = -1;
    return ok && renameat(dir_fd, "inflated.fmt", dir_fd, format_file) == 0;
}

// Records every directory below `dir` that latex searches (hidden ones it
// skips), `dir` too unless it is the output or the caller's directory.
bool watch_tree(const std::string& dir, const run_directories& d,
                const std::function<void(const std::string&)>& add, std::size_t& count) {
    if (++count > max_watched_directories)
        return false;
    if (dir != d.out && (!d.cwd || dir != *d.cwd))
        add(dir);
    fd_owner fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return true;
    for (const std::string& name : directory_names(fd.fd)) {
        struct stat st;
        if (name[0] != '.' && fstatat(fd.fd, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode) &&
            !watch_tree(path_in(dir, name), d, add, count))
            return false;
    }
    return true;
}

// The identities of everything the dump depended on, as the manifest keeps
// them; none when one changed while the dump ran (its contents may be
// older than its identity), or there are too many to watch.
std::optional<std::vector<identity_record>> dependency_records(const dump_dependencies& deps,
                                                               const run_directories& d,
                                                               int64_t dump_start_ns) {
    std::vector<identity_record> records;
    std::set<std::string> seen;
    // Changed since the dump began; a time in whole seconds may be that of
    // a file system that keeps coarse times: two seconds more.
    const auto changed_since_start = [dump_start_ns](int64_t t) {
        return t >= dump_start_ns - (t % 1000000000 == 0 ? 2000000000 : 0);
    };
    bool settled = true;
    const std::function<void(const std::string&)> add = [&](const std::string& path) {
        if (!seen.insert(path).second)
            return;
        const file_identity id = identity_of(path);
        settled = settled && (!id.exists || (!changed_since_start(id.mtime_ns) &&
                                             !changed_since_start(id.ctime_ns)));
        records.push_back({by_role(path, d), id});
    };
    for (const auto* list : {&deps.files, &deps.missing, &deps.directories})
        for (const std::string& path : *list)
            add(path);
    std::size_t count = deps.directories.size();
    for (const std::string& root : deps.recursive)
        if (!watch_tree(root, d, add, count))
            return std::nullopt;
    const std::optional<std::string> latex = latex_program();
    const std::optional<std::string> engine = latex ? absolute_path(*latex) : std::nullopt;
    if (!engine)
        return std::nullopt;
    add(*engine);
    if (!settled)
        return std::nullopt;
    return records;
}

// Makes the entry for `key` in the cache: dumped in a private directory of
// the cache, then renamed into place whole.
format_answer make_entry(int cache_fd, const std::string& root, const std::string& name,
                         const std::string& key, const format_request& request,
                         const run_directories& d, const job_log& log) {
    format_answer none;
    private_directory build;
    if (make_private_directory(root, cache_fd, build))
        return none;
    const int64_t start = now_ns();
    const dump_result dumped = dump_format(build.path, build.fd.fd, request, log);
    if (dumped.how == dump_outcome::failed)
        return none;
    format_manifest manifest;
    manifest.key = key;
    manifest.refused = dumped.how == dump_outcome::refused;
    manifest.trusted = dumped.deps.trusted;
    const std::optional<std::vector<identity_record>> records =
        dependency_records(dumped.deps, d, start);
    if (!records)
        return none;
    manifest.records = *records;
    manifest.unfound_in_output = dumped.deps.unfound_in_output;
    manifest.unfound_in_cwd = dumped.deps.unfound_in_cwd;
    const std::string entry_path = path_in(root, name);
    if (manifest.refused) {
        remove_contents(build.fd.fd);  // what the preamble wrote, say
    } else {
        if (!inflate_format(build.fd.fd) || fchmodat(build.fd.fd, format_file, 0600, 0) != 0)
            return none;
        manifest.format = identity_of(path_in(build.path, format_file));
    }
    const std::optional<std::string> text = manifest_text(manifest);
    if (!text || write_text_file(build.fd.fd, manifest_file, *text))
        return none;
    remove_entry(cache_fd, name);  // out of date
    if (renameat(cache_fd, build.name.c_str(), cache_fd, name.c_str()) != 0)
        return none;
    build.fd.reset();  // renamed: no longer the build's to remove
    evict(cache_fd, name);
    format_answer answer;
    answer.how = manifest.refused ? format_lookup::refused : format_lookup::found;
    if (!manifest.refused)
        answer.format = preamble_format{path_in(entry_path, format_file), manifest.trusted, true};
    return answer;
}

}  // namespace

// A hidden name: latex with openin_any=p does not open it for the formula.
const char private_format_file[] = ".formula.fmt";

std::optional<std::string> caller_directory(const std::string& absolute_work_dir) {
    std::optional<std::string> cwd = absolute_path(".");
    // kpathsea reads these as separators, expansions or markers.
    if (!cwd || *cwd == absolute_work_dir || cwd->find_first_of(":;$~{},!\n") != std::string::npos)
        return std::nullopt;
    return cwd;
}

bool may_want_trust(const std::string& messages, std::string_view trace,
                    const format_request& request) {
    if (messages.find("Not reading from") != std::string::npos)
        return true;
    if (!request.cwd)
        return false;
    const std::vector<std::string> unfound = unfound_names(read_kpathsea_trace(trace));
    return !absent_in(*request.cwd, unfound);
}

bool format_cache_enabled() {
    return environment_value("MATHRAST_CACHE") != std::optional<std::string>("off");
}

namespace {

// Where the request's entry is, or would be made.
struct cache_place {
    std::string root;
    fd_owner cache;
    run_directories d;
    std::string key, name;
};

std::optional<cache_place> place_of(const format_request& request) {
    const std::optional<std::string> root = format_cache_enabled() ? cache_root() : std::nullopt;
    if (!root || root->find('\n') != std::string::npos)
        return std::nullopt;
    cache_place place{*root, open_cache(*root), directories_of(request), {}, {}};
    const std::optional<std::string> key = place.cache ? format_key(request, place.d) : std::nullopt;
    if (!key)
        return std::nullopt;
    place.key = *key;
    place.name = cache_entry_name(*key);
    return place;
}

}  // namespace

bool cached_format_holds(const std::string& format_path, const format_request& request) {
    const std::optional<cache_place> place = place_of(request);
    if (!place)
        return false;
    // <root>/<entry>/formula.fmt, and nothing else.
    const std::string prefix = place->root + "/", suffix = std::string("/") + format_file;
    if (format_path.size() <= prefix.size() + suffix.size() ||
        format_path.compare(0, prefix.size(), prefix) != 0 ||
        format_path.compare(format_path.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string name =
        format_path.substr(prefix.size(), format_path.size() - prefix.size() - suffix.size());
    if (!is_entry_name(name))
        return false;
    const std::optional<open_entry> e = entry_of(place->cache.fd, name);
    return e && !e->manifest.refused && dependencies_hold(e->manifest, place->d) &&
           format_file_is_the_manifests(*e, format_path);
}

format_answer cached_format(const format_request& request, const job_log& log) {
    const std::optional<cache_place> place = place_of(request);
    if (!place)
        return {};
    const cache_place& p = *place;
    if (std::optional<format_answer> found = usable_entry(p.cache.fd, p.root, p.name, p.key, p.d))
        return *found;
    // One run makes it; the others go without meanwhile.
    fd_owner lock = open_in(p.cache.fd, p.name + ".lock", O_RDWR | O_CREAT);
    if (!lock || flock(lock.fd, LOCK_EX | LOCK_NB) != 0)
        return {};
    if (std::optional<format_answer> found = usable_entry(p.cache.fd, p.root, p.name, p.key, p.d))
        return *found;
    return make_entry(p.cache.fd, p.root, p.name, p.key, request, p.d, log);
}

std::optional<preamble_format> private_format(const format_request& request, const job_log& log) {
    const work_area& area = *request.area;
    if (mkdirat(area.private_dir_fd, private_dump_directory, 0700) != 0)
        return std::nullopt;
    std::optional<preamble_format> format;
    {
        fd_owner dir = open_in(area.private_dir_fd, private_dump_directory, O_RDONLY | O_DIRECTORY);
        if (dir) {
            const dump_result dumped =
                dump_format(path_in(area.private_dir, private_dump_directory), dir.fd, request, log);
            if (dumped.how == dump_outcome::made &&
                renameat(dir.fd, format_file, area.private_dir_fd, private_format_file) == 0)
                format = preamble_format{path_in(area.private_dir, private_format_file),
                                         dumped.deps.trusted, false};
            remove_contents(dir.fd);
        }
    }
    unlinkat(area.private_dir_fd, private_dump_directory, AT_REMOVEDIR);
    return format;
}

void remove_private_format(const work_area& area) {
    remove_in(area.private_dir_fd, private_format_file);
}

void discard_cached_format(const preamble_format& format) {
    if (!format.cached)
        return;
    const std::size_t slash = format.path.rfind('/');
    const std::size_t parent = slash == std::string::npos ? slash : format.path.rfind('/', slash - 1);
    if (parent == std::string::npos)
        return;
    fd_owner cache(open(format.path.substr(0, parent).c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (cache)
        remove_entry(cache.fd, format.path.substr(parent + 1, slash - parent - 1));
}
