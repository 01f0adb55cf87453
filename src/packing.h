// Packing files into a group file and changing one: every check that needs no file data runs
// before a byte is written, and the archive is written beside its final place and renamed onto
// it only when complete and on the disk, so that a failure or a kill leaves the old archive
// (or none) as it was.
#ifndef UNSHEAF_PACKING_H
#define UNSHEAF_PACKING_H

#include <string>
#include <string_view>
#include <vector>

// Whether names must be made safe to show, on standard output and on standard error.
struct rapport {
    bool terminalsortie;
    bool terminalerreurs;
};

// A name or a path as shown in a message on standard error.
std::string montre(std::string_view texte, const rapport& r);

// Adds the lines of a list to chemins: LF or CR LF ends a line, empty lines are skipped,
// nothing else is trimmed.
bool lisliste(const char* liste, std::vector<std::string>& chemins);

// Each returns the exit status, its lines printed.
// Packs the files, and the regular files directly inside the folders, among chemins.
int cree(const std::string& archive, std::vector<std::string>& chemins, const rapport& r);

// Replaces the members named like the files where they stand, and adds the others at the end.
int metajour(const std::string& archive, std::vector<std::string>& chemins, const rapport& r);

// Removes the members named.
int supprime(const std::string& archive, const std::vector<std::string>& membres, const rapport& r);

#endif
