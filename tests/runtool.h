// Runs the built tool in a scratch folder and reads back what it left there.
#ifndef SHEAF_TESTS_RUNTOOL_H
#define SHEAF_TESTS_RUNTOOL_H

#include "groupbuilder.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

struct resultat {
    int status = -1;
    std::string sortie;  // standard output, as bytes
    std::string erreurs; // standard error
};

// A fresh, empty folder under the system's temporary folder, unique to the call.
std::filesystem::path dossiertemporaire();

enum class outil { unsheaf, sheaf };

struct lancement {
    outil programme = outil::unsheaf;
    // Above 0, caps the size of any file written (POSIX only), with the signal for going over it
    // ignored, so that a write past the cap fails instead of killing the program.
    std::uint64_t limite = 0;
    // With limite: leave the signal for going over it as the system sets it, which kills a
    // program that does not see to it itself.
    bool signaldepassement = false;
    std::uint64_t memoire = 0; // above 0, caps the address space (POSIX only)
    std::string entree;        // standard input
    bool binaire = false;      // standard output read back as bytes, on Windows too
    // POSIX only: a program, found on the PATH, and its arguments to run the tool under (strace,
    // a shell); the tool's path and arguments follow them.
    std::vector<std::string> enveloppe;
};

// Runs a tool with `arguments` (argv[1] on) from the folder `travail`. Standard input comes
// from, and standard output and error are captured in, files beside it, never inside it.
resultat lanceavec(const std::filesystem::path& travail, const std::vector<std::string>& arguments,
                   const lancement& comment);

// unsheaf, with the caps of lancement.
resultat lance(const std::filesystem::path& travail, const std::vector<std::string>& arguments,
               std::uint64_t limite = 0, std::uint64_t memoire = 0);

#ifndef _WIN32
// The same run with standard output and error on a pseudo-terminal, as a user at a console
// sees it; the terminal passes bytes through unchanged (no CR added before LF). Both streams
// come back in sortie.
resultat lanceterminal(const std::filesystem::path& travail,
                       const std::vector<std::string>& arguments, outil programme = outil::unsheaf);
#endif

// Every regular file below `dossier`, by its relative name (with '/'), and its bytes.
std::map<std::string, std::string> contenu(const std::filesystem::path& dossier);

std::string lirefichier(const std::filesystem::path& chemin);
void ecrirefichier(const std::filesystem::path& chemin, const std::string& octets);

// The report's fixed opening lines, and the lines the tests compare most.
extern const char* const banniere;
extern const char* const syntaxesheaf; // sheaf's usage lines
std::string hex(std::uint32_t valeur);
std::string total(unsigned fichiers, unsigned octets);
std::string extrait(const std::string& nom, std::uint32_t posi, std::uint32_t taille);
std::string tronque(const std::string& nom, std::uint32_t ecrits, std::uint32_t taille);
std::string ajout(const std::string& nom, std::uint32_t posi, std::uint32_t taille);

// What a clean run over a well-formed archive of these members prints: one `ligne` a member
// (extraction or packing), then the totals line.
std::string rapportmembres(const std::vector<membre>& membres,
                           std::string (*ligne)(const std::string&, std::uint32_t, std::uint32_t));

// n bytes that repeat nothing, the same for the same graine.
std::string aleatoire(std::size_t n, unsigned graine);

#endif
