/*
 * Makes the private directory of a run inside the output directory and reaches files only through
 * directory descriptors, opening names with O_NOFOLLOW. make_private_directory first sweeps
 * directories left by dead runs, once per parent directory in the process. It then creates a
 * randomly named 0700 directory, checks its owner and takes an exclusive flock on it, and the
 * private_directory destructor later empties and removes it. That flock is what marks a live run:
 * remove_stale_directories skips any directory it cannot lock without waiting. The other helpers
 * read, write, move, remove or check files relative to these descriptors.
 */
#include "work_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace {

// The stale sweep only considers names starting with this, so other entries of the output
// directory are left alone.
constexpr char private_prefix[] = ".mathrast-";

// A run that died leaves its directory unlocked; one just made is locked at
// once, so an unlocked directory untouched this long is provably stale.
constexpr time_t stale_after_seconds = 10;

}  // namespace

std::vector<std::string> directory_names(int dir_fd) {
    std::vector<std::string> names;
    // A descriptor of its own to read, also from one opened only as a path.
    const int copy = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
    // fdopendir takes over `copy`, so closedir closes it; it is closed by hand only when fdopendir
    // fails. Any failure to open gives an empty list, the same as an empty directory.
    if (!d) {
        if (copy >= 0)
            close(copy);
        return names;
    }
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    return names;
}

namespace {

std::string random_suffix() {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6] = {};
    // When getrandom cannot fill all six bytes, the fallback seed is time xor pid, with byte i
    // taken from bits 5i upward. A clash with an existing name is handled by
    // make_private_directory's EEXIST retry.
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        const auto seed = static_cast<unsigned long>(std::time(nullptr)) ^ static_cast<unsigned long>(getpid());
        for (std::size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
    }
    std::string suffix;
    // Each byte picks letters[b % 62]; for example, byte 200 gives 200 - 186 = 14, the letter 'o'.
    for (unsigned char b : bytes)
        suffix += letters[b % (sizeof letters - 1)];
    return suffix;
}

failure cannot_make(int error) {
    return failure{std::string("\nCannot make a work directory in the output directory: ") +
                   std::strerror(error) + "\n"};
}

// Whether the name in the parent is still the directory held open.
bool still_named(int parent_fd, const std::string& name, int fd) {
    // Device and inode are compared, and the name is examined without following links. Any stat
    // failure counts as not still named, so the name is then left alone.
    struct stat held, named;
    return fstat(fd, &held) == 0 &&
           fstatat(parent_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// True the first time this process works in the directory.
bool first_time_here(int dir_fd) {
    // Keyed by device and inode, not by path, so a directory reached by two paths counts once. The
    // mutex makes the check and the insert one step across threads. A failing fstat answers false,
    // so no sweep runs.
    static std::mutex lock;
    static std::set<std::pair<dev_t, ino_t>> seen;
    struct stat st;
    if (fstat(dir_fd, &st) != 0)
        return false;
    std::lock_guard<std::mutex> hold(lock);
    return seen.insert({st.st_dev, st.st_ino}).second;
}

}  // namespace

fd_owner open_directory(const std::string& dir) {
    // O_PATH gives a descriptor that serves only as a base for the *at calls and fstat;
    // directory_names reopens it to read it.
    return fd_owner(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

fd_owner open_in(int dir_fd, const std::string& name, int flags) {
    // O_NOFOLLOW checks only the last component of `name`. The 0600 mode matters only when `flags`
    // include O_CREAT.
    return fd_owner(openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
}

file_ptr open_stream_in(int dir_fd, const std::string& name, const char* mode) {
    // Only a mode starting with 'w' opens for writing, creating and truncating the file; any other
    // mode opens read-only.
    const bool writing = mode[0] == 'w';
    fd_owner fd = open_in(dir_fd, name, writing ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY);
    if (!fd)
        return nullptr;
    file_ptr stream(fdopen(fd.fd, mode));
    // When fdopen fails, the descriptor stays with fd_owner.
    if (stream)
        fd.fd = -1;  // the stream owns it now
    return stream;
}

void remove_in(int dir_fd, const std::string& name) {
    unlinkat(dir_fd, name.c_str(), 0);
}

std::optional<std::string> read_installation_file(const std::string& path) {
    // The 'e' in the mode sets close-on-exec. A read error anywhere gives none rather than partial
    // bytes; an empty file gives an empty string.
    file_ptr in(std::fopen(path.c_str(), "rbe"));
    if (!in)
        return std::nullopt;
    std::string bytes;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0)
        bytes.append(buffer, n);
    return std::ferror(in.get()) ? std::nullopt : std::optional<std::string>(std::move(bytes));
}

std::string read_file_in(int dir_fd, const std::string& name) {
    fd_owner fd = open_in(dir_fd, name, O_RDONLY);
    std::string text;
    char buffer[65536];
    ssize_t n;
    // A missing file leaves fd invalid, so the loop never runs and the text is empty. An error
    // after some reads also returns empty, dropping the text read so far. EINTR retries the read.
    while (fd && (n = read(fd.fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

void remove_contents(int dir_fd) {
    // unlinkat with flag 0 removes files and links (never a link's target). When it fails, as for
    // a directory, the name is opened without following links and emptied recursively, then
    // removed. A name that can be neither unlinked nor opened stays, and then its parent's removal
    // fails silently.
    for (const std::string& n : directory_names(dir_fd)) {
        if (unlinkat(dir_fd, n.c_str(), 0) == 0)
            continue;
        fd_owner sub = open_in(dir_fd, n, O_RDONLY | O_DIRECTORY);
        if (sub) {
            remove_contents(sub.fd);
            unlinkat(dir_fd, n.c_str(), AT_REMOVEDIR);
        }
    }
}

private_directory::~private_directory() {
    // An empty fd means the directory was never made or is no longer this object's, so nothing is
    // removed.
    if (!fd)
        return;
    remove_contents(fd.fd);
    // Another user may have renamed it and put something else in its place.
    if (still_named(parent_fd, name, fd.fd))
        unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

void remove_stale_directories(int parent_fd) {
    const time_t now = std::time(nullptr);
    for (const std::string& name : directory_names(parent_fd)) {
        if (name.compare(0, sizeof private_prefix - 1, private_prefix) != 0)
            continue;
        fd_owner dir = open_in(parent_fd, name, O_RDONLY | O_DIRECTORY);
        struct stat st;
        // Removed only when all of these hold: it opens without following links, it belongs to the
        // effective user, its mtime is at least 10 seconds old, and a non-blocking flock succeeds.
        // For example, with now at 1000 and mtime at 995, 5 < 10 skips it. The lock ends when
        // `dir` closes at the end of the iteration.
        if (!dir || fstat(dir.fd, &st) != 0 || st.st_uid != geteuid() ||
            now - st.st_mtime < stale_after_seconds || flock(dir.fd, LOCK_EX | LOCK_NB) != 0)
            continue;
        remove_contents(dir.fd);
        unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
    }
}

step_failure make_private_directory(const std::string& parent, int parent_fd,
                                    private_directory& dir) {
    if (first_time_here(parent_fd))
        remove_stale_directories(parent_fd);
    // Up to 100 names are tried. EEXIST, or a directory failing the owner or lock check, moves on
    // to the next name; any other mkdirat error ends at once with its errno.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = private_prefix + random_suffix();
        if (mkdirat(parent_fd, name.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return cannot_make(errno);
        }
        fd_owner fd = open_in(parent_fd, name, O_RDONLY | O_DIRECTORY);
        struct stat st;
        // Ours, unless someone swapped another directory in under its name.
        if (!fd || fstat(fd.fd, &st) != 0 || st.st_uid != geteuid() || flock(fd.fd, LOCK_EX) != 0)
            continue;
        dir.name = name;
        dir.path = path_in(parent, name);
        // Borrowed: the caller must keep parent_fd open until `dir` is destroyed, because the
        // destructor removes the name through it.
        dir.parent_fd = parent_fd;
        dir.fd = std::move(fd);
        return std::nullopt;
    }
    return cannot_make(EEXIST);
}

std::string keep_as(const work_area& area, const char* suffix) {
    const std::string kept = area.work_base + suffix;
    // ENOENT means the work file was never written and counts as success. For example, work_base
    // "eq" with suffix ".log" is kept as "eq.log".
    if (renameat(area.private_dir_fd, work_file(suffix).c_str(), area.output_dir_fd, kept.c_str()) != 0 &&
        errno != ENOENT)
        return "Cannot keep '" + kept + "': " + std::strerror(errno) + "\n";
    return {};
}

bool no_space_left(int dir_fd) {
    struct statvfs fs;
    // When fstatvfs fails, room is assumed. For example, with f_bfree 500 and f_bavail 0, the disk
    // is full for an ordinary user but not for root.
    if (fstatvfs(dir_fd, &fs) != 0)
        return false;
    // Blocks kept for root are room for root only.
    return fs.f_bfree == 0 || (geteuid() != 0 && fs.f_bavail == 0);
}

bool usable_directory(const std::string& dir) {
    struct stat st;
    // stat follows links, so a link to a directory passes. AT_EACCESS checks search permission
    // with the effective ids, as chdir would.
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<std::string> absolute_path(const std::string& dir) {
    // With a null buffer, realpath allocates its result, which is then freed. It fails when any
    // component is missing or cannot be searched.
    char* resolved = realpath(dir.c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    std::string path(resolved);
    std::free(resolved);
    return path;
}
