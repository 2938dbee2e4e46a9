#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "support.h"
#include "work_directory.h"

namespace {

TEST(WorkDirectory, PathIn) {
    EXPECT_EQ(path_in("/out", "eq.png"), "/out/eq.png");
    EXPECT_EQ(path_in("/", "eq.png"), "/eq.png");
    EXPECT_EQ(path_in("/out/", "eq.png"), "/out/eq.png");
}

TEST(WorkDirectory, PrivateDirectoryIsOursAndGoesWithEverythingInIt) {
    temp_dir dir;
    write_file(dir.file("outside"), "keep");
    std::string made;
    fd_owner parent = open_directory(dir.path);
    {
        private_directory scratch;
        ASSERT_FALSE(make_private_directory(dir.path, parent.fd, scratch));
        made = scratch.path;
        EXPECT_EQ(made.rfind(dir.path + "/.mathrast-", 0), 0u) << made;
        struct stat st;
        ASSERT_EQ(stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        mkdir((made + "/sub").c_str(), 0755);
        write_file(made + "/sub/file", "x");
        // A link is removed, never followed.
        symlink(dir.file("outside").c_str(), (made + "/link").c_str());
    }
    EXPECT_FALSE(file_exists(made));
    EXPECT_EQ(read_file(dir.file("outside")), "keep");

    // A directory where nothing can be made (as root, a read-only file system).
    private_directory nowhere;
    fd_owner proc = open_directory("/proc/self");
    step_failure f = make_private_directory("/proc/self", proc.fd, nowhere);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message.rfind("\nCannot make a work directory in the output directory: ", 0), 0u)
        << f->message;
}

TEST(WorkDirectory, KeepsAWorkFileUnderTheUsersName) {
    temp_dir dir;
    mkdir(dir.file("private").c_str(), 0700);
    fd_owner out = open_directory(dir.path), inside = open_directory(dir.file("private"));
    const work_area area{dir.path, dir.file("private"), "eq1", out.fd, inside.fd};
    write_file(dir.file("private/formula.log"), "the log");
    EXPECT_EQ(work_file(".log"), "formula.log");
    EXPECT_EQ(keep_as(area, ".log"), "");
    EXPECT_EQ(read_file(dir.file("eq1.log")), "the log");
    EXPECT_EQ(keep_as(area, ".dvi"), "");  // never written: nothing to say
    // A directory of the user's under that name stays; the user is told.
    mkdir(dir.file("eq1.dvi").c_str(), 0755);
    write_file(dir.file("private/formula.dvi"), "dvi");
    EXPECT_EQ(keep_as(area, ".dvi"), "Cannot keep 'eq1.dvi': Is a directory\n");
}

TEST(WorkDirectory, ReadsAWorkFileWhole) {
    temp_dir dir;
    const std::string bytes("said\0\xff\n", 7);
    write_file(dir.file("said"), bytes);
    fd_owner at = open_directory(dir.path);
    EXPECT_EQ(read_file_in(at.fd, "said"), bytes);
    EXPECT_EQ(read_file_in(at.fd, "missing"), "");
    EXPECT_EQ(read_file_in(AT_FDCWD, dir.path), "");  // a directory reads as nothing
    // A link is never followed.
    symlink(dir.file("said").c_str(), dir.file("link").c_str());
    EXPECT_EQ(read_file_in(at.fd, "link"), "");
}

// Another user renames the private directory during the run and puts a link
// in its place: what the run writes and removes stays in its own directory,
// and the link and what it points at are untouched.
TEST(WorkDirectory, ASwappedDirectoryRedirectsNothing) {
    temp_dir dir;
    mkdir(dir.file("attacker").c_str(), 0777);
    write_file(dir.file("secret"), "root's file");
    symlink(dir.file("secret").c_str(), dir.file("attacker/formula.tex").c_str());
    fd_owner parent = open_directory(dir.path);
    std::string renamed;
    {
        private_directory scratch;
        ASSERT_FALSE(make_private_directory(dir.path, parent.fd, scratch));
        renamed = dir.file("moved-away");
        ASSERT_EQ(rename(scratch.path.c_str(), renamed.c_str()), 0);
        ASSERT_EQ(symlink(dir.file("attacker").c_str(), scratch.path.c_str()), 0);
        file_ptr doc = open_stream_in(scratch.fd.fd, "formula.tex", "wb");
        ASSERT_TRUE(doc);
        std::fputs("the document", doc.get());
    }
    EXPECT_EQ(read_file(dir.file("secret")), "root's file");
    EXPECT_EQ(list_dir(dir.file("attacker")), std::vector<std::string>{"formula.tex"});
    EXPECT_EQ(list_dir(renamed), std::vector<std::string>{});  // emptied where it went
}

// Directories of runs that died go with the next run there: only ours, only
// unlocked, only untouched for a while.
TEST(WorkDirectory, StaleDirectoriesOfDeadRunsAreRemoved) {
    temp_dir dir;
    const auto make_old = [&](const std::string& name) {
        const std::string path = dir.file(name);
        mkdir(path.c_str(), 0700);
        write_file(path + "/formula.tex", "left behind");
        const timespec old[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
        utimensat(AT_FDCWD, path.c_str(), old, 0);
        return path;
    };
    make_old(".mathrast-dead01");
    const std::string locked = make_old(".mathrast-alive1");
    make_old("mathrast-lookalike");
    mkdir(dir.file(".mathrast-fresh1").c_str(), 0700);
    fd_owner held(open(locked.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(flock(held.fd, LOCK_EX), 0);
    fd_owner parent = open_directory(dir.path);
    remove_stale_directories(parent.fd);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{".mathrast-alive1", ".mathrast-fresh1",
                                              "mathrast-lookalike"}));
}

}  // namespace
