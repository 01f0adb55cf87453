// The check of a group file's layout: what a reader would read differently from what the
// entries say (errors), and bytes that no reader looks at (remarks).
#ifndef SHEAF_FORMAT_GROUPCHECK_H
#define SHEAF_FORMAT_GROUPCHECK_H

#include "format/grouptable.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct finding {
    bool error;         // an error, or a remark
    int code;           // one per kind of finding: SHEAF_FINDING_... (sheaf.h)
    std::size_t entry;  // the entry's position in the directory, from 0; no_entry for the file
    std::uint64_t byte; // the first byte involved
    std::string text;
};
constexpr std::size_t no_entry = static_cast<std::size_t>(-1);

// The findings on a directory that read_directory read whole: entries and releves, entry by entry,
// from a file of file_size bytes. In directory order, the file's own findings last.
// Each finding goes to voit as it is found, which answers false to stop the check; false when
// it did stop it.
bool check_directory(const std::vector<entry>& entries, const std::vector<entry_layout>& releves,
                     std::uint64_t file_size, const std::function<bool(const finding&)>& voit);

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
// two. entries holds the entries read, counted the count the file claims, entier whether the
// directory was read whole. One finding a rule that holds, none for a file that may be a
// group file; nothing is allocated then.
std::vector<finding> not_group_findings(const std::vector<entry>& entries, int counted,
                                        std::uint64_t file_size, bool entier,
                                        const byte_source& source);

#endif
