// The check of a group file's layout: what a reader would read differently from what the
// entries say (errors), and bytes that no reader looks at (remarks). Each finding is data, its
// code, entry, byte and values; its text comes from one table, so that a finding carried
// elsewhere (with an error, say) reads the same when it is shown.
#ifndef SHEAF_FORMAT_GROUPCHECK_H
#define SHEAF_FORMAT_GROUPCHECK_H

#include "format/grouptable.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace libsheaf {

// The numbers that a finding's text shows, in the order that the table's text names them.
using finding_values = std::array<std::uint64_t, 3>;

struct finding {
    bool error;         // an error, or a remark
    int code;           // one per kind of finding: SHEAF_FINDING_... (sheaf.h)
    std::size_t entry;  // the entry's position in the directory, from 0; no_entry for the file
    std::uint64_t byte; // the first byte involved
    std::string text;   // finding_text of the code and the values
    finding_values values;
};
constexpr std::size_t no_entry = static_cast<std::size_t>(-1);

// The text that the check shows for a finding of that code, with these values; empty for a
// code that is no SHEAF_FINDING_....
std::string finding_text(int code, const finding_values& values);

// What kind of finding a code is (SHEAF_KIND_..., sheaf.h); 0 for a code that is no
// SHEAF_FINDING_....
int finding_kind(int code);

// The finding on a file that read_directory found cut (directory_status::truncated): cut in
// its count, or in its directory, whose count claims counted entries while entries holds those
// read before the end, from a file of file_size bytes.
finding cut_finding(const std::vector<entry>& entries, int counted, std::uint64_t file_size);

// The findings on a directory that read_directory read whole: entries and layouts, entry by
// entry, from a file of file_size bytes. In directory order, the file's own findings last.
// Each finding goes to sees as it is found, which answers false to stop the check; false when
// it did stop it.
bool check_directory(const std::vector<entry>& entries, const std::vector<entry_layout>& layouts,
                     std::uint64_t file_size, const std::function<bool(const finding&)>& sees);

// The rules by which a directory cannot be a group file's: the file is something else, and what
// the reader makes of it means nothing. Each applies only where no entry read is a sentinel and
// no "!SENTINEL!" starts where the count puts the last entry (byte 2 + 22 x (counted - 1))
// or within 22 bytes of there, read from source (an empty or whitespace-led name, or a byte
// lost or added, moves every entry after it, as the reader reads them, off its place):
// - order: a quarter of the entries read or more, and two at least, have their data inside the
//   count and the directory the count claims, or before the data of the entry before them;
// - past the end: more than half of the entries have their data past the end of the file
//   (only once the directory was read whole, as a file cut in its directory has all its data
//   past its end).
// An archive that the packer writes has a sentinel, and its offsets rise from the end of its
// directory on; one that is merely damaged keeps its sentinel, or its order but for an entry or
// two. entries holds the entries read, counted the count the file claims, whole whether the
// directory was read whole. One finding a rule that holds, none for a file that may be a
// group file; nothing is allocated then.
std::vector<finding> not_group_findings(const std::vector<entry>& entries, int counted,
                                        std::uint64_t file_size, bool whole,
                                        const byte_source& source);

} // namespace libsheaf

#endif
