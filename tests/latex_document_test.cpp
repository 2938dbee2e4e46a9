/*
 * Checks write_document, which writes a LaTeX file made of document_head, a formula read from a
 * file descriptor, and document_tail. The written helper feeds a formula through a pipe and
 * returns the file it produced. The tests compare that file with head + formula + tail. A short
 * formula using \over gets braces around it, while one longer than formula_read_limit is copied
 * unbraced. Bad paths, an unreadable descriptor and a full device each give an exact failure
 * message.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "document.h"
#include "latex_document.h"
#include "support.h"

namespace {

// The document as written through a pipe holding the formula.
std::string written(const std::string& formula, const std::string& path) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Small enough for the pipe's buffer, so no reader is needed yet.
    EXPECT_EQ(write(fds[1], formula.data(), formula.size()), static_cast<ssize_t>(formula.size()));
    // Closing the write end first lets write_document see end-of-file after the formula; if it
    // stayed open, the read would block forever.
    close(fds[1]);
    step_failure f = write_document(AT_FDCWD, path, "", "displaymath", formula_source{nullptr, fds[0]});
    close(fds[0]);
    EXPECT_FALSE(f) << f->message;
    return read_file(path);
}

TEST(Document, CopiesTheFormulaWhole) {
    temp_dir dir;
    const std::string head = document_head("", "displaymath");
    const std::string tail = document_tail("displaymath");
    // Every one of these must come back byte for byte with no braces. The last is built with an
    // explicit length of five so its embedded zero byte is kept in the std::string.
    const std::string formulas[] = {
        "",
        "x\n",
        std::string(256, 'a'),
        std::string(512, 'b') + "\n",
        std::string("\0\xff\r\n\x01", 5),
    };
    for (const auto& formula : formulas)
        EXPECT_EQ(written(formula, dir.file("doc.tex")), head + formula + tail);
}

TEST(Document, WrittenFractionIsBraced) {
    temp_dir dir;
    EXPECT_EQ(written("a\\over b\n", dir.file("doc.tex")),
              document_head("", "displaymath") + "{a\\over b\n}" + document_tail("displaymath"));
}

// A formula longer than what is judged whole goes in as it is read, over
// several reads, with no braces even where a short one would get them.
TEST(Document, LongFormulaIsCopiedAsItComes) {
    temp_dir dir;
    // The \over at the front would get braces in a short formula. The x's take the length past
    // twice formula_read_limit plus an odd remainder, so reading it spans more than two limits and
    // ends in a partial one.
    const std::string formula =
        "a \\over b " + std::string(2 * formula_read_limit + 12345, 'x') + "\n";
    write_file(dir.file("formula"), formula);
    const int in = open(dir.file("formula").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    step_failure f = write_document(AT_FDCWD, dir.file("doc.tex"), "", "displaymath", formula_source{nullptr, in});
    close(in);
    ASSERT_FALSE(f) << f->message;
    // EXPECT_TRUE on == keeps a failure from printing both long strings, which EXPECT_EQ would do.
    EXPECT_TRUE(read_file(dir.file("doc.tex")) ==
                document_head("", "displaymath") + formula + document_tail("displaymath"));
}

TEST(Document, Failures) {
    temp_dir dir;
    // A path whose directory does not exist gives the creation message followed by the system's
    // text for ENOENT.
    step_failure f = write_document(AT_FDCWD, dir.file("no/doc.tex"), "", "displaymath", formula_source{nullptr, 0});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, "\nCannot create the LaTeX document: No such file or directory\n");
    // A descriptor open on a directory fails its read with EISDIR. The message names standard
    // input whatever descriptor was passed.
    int directory = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    f = write_document(AT_FDCWD, dir.file("doc.tex"), "", "displaymath", formula_source{nullptr, directory});
    close(directory);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, "\nCannot read the formula from standard input: Is a directory\n");
    // /dev/full opens but refuses every write with ENOSPC, so only the message's prefix is
    // checked; rfind at position 0 is a starts-with test.
    f = write_document(AT_FDCWD, "/dev/full", "", "displaymath", formula_source{nullptr, 0});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message.rfind("\nCannot write the LaTeX document: ", 0), 0u);
}

}  // namespace
