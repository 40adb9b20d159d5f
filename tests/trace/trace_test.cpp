// Buffer records, the console trace and the process-wide trace file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "tovanta/trace.h"

namespace {

// A second request on a record that already holds a block reuses that block, whatever size is
// asked for.
TEST(TraceBuffer, ReuseKeepsTheBlockAndClearsIt) {
    MEMORY_BUF_T buf{};
    ASSERT_EQ(__ZARN_MALLOC_MEMORY(&buf, 4096), 0);
    ASSERT_NE(buf.data, nullptr);
    char *block = buf.data;
    // Non-zero bytes and a pos of 17 give the later checks something to detect: a call that
    // cleared nothing would fail them.
    memset(buf.data, 0xAB, 4096);
    buf.pos = 17;
    EXPECT_EQ(__ZARN_MALLOC_MEMORY(&buf, 100), 0);
    EXPECT_EQ(buf.data, block);
    EXPECT_EQ(buf.size, 4096);
    EXPECT_EQ(buf.pos, 0);
    // All 4096 bytes are compared, not just the 100 asked for, so clearing only the requested part
    // would fail here.
    EXPECT_EQ(std::string(buf.data, 4096), std::string(4096, '\0'));
    // Nor does a larger request grow it.
    EXPECT_EQ(__ZARN_MALLOC_MEMORY(&buf, 8192), 0);
    // A return of 0 does not promise the requested size: after asking for 8192 the record still
    // has 4096, so size is what bounds a write.
    EXPECT_EQ(buf.size, 4096);
    EXPECT_EQ(__ZARN_FREE_MEMORY(&buf), 0);
}

TEST(TraceBuffer, SizesOfZeroOrLessChangeNothing) {
    MEMORY_BUF_T empty{};
    MEMORY_BUF_T held{};
    ASSERT_EQ(__ZARN_MALLOC_MEMORY(&held, 64), 0);
    held.data[0] = 'x';
    held.pos = 5;
    for (int size : {0, -1, -4096}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(__ZARN_MALLOC_MEMORY(&empty, size), -1);
        EXPECT_EQ(empty.data, nullptr);
        EXPECT_EQ(empty.size, 0);
        EXPECT_EQ(__ZARN_MALLOC_MEMORY(&held, size), -1);
        EXPECT_EQ(held.size, 64);
        EXPECT_EQ(held.pos, 5);
        EXPECT_EQ(held.data[0], 'x');
    }
    EXPECT_EQ(__ZARN_MALLOC_MEMORY(nullptr, 16), -1);
    __ZARN_FREE_MEMORY(&held);
}

TEST(TraceBuffer, FreeingTwiceIsHarmless) {
    MEMORY_BUF_T buf{};
    ASSERT_EQ(__ZARN_MALLOC_MEMORY(&buf, 32), 0);
    // The second round passes a record the first has already emptied, and expects the same 0 and
    // the same empty fields.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(__ZARN_FREE_MEMORY(&buf), 0);
        EXPECT_EQ(buf.data, nullptr);
        EXPECT_EQ(buf.size, 0);
        EXPECT_EQ(buf.pos, 0);
    }
    EXPECT_EQ(__ZARN_FREE_MEMORY(nullptr), -1);
}

// Runs fn with standard output going into a pipe and returns what it wrote.
std::string capture_stdout(const std::function<void()> &fn) {
    // The pipe is read only after fn has returned, so all of fn's output must fit in it; a write
    // beyond its capacity would block for good.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Text buffered before the switch must leave through the real standard output, or it would
    // turn up in the capture.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    // Descriptor 1 is now the one write end left, so putting the saved one back closes the pipe
    // for writing and lets the read loop reach end of file.
    close(fds[1]);
    fn();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

TEST(TraceConsole, LongLinesAreCutAt1023Characters) {
    const std::string longText(3000, 'a');
    for (auto trace : {&_TRACE, &_TRACE_ERR}) {
        int rc = 0;
        std::string out = capture_stdout([&] { rc = trace("<%s>", longText.c_str()); });
        // The '<' takes one of the 1023 places, which leaves 1022 for the text and none for '>'.
        // The return value is the cut length, not the 3002 characters of the full line.
        EXPECT_EQ(out, "<" + longText.substr(0, 1022));
        EXPECT_EQ(rc, 1023);
    }
}

TEST(TraceConsole, ArgumentsAreNeverFormatsAndTheHookIsSilent) {
    std::string out = capture_stdout([] {
        _TRACE("host %s port %d\n", "cam%d%s.local", 554);
        EXPECT_EQ(SSQ_TRACE("dropped %d\n", 1), 0);
    });
    EXPECT_EQ(out, "host cam%d%s.local port 554\n");
}

// name is prefix, 8 digits, '_', timeDigits digits, suffix.
bool stamped(const std::string &name, const std::string &prefix, size_t timeDigits, const std::string &suffix) {
    // The 9 is eight digits and the underscore: "cam1." with 6 time digits and ".push.log" makes 5
    // + 9 + 6 + 9 = 29. Checking the length first keeps the offsets below inside the name.
    if (name.size() != prefix.size() + 9 + timeDigits + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    for (size_t i = 0; i < 9 + timeDigits; ++i) {
        char c = name[prefix.size() + i];
        if (i == 8 ? c != '_' : (c < '0' || c > '9')) return false;
    }
    return true;
}

// Runs in a fresh temporary directory, which is removed afterwards.
class TraceFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tovanta-trace-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        // The stream is process-wide, so one left open by a failed test would reach the next test.
        _TRACE_CloseLogFile();
        EXPECT_EQ(chdir(old_), 0);
        for (const std::string &f : files()) unlink((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        if (DIR *d = opendir(dir_.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') out.emplace_back(e->d_name);
            closedir(d);
        }
        return out;
    }
    std::string dir_;
    char old_[4096] = {};
};

TEST_F(TraceFile, SecondOpenReturnsTheFirstStream) {
    ASSERT_EQ(fLog, nullptr);
    FILE *first = _TRACE_OpenLogFile("cam1");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fLog, first);
    EXPECT_EQ(_TRACE_OpenLogFile("other"), first);
    std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(stamped(names[0], "cam1.", 6, ".push.log")) << names[0];
    EXPECT_EQ(_TRACE_CloseLogFile(), 0);
    EXPECT_EQ(fLog, nullptr);
    EXPECT_EQ(_TRACE_CloseLogFile(), 0) << "nothing open";
}

TEST_F(TraceFile, OverlongPathsAreCutTo259Characters) {
    ASSERT_EQ(mkdir("sub", 0700), 0);
    // The whole path would be 4 + 240 + 1 + 15 + 9 = 269 characters. The directory takes four of
    // the 259 kept, so the file name comes to 255, the longest that common Linux file systems
    // accept.
    const std::string base = "sub/" + std::string(240, 'b');
    FILE *f = _TRACE_OpenLogFile(base.c_str());
    std::vector<std::string> names;
    if (DIR *d = opendir("sub")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    _TRACE_CloseLogFile();
    // Removed before the assertions that can leave the test, as TearDown unlinks plain files only
    // and could not remove dir_ with sub inside.
    for (const std::string &n : names) unlink(("sub/" + n).c_str());
    rmdir("sub");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(names.size(), 1u);
    // 4 + 240 + 1 + 14: the last digit of the time and ".push.log" fall away.
    EXPECT_TRUE(stamped(names[0], std::string(240, 'b') + ".", 5, "")) << names[0];
}

TEST_F(TraceFile, TracesGoToTheOpenFileAndToTheConsoleAfterItsClose) {
    ASSERT_NE(_TRACE_OpenLogFile("cam"), nullptr);
    std::string console = capture_stdout([] { _TRACE("into the file\n"); });
    EXPECT_EQ(console, "");
    console = capture_stdout([] {
        EXPECT_EQ(_TRACE_CloseLogFile(), 0);
        _TRACE("after the close\n");
    });
    EXPECT_EQ(console, "after the close\n");
    std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 1u);
    std::ifstream in(dir_ + "/" + names[0]);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "into the file\n");
}

// One session's release closes the file while another session's thread traces: every line
// lands in the file or on the console, never in a freed stream.
TEST_F(TraceFile, CloseWhileAnotherThreadTraces) {
    std::string console = capture_stdout([] {
        std::atomic<bool> done{false};
        std::thread tracer([&] {
            // Bounded below the pipe's capacity: nothing reads it until the end.
            for (int i = 0; i < 2000 && !done.load(); ++i) _TRACE_ERR("line %d\n", i);
        });
        for (int round = 0; round < 200; ++round) {
            _TRACE_OpenLogFile("race");
            _TRACE_CloseLogFile();
        }
        done.store(true);
        // Joined inside the capture, so the tracer's last line still goes into the pipe.
        tracer.join();
    });
    EXPECT_EQ(fLog, nullptr);
    // Line numbers may have gaps, since some lines go to the file; the check is that each console
    // line is whole and starts with "line ".
    for (size_t at = 0; at < console.size();) {
        size_t nl = console.find('\n', at);
        ASSERT_NE(nl, std::string::npos) << "a line was cut";
        EXPECT_EQ(console.compare(at, 5, "line "), 0);
        at = nl + 1;
    }
}

}  // namespace

