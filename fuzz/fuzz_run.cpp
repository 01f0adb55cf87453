// A whole run of the tools on an arbitrary group file, inside a fresh folder: unsheaf in the
// default and the listing mode, then sheaf's list, extract and check. Checks that nothing
// appears outside that folder, that the group file is untouched, that every file unsheaf left
// holds exactly the bytes of the group file that its last extraction line announced (or the
// fewer bytes its truncation line gives), and that every file sheaf left is whole: the bytes
// of an entry of its name.
#include "extraction.h"
#include "sheaf.h"
#include "unsheaf.h"

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

void echec(const char* pourquoi) {
    std::fprintf(stderr, "fuzz_run: %s\n", pourquoi);
    std::abort();
}

std::string lire(const fs::path& chemin) {
    std::ifstream flux(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(flux), std::istreambuf_iterator<char>()};
}

std::string lance(const fs::path& travail, const char* mode, int& status) {
    const fs::path avant = fs::current_path();
    fs::current_path(travail);
    char* texte = nullptr;
    std::size_t longueur = 0;
    std::FILE* sortie = open_memstream(&texte, &longueur);
    char nom[] = "unsheaf";
    char groupe[] = "../g.grp";
    std::string switch_ = mode ? mode : "";
    char* argv[] = {nom, groupe, mode ? switch_.data() : nullptr, nullptr};
    status = unsheaf(mode ? 3 : 2, argv, sortie);
    std::fclose(sortie);
    fs::current_path(avant);
    std::string rapport(texte, longueur);
    std::free(texte);
    return rapport;
}

std::vector<std::string> lignes(const std::string& texte) {
    std::vector<std::string> resultat;
    std::size_t debut = 0;
    for (std::size_t fin; (fin = texte.find('\n', debut)) != std::string::npos; debut = fin + 1) {
        resultat.push_back(texte.substr(debut, fin - debut));
    }
    return resultat;
}

struct annonce {
    std::uint64_t posi = 0;
    std::uint64_t taille = 0;
    bool ecrit = false; // false: the file may be missing, but if there it holds these bytes
};

// What the report says each output file must hold, by its normalised name.
std::map<std::string, annonce> annonces(const std::string& rapport) {
    std::map<std::string, annonce> attendu;
    const std::vector<std::string> tout = lignes(rapport);
    for (std::size_t i = 0; i < tout.size(); ++i) {
        const std::string& l = tout[i];
        const std::string tete = "Extraction fichier ";
        if (l.compare(0, tete.size(), tete) != 0) {
            continue;
        }
        const std::size_t tab1 = l.find("\tPosition: ");
        const std::size_t tab2 = l.find("\tTaille: ");
        if (tab1 == std::string::npos || tab2 == std::string::npos) {
            echec("malformed extraction line");
        }
        const std::string nom = l.substr(tete.size(), tab1 - tete.size());
        annonce a;
        a.posi = std::stoull(l.substr(tab1 + 11, tab2 - tab1 - 11), nullptr, 16);
        a.taille = std::stoull(l.substr(tab2 + 9));
        a.ecrit = true;
        if (i + 1 < tout.size()) {
            const std::string& suite = tout[i + 1];
            // Either this member's write failed (its file is gone) or the next member, of the
            // same name, was refused (the file stays as written).
            if (suite == "Erreur d'ecriture du fichier " + nom + " !!!") {
                a.ecrit = false;
            }
            const std::string tronque = "Fichier " + nom + " tronque : ";
            if (suite.compare(0, tronque.size(), tronque) == 0) {
                const std::uint64_t ecrits = std::stoull(suite.substr(tronque.size()));
                if (ecrits >= a.taille) {
                    echec("truncation line without a truncation");
                }
                a.taille = ecrits;
            }
        }
        attendu[fs::path(nom).lexically_normal().generic_string()] = a;
    }
    return attendu;
}

// sheaf with these arguments from the folder travail, its lines thrown away.
int lancesheaf(const fs::path& travail, std::vector<std::string> arguments) {
    const fs::path avant = fs::current_path();
    fs::current_path(travail);
    std::fflush(stdout);
    std::fflush(stderr);
    const int sortie = dup(1);
    const int erreurs = dup(2);
    const int nul = open("/dev/null", O_WRONLY);
    dup2(nul, 1);
    dup2(nul, 2);
    std::vector<char*> argv;
    std::string nom = "sheaf";
    argv.push_back(nom.data());
    for (std::string& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int status = sheaf(static_cast<int>(argv.size() - 1), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(sortie, 1);
    dup2(erreurs, 2);
    close(sortie);
    close(erreurs);
    close(nul);
    fs::current_path(avant);
    return status;
}

// Only g.grp, unchanged, and the work folder beside it.
void seulementlegroupe(const fs::path& racine, const std::string& archive) {
    std::size_t autour = 0;
    for (const auto& e : fs::directory_iterator(racine)) {
        const std::string nom = e.path().filename().string();
        if (nom != "g.grp" && nom != "w") {
            echec("a file was created outside the current folder");
        }
        ++autour;
    }
    if (autour != 2 || lire(racine / "g.grp") != archive) {
        echec("the group file was changed");
    }
}

// sheaf -x, -t and --check: every file left is whole, the bytes of some entry of its name.
void essaiesheaf(const fs::path& racine, const fs::path& travail, const std::string& archive) {
    groupelu g;
    const bool lu = lisgroupe((racine / "g.grp").c_str(), g) == etatlecture::lu;
    g.flux.reset();
    std::multimap<std::string, std::string> entiers;
    for (int i = 0; lu && i < g.nbfichier; ++i) {
        const tablefichier& e = g.bufferf[static_cast<std::size_t>(i)];
        const std::string octets =
            e.posi >= archive.size() ? std::string() : archive.substr(e.posi, e.taille);
        entiers.emplace(fs::path(e.nomfichier).lexically_normal().generic_string(), octets);
    }
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-x", "../g.grp"},
                                                      {"-tv", "../g.grp"},
                                                      {"--check", "-v", "../g.grp"}}) {
        fs::remove_all(racine);
        fs::create_directories(travail);
        { std::ofstream(racine / "g.grp", std::ios::binary) << archive; }
        const int status = lancesheaf(travail, arguments);
        if (status != 0 && status != 1) {
            echec("unexpected exit status from sheaf");
        }
        seulementlegroupe(racine, archive);
        for (const auto& e : fs::recursive_directory_iterator(travail)) {
            if (!e.is_regular_file() || e.is_symlink()) {
                echec("sheaf created something other than a regular file");
            }
            const std::string nom = e.path().lexically_relative(travail).generic_string();
            const std::string octets = lire(e.path());
            bool entier = false;
            for (auto [a, b] = entiers.equal_range(nom); a != b; ++a) {
                entier = entier || a->second == octets;
            }
            if (arguments[0] != "-x" || !entier) {
                echec("sheaf left a file that is not a whole member");
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path racine =
        fs::temp_directory_path() / ("unsheaf-fuzz-" + std::to_string(getpid()));
    const fs::path travail = racine / "w";
    const std::string archive(reinterpret_cast<const char*>(data), size);

    for (const char* mode : {static_cast<const char*>(nullptr), "/L"}) {
        fs::remove_all(racine);
        fs::create_directories(travail);
        { std::ofstream(racine / "g.grp", std::ios::binary) << archive; }
        int status = -1;
        const std::string rapport = lance(travail, mode, status);
        if (status != 0 && status != 1) {
            echec("unexpected exit status");
        }
        seulementlegroupe(racine, archive);

        std::map<std::string, annonce> attendu = annonces(rapport);
        if (mode && !attendu.empty()) {
            echec("extraction in listing mode");
        }
        for (const auto& e : fs::recursive_directory_iterator(travail)) {
            if (!e.is_regular_file() || e.is_symlink()) {
                echec("something other than a regular file was created");
            }
            const std::string nom = e.path().lexically_relative(travail).generic_string();
            const auto a = attendu.find(nom);
            if (a == attendu.end()) {
                echec("a file was left that no extraction line announced");
            }
            const std::string attendus = a->second.taille == 0 ? std::string()
                                         : a->second.posi + a->second.taille > size
                                             ? std::string("\0past the end", 14)
                                             : archive.substr(a->second.posi, a->second.taille);
            if (lire(e.path()) != attendus) {
                echec("a file does not hold the bytes that were announced");
            }
            attendu.erase(a);
        }
        for (const auto& [nom, a] : attendu) {
            if (a.ecrit) {
                echec("an extraction reported as written left no file");
            }
        }
    }
    essaiesheaf(racine, travail, archive);
    fs::remove_all(racine);
    return 0;
}
