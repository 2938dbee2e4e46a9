// An owner for a file descriptor.
#pragma once

#include <unistd.h>

// Move-only: one owner closes each descriptor; a moved-from owner holds -1 and closes nothing.
struct fd_owner {
    int fd = -1;
    fd_owner() = default;
    explicit fd_owner(int f) : fd(f) {}
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
    fd_owner(fd_owner&& other) noexcept : fd(other.fd) { other.fd = -1; }
    fd_owner& operator=(fd_owner&& other) noexcept {
        if (this != &other) {
            // Closes any descriptor already held before taking the other's, so none leaks.
            reset();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    ~fd_owner() { reset(); }
    void reset() {
        if (fd >= 0)
            close(fd);
        // Set to -1, so a later reset or the destructor never closes twice.
        fd = -1;
    }
    explicit operator bool() const { return fd >= 0; }
};
