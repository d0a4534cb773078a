// "brimvale watch": the built program watching a folder in the background.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "convert/temp_folder.h"
#include "convert/test_pictures.h"
#include "program_run.h"

namespace brimvale::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The program in a process of its own, its standard error in a file; killed
// if a test leaves it running.
class Background {
public:
    Background(const std::vector<std::string>& args, const std::string& errFile)
        : m_pid(test::spawnProgram(args, errFile)), m_errFile(errFile)
    {
    }
    ~Background()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool started() const { return m_pid > 0; }
    std::string err() const { return readFile(m_errFile); }
    /// Sends `sig` and returns the exit status (128 + n for a signal; -1 when it did not end).
    int stop(int sig = SIGINT)
    {
        kill(m_pid, sig);
        int raw = 0;
        const bool ended = eventually([&] { return waitpid(m_pid, &raw, WNOHANG) == m_pid; }, 20s);
        if (!ended)
            return -1;
        m_pid = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }

private:
    pid_t m_pid = -1;
    std::string m_errFile;
};

class Watch : public test::SettingsFolderTest {
protected:
    Watch()
    {
        fs::create_directories(m_in);
        test::writePicture(m_dir / "scratch.png", 64, 48);
        m_picture = readFile(m_dir / "scratch.png");
    }
    std::unique_ptr<Background> start(std::vector<std::string> flags)
    {
        flags.insert(flags.begin(), {"watch", m_in, "--settle", "200"});
        auto b = std::make_unique<Background>(flags, m_dir / "watch.err");
        EXPECT_TRUE(b->started());
        EXPECT_TRUE(eventually([&] { return b->err().find("watching") != std::string::npos; })) << b->err();
        return b;
    }
    std::vector<std::string> filesIn(const std::string& folder) const
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string m_in = m_dir / "in";
    std::string m_out = m_dir / "out";
    std::string m_picture;
};

// A copy written in chunks with pauses longer than the settling time, through
// one open: the output must not appear before the writer closes the file,
// and must appear exactly once after.
TEST_F(Watch, ChunkedCopyIsConvertedOnceAfterItIsClosed)
{
    test::writeFile(m_in + "/already.png", m_picture);
    auto watch = start({"-o", m_out, "-f", "bmp"});
    EXPECT_TRUE(eventually([&] { return fs::exists(m_out + "/already.bmp"); })) << watch->err();

    {
        std::ofstream copy(m_in + "/slow.png", std::ios::binary);
        const size_t chunk = m_picture.size() / 4 + 1;
        for (size_t at = 0; at < m_picture.size(); at += chunk) {
            copy.write(m_picture.data() + at, std::streamsize(std::min(chunk, m_picture.size() - at)));
            copy.flush();
            std::this_thread::sleep_for(600ms);
            EXPECT_FALSE(fs::exists(m_out + "/slow.bmp")) << "converted while still being written, at byte " << at;
        }
    }
    EXPECT_TRUE(eventually([&] { return fs::exists(m_out + "/slow.bmp"); })) << watch->err();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(filesIn(m_out), (std::vector<std::string>{"already.bmp", "slow.bmp"}));
    EXPECT_EQ(count(watch->err(), "slow.png"), 1) << watch->err();

    // Unfinished and hidden names are left alone.
    test::writeFile(m_in + "/.hidden.png", m_picture);
    test::writeFile(m_in + "/download.png.part", m_picture);
    test::writeFile(m_in + "/notes.txt", "not a picture");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(filesIn(m_out).size(), 2u);

    EXPECT_EQ(watch->stop(SIGINT), 130);
}

// A broken file fails once and is not tried again until it changes; outputs
// written into the watched folder itself are never taken as new pictures.
TEST_F(Watch, BrokenFileFailsOnceAndOutputsInTheFolderDoNotLoop)
{
    auto watch = start({"--next-to-source", "-f", "bmp"});
    test::writeFile(m_in + "/broken.png", "\x89PNG\r\n\x1a\n but not really a picture");
    EXPECT_TRUE(eventually([&] { return watch->err().find("not retried") != std::string::npos; })) << watch->err();
    test::writeFile(m_in + "/good.png", m_picture);
    EXPECT_TRUE(eventually([&] { return fs::exists(m_in + "/good.bmp"); })) << watch->err();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count(watch->err(), "not retried until it changes: " + m_in + "/broken.png"), 1) << watch->err();
    EXPECT_EQ(filesIn(m_in), (std::vector<std::string>{"broken.png", "good.bmp", "good.png"}))
        << "an output was converted again";

    // Mended, it is a new version and is taken.
    test::writeFile(m_in + "/broken.png", m_picture);
    EXPECT_TRUE(eventually([&] { return fs::exists(m_in + "/broken.bmp"); })) << watch->err();
    EXPECT_EQ(watch->stop(SIGTERM), 130);
}

// With --report every group of files appends its lines and its summary: the
// report of an earlier group is never lost to a later one.
TEST_F(Watch, ReportKeepsEveryGroup)
{
    test::writeFile(m_dir / "report.jsonl", "left by an earlier watch\n");
    test::writeFile(m_in + "/first.png", m_picture);
    auto watch = start({"-o", m_out, "-f", "bmp", "--report", m_dir / "report.jsonl"});
    EXPECT_TRUE(eventually([&] { return fs::exists(m_out + "/first.bmp"); })) << watch->err();
    test::writeFile(m_in + "/second.png", m_picture);
    EXPECT_TRUE(eventually([&] { return count(readFile(m_dir / "report.jsonl"), "\"type\":\"summary\"") == 2; }))
        << readFile(m_dir / "report.jsonl");
    EXPECT_EQ(watch->stop(SIGINT), 130);
    const std::string report = readFile(m_dir / "report.jsonl");
    EXPECT_EQ(report.find("left by an earlier watch"), std::string::npos) << "emptied at the first group";
    EXPECT_EQ(count(report, "first.png"), 1) << report;
    EXPECT_EQ(count(report, "second.png"), 1) << report;
    EXPECT_LT(report.find("first.png"), report.find("second.png")) << report;
}

// --once converts what is there (subfolders with -r, never the output folder
// inside IN) and ends with convert's status.
TEST_F(Watch, OnceConvertsWhatIsThereAndEnds)
{
    fs::create_directories(m_in + "/sub");
    fs::create_directories(m_in + "/out");
    test::writeFile(m_in + "/a.png", m_picture);
    test::writeFile(m_in + "/sub/b.png", m_picture);
    test::writeFile(m_in + "/out/old.png", m_picture);   // the output folder's own
    test::CliRun r = test::cli({"watch", m_in, "--once", "-r", "-o", m_in + "/out", "-f", "bmp", "--settle", "50"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(filesIn(m_in + "/out"), (std::vector<std::string>{"a.bmp", "b.bmp", "old.png"}));

    test::writeFile(m_in + "/c.png", "broken");
    r = test::cli({"watch", m_in, "--once", "-o", m_out, "-f", "bmp", "--settle", "50"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(fs::exists(m_out + "/a.bmp"));

    r = test::cli({"watch", m_dir / "missing", "-o", m_out});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is not a folder"), std::string::npos) << r.err;
    r = test::cli({"watch", m_in, "--once"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no destination"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace brimvale::cli
