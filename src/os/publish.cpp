#include "publish.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fd_owner.h"
#include "interrupt.h"

bool write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR && !interrupt_signal())
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

bool write_file(int dir_fd, const std::string& name, const std::string& bytes) {
    // Created like any file (0666 less the umask), so a web server can read it;
    // whatever a formula wrote under the name goes first.
    unlinkat(dir_fd, name.c_str(), 0);
    fd_owner fd(openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0666));
    if (!fd)
        return false;
    bool ok = write_all(fd.fd, bytes);
    const int closing = fd.fd;
    fd.fd = -1;
    return close(closing) == 0 && ok;
}

bool trusted_owner(const struct stat& st) {
    return st.st_uid == geteuid() || st.st_uid == 0;
}

enum class target_kind { replace, write_through, refuse };

// What to do with a target that may exist: a regular file (or nothing) is
// replaced; what the caller names that is not a regular file is written
// through; another user's link is replaced, never followed.
target_kind kind_of_target(int dir_fd, const std::string& name, std::string& why) {
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        (S_ISLNK(st.st_mode) && !trusted_owner(st)))
        return target_kind::replace;
    if (S_ISLNK(st.st_mode) && fstatat(dir_fd, name.c_str(), &st, 0) != 0)
        return target_kind::replace;  // a dangling link of the caller's
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        return target_kind::replace;  // a directory fails to be replaced
    if (S_ISBLK(st.st_mode)) {
        why = "\nThe output '" + name + "' is a block device: no image is written to a disk\n";
        return target_kind::refuse;
    }
    if (S_ISFIFO(st.st_mode) && !trusted_owner(st)) {
        why = "\nThe output '" + name + "' is another user's FIFO: not written\n";
        return target_kind::refuse;
    }
    return target_kind::write_through;
}

bool write_through(int dir_fd, const std::string& name, const std::string& bytes) {
    fd_owner fd(openat(dir_fd, name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.fd, &st) != 0 || S_ISREG(st.st_mode))
        return false;  // it changed under us: not what was judged
    return write_all(fd.fd, bytes);
}

// Holds the output directory's lock while a set of names is renamed.
struct directory_lock {
    fd_owner fd;
    explicit directory_lock(int dir_fd) : fd(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd)
            flock(fd.fd, LOCK_EX);
    }
};

}  // namespace

bool publish_to_stdout(const std::string& bytes) {
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
    return std::fflush(stdout) == 0 && ok && !std::ferror(stdout) && !interrupt_signal();
}

published publish_files(const std::vector<image_file>& files, int output_dir_fd,
                        int private_dir_fd) {
    published result;
    std::vector<const image_file*> renamed;
    for (const image_file& f : files) {
        switch (kind_of_target(output_dir_fd, f.target, result.message)) {
        case target_kind::refuse:
            return result;
        case target_kind::write_through:
            if (!write_through(output_dir_fd, f.target, f.bytes) || interrupt_signal())
                return result;
            continue;
        case target_kind::replace:
            if (!write_file(private_dir_fd, f.temporary, f.bytes) || interrupt_signal())
                return result;
            renamed.push_back(&f);
        }
    }
    const directory_lock lock(output_dir_fd);
    for (std::size_t i = 0; i < renamed.size(); ++i) {
        if (interrupt_signal() || renameat(private_dir_fd, renamed[i]->temporary.c_str(),
                                           output_dir_fd, renamed[i]->target.c_str()) != 0) {
            for (std::size_t k = 0; k < i; ++k)
                unlinkat(output_dir_fd, renamed[k]->target.c_str(), 0);
            return result;
        }
    }
    result.ok = true;
    return result;
}
