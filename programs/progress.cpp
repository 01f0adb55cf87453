#include "progress.h"

#include <iterator>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// How often the line on a terminal is drawn again, and how often a plain line is printed.
constexpr std::chrono::milliseconds redraw_interval(200);
constexpr std::chrono::seconds print_interval(1);
// How long a run lasts before the line shows on a terminal unasked: a quick run shows nothing.
constexpr std::chrono::seconds quiet_start(1);
// The width taken for a terminal that gives none.
constexpr std::size_t default_width = 80;

// A count of bytes as a French reader reads it: "512 o", "12,5 Mo".
std::string byte_text(double bytes) {
    static const char* const units[] = {"o", "Ko", "Mo", "Go", "To"};
    std::size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < std::size(units)) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%.0f o", bytes);
        return text;
    }
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    std::string shown = text;
    for (char& c : shown) {
        c = c == '.' ? ',' : c;
    }
    return shown;
}

// A duration in whole seconds as "m:ss", or "h:mm:ss" past an hour.
std::string duration_text(double seconds) {
    const unsigned long long s = seconds < 0 ? 0 : static_cast<unsigned long long>(seconds + 0.5);
    char text[48];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", s / 60, s % 60);
    }
    return text;
}

// Writes text to stream; false when it could not. Standard error may be a pipe that nobody
// reads any more: the line is not worth the run, so the signal that such a write raises is
// kept from ending it, and taken back here.
bool write_text(std::FILE* stream, const std::string& text) {
#ifdef _WIN32
    return std::fputs(text.c_str(), stream) >= 0 && std::fflush(stream) == 0;
#else
    sigset_t pipe_signal, before, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    const bool blocked = pthread_sigmask(SIG_BLOCK, &pipe_signal, &before) == 0;
    const bool written = std::fputs(text.c_str(), stream) >= 0 && std::fflush(stream) == 0;
    if (blocked) {
        int taken = 0;
        if (!sigismember(&before, SIGPIPE) && sigpending(&pending) == 0 &&
            sigismember(&pending, SIGPIPE)) {
            sigwait(&pipe_signal, &taken);
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    return written;
#endif
}

// Whether this process is in the foreground of the terminal that stream is: a run put in the
// background (Ctrl-Z, bg, or &) draws nothing over the prompt and what is typed after it. A
// terminal that says no group counts as the foreground.
bool in_foreground(std::FILE* stream) {
#ifdef _WIN32
    (void)stream;
    return true;
#else
    const pid_t group = tcgetpgrp(fileno(stream));
    return group < 0 || group == getpgrp();
#endif
}

double seconds_between(std::chrono::steady_clock::time_point a,
                       std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

} // namespace

std::string progress_text(const progress_state& state, double seconds, std::size_t width) {
    std::vector<std::string> parts;
    const unsigned percent = state.bytes_total == 0 || state.bytes_done >= state.bytes_total
                                 ? 100u
                                 : static_cast<unsigned>(state.bytes_done * 100.0 /
                                                         static_cast<double>(state.bytes_total));
    parts.push_back(byte_text(static_cast<double>(state.bytes_done)) + " sur " +
                    byte_text(static_cast<double>(state.bytes_total)) + " (" +
                    std::to_string(percent) + " %)");
    parts.push_back(std::to_string(state.items_done) +
                    (state.items_done > 1 ? " fichiers sur " : " fichier sur ") +
                    std::to_string(state.items_total));
    if (seconds >= 1) {
        const double rate = static_cast<double>(state.bytes_done) / seconds;
        parts.push_back(byte_text(rate) + "/s");
        if (rate > 0 && state.bytes_done < state.bytes_total) {
            parts.push_back(
                "reste " +
                duration_text(static_cast<double>(state.bytes_total - state.bytes_done) / rate));
        }
    }
    std::string text;
    for (std::size_t n = parts.size(); n > 0; --n) {
        text = parts[0];
        for (std::size_t i = 1; i < n; ++i) {
            text += " - " + parts[i];
        }
        if (width == 0 || text.size() <= width) {
            return text;
        }
    }
    return text.substr(0, width);
}

std::size_t terminal_width(std::FILE* stream) {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info)) {
        return 0;
    }
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<std::size_t>(columns) : 0;
#else
    struct winsize size {};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
#endif
}

progress_line::progress_line(progress_choice choice, std::FILE* stream, bool terminal)
    : choice_(choice), stream_(stream), terminal_(terminal),
      start_(std::chrono::steady_clock::now()),
      // On a terminal the first draw may come at once; a plain line waits its second.
      last_(terminal ? start_ - redraw_interval : start_) {}

void progress_line::update(const progress_state& state) {
    state_ = state;
    updated_ = true;
    if (choice_ == progress_choice::never || (!terminal_ && choice_ != progress_choice::always)) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (terminal_) {
        if (choice_ == progress_choice::on_terminal && now - start_ < quiet_start) {
            return;
        }
        // Erased for a line printed meanwhile, it comes back at the next tick rather than at
        // once: a line a member (-v) would otherwise draw it anew for each one.
        if (now - last_ >= redraw_interval) {
            last_ = now;
            if (in_foreground(stream_)) {
                draw(seconds_between(start_, now));
            } else {
                // What was drawn before the run went to the background is the shell's now.
                drawn_ = 0;
            }
        }
        return;
    }
    if (now - last_ >= print_interval) {
        last_ = now;
        put(progress_text(state_, seconds_between(start_, now), 0) + "\n");
    }
}

void progress_line::put(const std::string& text) {
    // Once standard error refuses a line, the rest of the run goes without it.
    if (!failed_ && !write_text(stream_, text)) {
        failed_ = true;
    }
}

std::size_t progress_line::usable_width() const {
    // One column short of the width: a line that fills it wraps on some terminals.
    const std::size_t width = terminal_width(stream_);
    return width == 0 ? default_width - 1 : width > 1 ? width - 1 : 1;
}

void progress_line::draw(double seconds) {
    const std::size_t width = usable_width();
    const std::string text = progress_text(state_, seconds, width);
    // Spaces over what is left of a longer line drawn before, within the width as it is now:
    // the terminal may have narrowed since, and spaces past its edge would wrap.
    const std::size_t covered = drawn_ < width ? drawn_ : width;
    const std::size_t cover = covered > text.size() ? covered - text.size() : 0;
    put("\r" + text + std::string(cover, ' '));
    drawn_ = text.size() + cover;
}

void progress_line::clear() {
    if (drawn_ == 0) {
        return;
    }
    if (!in_foreground(stream_)) {
        drawn_ = 0;
        return;
    }
    const std::size_t width = usable_width();
    put("\r" + std::string(drawn_ < width ? drawn_ : width, ' ') + "\r");
    drawn_ = 0;
}

void progress_line::finish(bool completed) {
    if (terminal_) {
        clear();
        return;
    }
    if (choice_ == progress_choice::always && completed && updated_) {
        put(progress_text(state_, 0, 0) + "\n");
    }
}
