/*
 * Tests run_child, which runs a child_spec (argv, directory, environment changes, output sinks,
 * limits) and returns a child_result with an outcome, a code and captured text. Most tests build
 * the spec with shell(), which runs a script under sh -c in a temp_dir. Each test then checks the
 * result, or files the script wrote into that directory. process_gone reads /proc to confirm that
 * background grandchildren do not outlive a run. setenv changes this test process's own
 * environment, which the child inherits unless the spec unsets it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "interrupt.h"
#include "process.h"
#include "support.h"

namespace {

// Gone, or a zombie waiting for a reaper that is not us.
bool process_gone(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in stat is in parentheses and may itself contain ')', so the last one is
    // used; the state letter follows two characters later.
    std::size_t close_paren = stat.rfind(')');
    // An empty read means the /proc entry no longer exists.
    return stat.empty() || (close_paren != std::string::npos && stat.substr(close_paren + 2, 1) == "Z");
}

child_spec shell(const std::string& script, const std::string& dir) {
    child_spec spec;
    spec.argv = {"sh", "-c", script};
    spec.directory = dir;
    return spec;
}

TEST(RunChild, ExitStatusAndStartFailure) {
    temp_dir dir;
    EXPECT_TRUE(run_child(shell("exit 0", dir.path)).succeeded());
    child_result failed = run_child(shell("exit 3", dir.path));
    EXPECT_EQ(failed.outcome, child_outcome::exited);
    EXPECT_EQ(failed.code, 3);
    EXPECT_FALSE(failed.succeeded());

    child_spec missing;
    missing.argv = {"mathrast-no-such-program"};
    child_result r = run_child(missing);
    EXPECT_EQ(r.outcome, child_outcome::not_started);
    // A program that cannot be started reports not_started with the errno in code, not a
    // shell-style exit status.
    EXPECT_EQ(r.code, ENOENT);

    // $$ is the shell's own pid, so the shell kills itself and code holds the signal number.
    child_result killed = run_child(shell("kill -9 $$", dir.path));
    EXPECT_EQ(killed.outcome, child_outcome::signalled);
    EXPECT_EQ(killed.code, SIGKILL);
}

TEST(RunChild, ArgumentsAreWordsNotShellText) {
    temp_dir dir;
    child_spec spec;
    const std::string odd = "a b;'$(touch pwned)\"\\ \xc3\xa9";
    // The word after the script becomes $0, so odd arrives as $1; quoting "$1" keeps it one word,
    // and nothing in it is run.
    spec.argv = {"sh", "-c", "printf '%s' \"$1\" > out", "sh", odd};
    spec.directory = dir.path;
    ASSERT_TRUE(run_child(spec).succeeded());
    EXPECT_EQ(read_file(dir.file("out")), odd);
    EXPECT_FALSE(file_exists(dir.file("pwned")));
}

TEST(RunChild, StdinEnvironmentAndDirectory) {
    temp_dir dir;
    setenv("MATHRAST_TEST_GONE", "x", 1);
    setenv("MATHRAST_TEST_KEPT", "kept", 1);
    child_spec spec = shell("echo \"$A|${MATHRAST_TEST_GONE-unset}|$MATHRAST_TEST_KEPT\" > env", dir.path);
    // Only the first '=' splits name from value, so A becomes "1=2".
    spec.env_set = {"A=1=2"};
    spec.env_unset = {"MATHRAST_TEST_GONE"};
    ASSERT_TRUE(run_child(spec).succeeded());
    EXPECT_EQ(read_file(dir.file("env")), "1=2|unset|kept\n");

    // The child reads an empty /dev/null, never our stdin.
    ASSERT_TRUE(run_child(shell("cat > in", dir.path)).succeeded());
    EXPECT_EQ(read_file(dir.file("in")), "");
}

// What a child writes on its captured streams comes back in order, whichever
// stream; a stream sent to null is not kept.
TEST(RunChild, CapturesWhatTheChildSays) {
    temp_dir dir;
    child_spec spec = shell("printf 'out1 '; printf 'err ' >&2; printf 'out2'", dir.path);
    EXPECT_EQ(run_child(spec).captured, "out1 err out2");
    spec.stdout_to = output_sink::null;
    EXPECT_EQ(run_child(spec).captured, "err ");
    spec.stdout_to = output_sink::captured;
    spec.stderr_to = output_sink::null;
    EXPECT_EQ(run_child(spec).captured, "out1 out2");
    // A flood is cut, and the cut is said.
    child_result flood = run_child(shell("head -c 5000000 /dev/zero | tr '\\0' x", dir.path));
    // rfind at position 0 tests for a prefix: the first max_captured_bytes bytes are kept, and the
    // note counts the 5000000 minus those that were dropped.
    EXPECT_EQ(flood.captured.rfind(std::string(max_captured_bytes, 'x'), 0), 0u);
    EXPECT_EQ(flood.captured.substr(max_captured_bytes),
              "\n[" + std::to_string(5000000 - max_captured_bytes) + " more bytes of messages not shown]\n");
}

// A batch runs one child per worker at once; more than the slots the signal
// handler watches are refused with a reason, never started unwatched.
TEST(RunChild, MoreChildrenThanSlotsAreRefused) {
    temp_dir dir;
    std::vector<std::thread> threads;
    std::atomic<int> refused{0}, ran{0};
    // Four more threads than slots, each child sleeping a second so that they overlap.
    for (unsigned i = 0; i < max_running_children + 4; ++i)
        threads.emplace_back([&] {
            child_result r = run_child(shell("sleep 1", dir.path));
            if (r.outcome == child_outcome::not_started && r.code == EAGAIN)
                ++refused;
            else if (r.succeeded())
                ++ran;
        });
    for (auto& t : threads)
        t.join();
    // Each thread counts once, as ran or as refused; any other outcome breaks this sum.
    EXPECT_EQ(ran + refused, static_cast<int>(max_running_children + 4));
    EXPECT_GE(refused, 1);
    EXPECT_LE(ran, static_cast<int>(max_running_children));
}

TEST(RunChild, InheritsOnlyTheStandardDescriptors) {
    temp_dir dir;
    // No O_CLOEXEC, so only run_child's own closing keeps this descriptor out of the child.
    int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(leaked, 3);
    const std::string fd = std::to_string(leaked);
    // The trailing true keeps the last failed test from becoming the script's exit status.
    ASSERT_TRUE(run_child(shell("for fd in 0 1 2 " + fd + "; do test -e /proc/$$/fd/$fd && echo $fd; done > fds; true",
                                dir.path))
                    .succeeded());
    close(leaked);
    EXPECT_EQ(read_file(dir.file("fds")), "0\n1\n2\n");
}

TEST(RunChild, TimeLimitKillsTheWholeGroup) {
    temp_dir dir;
    // $! is the background sleep's pid, saved for the check; wait keeps the shell alive past the
    // limit.
    child_spec spec = shell("sleep 60 & echo $! > pid; wait", dir.path);
    spec.time_limit_seconds = 1;
    auto start = std::chrono::steady_clock::now();
    child_result r = run_child(spec);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.outcome, child_outcome::timed_out);
    EXPECT_LT(took, std::chrono::seconds(5));
    pid_t grandchild = std::stoi(read_file(dir.file("pid")));
    // Gives the kill time to land before /proc is read.
    usleep(100000);
    EXPECT_TRUE(process_gone(grandchild)) << "the background sleep outlived the run";
}

TEST(RunChild, LeftoversOfAFinishedChildAreStopped) {
    temp_dir dir;
    child_result r = run_child(shell("sleep 60 & echo $! > pid", dir.path));
    EXPECT_TRUE(r.succeeded());
    pid_t grandchild = std::stoi(read_file(dir.file("pid")));
    usleep(100000);
    EXPECT_TRUE(process_gone(grandchild));
}

TEST(RunChild, FileSizeLimit) {
    temp_dir dir;
    child_spec spec = shell("head -c 2000000 /dev/zero > big", dir.path);
    // 1 << 20 is 1048576 bytes, below the 2000000 written, so the write is stopped and the file
    // stays at or under the limit.
    spec.file_size_limit = 1 << 20;
    child_result r = run_child(spec);
    EXPECT_FALSE(r.succeeded());
    EXPECT_LE(read_file(dir.file("big")).size(), 1u << 20);
}

}  // namespace
