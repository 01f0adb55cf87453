// The check of a group file's layout: what a reader would read differently from what the
// entries say (errors), and bytes that no reader looks at (remarks).
#ifndef SHEAF_FORMAT_GROUPCHECK_H
#define SHEAF_FORMAT_GROUPCHECK_H

#include "format/grouptable.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct constat {
    bool erreur;         // an error, or a remark
    int code;            // one per kind of finding: SHEAF_FINDING_... (sheaf.h)
    std::size_t entree;  // the entry's position in the directory, from 0; sanspos for the file
    std::uint64_t octet; // the first byte involved
    std::string texte;
};
constexpr std::size_t sanspos = static_cast<std::size_t>(-1);

// The findings on a directory that readtable read whole: bufferf and releves, entry by entry,
// from a file of taillegroupe bytes. In directory order, the file's own findings last.
// Each finding goes to voit as it is found, which answers false to stop the check; false when
// it did stop it.
bool checkgroup(const std::vector<tablefichier>& bufferf, const std::vector<releveentree>& releves,
                std::uint64_t taillegroupe, const std::function<bool(const constat&)>& voit);

#endif
