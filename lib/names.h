// Every rule about member names and paths, for both tools and both platforms. Nothing here
// calls the system: the rules for Windows run, and are tested, everywhere, and the caller says
// which platform's rules apply (systemewindows in system/system.h).
#ifndef SHEAF_NAMES_H
#define SHEAF_NAMES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace libsheaf {

// The entry that closes the directory: not a member, and no member may bear its name.
constexpr char sentinel_name[] = "!SENTINEL!";

// The bytes that end a name token, as 0x00 does: tab, LF, VT, FF, CR and space.
bool is_blank(int c);

// A path's separators: '/', and on Windows '\\' too.
bool is_path_separator(char c, bool windows);

// Where the path's last component starts.
std::size_t last_component_start(std::string_view path, bool windows);

// Extraction: a member name that would land outside the folder it is written beneath, through
// a root, a drive, a network share or a parent step.
bool extraction_refuses_name(std::string_view name, bool windows);

// Windows: one component of a path that Windows would not store under that name, or would take
// for a device: a reserved device name before the first dot (CON, PRN, AUX, NUL, COM1 to COM9,
// LPT1 to LPT9, in any case), a trailing dot or space, or one of : < > " | ? *.
bool windows_refuses_component(std::string_view component);

// Windows: a path with such a component anywhere, so that no member opens a device or a
// stream, or lands under another name.
bool windows_refuses_path(std::string_view path);

// Extraction on one platform: a name that lands outside its folder, or on Windows one that
// Windows would not store as given.
bool extraction_refuses_path(std::string_view name, bool windows);

// Whether text holds one of the bytes of among.
bool contains_any(std::string_view text, std::string_view among);

// A name holding a control byte, 0x01 to 0x1F.
bool has_control_byte(std::string_view name);

// Packing: why a name given to a member would not come back as given, from the reader or from
// a file system on Linux or Windows; nullptr when it is fit to store. The reasons are shown.
const char* packer_refusal(std::string_view name);

// Packing on Windows: why a file's name is refused when its text has no exact form in the
// archives' code page, where a near character would name another file.
constexpr char no_exact_form_refusal[] = "pas de forme exacte dans la page de code des archives";

// The name as Windows compares it: its letters in upper case as code page 1252, the archives'
// own, holds them (a-z, the accented letters, s and z caron, the oe ligature, y diaeresis). Names
// equal but for that case are one file on Windows, so that the packer, a change and the check take
// them for one name on every platform, as extraction on Windows does through the file system.
std::string folded_name(std::string_view name);

// Shell-style patterns against a whole name: * any bytes, ? one byte, [abc], [a-z] and [!a]
// one byte of a set or not, \ the next byte as itself; ignore_case: ASCII letters in either
// case.
bool is_pattern(std::string_view name);
bool matches(std::string_view pattern, std::string_view name, bool ignore_case);

// Whether a choice, as a user names members, chooses the member of that name: a pattern by
// matching it, any other choice by being it (ASCII letters in either case with ignore_case).
bool chooses(std::string_view choice, std::string_view name, bool ignore_case);

// A temporary name beside target, in its folder so that a rename replaces target in one step:
// ".NAME." and 12 hex digits of random, so that a user can tell what it was for; NAME cut to
// 241 bytes, so that the whole stays a name that the system takes.
std::string temporary_name(std::string_view target, std::uint64_t random, bool windows);

} // namespace libsheaf

#endif
