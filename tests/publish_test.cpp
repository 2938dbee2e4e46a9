#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>

#include "publish.h"
#include "support.h"
#include "work_directory.h"

namespace {

// An output directory with a private directory inside it, both held open.
struct place {
    temp_dir dir;
    fd_owner out, inside;
    place() {
        mkdir(dir.file("private").c_str(), 0700);
        out = open_directory(dir.path);
        inside = open_directory(dir.file("private"));
    }
    published put(const std::vector<image_file>& files) const {
        return publish_files(files, out.fd, inside.fd);
    }
};

TEST(Publish, RenamesACompleteFileIntoPlace) {
    place p;
    const std::string bytes("\x89PNG\0 image", 11);
    write_file(p.dir.file("eq.png"), "an older image");
    ASSERT_TRUE(p.put({{bytes, "eq.png", "work.out"}}).ok);
    EXPECT_EQ(read_file(p.dir.file("eq.png")), bytes);
    EXPECT_EQ(list_dir(p.dir.path), (std::vector<std::string>{"eq.png", "private"}));
    // Created like any file, so that a web server can read it.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(p.dir.file("eq.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Publish, Failures) {
    place p;
    // The temporary file cannot be made (its directory is gone), or writing
    // it fails (a file larger than the process may write).
    EXPECT_FALSE(p.put({{"x", "eq.png", "gone/work.out"}}).ok);
    rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_IGN);
    rlimit small{1000, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
    const bool written = p.put({{std::string(5000, 'x'), "eq.png", "big"}}).ok;
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(written);
    // The target's directory is gone: the rename fails and nothing is there.
    EXPECT_FALSE(p.put({{"x", "gone/eq.png", "work.out"}}).ok);
    EXPECT_FALSE(file_exists(p.dir.file("eq.png")));
}

TEST(Publish, AllFilesOrNone) {
    place p;
    ASSERT_TRUE(p.put({{"big", "eq@2x.png", "a"}, {"small", "eq.png", "b"}}).ok);
    EXPECT_EQ(read_file(p.dir.file("eq@2x.png")), "big");
    EXPECT_EQ(read_file(p.dir.file("eq.png")), "small");
    // The second rename fails: the first file, already in place, goes again.
    place other;
    EXPECT_FALSE(other.put({{"big", "eq@2x.png", "a"}, {"small", "gone/eq.png", "b"}}).ok);
    EXPECT_FALSE(file_exists(other.dir.file("eq@2x.png")));
}

// Two runs writing the same pair of names leave one run's pair: the renames
// of a pair wait for the output directory's lock.
TEST(Publish, APairIsRenamedUnderTheDirectorysLock) {
    place p;
    fd_owner held(open(p.dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(flock(held.fd, LOCK_EX), 0);
    auto other = std::async(std::launch::async,
                            [&] { return p.put({{"big", "eq@2x.png", "a"}, {"small", "eq.png", "b"}}).ok; });
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_FALSE(file_exists(p.dir.file("eq@2x.png")));  // written, not yet renamed
    flock(held.fd, LOCK_UN);
    EXPECT_TRUE(other.get());
    EXPECT_EQ(read_file(p.dir.file("eq@2x.png")), "big");
    EXPECT_EQ(read_file(p.dir.file("eq.png")), "small");
}

// What exists under the name and is not a regular file is written through,
// never replaced; what must not be written to is refused with a reason.
TEST(Publish, NotARegularFile) {
    place p;
    // A character device and a link to one that the caller made.
    symlink("/dev/null", p.dir.file("null-link").c_str());
    ASSERT_TRUE(p.put({{"image", "null-link", "a"}}).ok);
    struct stat st;
    ASSERT_EQ(lstat(p.dir.file("null-link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A FIFO of the caller's: its reader gets the bytes.
    ASSERT_EQ(mkfifo(p.dir.file("fifo").c_str(), 0600), 0);
    auto reader = std::async(std::launch::async, [&] { return read_file(p.dir.file("fifo")); });
    ASSERT_TRUE(p.put({{"through the pipe", "fifo", "b"}}).ok);
    EXPECT_EQ(reader.get(), "through the pipe");
    ASSERT_EQ(stat(p.dir.file("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(list_dir(p.dir.file("private")), std::vector<std::string>{});
    // A block device is refused (root can make one; others skip this part).
    if (mknod(p.dir.file("disk").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0) {
        published refused = p.put({{"x", "disk", "c"}});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.message, "\nThe output 'disk' is a block device: no image is written to a disk\n");
    }
}

// Another user's link in a directory that others may write to is replaced,
// never followed, and another user's FIFO is refused (needs root to make).
TEST(Publish, AnotherUsersLinkOrFifo) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link to another user";
    place p;
    write_file(p.dir.file("secret"), "root's own");
    symlink(p.dir.file("secret").c_str(), p.dir.file("eq.png").c_str());
    ASSERT_EQ(lchown(p.dir.file("eq.png").c_str(), 65534, 65534), 0);
    ASSERT_TRUE(p.put({{"image", "eq.png", "a"}}).ok);
    EXPECT_EQ(read_file(p.dir.file("secret")), "root's own");
    EXPECT_EQ(read_file(p.dir.file("eq.png")), "image");
    ASSERT_EQ(mkfifo(p.dir.file("theirs").c_str(), 0666), 0);
    ASSERT_EQ(chown(p.dir.file("theirs").c_str(), 65534, 65534), 0);
    published refused = p.put({{"x", "theirs", "b"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "\nThe output 'theirs' is another user's FIFO: not written\n");
}

}  // namespace
