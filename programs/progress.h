// The line on standard error that says how far a long run is: bytes done of the total, items
// done of their count, the rate and the time left. On a terminal it is drawn in place a few
// times a second, kept within the terminal's width, and erased at the end; elsewhere, when
// asked for, it is one plain line a second. It knows nothing of what the bytes are.
#ifndef SHEAF_PROGRAMS_PROGRESS_H
#define SHEAF_PROGRAMS_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

// Where the line goes, as the user chose: only on a terminal and for a run that lasts (the
// default), always (--progress), or never (--no-progress).
enum class progress_choice { on_terminal, always, never };

// How far a run is.
struct progress_state {
    std::uint64_t bytes_done = 0, bytes_total = 0;
    std::size_t items_done = 0, items_total = 0;
};

// The text of the line, in French, no longer than width characters (0: any length): the parts
// that do not fit go, the time left first, then the rate, then the items; what still does not
// fit is cut. seconds: how long the run has lasted, the rate and the time left shown only once
// it is past a second.
std::string progress_text(const progress_state& state, double seconds, std::size_t width);

// The terminal's width in characters, for stream; 0 where it is no terminal or says none.
std::size_t terminal_width(std::FILE* stream);

class progress_line {
  public:
    // stream: standard error; terminal: whether it is one.
    progress_line(progress_choice choice, std::FILE* stream, bool terminal);
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    // The run has come this far: the line is drawn, or printed, when it is time.
    void update(const progress_state& state);
    // Erases the line drawn on the terminal, before another line goes to it; the next update
    // draws it again.
    void clear();
    // The end of the run: the line erased from the terminal; elsewhere, where a line was asked
    // for and the run completed, one last line with the totals reached.
    void finish(bool completed);

  private:
    void draw(double seconds);
    // Writes text to the stream, unless an earlier write failed.
    void put(const std::string& text);
    // The columns the line may take on the terminal as it is now.
    std::size_t usable_width() const;

    progress_choice choice_;
    std::FILE* stream_;
    bool terminal_;
    std::chrono::steady_clock::time_point start_, last_;
    progress_state state_;
    bool updated_ = false;  // an update came
    std::size_t drawn_ = 0; // the length of the line on the terminal, 0 for none
    bool failed_ = false;   // a write to the stream failed: nothing more is written
};

#endif
