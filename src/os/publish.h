// Putting encoded images where the caller asked for them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct image_file {
    std::string bytes;
    std::string target;     // the user's name for it, in the output directory
    std::string temporary;  // a private name for it, in the private directory
};

// Writes every file under its temporary name, then renames each onto its
// target, so no reader ever sees half an image under the output name; the
// renames of a set are made under the output directory's lock, so that two
// runs writing the same names leave one run's set. If a step fails or a
// signal arrives first, the files already renamed are removed again: all are
// there or none.
//
// A target that exists and is not a regular file is written through, not
// replaced: a terminal, /dev/null, a pipe (/dev/stdout), a FIFO of the
// caller's. A block device, or a FIFO or link of another user's, is refused
// with a message. A false `ok` comes with what went wrong, if it can be said.
struct published {
    bool ok = false;
    std::string message;
};
published publish_files(const std::vector<image_file>& files, int output_dir_fd,
                        int private_dir_fd);

// Writes the bytes to standard output, which stays open. False when the
// write or the flush failed, or a signal arrived.
bool publish_to_stdout(const std::string& bytes);

// Writes all of `bytes` to fd, again after an interruption that is not a
// stopping signal. False when it could not.
bool write_all(int fd, std::string_view bytes);
