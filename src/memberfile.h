// Putting a member's bytes on disk: the one place that opens a member's file, copies its bytes
// from an open file, and removes the file again when that fails. Every call into the operating
// system that the tools make lives behind this header.
#ifndef UNSHEAF_MEMBERFILE_H
#define UNSHEAF_MEMBERFILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#ifdef _WIN32
using descripteur = void*; // a HANDLE
#else
using descripteur = int;
#endif

// Which file an open file is, whatever path reached it: device and inode, or on Windows the
// volume serial number and the file index. Hard links share it.
struct identite {
    std::uint64_t volume = 0;
    std::uint64_t fichier = 0;
};

// How a member's path is resolved beneath the current directory. noyau: one openat2 call that
// refuses every symbolic link on the way (Linux 5.6 and later). parcours: one component at a
// time, each opened without following a link, for kernels without openat2. On Windows both
// walk the path checking for reparse points.
enum class resolution { noyau, parcours };

// noyau where this kernel has openat2, parcours otherwise.
resolution resolutionsysteme();

descripteur descripteurflux(std::FILE* flux);

// Opens the file for member nom beneath the current directory, for reading and writing,
// empty. Fails, having created nothing and changed nothing, when a component of the path
// before the last is a symbolic link (Windows: a reparse point) or not a folder, when the name
// is an existing folder or something other than a regular file, when the file is the one
// whose identity is groupe, and on Windows when the system would not store the name as given
// (composantwindowsrefuse). A symbolic link as the last component is removed and a regular
// file created in its place: what the link pointed to is never opened.
bool ouvremembre(const char* nom, const identite& groupe, resolution r, descripteur& cible);

// Closes a member's file; false when the system reports that the data did not all make it.
bool fermemembre(descripteur cible);

// Removes member nom's file after a failed copy, without following any link to reach it.
void retiremembre(const char* nom, resolution r);

struct copie {
    std::uint64_t copies = 0; // bytes written to the target
    bool erreur = false;      // a read or a write failed; false when the source merely ended
};

// Copies taille bytes of source from offset debut onto cible at its current position,
// stopping early where source ends. Nothing that it holds in memory grows with taille: on
// Linux the kernel copies (copy_file_range), and where it refuses, copieboucle goes on.
copie copiemembre(descripteur source, std::uint64_t debut, std::uint64_t taille, descripteur cible);

// The same copy through one buffer of at most taillebloc bytes: positioned reads, writes.
constexpr std::uint64_t taillebloc = 1 << 20;
copie copieboucle(descripteur source, std::uint64_t debut, std::uint64_t taille, descripteur cible);

// Writes n bytes at cible's current position; false when they did not all go.
bool ecrittout(descripteur cible, const void* octets, std::size_t n);

// One component of a path that Windows would not store under that name, or would take for a
// device: a reserved device name before the first dot (CON, PRN, AUX, NUL, COM1 to COM9, LPT1
// to LPT9, in any case), a trailing dot or space, or one of : < > " | ? *.
bool composantwindowsrefuse(std::string_view composant);

// A path's separators: '/', and on Windows '\\' too.
bool separateurchemin(char c);

// Where the path's last component starts.
std::size_t debutdernier(std::string_view chemin);

// Whether flux is a terminal, where control bytes would be obeyed rather than shown.
bool estterminal(std::FILE* flux);

// A name as it may be shown: on a terminal every control byte (below 0x20, and 0x7F) becomes
// '?', so that a crafted name cannot recolour, rewrite or retitle the terminal.
std::string affichable(std::string_view nom, bool terminal);

// Reading whole files, for packing them.
struct etatfichier {
    bool ordinaire = false; // a regular file, not a folder, a device or a FIFO
    std::uint64_t taille = 0;
    identite id;
};

// What the path names, following links; nullptr when it exists, or the reason it cannot be
// known.
const char* etatchemin(const char* chemin, etatfichier& etat);

// The same for an open file; false when the system cannot tell.
bool etatdescripteur(descripteur d, etatfichier& etat);

// Opens a file for reading, without blocking on a FIFO; nullptr, or the reason it failed.
const char* ouvrelecture(const char* chemin, descripteur& d);

// A new, empty file beside cible (in the same folder, so that a rename can replace cible in one
// step), its name in nom. The name starts with a dot and cible's own name.
bool creetemporaire(const std::string& cible, std::string& nom, descripteur& d);

// Waits until the file's data is on the disk.
bool videmembre(descripteur d);

// Puts the file de in the place of vers in one step, replacing vers if it exists.
bool remplacefichier(const std::string& de, const std::string& vers);

void retirefichier(const std::string& nom);

// A write past the file size limit then fails with an error instead of killing the process,
// which can clean up after itself.
void ignoredepassement();

#endif
