// Every call that the library makes into the operating system, behind one interface: posix.cpp
// (Linux, with openat2 and copy_file_range where the kernel has them, and what any POSIX
// system runs where it has not) and windows.cpp. The build compiles the one for its target.
#ifndef SHEAF_SYSTEM_SYSTEM_H
#define SHEAF_SYSTEM_SYSTEM_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
using descripteur = void*; // a HANDLE
inline const descripteur descripteurnul =
    reinterpret_cast<descripteur>(static_cast<std::intptr_t>(-1));
// Whose rules apply to names and paths (names.h).
constexpr bool systemewindows = true;
#else
using descripteur = int;
constexpr descripteur descripteurnul = -1;
constexpr bool systemewindows = false;
#endif

// Paths, as the library takes them: bytes on POSIX; on Windows UTF-8, opened through the wide
// calls in their \\?\ form, so that any character and any length the system stores works.
// Member names are the archive's bytes: on Windows, text in the ANSI code page.

// Which file an open file is, whatever path reached it: device and inode, or on Windows the
// volume serial number and the file index. Hard links share it.
struct identite {
    std::uint64_t volume = 0;
    std::uint64_t fichier = 0;
};

// The files that one extraction run has written, each with the member name it wrote it under,
// as the Windows layer notes them (POSIX leaves it empty). On Windows names that differ can reach
// one file (a.txt and A.TXT, an 8.3 alias): a member that reaches one of them under another name is
// refused rather than overwriting it.
struct dejaecrits {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> noms;
};

// The member name that texte (a path's component, or a name typed by the user) stands for: on
// POSIX the same bytes; on Windows texte is UTF-8 and the name is its exact form in the ANSI
// code page. false where a character has no exact form there: never a near one.
bool nompage(std::string_view texte, std::string& nom);

// How a member's path is resolved beneath its base folder. noyau: one openat2 call that
// refuses every symbolic link on the way (Linux 5.6 and later). parcours: one component at a
// time, each opened without following a link, for kernels without openat2. On Windows both
// walk the path checking for reparse points.
enum class resolution { noyau, parcours };

// noyau where this kernel has openat2, parcours otherwise.
resolution resolutionsysteme();

// The folder that members are opened beneath. Links on the way to it are the user's own and
// are followed; no link beneath it is.
struct dossierbase {
    descripteur d;            // the open folder (POSIX: AT_FDCWD for the current one), held so that
                              // it stays the same folder for the whole run
    std::string chemin;       // Windows: its absolute path (\\?\ form) and a separator
    std::string reel;         // Windows: its path from its volume's root, as the system resolved
                              // it, and a separator
    std::uint64_t volume = 0; // Windows: that volume's serial number
};

// A base that is no folder yet, for ouvredossierbase to fill.
dossierbase dossiercourant();

// Opens the folder chemin (nullptr: the current folder) as a base; false when it is not a
// folder that can be opened.
bool ouvredossierbase(const char* chemin, dossierbase& base);

void fermedossierbase(const dossierbase& base);

descripteur descripteurflux(std::FILE* flux);

// The descriptor that a C file descriptor stands for (the same number on POSIX).
descripteur descripteurde(int fd);

void fermedescripteur(descripteur d);

// The code of the last failed system call, as an errno value (mapped on Windows).
int derniereerreur();

// Opens the file for member nom beneath base, for reading and writing, empty. Fails, having
// created nothing and changed nothing, when a component of the path before the last is a
// symbolic link (Windows: a reparse point, or a folder that turns out to be elsewhere) or not
// a folder, when the name is an existing folder or something other than a regular file, when
// the file is the one whose identity is groupe, and on Windows when the system would not
// store the name as given (cheminwindowsrefuse), when the name reaches a file of another name
// (an 8.3 alias), and when it reaches a file of ecrits written under another name; on Windows
// the file opened is noted in ecrits under nom. A symbolic link as the last component is
// removed and a regular file created in its place: what the link pointed to is never opened.
bool ouvremembre(const dossierbase& base, const char* nom, const identite& groupe, resolution r,
                 descripteur& cible, dejaecrits* ecrits = nullptr);

// Closes a member's file; false when the system reports that the data did not all make it.
bool fermemembre(descripteur cible);

// Removes member nom's file beneath base after a failed copy, without following any link to
// reach it.
void retiremembre(const dossierbase& base, const char* nom, resolution r);

// A member's file written aside and given its name only once complete, so that whatever
// stops the run (a kill, a full disk, a read error) the member's name holds either what it
// held before or the whole member. On Linux the file has no name while it is written
// (O_TMPFILE); elsewhere, and where the file system has no such files, it is a temporary file
// beside the target (nomtemporaire in names.h).
struct aparte {
    descripteur f{};        // the file being written
    descripteur dossier{};  // POSIX: the folder it lands in, opened beneath the base
    std::string cible;      // the name it gets: POSIX its last component, Windows its path
    std::string temporaire; // its temporary name, "" while it has none
    bool ouvert = false;    // dossier is open and must be closed
    identite groupe;        // the group file, which is never replaced
    bool existait = false;  // a file had the name: the new one replaces it
};

enum class nommage {
    fait,   // done: the file is open (ouvreaparte) or has its name (nommeaparte)
    existe, // a file of that name exists, and is to be kept
    arrete, // stopped on request before the name was given (installeremplacant)
    echec,
};

// Starts member nom's file beneath base, under the same refusals as ouvremembre: no link or
// non-folder on the way, not an existing folder or special file, not the group file, on
// Windows no alias and no file of ecrits under another name (and the new file noted there).
// Without remplace an existing
// file of that name answers existe and nothing is created. regarde looks at the name first,
// which costs a call where the folder is empty and saves more where the files are there
// already: pass whether the member before had its name taken (a.existait).
nommage ouvreaparte(const dossierbase& base, const char* nom, const identite& groupe, resolution r,
                    bool remplace, bool regarde, aparte& a, dejaecrits* ecrits = nullptr);

// Closes the complete file and gives it its name, replacing a file of that name (a new file:
// hard links to the old one keep the old bytes) or, without remplace, answering existe and
// leaving the old one. On echec nothing of the new file remains.
nommage nommeaparte(aparte& a, bool remplace);

// Drops a file that will not get its name.
void abandonneaparte(aparte& a);

struct copie {
    std::uint64_t copies = 0; // bytes written to the target
    bool erreur = false;      // a read or a write failed; false when the source merely ended
    bool arrete = false;      // stopped on request, part way
};

// A request to stop, a flag that a signal handler sets: a copy looks at it between its pieces,
// so that a run stops within a fraction of a second whatever the member's size.
using arret = volatile std::sig_atomic_t;

// Copies taille bytes of source from offset debut onto cible at its current position,
// stopping early where source ends, or when stop is set. Nothing that it holds in memory
// grows with taille: on Linux the kernel copies (copy_file_range, or sendfile into a pipe or
// a socket), and where it refuses, copieboucle goes on.
copie copiemembre(descripteur source, std::uint64_t debut, std::uint64_t taille, descripteur cible,
                  const arret* stop = nullptr);

// The same copy through one buffer of at most taillebloc bytes: positioned reads, writes.
constexpr std::uint64_t taillebloc = 1 << 20;
copie copieboucle(descripteur source, std::uint64_t debut, std::uint64_t taille, descripteur cible,
                  const arret* stop = nullptr);

// Reads up to n bytes of source from offset debut into octets: the count read, fewer where
// the source ends; erreur when a read failed.
std::size_t lisbloc(descripteur source, std::uint64_t debut, void* octets, std::size_t n,
                    bool& erreur);

// Writes n bytes at cible's current position; false when they did not all go.
bool ecrittout(descripteur cible, const void* octets, std::size_t n);

// Reading whole files, for packing them.
struct etatfichier {
    bool ordinaire = false; // a regular file, not a folder, a device or a FIFO
    bool dossier = false;
    bool lien = false;           // a symbolic link, seen as itself
    std::uint32_t mode = 0;      // POSIX permission bits
    std::uint32_t attributs = 0; // Windows: the file's attributes
    std::uint32_t proprietaire = 0, groupe = 0;
    std::uint64_t taille = 0;
    identite id;
    // POSIX: the last change of the file's bytes or of its inode, in nanoseconds, which no call
    // sets back; where a file is deleted and another made under its name, the new one may get
    // the same identity, never the same change. 0 where the system gives none (Windows).
    std::uint64_t change = 0;
};

enum class ouverture {
    fait,
    pasordinaire, // open, but not a regular file: closed again
    echec,        // derniereerreur() says why
};

// What a file just opened (d, descripteurnul when the open failed) turns out to be: fait with
// it in ouvert for a regular file (or a folder, where dossierpermis); otherwise it is closed.
ouverture ouvertureetat(descripteur d, descripteur& ouvert, etatfichier& etat, bool dossierpermis);

// Opens a group file without blocking on a FIFO or a device, and refuses anything but a
// regular file. ecriture: also for writing, which the system allows only to a user who may
// write the file, and on Windows never to a read-only one, whoever the user.
ouverture ouvrearchive(const char* chemin, bool ecriture, descripteur& d, etatfichier& etat);

// A duplicate of an open descriptor, its own to close; false, derniereerreur() saying why.
bool duplique(descripteur d, descripteur& copie);

// Takes an exclusive lock on the open file (on Windows on one byte past any end, so that readers
// are never denied its bytes), held until it is closed; attend: wait for another holder,
// otherwise fail at once with occupe set.
bool verrouille(descripteur d, bool attend, bool& occupe);

// The locks on changing a file by its name, which lock_change takes and unlock_change frees.
struct change_lock {
    descripteur given = descripteurnul;   // on the name as given
    descripteur reached = descripteurnul; // on the file that it reaches, where that has another
};

// Puts in real the file that path names (cheminreel), under a lock on changing it, taken before
// the file is opened and held until unlock_change, past the rename that puts the new version in
// place; wait: wait for another holder (until *stop, where stop is given, is non-zero: then it
// fails with neither busy nor a system error), otherwise fail at once with busy set. Windows
// renames nothing onto an open file, so the lock on the file itself (verrouille) ends before the
// rename: without this one, a change waiting there would read the old version and its rename would
// drop the first change; and looking up where a name leads opens the file, so the name is locked
// before it is looked up. POSIX: no lock is needed, the file's own lock outlives the rename.
bool lock_change(const char* path, bool wait, const arret* stop, std::string& real,
                 change_lock& lock, bool& busy);

void unlock_change(change_lock& lock);

// The file that chemin names, through any symbolic links, where it exists: a change goes to
// that file, and a link to it stays a link. chemin itself where it does not exist (on Windows
// made absolute, so that a file written beside it lands in its folder whatever the spelling).
std::string cheminreel(const std::string& chemin);

// Gives the open file the owner and group of etat where they differ from its own.
bool donneproprietaire(descripteur d, const etatfichier& etat);

// A file or folder to pack, opened without blocking: at chemin when dossier is descripteurnul,
// else beneath dossier (a folder open for listing), where a link is not followed unless
// suitlien (etat.lien and pasordinaire).
ouverture ouvrepaquet(descripteur dossier, const char* chemin, descripteur& d, etatfichier& etat,
                      bool suitlien = false);

// What a file to pack is, in one look: at chemin when dossier is descripteurnul (links
// followed, as the user named it), else the name beneath dossier, a link seen as itself unless
// suitlien. false, derniereerreur() saying why, when it cannot be looked at.
bool regarde(descripteur dossier, const char* chemin, bool suitlien, etatfichier& etat);

// One positioned read of up to n bytes: the count, fewer only at the end for a regular file,
// or -1.
std::int64_t lisune(descripteur source, std::uint64_t debut, void* octets, std::size_t n);

// The names in the open folder d, "." and ".." left out, in no particular order.
bool listedescripteur(descripteur d, std::vector<std::string>& noms);

// The same for an open file; false when the system cannot tell.
bool etatdescripteur(descripteur d, etatfichier& etat);

// A new version of a file, written aside (ouvreaparte's way, in the target's own folder, links
// on the way to it followed) and put in its place in one step once complete and on the disk:
// whatever stops the run, the file's name holds the old version or the new one. abandonneaparte
// drops it.
bool creeremplacant(const std::string& cible, aparte& a);

// Flushes the new version to the disk and gives it the target's name: fait, or existe when
// a file has that name and not remplace (it is left as it is: the name is taken in one step,
// never looked at first), or arrete when stop was set by the end of the flush, which is most
// of the time of a commit's end, or echec; on any but fait nothing of the new version remains.
nommage installeremplacant(aparte& a, bool remplace, const arret* stop);

// Sleeps for about that long, or less where a signal comes.
void patiente(unsigned millisecondes);

// Gives the open file the permission bits (POSIX) or the attributes (Windows) of etat.
bool donnemode(descripteur d, const etatfichier& etat);

#endif
