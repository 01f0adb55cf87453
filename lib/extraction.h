// The reading and the extraction of a group file: one open archive, its directory read and
// its members sized, and the pass that writes members to files. Every caller of the library
// reads archives here, so that no archive, damaged or not, reads differently in one tool and
// in another.
#ifndef SHEAF_EXTRACTION_H
#define SHEAF_EXTRACTION_H

#include "format/groupcheck.h"
#include "format/grouptable.h"
#include "sheaf.h"
#include "source.h"
#include "system/system.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace libsheaf {

// The first finding that makes a file unfit, noted where the file is refused.
struct unfit_finding {
    int code = 0;
    std::string text;
    std::size_t entry = no_entry;
};

// An archive read from a stream (sheaf_open_stream): the source, the bytes kept from its start
// (what the directory's reader looked at, or with SHEAF_STREAM_TO_END up to a bound), and how
// far it has been read. Changed by the reads that pass through it, so a handle over a stream is
// for one thread at a time (sheaf.h says so).
struct stream_state {
    sheaf_stream_fn read = nullptr;
    void* context = nullptr;
    bool any_file = false;
    std::vector<unsigned char> kept; // bytes 0 .. kept.size() of the stream
    std::uint64_t position = 0;      // bytes taken from the source
    bool ended = false;              // the source said it has no more: position is its size
    result failure;                  // how the read that failed failed
    // An extraction's pass is under way: a call made from one of its events (a read, a check,
    // another extraction) must not move the stream from under it.
    bool in_pass = false;
    std::vector<unsigned char> piece; // the buffer that copies go through
    // During a run whose spool could not take the whole stream: the spool holds bytes
    // 0 .. spooled, held the bytes after them that the stream gave before it failed, up to
    // position. Together with kept they are the stream's start that can still be read.
    unique_handle spool;
    std::uint64_t spooled = 0;
    std::vector<unsigned char> held;
};

// An open group file, its directory read and its members sized. Never changed once read, so
// that several threads may read one at once.
struct read_archive {
    // Where the bytes come from (lib/source.h): each load sets it; the fields below are its
    // state, the one of its kind.
    const source_operations* source = &file_operations;
    unique_handle file;                    // the file, read at explicit offsets
    const unsigned char* memory = nullptr; // or the bytes in memory, the caller's
    sheaf_read_at_fn read_at = nullptr;    // or a reading function, the caller's
    void* read_at_context = nullptr;
    std::shared_ptr<stream_state> stream; // or a stream's (lib/stream.cpp)
    std::uint64_t file_size = 0;
    // What the system says of the file: its identity, so that no member overwrites it.
    file_state state;
    std::vector<entry> entries;
    int counted = 0; // what the sizing pass left: the count that the totals line gives
    std::uint32_t total = 0;
    // The entry of each member, in directory order: the entries before counted that are not
    // sentinels. Every walk over the members goes through it.
    std::vector<std::uint32_t> members;
    // Where the directory was refused, the finding why.
    unfit_finding unfit;
};

// Opens the group file and reads its directory: success, or the failure (with the finding
// that made the file unfit, as g.unfit holds it). A file that ends
// inside the count or the directory is refused as a whole (SHEAF_ETRUNCATED): the entries
// past the end would be made of whatever an earlier read left behind; g then holds the
// file's size and the entries read before it ended. A file whose directory cannot be a group
// file's is refused too (SHEAF_ENOTGROUP, not_group_findings), unless any_file, when it reads
// as whatever the reader makes of it. With layouts, where each entry lies goes there too
// (read_directory). writing: opened for writing too, for a change.
result load_archive(const char* path, read_archive& g, std::vector<entry_layout>* layouts = nullptr,
                    bool writing = false, bool any_file = false);

// The same over a descriptor the caller holds: g reads a duplicate of it.
result load_archive_handle(native_handle d, read_archive& g,
                           std::vector<entry_layout>* layouts = nullptr, bool any_file = false);

// Reads the directory of a group file already open in g.file, or in memory, and sizes its
// members.
result load_directory(read_archive& g, std::vector<entry_layout>* layouts, bool any_file = false);

// The same over bytes in memory.
result load_archive_memory(const void* bytes, std::size_t size, read_archive& g,
                           std::vector<entry_layout>* layouts = nullptr, bool any_file = false);

// The same over a reading function of a source of size bytes.
result load_archive_reader(sheaf_read_at_fn read_at, void* context, std::uint64_t size,
                           read_archive& g, std::vector<entry_layout>* layouts = nullptr,
                           bool any_file = false);

// How many of member entry's bytes the file holds.
std::uint32_t present_bytes(const read_archive& g, std::uint32_t entry_index);

// Whether extraction on this system refuses the member's name.
bool refused_here(const char* name);

// Up to n bytes of the member at entry from pos within it, their count in got.
result read_member(const read_archive& g, std::uint32_t entry_index, std::uint64_t pos, void* bytes,
                   std::size_t n, std::size_t& got);

// A file cut in its count or its directory, as one finding.
finding cut_finding(const read_archive& g);

// How far a run is, as its SHEAF_EVENT_PROGRESS events tell it: the totals are known before the
// first byte is copied.
struct progress_count {
    std::uint64_t bytes_done = 0, bytes_total = 0;
    std::size_t members_done = 0, members_total = 0;
};

// The most bytes a copy makes between two progress events.
constexpr std::uint64_t progress_step = std::uint64_t{64} << 20;

// Whom a run tells how far it is, and of which member: on_event may be null.
struct progress_teller {
    sheaf_event_fn on_event = nullptr;
    void* context = nullptr;
    progress_count count;
    std::size_t index = 0; // the member in progress
    const char* name = "";
};

// Tells t.on_event how far the run is, done_now bytes into the member in progress; false when
// it asks to stop.
bool tell_progress(const progress_teller& t, std::uint64_t done_now);

// copy_range in pieces of progress_step, telling t after each piece that leaves more to copy:
// an answer to stop ends the copy (SHEAF_ESTOPPED, copied as far as it went).
result copy_range_told(native_handle source, std::uint64_t start, std::uint64_t size,
                       native_handle target, std::uint64_t& copied, const stop_flag* stop,
                       const progress_teller& t);

// write_all in the same pieces, told the same way.
result write_all_told(native_handle target, const unsigned char* bytes, std::uint64_t size,
                      const progress_teller& t, const stop_flag* stop = nullptr);

// Writes the chosen members (sheaf_extract). When o.stop is set, the member in progress is
// dropped (its file written aside removed, or its cut file in place) and the run ends. On
// failure the path is what the status is about: the first member that failed, or the folder.
result extract_members(const read_archive& g, const sheaf_extract_options& o,
                       sheaf_event_fn on_event, void* context);

// Which members extract_members refuses under o before reading a byte of them, of those chosen
// (every member where chosen is empty): a size that wrapped, an overlap unless SHEAF_OVERLAP,
// and when members go to files, a name this system refuses.
std::vector<bool> refused_before_reading(const read_archive& g, const sheaf_extract_options& o,
                                         const std::vector<bool>& chosen);

// ---- Streams (lib/stream.cpp) ----

// sheaf_open_stream: the directory read from the stream into g.
result load_stream(sheaf_stream_fn read, void* context, int flags, read_archive& g,
                   std::vector<entry_layout>* layouts = nullptr);

// sheaf_extract on a stream: one pass, or through a spool.
result extract_stream(const read_archive& g, const sheaf_extract_options& o,
                      sheaf_event_fn on_event, void* context);

} // namespace libsheaf

#endif
