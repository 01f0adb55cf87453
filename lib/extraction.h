// The reading and the extraction of a group file: one open archive, its directory read and
// its members sized, and the pass that writes members to files. Every caller of the library
// reads archives here, so that no archive, damaged or not, reads differently in one tool and
// in another.
#ifndef SHEAF_EXTRACTION_H
#define SHEAF_EXTRACTION_H

#include "format/grouptable.h"
#include "sheaf.h"
#include "system/system.h"

#include <cstdint>
#include <vector>

// An open group file, its directory read and its members sized. Never changed once read, so
// that several threads may read one at once.
struct groupelu {
    groupelu() = default;
    groupelu(const groupelu&) = delete;
    groupelu& operator=(const groupelu&) = delete;
    ~groupelu() { fermedescripteur(lecture); }

    descripteur lecture = descripteurnul;   // the file, read at explicit offsets; owned
    const unsigned char* memoire = nullptr; // or the bytes in memory, the caller's
    std::uint64_t taille = 0;
    // What the system says of the file: its identity, so that no member overwrites it.
    etatfichier etat;
    std::vector<libsheaf::entry> bufferf;
    int nbfichier = 0; // what the sizing pass left: the count that the totals line gives
    std::uint32_t taillet = 0;
    // The entry of each member, in directory order: the entries before nbfichier that are not
    // sentinels. Every walk over the members goes through it.
    std::vector<std::uint32_t> membres;
};

// The status for an archive that did not open: not a regular file, or a failed call.
int statusouverture(ouverture o);

// SHEAF_ESYSTEM, with errno set to the failed call's code on every platform.
int systeme();

// The source of a group file's bytes, for the format's reader.
libsheaf::byte_source sourcede(const groupelu& g);

// Opens the group file and reads its directory: SHEAF_OK, or a status. A file that ends
// inside the count or the directory is refused as a whole (SHEAF_ETRUNCATED): the entries
// past the end would be made of whatever an earlier read left behind; g then holds the
// file's size and the entries read before it ended. A file whose directory cannot be a group
// file's is refused too (SHEAF_ENOTGROUP, not_group_findings), unless any_file, when it reads
// as whatever the reader makes of it. With releves, where each entry lies goes there too
// (readtable). ecriture: opened for writing too, for a change.
int lisgroupe(const char* chemin, groupelu& g,
              std::vector<libsheaf::entry_layout>* releves = nullptr, bool ecriture = false,
              bool any_file = false);

// The same over a descriptor the caller holds: g reads a duplicate of it.
int lisgroupedescripteur(descripteur d, groupelu& g);

// Reads the directory of a group file already open in g.lecture, or in memory, and sizes its
// members.
int lisrepertoire(groupelu& g, std::vector<libsheaf::entry_layout>* releves, bool any_file = false);

// The same over bytes in memory.
int lisgroupememoire(const void* octets, std::size_t taille, groupelu& g,
                     std::vector<libsheaf::entry_layout>* releves = nullptr, bool any_file = false);

// How many of member entry's bytes the file holds.
std::uint32_t presents(const groupelu& g, std::uint32_t entree);

// Whether extraction on this system refuses the member's name.
bool nomrefuselocal(const char* nom);

// Up to n bytes of the member at entry from pos within it: the count, or a negative status.
std::int64_t lismembre(const groupelu& g, std::uint32_t entree, std::uint64_t pos, void* octets,
                       std::size_t n);

// Writes the chosen members (sheaf_extract). When o.stop is set, the member in progress is
// dropped (its file written aside removed, or its cut file in place) and the run ends.
int extractgroup(const groupelu& g, const sheaf_extract_options& o, sheaf_event_fn quand,
                 void* contexte);

#endif
