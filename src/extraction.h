// The reading and the extraction of a group file, shared by unsheaf and sheaf: what differs
// between the tools (where members land, which ones, how they are written, where the lines go)
// is a parameter, so that no archive, damaged or not, reads differently in one and the other.
#ifndef UNSHEAF_EXTRACTION_H
#define UNSHEAF_EXTRACTION_H

#include "group/grouptable.h"
#include "system/system.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

using fichier = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// An open group file, its directory read and its members sized.
struct groupelu {
    fichier flux{nullptr, std::fclose};
    descripteur lecture{}; // the same file, read at explicit offsets
    identite id;           // so that no member overwrites the group file itself
    std::uint64_t taille = 0;
    std::uint32_t mode = 0; // its permission bits
    std::vector<tablefichier> bufferf;
    int nbfichier = 0; // the members are the entries before it that are not sentinels
    std::uint32_t taillet = 0;
};

enum class etatlecture {
    lu,
    inaccessible, // the file cannot be opened
    tronque,      // it ends inside its count or its directory
};

// Opens the group file and reads its directory. A file that ends inside the count or the
// directory is refused as a whole: the entries past the end would be made of whatever an
// earlier read left behind; g then holds the file's size and the entries read before it
// ended. With releves, where each entry lies goes there too (readtable).
etatlecture lisgroupe(const char* chemin, groupelu& g,
                      std::vector<releveentree>* releves = nullptr);

// A stream for lines, and whether names must be made safe to show on it.
struct canal {
    std::FILE* f = nullptr; // nullptr: no such lines
    bool terminal = false;
};

struct extraction {
    dossierbase base;   // the folder that members are written beneath
    resolution chemins; // how member paths are opened beneath it
    // Each member written aside and named once complete (ouvreaparte), rather than into its
    // file directly.
    bool aparte = false;
    bool remplace = true;                       // an existing file is replaced, not kept
    const std::vector<bool>* choisis = nullptr; // the entries to write; nullptr for every one
    bool sortiestandard = false; // the bytes go to `sortie`, one member after another
    descripteur sortie{};
    canal journal; // "Extraction fichier" before each member
    canal noms;    // the name of each member written, once it is
    canal erreurs; // the members not written, or not whole
};

// Writes the members, in directory order; true when every one asked for was written whole.
bool extractgroup(const groupelu& g, const extraction& e);

#endif
