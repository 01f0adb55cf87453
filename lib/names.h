// Every rule about member names and paths, for both tools and both platforms. Nothing here
// calls the system: the rules for Windows run, and are tested, everywhere, and the caller says
// which platform's rules apply (systemewindows in system/system.h).
#ifndef SHEAF_NAMES_H
#define SHEAF_NAMES_H

#include "sheaf.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The entry that closes the directory: not a member, and no member may bear its name.
constexpr char sentinel_name[] = "!SENTINEL!";
// The longest name a well-formed entry holds: its terminator is the name field's last byte.

// A path's separators: '/', and on Windows '\\' too.
bool is_path_separator(char c, bool windows);

// Where the path's last component starts.
std::size_t last_component_start(std::string_view chemin, bool windows);

// Extraction: a member name that would land outside the folder it is written beneath, through
// a root, a drive, a network share or a parent step.
bool extraction_refuses_name(std::string_view nom, bool windows);

// Windows: one component of a path that Windows would not store under that name, or would take
// for a device: a reserved device name before the first dot (CON, PRN, AUX, NUL, COM1 to COM9,
// LPT1 to LPT9, in any case), a trailing dot or space, or one of : < > " | ? *.
bool windows_refuses_component(std::string_view composant);

// Windows: a path with such a component anywhere, so that no member opens a device or a
// stream, or lands under another name.
bool windows_refuses_path(std::string_view chemin);

// Whether texte holds one of the bytes of parmi.
bool contains_any(std::string_view texte, std::string_view parmi);

// A name holding a control byte, 0x01 to 0x1F.
bool controle(std::string_view nom);

// Packing: why a name given to a member would not come back as given, from the reader or from
// a file system on Linux or Windows; nullptr when it is fit to store. The reasons are shown.
const char* packer_refusal(std::string_view nom);

// The name as Windows compares it: its letters in upper case as code page 1252, the archives'
// own, holds them (a-z, the accented letters, s and z caron, the oe ligature, y diaeresis). Names
// equal but for that case are one file on Windows, so that the packer, a change and the check take
// them for one name on every platform, as extraction on Windows does through the file system.
std::string folded_name(std::string_view nom);

// Shell-style patterns against a whole name: * any bytes, ? one byte, [abc], [a-z] and [!a]
// one byte of a set or not, \ the next byte as itself; casse: ASCII letters in either case.
bool motif(std::string_view nom);
bool matches(std::string_view motif, std::string_view nom, bool casse);

// A temporary name beside cible, in its folder so that a rename replaces cible in one step:
// ".NAME." and 12 hex digits of hasard, so that a user can tell what it was for; NAME cut to
// 241 bytes, so that the whole stays a name that the system takes.
std::string temporary_name(std::string_view cible, std::uint64_t hasard, bool windows);

#endif
