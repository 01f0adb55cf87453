// The system layer on Linux and other POSIX systems.
#include "system/system.h"

#include "names.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#endif

namespace {

std::size_t morceau(std::uint64_t reste, std::size_t plafond) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(reste, plafond));
}

// The folder part of a member's name ("" for the base folder; its trailing '/' does no harm)
// and its last component.
std::string dossierde(std::string_view nom) {
    return std::string(nom.substr(0, libsheaf::last_component_start(nom, false)));
}

std::string feuillede(std::string_view nom) {
    return std::string(nom.substr(libsheaf::last_component_start(nom, false)));
}

constexpr int echec = -1;

// Closes a folder that a walk opened; the base folder stays open for the whole run.
void fermedossier(const dossierbase& base, int d) {
    if (d >= 0 && d != base.d) {
        close(d);
    }
}

#ifdef __linux__
int openat2beneath(int dossier, const char* chemin, int drapeaux) {
    open_how comment{};
    comment.flags = static_cast<std::uint64_t>(drapeaux | O_CLOEXEC);
    comment.mode = (drapeaux & O_CREAT) ? 0666 : 0;
    comment.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(syscall(SYS_openat2, dossier, chemin, &comment, sizeof comment));
}
#endif

#ifdef O_PATH
constexpr int lecturedossier = O_PATH;
#else
constexpr int lecturedossier = O_RDONLY;
#endif

// Opens a folder beneath base with no link on the way: base.d itself for "", echec on
// failure. The walk takes one component at a time from the folder already open, so a folder
// swapped for a link between two steps is refused rather than followed.
int ouvredossier(const dossierbase& base, const std::string& chemin, resolution r) {
    if (chemin.empty()) {
        return base.d;
    }
#ifdef __linux__
    if (r == resolution::noyau) {
        const int d = openat2beneath(base.d, chemin.c_str(), lecturedossier | O_DIRECTORY);
        return d < 0 ? echec : d;
    }
#else
    (void)r;
#endif
    if (chemin[0] == '/') {
        errno = EXDEV;
        return echec;
    }
    int ici = base.d;
    std::size_t debut = 0;
    while (debut <= chemin.size()) {
        std::size_t fin = chemin.find('/', debut);
        if (fin == std::string::npos) {
            fin = chemin.size();
        }
        const std::string composant = chemin.substr(debut, fin - debut);
        debut = fin + 1;
        if (composant.empty() || composant == ".") {
            continue;
        }
        if (composant == "..") {
            fermedossier(base, ici);
            errno = EXDEV;
            return echec;
        }
        const int suivant =
            openat(ici, composant.c_str(), lecturedossier | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int erreur = errno;
        fermedossier(base, ici);
        if (suivant < 0) {
            errno = erreur;
            return echec;
        }
        ici = suivant;
    }
    return ici;
}

// Opens the file nom beneath base with no link anywhere on its path, the last component
// included.
int ouvrefichier(const dossierbase& base, const char* nom, int drapeaux, resolution r) {
#ifdef __linux__
    if (r == resolution::noyau) {
        return openat2beneath(base.d, nom, drapeaux);
    }
#endif
    const int d = ouvredossier(base, dossierde(nom), r);
    if (d == echec) {
        return echec;
    }
    const int f = openat(d, feuillede(nom).c_str(), drapeaux | O_NOFOLLOW | O_CLOEXEC, 0666);
    const int erreur = errno;
    fermedossier(base, d);
    errno = erreur;
    return f;
}

// The name is a symbolic link: remove the link itself and create a file in its place, from
// the folder it stands in, opened with the same rules.
int remplacelien(const dossierbase& base, const char* nom, resolution r) {
    const int d = ouvredossier(base, dossierde(nom), r);
    if (d == echec) {
        return echec;
    }
    const std::string feuille = feuillede(nom);
    struct stat etat {};
    int f = echec;
    if (fstatat(d, feuille.c_str(), &etat, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(etat.st_mode) &&
        unlinkat(d, feuille.c_str(), 0) == 0) {
        f = openat(d, feuille.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    fermedossier(base, d);
    return f;
}

} // namespace

resolution resolutionsysteme() {
#ifdef __linux__
    // Kernels before 5.6 answer ENOSYS; some sandboxes refuse unknown calls with EPERM.
    const int d = openat2beneath(AT_FDCWD, ".", lecturedossier | O_DIRECTORY);
    if (d >= 0) {
        close(d);
        return resolution::noyau;
    }
#endif
    return resolution::parcours;
}

dossierbase dossiercourant() {
    return {AT_FDCWD, "", "", 0};
}

bool ouvredossierbase(const char* chemin, dossierbase& base) {
    if (chemin == nullptr) {
        base = dossiercourant();
        return true;
    }
    const int d = open(chemin, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) {
        return false;
    }
    base = {d, "", "", 0};
    return true;
}

void fermedossierbase(const dossierbase& base) {
    if (base.d >= 0) {
        close(base.d);
    }
}

descripteur descripteurflux(std::FILE* flux) {
    return fileno(flux);
}

bool ouvremembre(const dossierbase& base, const char* nom, const identite& groupe, resolution r,
                 descripteur& cible, dejaecrits*) {
    // A file this call creates can be neither a link nor the group file: in a fresh folder,
    // that is the whole of the work.
    int f = ouvrefichier(base, nom, O_RDWR | O_CREAT | O_EXCL, r);
    if (f >= 0) {
        cible = f;
        return true;
    }
    if (errno != EEXIST) {
        return false;
    }
    // Opened without truncating: it may be the group file under another name.
    f = ouvrefichier(base, nom, O_RDWR, r);
    if (f < 0) {
        if (errno != ELOOP) {
            return false;
        }
        f = remplacelien(base, nom, r);
        if (f < 0) {
            return false;
        }
        cible = f;
        return true;
    }
    struct stat etat {};
    const bool remplacable = fstat(f, &etat) == 0 && S_ISREG(etat.st_mode) &&
                             !(static_cast<std::uint64_t>(etat.st_dev) == groupe.volume &&
                               static_cast<std::uint64_t>(etat.st_ino) == groupe.fichier);
    if (!remplacable || ftruncate(f, 0) != 0) {
        close(f);
        return false;
    }
    cible = f;
    return true;
}

bool fermemembre(descripteur cible) {
    return close(cible) == 0;
}

void retiremembre(const dossierbase& base, const char* nom, resolution r) {
    const int d = ouvredossier(base, dossierde(nom), r);
    if (d != echec) {
        unlinkat(d, feuillede(nom).c_str(), 0);
        fermedossier(base, d);
    }
}

namespace {

std::uint64_t tirage() {
    std::random_device hasard;
    return std::uint64_t{hasard()} << 32 | hasard();
}

// A fresh temporary name beside the target, in its folder.
int creeaparte(aparte& a) {
    for (int essai = 0; essai < 100; ++essai) {
        a.temporaire = libsheaf::temporary_name(a.cible, tirage(), false);
        const int f = openat(a.dossier, a.temporaire.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (f >= 0 || errno != EEXIST) {
            if (f < 0) {
                a.temporaire.clear();
            }
            return f;
        }
    }
    a.temporaire.clear();
    return echec;
}

#ifdef __linux__
// The file with no name, through the link that /proc keeps to every open file: linkat with
// AT_EMPTY_PATH would need a privilege that users do not have.
std::string cheminproc(int f) {
    return "/proc/self/fd/" + std::to_string(f);
}

bool procpresent() {
    static const bool present = access("/proc/self/fd", X_OK) == 0;
    return present;
}
#endif

// What the name is now may be replaced: a file, or a link, which goes itself (what it points
// to is never opened); never a folder, a special file or the group file.
bool remplacable(const struct stat& etat, const identite& groupe) {
    return (S_ISREG(etat.st_mode) || S_ISLNK(etat.st_mode)) &&
           !(static_cast<std::uint64_t>(etat.st_dev) == groupe.volume &&
             static_cast<std::uint64_t>(etat.st_ino) == groupe.fichier);
}

bool remplacable(const aparte& a) {
    struct stat etat {};
    if (fstatat(a.dossier, a.cible.c_str(), &etat, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    return remplacable(etat, a.groupe);
}

void fermeaparte(aparte& a) {
    if (a.ouvert) {
        close(a.dossier);
        a.ouvert = false;
    }
}

// The file itself, in a.dossier: with no name where the name is free, which is linked to the
// name once complete; a temporary file renamed onto the old one where it is not, which costs
// less than a nameless file linked to a temporary name and then renamed.
int creefichier(aparte& a) {
#ifdef __linux__
    if (!a.existait && procpresent()) {
        const int f = openat(a.dossier, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (f >= 0) {
            return f;
        }
    }
#endif
    return creeaparte(a);
}

} // namespace

nommage ouvreaparte(const dossierbase& base, const char* nom, const identite& groupe, resolution r,
                    bool remplace, bool regarde, aparte& a, dejaecrits*) {
    a = aparte{};
    a.dossier = ouvredossier(base, dossierde(nom), r);
    if (a.dossier == echec) {
        return nommage::echec;
    }
    a.ouvert = a.dossier != base.d;
    a.cible = feuillede(nom);
    a.groupe = groupe;
    if (a.cible.empty() || a.cible == "." || a.cible == "..") {
        fermeaparte(a);
        return nommage::echec;
    }
    // A file to keep costs no copy. Otherwise the name is looked at now only where files are
    // likely there already; where it is not, the new file's naming finds any.
    if (regarde || !remplace) {
        struct stat etat {};
        if (fstatat(a.dossier, a.cible.c_str(), &etat, AT_SYMLINK_NOFOLLOW) == 0) {
            a.existait = true;
            if (!remplace || !remplacable(etat, groupe)) {
                fermeaparte(a);
                return remplace ? nommage::echec : nommage::existe;
            }
        } else if (errno != ENOENT) {
            fermeaparte(a);
            return nommage::echec;
        }
    }
    const int f = creefichier(a);
    if (f < 0) {
        fermeaparte(a);
        return nommage::echec;
    }
    a.f = f;
    return nommage::fait;
}

namespace {

#ifdef __linux__
// Gives its name to a file that has none yet (O_TMPFILE).
nommage nommesansnom(aparte& a, bool remplace) {
    const std::string proc = cheminproc(a.f);
    const auto lie = [&](const std::string& nom) {
        // Through the descriptor itself where the kernel lets this user (a privilege, or a
        // file this process made on kernels that allow that), which spares the lookup of the
        // /proc link; once refused, /proc for the rest of the process.
        static std::atomic<bool> vide{true};
        if (vide.load(std::memory_order_relaxed)) {
            if (linkat(a.f, "", a.dossier, nom.c_str(), AT_EMPTY_PATH) == 0) {
                return true;
            }
            if (errno != ENOENT && errno != EPERM) {
                return false;
            }
            vide.store(false, std::memory_order_relaxed);
        }
        return linkat(AT_FDCWD, proc.c_str(), a.dossier, nom.c_str(), AT_SYMLINK_FOLLOW) == 0;
    };
    // Straight to the name: in a fresh folder that is the whole of the work.
    if (lie(a.cible)) {
        if (close(a.f) == 0) {
            return nommage::fait;
        }
        unlinkat(a.dossier, a.cible.c_str(), 0);
        return nommage::echec;
    }
    const bool existe = errno == EEXIST;
    a.existait = existe;
    if (!existe || !remplace || !remplacable(a)) {
        close(a.f);
        return existe && !remplace ? nommage::existe : nommage::echec;
    }
    // A temporary name, then a rename onto the old file in one step.
    bool lieaparte = false;
    for (int essai = 0; essai < 100 && !lieaparte; ++essai) {
        a.temporaire = libsheaf::temporary_name(a.cible, tirage(), false);
        lieaparte = lie(a.temporaire);
        if (!lieaparte && errno != EEXIST) {
            break;
        }
    }
    nommage fin = nommage::echec;
    if (!lieaparte) {
        close(a.f);
    } else if (close(a.f) == 0 &&
               renameat(a.dossier, a.temporaire.c_str(), a.dossier, a.cible.c_str()) == 0) {
        fin = nommage::fait;
    } else {
        unlinkat(a.dossier, a.temporaire.c_str(), 0);
    }
    a.temporaire.clear();
    return fin;
}
#endif

// Puts the temporary file in the place of the file it replaces. On Linux the two are
// exchanged and the old one, now under the temporary name, removed: a rename onto a file makes
// ext4 write the new file's data out at once, which costs more than the second call.
bool remplacepar(const aparte& a) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (a.existait && renameat2(a.dossier, a.temporaire.c_str(), a.dossier, a.cible.c_str(),
                                RENAME_EXCHANGE) == 0) {
        if (unlinkat(a.dossier, a.temporaire.c_str(), 0) == 0) {
            return true;
        }
        // A folder put there since it was looked at: it goes back.
        renameat2(a.dossier, a.temporaire.c_str(), a.dossier, a.cible.c_str(), RENAME_EXCHANGE);
        return false;
    }
#endif
    // A name found taken has been looked at already.
    return (a.existait || remplacable(a)) &&
           renameat(a.dossier, a.temporaire.c_str(), a.dossier, a.cible.c_str()) == 0;
}

// Gives the temporary file its name where no file has it, in one step: a rename that
// replaces nothing, or, where the file system does not know that rename, a link, the
// temporary name then removed. A file system that has neither cannot keep a file that comes
// meanwhile, so it is refused.
nommage nommesansremplacer(aparte& a) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (renameat2(a.dossier, a.temporaire.c_str(), a.dossier, a.cible.c_str(), RENAME_NOREPLACE) ==
        0) {
        return nommage::fait;
    }
    const bool connu = errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP;
#else
    const bool connu = false;
#endif
    const bool lie =
        !connu && linkat(a.dossier, a.temporaire.c_str(), a.dossier, a.cible.c_str(), 0) == 0;
    const int erreur = errno;
    unlinkat(a.dossier, a.temporaire.c_str(), 0);
    errno = erreur;
    return lie ? nommage::fait : erreur == EEXIST ? nommage::existe : nommage::echec;
}

// Gives its name to a file written under a temporary one.
nommage nommetemporaire(aparte& a, bool remplace) {
    nommage fin = nommage::echec;
    if (close(a.f) != 0) {
        unlinkat(a.dossier, a.temporaire.c_str(), 0);
    } else if (!remplace) {
        fin = nommesansremplacer(a);
    } else if (remplacepar(a)) {
        fin = nommage::fait;
    } else {
        unlinkat(a.dossier, a.temporaire.c_str(), 0);
    }
    a.temporaire.clear();
    return fin;
}

} // namespace

nommage nommeaparte(aparte& a, bool remplace) {
#ifdef __linux__
    const nommage fin =
        a.temporaire.empty() ? nommesansnom(a, remplace) : nommetemporaire(a, remplace);
#else
    const nommage fin = nommetemporaire(a, remplace);
#endif
    fermeaparte(a);
    return fin;
}

void abandonneaparte(aparte& a) {
    close(a.f);
    if (!a.temporaire.empty()) {
        unlinkat(a.dossier, a.temporaire.c_str(), 0);
        a.temporaire.clear();
    }
    fermeaparte(a);
}

bool ecrittout(descripteur cible, const void* octets, std::size_t n) {
    const char* p = static_cast<const char*>(octets);
    while (n > 0) {
        const ssize_t k = write(cible, p, n);
        if (k < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

#ifdef __linux__
namespace {

// The kernel or the file system declining a copy call, rather than a failed copy.
bool declinee(int erreur) {
    return erreur == EXDEV || erreur == ENOSYS || erreur == EOPNOTSUPP || erreur == EINVAL ||
           erreur == EBADF;
}

// Calls appel, a kernel copy that moves depuis on, until depuis reaches fin, the source ends,
// the kernel declines or stop is set (arrete); false when a copy failed. 0 is the end of the
// source, except on file systems that answer 0 for files they cannot copy (procfs, some FUSE):
// the loop that follows tells which. Pieces of 64 MiB keep a request to stop heard at once.
template <typename Appel>
bool copienoyau(Appel appel, off_t& depuis, std::uint64_t fin, const arret* stop, bool& arrete) {
    while (static_cast<std::uint64_t>(depuis) < fin) {
        if (stop && *stop != 0) {
            arrete = true;
            return true;
        }
        const ssize_t k = appel(morceau(fin - static_cast<std::uint64_t>(depuis), 1 << 26));
        if (k > 0 || (k < 0 && errno == EINTR)) {
            continue;
        }
        return k == 0 || declinee(errno);
    }
    return true;
}

} // namespace
#endif

copie copiemembre(descripteur source, std::uint64_t debut, std::uint64_t taille, descripteur cible,
                  const arret* stop) {
    copie c;
#ifdef __linux__
    off_t depuis = static_cast<off_t>(debut);
    bool bon = copienoyau(
        [&](std::size_t n) { return copy_file_range(source, &depuis, cible, nullptr, n, 0); },
        depuis, debut + taille, stop, c.arrete);
    // Into a pipe or a socket, which copy_file_range does not take.
    if (bon && !c.arrete && static_cast<std::uint64_t>(depuis) == debut) {
        bon = copienoyau([&](std::size_t n) { return sendfile(cible, source, &depuis, n); }, depuis,
                         debut + taille, stop, c.arrete);
    }
    c.copies = static_cast<std::uint64_t>(depuis) - debut;
    if (!bon) {
        c.erreur = true;
        return c;
    }
#endif
    if (c.copies < taille && !c.arrete) {
        const copie suite = copieboucle(source, debut + c.copies, taille - c.copies, cible, stop);
        c.copies += suite.copies;
        c.erreur = suite.erreur;
        c.arrete = suite.arrete;
    }
    return c;
}

namespace {

void remplitetat(const struct stat& s, etatfichier& etat) {
    etat.ordinaire = S_ISREG(s.st_mode);
    etat.dossier = S_ISDIR(s.st_mode);
    etat.lien = S_ISLNK(s.st_mode);
    etat.mode = static_cast<std::uint32_t>(s.st_mode & 07777);
    etat.proprietaire = static_cast<std::uint32_t>(s.st_uid);
    etat.groupe = static_cast<std::uint32_t>(s.st_gid);
    etat.taille = static_cast<std::uint64_t>(s.st_size);
    etat.id.volume = static_cast<std::uint64_t>(s.st_dev);
    etat.id.fichier = static_cast<std::uint64_t>(s.st_ino);
#ifdef __APPLE__
    const timespec& change = s.st_ctimespec;
#else
    const timespec& change = s.st_ctim;
#endif
    etat.change = static_cast<std::uint64_t>(change.tv_sec) * 1000000000u +
                  static_cast<std::uint64_t>(change.tv_nsec);
}

} // namespace

bool etatdescripteur(descripteur d, etatfichier& etat) {
    struct stat s {};
    if (fstat(d, &s) != 0) {
        return false;
    }
    remplitetat(s, etat);
    return true;
}

descripteur descripteurde(int fd) {
    return fd;
}

void fermedescripteur(descripteur d) {
    if (d >= 0) {
        close(d);
    }
}

int derniereerreur() {
    return errno;
}

ouverture ouvrearchive(const char* chemin, bool ecriture, descripteur& d, etatfichier& etat) {
    const int f = open(chemin, (ecriture ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f < 0 && ecriture && errno == EISDIR) {
        // A folder is not an archive: say so rather than that it cannot be written.
        const int g = open(chemin, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return ouvertureetat(g, d, etat, false);
    }
    return ouvertureetat(f, d, etat, false);
}

bool duplique(descripteur d, descripteur& copie) {
    copie = fcntl(d, F_DUPFD_CLOEXEC, 0);
    return copie >= 0;
}

bool verrouille(descripteur d, bool attend, bool& occupe) {
    occupe = false;
    for (;;) {
        if (flock(d, LOCK_EX | (attend ? 0 : LOCK_NB)) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        occupe = errno == EWOULDBLOCK;
        return false;
    }
}

bool lock_change(const char* path, bool, const arret*, std::string& real, change_lock&,
                 bool& busy) {
    busy = false;
    real = cheminreel(path);
    return true;
}

void unlock_change(change_lock&) {}

std::string cheminreel(const std::string& chemin) {
    char* reel = realpath(chemin.c_str(), nullptr);
    if (reel == nullptr) {
        return chemin;
    }
    std::string s = reel;
    std::free(reel);
    return s;
}

bool donneproprietaire(descripteur d, const etatfichier& etat) {
    etatfichier actuel;
    if (!etatdescripteur(d, actuel)) {
        return false;
    }
    if (actuel.proprietaire == etat.proprietaire && actuel.groupe == etat.groupe) {
        return true;
    }
    return fchown(d, static_cast<uid_t>(etat.proprietaire), static_cast<gid_t>(etat.groupe)) == 0;
}

ouverture ouvrepaquet(descripteur dossier, const char* chemin, descripteur& d, etatfichier& etat,
                      bool suitlien) {
    const int drapeaux = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (dossier == descripteurnul) {
        return ouvertureetat(open(chemin, drapeaux), d, etat, true);
    }
    const int f = openat(dossier, chemin, drapeaux | (suitlien ? 0 : O_NOFOLLOW));
    if (f < 0 && errno == ELOOP) {
        etat = etatfichier{};
        etat.lien = true;
        return ouverture::pasordinaire;
    }
    return ouvertureetat(f, d, etat, true);
}

bool regarde(descripteur dossier, const char* chemin, bool suitlien, etatfichier& etat) {
    struct stat s {};
    const int fait = dossier == descripteurnul
                         ? stat(chemin, &s)
                         : fstatat(dossier, chemin, &s, suitlien ? 0 : AT_SYMLINK_NOFOLLOW);
    if (fait != 0) {
        return false;
    }
    remplitetat(s, etat);
    return true;
}

std::int64_t lisune(descripteur source, std::uint64_t debut, void* octets, std::size_t n) {
    for (;;) {
        const ssize_t k = pread(source, octets, n, static_cast<off_t>(debut));
        if (k >= 0 || errno != EINTR) {
            return k;
        }
    }
}

bool listedescripteur(descripteur d, std::vector<std::string>& noms) {
    const int copie = dup(d);
    if (copie < 0) {
        return false;
    }
    DIR* dossier = fdopendir(copie);
    if (dossier == nullptr) {
        close(copie);
        return false;
    }
    errno = 0;
    while (const dirent* e = readdir(dossier)) {
        const std::string_view nom = e->d_name;
        if (nom != "." && nom != "..") {
            noms.emplace_back(nom);
        }
    }
    const bool lu = errno == 0;
    const int erreur = errno;
    closedir(dossier);
    errno = erreur;
    return lu;
}

bool creeremplacant(const std::string& cible, aparte& a) {
    a = aparte{};
    const std::string dossier = dossierde(cible);
    a.dossier = open(dossier.empty() ? "." : dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (a.dossier < 0) {
        return false;
    }
    a.ouvert = true;
    a.cible = feuillede(cible);
    a.f = creefichier(a);
    if (a.f < 0) {
        fermeaparte(a);
        return false;
    }
    return true;
}

nommage installeremplacant(aparte& a, bool remplace, const arret* stop) {
    if (fsync(a.f) != 0) {
        abandonneaparte(a);
        return nommage::echec;
    }
    if (stop && *stop != 0) {
        abandonneaparte(a);
        return nommage::arrete;
    }
    return nommeaparte(a, remplace);
}

void patiente(unsigned millisecondes) {
    // A signal cuts the pause short, which is what a wait that watches a stop flag wants.
    const timespec pause{static_cast<time_t>(millisecondes / 1000),
                         static_cast<long>(millisecondes % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

bool donnemode(descripteur d, const etatfichier& etat) {
    return fchmod(d, static_cast<mode_t>(etat.mode)) == 0;
}

bool nompage(std::string_view texte, std::string& nom) {
    nom = texte;
    return true;
}
