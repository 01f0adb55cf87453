#include "runtool.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

const char* const banniere = "Unsheaf V0.91 (12/01/2003)\n"
                             "By the unsheaf developers; to report a problem, see README.md\n"
                             "\n";

const char* const syntaxesheaf =
    "Syntaxe : sheaf [-c] [-T liste]... archive fichier...\n"
    "          sheaf -u [-T liste]... archive fichier...\n"
    "          sheaf -d archive membre...\n"
    "          sheaf -t [-v] archive [membre...]\n"
    "          sheaf -x [-C dossier] [-O] [-k] [-v] archive [membre...]\n"
    "          sheaf --check [-v] archive\n"
    "          sheaf -h | --help | --version\n";

std::string hex(std::uint32_t valeur) {
    char texte[16];
    std::snprintf(texte, sizeof texte, "%X", static_cast<unsigned>(valeur));
    return texte;
}

std::string total(unsigned fichiers, unsigned octets) {
    return "\nTotal:" + std::to_string(fichiers) + " fichiers \t" + std::to_string(octets) +
           " octets \n";
}

std::string extrait(const std::string& nom, std::uint32_t posi, std::uint32_t taille) {
    return "Extraction fichier " + nom + "\tPosition: " + hex(posi) +
           "\tTaille: " + std::to_string(taille) + " octets\n";
}

std::string tronque(const std::string& nom, std::uint32_t ecrits, std::uint32_t taille) {
    return "Fichier " + nom + " tronque : " + std::to_string(ecrits) + " octets sur " +
           std::to_string(taille) + " !!!\n";
}

resultat lance(const fs::path& travail, const std::vector<std::string>& arguments,
               std::uint64_t limite, std::uint64_t memoire) {
    lancement comment;
    comment.limite = limite;
    comment.memoire = memoire;
    return lanceavec(travail, arguments, comment);
}

namespace {

// Where a run's standard streams go: files beside its folder, never inside it.
struct fluxstandard {
    fs::path entree;
    fs::path sortie;
    fs::path erreurs;
};

fluxstandard prepareflux(const fs::path& travail, const std::string& entree) {
    const std::string racine = (travail.parent_path() / travail.filename()).string();
    fluxstandard f{racine + ".stdin", racine + ".stdout", racine + ".stderr"};
    ecrirefichier(f.entree, entree);
    return f;
}

void retireflux(const fluxstandard& f) {
    fs::remove(f.entree);
    fs::remove(f.sortie);
    fs::remove(f.erreurs);
}

} // namespace

std::string aleatoire(std::size_t n, unsigned graine) {
    std::mt19937 hasard(graine);
    std::string octets(n, '\0');
    for (char& c : octets) {
        c = static_cast<char>(hasard());
    }
    return octets;
}

std::string ajout(const std::string& nom, std::uint32_t posi, std::uint32_t taille) {
    return "Ajout fichier " + nom + "\tPosition: " + hex(posi) +
           "\tTaille: " + std::to_string(taille) + " octets\n";
}

std::string rapportmembres(const std::vector<membre>& membres,
                           std::string (*ligne)(const std::string&, std::uint32_t, std::uint32_t)) {
    std::string sortie;
    auto posi = static_cast<std::uint32_t>(2 + 22 * (membres.size() + 1));
    std::uint32_t somme = 0;
    for (const membre& m : membres) {
        const auto taille = static_cast<std::uint32_t>(m.donnees.size());
        sortie += ligne(m.nom, posi, taille);
        posi += taille;
        somme += taille;
    }
    return sortie + total(static_cast<unsigned>(membres.size()), somme);
}

fs::path dossiertemporaire() {
    static std::mt19937_64 hasard{std::random_device{}()};
    for (;;) {
        const fs::path chemin =
            fs::temp_directory_path() / ("unsheaf-test-" + std::to_string(hasard()));
        std::error_code erreur;
        if (fs::create_directory(chemin, erreur)) {
            return chemin;
        }
    }
}

std::string lirefichier(const fs::path& chemin) {
    std::ifstream flux(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(flux), std::istreambuf_iterator<char>()};
}

void ecrirefichier(const fs::path& chemin, const std::string& octets) {
    std::ofstream flux(chemin, std::ios::binary | std::ios::trunc);
    flux.write(octets.data(), static_cast<std::streamsize>(octets.size()));
}

// A name as the bytes a program passes to fopen. On Windows those are in the ANSI code page,
// where the library's narrow strings are UTF-8.
std::string octetsnom(const fs::path& nom) {
#ifdef _WIN32
    const std::wstring large = nom.generic_wstring();
    const int taille = WideCharToMultiByte(CP_ACP, 0, large.data(), static_cast<int>(large.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string octets(static_cast<std::size_t>(taille), '\0');
    WideCharToMultiByte(CP_ACP, 0, large.data(), static_cast<int>(large.size()), octets.data(),
                        taille, nullptr, nullptr);
    return octets;
#else
    return nom.generic_string();
#endif
}

std::map<std::string, std::string> contenu(const fs::path& dossier) {
    std::map<std::string, std::string> fichiers;
    for (const auto& element : fs::recursive_directory_iterator(dossier)) {
        if (element.is_regular_file() && !element.is_symlink()) {
            fichiers[octetsnom(element.path().lexically_relative(dossier))] =
                lirefichier(element.path());
        }
    }
    return fichiers;
}

#ifndef _WIN32
namespace {

struct ligne {
    std::vector<std::string> mots;
    std::vector<char*> argv;
};

ligne commande(outil programme, const std::vector<std::string>& arguments,
               const std::vector<std::string>& enveloppe = {}) {
    ligne l;
    l.mots = enveloppe;
    l.mots.push_back(programme == outil::sheaf ? SHEAF_BIN : UNSHEAF_BIN);
    l.mots.insert(l.mots.end(), arguments.begin(), arguments.end());
    for (std::string& mot : l.mots) {
        l.argv.push_back(mot.data());
    }
    l.argv.push_back(nullptr);
    return l;
}

int attend(pid_t enfant) {
    int etat = 0;
    if (enfant > 0 && waitpid(enfant, &etat, 0) == enfant) {
        return WIFEXITED(etat) ? WEXITSTATUS(etat) : 128 + WTERMSIG(etat);
    }
    return -1;
}

} // namespace

resultat lanceterminal(const fs::path& travail, const std::vector<std::string>& arguments,
                       outil programme) {
    ligne l = commande(programme, arguments);
    termios brut{};
    cfmakeraw(&brut);
    int maitre = -1;
    const pid_t enfant = forkpty(&maitre, nullptr, &brut, nullptr);
    if (enfant == 0) {
        if (chdir(travail.c_str()) != 0) {
            _exit(127);
        }
        execv(l.argv[0], l.argv.data());
        _exit(127);
    }
    resultat r;
    // Read until the child's side closes: Linux then answers EIO.
    char morceau[4096];
    for (;;) {
        const ssize_t n = enfant > 0 ? read(maitre, morceau, sizeof morceau) : -1;
        if (n > 0) {
            r.sortie.append(morceau, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (maitre >= 0) {
        close(maitre);
    }
    r.status = attend(enfant);
    return r;
}

resultat lanceavec(const fs::path& travail, const std::vector<std::string>& arguments,
                   const lancement& comment) {
    const fluxstandard f = prepareflux(travail, comment.entree);
    ligne l = commande(comment.programme, arguments, comment.enveloppe);
    const std::uint64_t limite = comment.limite;
    const std::uint64_t memoire = comment.memoire;

    const pid_t enfant = fork();
    if (enfant == 0) {
        const int fdentree = open(f.entree.c_str(), O_RDONLY);
        const int fdsortie = open(f.sortie.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int fderreurs = open(f.erreurs.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fdentree < 0 || fdsortie < 0 || fderreurs < 0 || dup2(fdentree, 0) < 0 ||
            dup2(fdsortie, 1) < 0 || dup2(fderreurs, 2) < 0 || chdir(travail.c_str()) != 0) {
            _exit(127);
        }
        if (limite > 0) {
            // Both survive exec: the cap, and the ignored signal that would otherwise kill.
            std::signal(SIGXFSZ, comment.signaldepassement ? SIG_DFL : SIG_IGN);
            const rlimit plafond{static_cast<rlim_t>(limite), static_cast<rlim_t>(limite)};
            setrlimit(RLIMIT_FSIZE, &plafond);
        }
        if (memoire > 0) {
            const rlimit plafond{static_cast<rlim_t>(memoire), static_cast<rlim_t>(memoire)};
            setrlimit(RLIMIT_AS, &plafond);
        }
        execvp(l.argv[0], l.argv.data());
        _exit(127);
    }
    resultat r;
    r.status = attend(enfant);
    r.sortie = lirefichier(f.sortie);
    r.erreurs = lirefichier(f.erreurs);
    retireflux(f);
    return r;
}
#endif

#ifdef _WIN32
namespace {

// Quotes one argument the way the C runtime splits a command line back into argv.
std::string citation(const std::string& argument) {
    std::string texte = "\"";
    std::size_t barres = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++barres;
            continue;
        }
        texte.append(c == '"' ? 2 * barres + 1 : barres, '\\');
        barres = 0;
        texte += c;
    }
    texte.append(2 * barres, '\\');
    return texte + '"';
}

HANDLE cree(const fs::path& chemin) {
    SECURITY_ATTRIBUTES heritable{sizeof heritable, nullptr, TRUE};
    return CreateFileW(chemin.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &heritable,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE ouvre(const fs::path& chemin) {
    SECURITY_ATTRIBUTES heritable{sizeof heritable, nullptr, TRUE};
    return CreateFileW(chemin.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, &heritable,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The console's text mode writes each line end as CR LF; read it back as a text reader on
// this platform would. A bare LF stays, and shows up in any comparison.
std::string texte(const fs::path& chemin) {
    std::string lu;
    for (const char c : lirefichier(chemin)) {
        if (c == '\n' && !lu.empty() && lu.back() == '\r') {
            lu.back() = '\n';
        } else {
            lu += c;
        }
    }
    return lu;
}

} // namespace

resultat lanceavec(const fs::path& travail, const std::vector<std::string>& arguments,
                   const lancement& comment) {
    const fluxstandard f = prepareflux(travail, comment.entree);
    // Built on a POSIX host and run under Wine, whose Z: drive is the host's root.
    std::string programme = comment.programme == outil::sheaf ? SHEAF_BIN : UNSHEAF_BIN;
    if (!programme.empty() && programme[0] == '/') {
        programme = "Z:" + programme;
    }
    std::string ligne = citation(programme);
    for (const std::string& argument : arguments) {
        ligne += ' ' + citation(argument);
    }

    resultat r;
    HANDLE hentree = ouvre(f.entree);
    HANDLE hsortie = cree(f.sortie);
    HANDLE herreurs = cree(f.erreurs);
    STARTUPINFOA demarrage{};
    demarrage.cb = sizeof demarrage;
    demarrage.dwFlags = STARTF_USESTDHANDLES;
    demarrage.hStdInput = hentree;
    demarrage.hStdOutput = hsortie;
    demarrage.hStdError = herreurs;
    PROCESS_INFORMATION processus{};
    const std::string dossier = travail.string();
    if (CreateProcessA(nullptr, ligne.data(), nullptr, nullptr, TRUE, 0, nullptr, dossier.c_str(),
                       &demarrage, &processus)) {
        WaitForSingleObject(processus.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(processus.hProcess, &code);
        r.status = static_cast<int>(code);
        CloseHandle(processus.hThread);
        CloseHandle(processus.hProcess);
    }
    CloseHandle(hentree);
    CloseHandle(hsortie);
    CloseHandle(herreurs);
    r.sortie = comment.binaire ? lirefichier(f.sortie) : texte(f.sortie);
    r.erreurs = texte(f.erreurs);
    retireflux(f);
    return r;
}
#endif
