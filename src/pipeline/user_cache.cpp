/*
 * Looks up the latex executable along PATH, picks the per-user cache directory, turns a cache key
 * into a fixed-length hexadecimal file name, and formats today's local date.
 */
#include "user_cache.h"

#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "environment.h"
#include "work_area.h"

std::optional<std::string> latex_program() {
    // With PATH unset, the search falls back to /bin then /usr/bin.
    const std::string path = environment_value("PATH").value_or("/bin:/usr/bin");
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find(':', start);
        const std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
        // An empty entry (as in "a::b" or a trailing colon) stands for the current directory.
        const std::string candidate = path_in(dir.empty() ? "." : dir, "latex");
        // The first executable match wins, so an earlier PATH entry shadows later ones.
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return std::nullopt;
        start = end + 1;
    }
}

std::optional<std::string> cache_root() {
    const std::optional<std::string> xdg = environment_value("XDG_CACHE_HOME");
    // A relative or empty value is ignored: XDG_CACHE_HOME falls through to HOME, and HOME to
    // none.
    if (xdg && !xdg->empty() && (*xdg)[0] == '/')
        return path_in(*xdg, "mathrast");
    const std::optional<std::string> home = environment_value("HOME");
    if (home && !home->empty() && (*home)[0] == '/')
        return path_in(path_in(*home, ".cache"), "mathrast");
    return std::nullopt;
}

std::string cache_entry_name(const std::string& key) {
    // FNV-1a: stable across runs and builds, which std::hash is not.
    uint64_t hash = 14695981039346656037ULL;
    for (char c : key)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    static const char hex[] = "0123456789abcdef";
    std::string name;
    // Shifts 60, 56, …, 0 give sixteen nibbles, most significant first, so the name is always 16
    // characters, zero-padded.
    for (int shift = 60; shift >= 0; shift -= 4)
        name += hex[(hash >> shift) & 15];
    return name;
}

std::optional<std::string> local_date() {
    char date[32];
    const time_t now = std::time(nullptr);
    tm local{};
    // Either a failed time conversion or strftime returning 0 yields none.
    if (!localtime_r(&now, &local) || std::strftime(date, sizeof date, "%Y-%m-%d", &local) == 0)
        return std::nullopt;
    return std::string(date);
}
