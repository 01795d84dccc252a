// The three ways of opening a regular file share one open: each refuses a FIFO without waiting
// for its other end, and hands back a descriptor in blocking mode.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include "TestSupport.h"
#include "platform/AppendFile.h"
#include "platform/File.h"
#include "platform/FolderAt.h"

namespace VP = VykPlatform;

namespace {

// Gives the three functions one signature, so that a single loop can test them. An opener uses
// either the full path or the folder descriptor with the leaf name, and ignores the rest.
struct Opener {
    const char* name;
    int (*open)(int folder, const std::string& path, const char* leaf, int* error);
};

// The lambdas capture nothing, which lets them convert to plain function pointers.
const Opener kOpeners[] = {
    {"OpenRegularFile", [](int, const std::string& path, const char*, int* error) {
         return VP::OpenRegularFile(path.c_str(), VP::Links::Refuse, error);
     }},
    {"OpenRegularFileAt", [](int folder, const std::string&, const char* leaf, int* error) {
         return VP::OpenRegularFileAt(folder, leaf, error);
     }},
    {"OpenAppend", [](int, const std::string& path, const char*, int* error) {
         return VP::OpenAppend(path.c_str(), 0600, error);
     }},
};

TEST(FdUtil, EveryRegularOpenRefusesAFifoAndLeavesTheFileBlocking)
{
    VykTest::TempFolder tmp("vyk_fdutil");
    ASSERT_FALSE(tmp.Path().empty());
    const std::string file = tmp.Path() + "/file";
    const std::string fifo = tmp.Path() + "/fifo";
    ASSERT_TRUE(VykTest::WriteFile(file, "data"));
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Needed only by the opener that works relative to a folder.
    const int folder = VP::OpenFolder(tmp.Path().c_str(), VP::Links::Refuse);
    ASSERT_GE(folder, 0);
    for (const Opener& o : kOpeners) {
        int error = 0;
        const int fd = o.open(folder, file, "file", &error);
        ASSERT_GE(fd, 0) << o.name << ": " << error;
        // O_NONBLOCK keeps an open from waiting on a FIFO, but it must not remain on the
        // descriptor handed back.
        EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK) << o.name;
        // Close-on-exec keeps the descriptor from leaking into programs that the process starts.
        EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC) << o.name;
        VP::CloseFile(fd);
        error = 0;
        EXPECT_EQ(-1, o.open(folder, fifo, "fifo", &error)) << o.name;
        EXPECT_EQ(VP::kNotRegularFile, error) << o.name;
    }
    VP::CloseFile(folder);
}

} // namespace
