// A long batch must not grow: whatever one file allocates is given back before
// the next, so the 500th file runs in the memory the 100th did.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "convert/temp_folder.h"
#include "formats/image_file.h"
#include "image/image.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

long residentKilobytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Runs the built program as a child twice, with one job and with two. The child's stderr comes
// back through a pipe, and its memory is sampled at the 100th and the 499th "converted" line.
TEST(BatchMemory, FiveHundredFilesRunInTheMemoryOfTheHundredth)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "freed memory waits in the address sanitizer's quarantine: resident memory grows by design";
#endif
    test::TempFolder dir;
    fs::create_directories(dir / "in");
    // A few kinds and sizes, repeated: every file is read, resized and written.
    const char* kinds[] = {"png", "jpg", "gif", "bmp", "tif"};
    for (int k = 0; k < 5; ++k) {
        ImageFile io;
        Image& bmp = *io.bitmap();
        // The five seeds grow from 300 x 200 (k = 0) to 460 x 320 (k = 4), so the batch mixes
        // sizes as well as formats.
        ASSERT_TRUE(bmp.allocate(300 + 40 * k, 200 + 30 * k, PixelFormat::rgb24));
        for (int y = 0; y < bmp.height(); ++y)
            for (int x = 0; x < bmp.width() * 3; ++x)
                bmp.row(y)[x] = uint8_t(x * 7 + y * 3 + k * 50);
        io.saveImage(dir / ("seed." + std::string(kinds[k])));
        ASSERT_FALSE(io.aborting) << kinds[k];
    }
    const int files = 500;
    for (int i = 0; i < files; ++i) {
        // i % 5 cycles through the five kinds, so each seed is copied 100 times, as p0.png, p1.jpg
        // and so on.
        const std::string kind = kinds[i % 5];
        fs::copy_file(dir / ("seed." + kind), dir / ("in/p" + std::to_string(i) + "." + kind));
    }

    // The job counts are kept as text because they are passed straight to execl as arguments.
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // In the child, stderr becomes the pipe's write end. Both original pipe descriptors
            // are then closed, so only fd 2 holds the pipe.
            dup2(err[1], 2);
            close(err[0]);
            close(err[1]);
            const std::string in = dir / "in", out = dir / ("out" + std::string(jobs)), config = dir / "config";
            // A fresh config folder keeps any settings saved elsewhere from changing the run.
            setenv("BRIMVALE_CONFIG_DIR", config.c_str(), 1);
            execl(BRIMVALE_CLI_PROGRAM, BRIMVALE_CLI_PROGRAM, "convert", in.c_str(), "-f", "jpg", "--resize", "50%", "-o",
                  out.c_str(), "-j", jobs, static_cast<char*>(nullptr));
            // This is reached only when execl fails. _exit leaves the test process's atexit
            // handlers and stdio buffers untouched in the child.
            _exit(127);
        }
        // The parent must close its copy of the write end. Otherwise getline would never see end
        // of file after the child exits.
        close(err[1]);
        FILE* lines = fdopen(err[0], "r");
        ASSERT_NE(lines, nullptr);
        char* line = nullptr;
        size_t cap = 0;
        int converted = 0;
        long at100 = -1, at500 = -1;
        while (getline(&line, &cap, lines) > 0) {
            if (std::string(line).rfind("converted ", 0) != 0)
                continue;
            ++converted;
            // Sampled while the program is between files, before it prints the summary.
            if (converted == 100)
                at100 = residentKilobytes(pid);
            // files - 1 is 499, so the sample is taken while the child still has a file left to
            // convert and its /proc entry is surely there.
            if (converted == files - 1)
                at500 = residentKilobytes(pid);
        }
        free(line);
        fclose(lines);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(converted, files);
        // A value of -1 means /proc could not be read at that moment, so the comparison below
        // would be meaningless.
        ASSERT_GT(at100, 0);
        ASSERT_GT(at500, 0);
        std::fprintf(stderr, "-j %s: resident memory %ld KB at file 100, %ld KB at file %d\n", jobs, at100, at500, files - 1);
        // Up to 1024 KB of growth is tolerated. For example, 40000 KB at file 100 and 40800 KB at
        // file 499 passes, since 800 <= 1024.
        EXPECT_LE(at500 - at100, 1024) << "resident memory grew from " << at100 << " KB to " << at500 << " KB";
    }
}

}  // namespace
}  // namespace brimvale
