// The progress line on a terminal whose width changes under it (a window made narrower while
// the run goes on): what it writes never reaches past the terminal's edge as it is now, where
// the terminal would wrap it onto a line of its own.
#include "progress.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace {

// A pseudo-terminal: the line writes to its side, the test reads what came at the other.
struct terminal {
    int reading = -1, writing = -1;
    std::FILE* stream = nullptr;

    terminal() {
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&reading, &writing, nullptr, &raw, nullptr) == 0) {
            stream = fdopen(writing, "w");
            fcntl(reading, F_SETFL, O_NONBLOCK);
        }
    }
    ~terminal() {
        if (stream != nullptr) {
            std::fclose(stream);
        }
        if (reading >= 0) {
            close(reading);
        }
    }
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;

    void resize(unsigned short columns) const {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        ioctl(writing, TIOCSWINSZ, &size);
    }
    std::string written() const {
        std::string bytes;
        char chunk[4096];
        ssize_t n;
        while ((n = read(reading, chunk, sizeof chunk)) > 0) {
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        return bytes;
    }
};

// The longest run of bytes between two returns to the line's start.
std::size_t widest_run(const std::string& bytes) {
    std::size_t widest = 0, run = 0;
    for (const char c : bytes) {
        run = c == '\r' || c == '\n' ? 0 : run + 1;
        widest = std::max(widest, run);
    }
    return widest;
}

struct narrowing_case {
    const char* name;
    unsigned short before, after; // the width when drawn, then when erased
};

void PrintTo(const narrowing_case& c, std::ostream* os) {
    *os << c.name;
}

class ProgressLineNarrowed : public ::testing::TestWithParam<narrowing_case> {};

TEST_P(ProgressLineNarrowed, IsErasedWithinTheNewWidth) {
    const narrowing_case& c = GetParam();
    terminal t;
    ASSERT_NE(t.stream, nullptr);
    t.resize(c.before);
    progress_line line(progress_choice::always, t.stream, true);
    line.update({123456789, 987654321, 12, 3456});
    const std::string drawn = t.written();
    ASSERT_NE(drawn.find('\r'), std::string::npos) << "the line was not drawn";
    EXPECT_LT(widest_run(drawn), c.before) << drawn;
    t.resize(c.after);
    line.finish(true);
    const std::string erased = t.written();
    EXPECT_LT(widest_run(erased), std::max<unsigned short>(c.after, 2)) << erased;
}

INSTANTIATE_TEST_SUITE_P(Widths, ProgressLineNarrowed,
                         ::testing::Values(narrowing_case{"WideToNarrow", 100, 20},
                                           narrowing_case{"WideToOne", 100, 1},
                                           narrowing_case{"SameWidth", 80, 80}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
#endif
