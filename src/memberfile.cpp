/*
 * Opens, fills, closes and removes member files, with one set of functions written once for POSIX
 * and once for Windows. A direct write goes through ouvremembre, then ecrittout or copiemembre,
 * then fermemembre, and retiremembre takes back a file that could not be finished. Opening follows
 * no link on the member's path and never empties the group file that is being read.
 * creetemporaire, videmembre and remplacefichier are the steps for writing under a temporary name
 * and renaming afterwards. errno or GetLastError steers the choice between retrying, falling back
 * and giving up, so it has to be read before another system call changes it.
 */
#include "memberfile.h"

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif
#endif

namespace {

// The minimum is taken in 64 bits and narrowed afterwards: where size_t has 32 bits, 4 GiB left to
// copy would otherwise become 0.
std::size_t morceau(std::uint64_t reste, std::size_t plafond) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(reste, plafond));
}

// Expects the part of the name before its extension. Case is folded for ASCII letters alone,
// whatever the locale: "com1" matches, while "COM0" and "COM10" do not.
bool devicewindows(std::string_view base) {
    std::string majuscules;
    for (const char c : base) {
        majuscules += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    for (const char* nom : {"CON", "PRN", "AUX", "NUL"}) {
        if (majuscules == nom) {
            return true;
        }
    }
    return majuscules.size() == 4 &&
           (majuscules.compare(0, 3, "COM") == 0 || majuscules.compare(0, 3, "LPT") == 0) &&
           majuscules[3] >= '1' && majuscules[3] <= '9';
}

} // namespace

// Takes one component, not a path: separators are not looked for, so a caller splits the path
// first. An empty component passes. "aux.tar.gz" is cut at its first dot and refused as "aux".
bool composantwindowsrefuse(std::string_view composant) {
    if (!composant.empty() && (composant.back() == '.' || composant.back() == ' ')) {
        return true;
    }
    // A colon would select a drive or an alternate data stream instead of a plain file.
    if (composant.find_first_of(":<>\"|?*") != std::string_view::npos) {
        return true;
    }
    // "nul .txt" is the device too: Windows drops the spaces before the extension.
    std::string_view base = composant.substr(0, composant.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    return devicewindows(base);
}

std::string affichable(std::string_view nom, bool terminal) {
    std::string texte(nom);
    if (terminal) {
        for (char& c : texte) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // accented or UTF-8 names would turn into question marks. Replacing control bytes such
            // as 0x1B keeps a name from sending commands to the terminal.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                c = '?';
            }
        }
    }
    return texte;
}

namespace {

// Twelve digits of 4 bits each give 2^48 possible endings. A clash is still possible, and
// creetemporaire answers it by asking for another.
std::string suffixe() {
    static std::random_device hasard;
    const char chiffres[] = "0123456789abcdef";
    std::string texte;
    for (int i = 0; i < 12; ++i) {
        texte += chiffres[hasard() % 16];
    }
    return texte;
}

// cible's folder (with its separator, "" for the current one) and ".NAME." before a random
// part.
std::string prefixetemporaire(const std::string& cible) {
    // "out/a.txt" is cut at 4 and gives "out/.a.txt.". Staying in the target's own folder keeps
    // the later rename within one file system.
    const std::size_t coupe = debutdernier(cible);
    return cible.substr(0, coupe) + "." + cible.substr(coupe) + ".";
}

} // namespace

// On POSIX a backslash is an ordinary character in a file name, so "a\b" is one component there
// and two on Windows.
bool separateurchemin(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// Index just past the last separator: 2 for "a/b.txt", 0 for "b.txt". For "a/" it equals the size,
// so the last component is empty.
std::size_t debutdernier(std::string_view chemin) {
    std::size_t coupe = chemin.size();
    while (coupe > 0 && !separateurchemin(chemin[coupe - 1])) {
        --coupe;
    }
    return coupe;
}

#ifndef _WIN32

namespace {

// The folder part of a member's name ("" for the current folder; its trailing '/' does no
// harm) and its last component.
std::string dossierde(std::string_view nom) {
    return std::string(nom.substr(0, debutdernier(nom)));
}

std::string feuillede(std::string_view nom) {
    return std::string(nom.substr(debutdernier(nom)));
}

// Must stay different from AT_FDCWD, which is negative too on Linux: callers of ouvredossier
// compare with echec and do not test for a negative value.
constexpr int echec = -1;

// AT_FDCWD stands for the current folder without being an open descriptor; being negative on
// Linux, it is skipped here, so callers can pass whatever ouvredossier gave them.
void fermedossier(int d) {
    if (d >= 0) {
        close(d);
    }
}

#ifdef __linux__
int openat2beneath(const char* chemin, int drapeaux) {
    open_how comment{};
    comment.flags = static_cast<std::uint64_t>(drapeaux | O_CLOEXEC);
    // openat2 answers EINVAL when a mode is given without O_CREAT, hence the 0.
    comment.mode = (drapeaux & O_CREAT) ? 0666 : 0;
    // The kernel applies both rules to the whole path in one call. Leaving the current folder
    // fails with EXDEV and meeting a link fails with ELOOP, the code on which ouvremembre decides
    // to replace a link.
    comment.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, chemin, &comment, sizeof comment));
}
#endif

#ifdef O_PATH
// O_PATH is enough for the *at calls and needs no read permission on the folder itself, unlike
// O_RDONLY.
constexpr int lecturedossier = O_PATH;
#else
constexpr int lecturedossier = O_RDONLY;
#endif

// Opens a folder beneath the current one with no link on the way: AT_FDCWD for "", echec on
// failure. The walk takes one component at a time from the folder already open, so a folder
// swapped for a link between two steps is refused rather than followed.
int ouvredossier(const std::string& chemin, resolution r) {
    if (chemin.empty()) {
        return AT_FDCWD;
    }
#ifdef __linux__
    if (r == resolution::noyau) {
        const int d = openat2beneath(chemin.c_str(), lecturedossier | O_DIRECTORY);
        return d < 0 ? echec : d;
    }
#else
    (void)r;
#endif
    // The walk skips empty components, so "/etc" would be taken for "etc" beneath the current
    // folder. It is refused with EXDEV, as RESOLVE_BENEATH does.
    if (chemin[0] == '/') {
        errno = EXDEV;
        return echec;
    }
    int ici = AT_FDCWD;
    std::size_t debut = 0;
    // For "a/b/" the start goes 0, 2, 4, then 5: the last pass sees an empty component, skips it
    // and ends the loop.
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
        // O_NOFOLLOW does not stop "..", which is a real folder and not a link, so it is refused
        // by name. The folder reached so far is closed first, as no one else holds it.
        if (composant == "..") {
            fermedossier(ici);
            errno = EXDEV;
            return echec;
        }
        const int suivant =
            openat(ici, composant.c_str(), lecturedossier | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved before fermedossier, since close may change errno and callers decide on it. The
        // previous folder can be closed only now, because openat started from it.
        const int erreur = errno;
        fermedossier(ici);
        if (suivant < 0) {
            errno = erreur;
            return echec;
        }
        ici = suivant;
    }
    // The caller owns this descriptor and closes it with fermedossier. A path such as "./" opens
    // nothing and gives AT_FDCWD, as "" does.
    return ici;
}

// Opens the file nom beneath the current folder with no link anywhere on its path, the last
// component included.
int ouvrefichier(const char* nom, int drapeaux, resolution r) {
#ifdef __linux__
    if (r == resolution::noyau) {
        return openat2beneath(nom, drapeaux);
    }
#endif
    const int d = ouvredossier(dossierde(nom), r);
    if (d == echec) {
        return echec;
    }
    // Without O_EXCL, a link as last component makes this fail with ELOOP. The 0666 counts only
    // when a file is created, and the umask reduces it.
    const int f = openat(d, feuillede(nom).c_str(), drapeaux | O_NOFOLLOW | O_CLOEXEC, 0666);
    const int erreur = errno;
    fermedossier(d);
    errno = erreur;
    return f;
}

// The name is a symbolic link: remove the link itself and create a file in its place, from
// the folder it stands in, opened with the same rules.
int remplacelien(const char* nom, resolution r) {
    const int d = ouvredossier(dossierde(nom), r);
    if (d == echec) {
        return echec;
    }
    const std::string feuille = feuillede(nom);
    struct stat etat {};
    int f = echec;
    // The type is looked up again just before the removal, and an entry found to be something
    // other than a link is left in place. O_EXCL then makes the creation fail if the name has been
    // taken again in the meantime.
    if (fstatat(d, feuille.c_str(), &etat, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(etat.st_mode) &&
        unlinkat(d, feuille.c_str(), 0) == 0) {
        f = openat(d, feuille.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    fermedossier(d);
    return f;
}

} // namespace

// Any failure of the probe, whatever its errno, selects the walk, which enforces the ban on links
// by itself.
resolution resolutionsysteme() {
#ifdef __linux__
    // Kernels before 5.6 answer ENOSYS; some sandboxes refuse unknown calls with EPERM.
    const int d = openat2beneath(".", lecturedossier | O_DIRECTORY);
    if (d >= 0) {
        close(d);
        return resolution::noyau;
    }
#endif
    return resolution::parcours;
}

// The stream keeps ownership: the descriptor must not be closed separately, and it is no longer
// valid once the stream is closed.
descripteur descripteurflux(std::FILE* flux) {
    return fileno(flux);
}

// On true the caller owns cible, which is empty and open for writing, and must close it with
// fermemembre. On false cible is left as it was and nothing stays open.
bool ouvremembre(const char* nom, const identite& groupe, resolution r, descripteur& cible) {
    // A file this call creates can be neither a link nor the group file: in a fresh folder,
    // that is the whole of the work.
    int f = ouvrefichier(nom, O_RDWR | O_CREAT | O_EXCL, r);
    if (f >= 0) {
        cible = f;
        return true;
    }
    // Only a name already taken is worth a second attempt. A missing folder, a link on the way or
    // a denied permission ends here.
    if (errno != EEXIST) {
        return false;
    }
    // Opened without truncating: it may be the group file under another name.
    f = ouvrefichier(nom, O_RDWR, r);
    if (f < 0) {
        // The first attempt reached the name itself to answer EEXIST, so ELOOP now normally means
        // that the last component is the link. remplacelien checks this again before removing it.
        if (errno != ELOOP) {
            return false;
        }
        f = remplacelien(nom, r);
        if (f < 0) {
            return false;
        }
        cible = f;
        return true;
    }
    struct stat etat {};
    // Device and inode together identify a file, so a hard link to the group file is recognised
    // under any name; truncating it would destroy the members still to be read. Devices, pipes and
    // sockets fail the S_ISREG test.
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

// The result matters: some file systems, NFS among them, report a failed write only at close.
// extractfile then treats the member as not written.
bool fermemembre(descripteur cible) {
    return close(cible) == 0;
}

// Reaches the folder by the same rules as ouvremembre, so a link on the path cannot send the
// removal elsewhere. A failure is not reported here; extractfile already reports the member
// itself.
void retiremembre(const char* nom, resolution r) {
    const int d = ouvredossier(dossierde(nom), r);
    if (d != echec) {
        unlinkat(d, feuillede(nom).c_str(), 0);
        fermedossier(d);
    }
}

bool ecrittout(descripteur cible, const void* octets, std::size_t n) {
    const char* p = static_cast<const char*>(octets);
    while (n > 0) {
        // write may take less than it is given: if 4096 of 10000 bytes go out, the next turn sends
        // the remaining 5904. EINTR means that nothing was taken, so the same call is repeated.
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

copie copieboucle(descripteur source, std::uint64_t debut, std::uint64_t taille,
                  descripteur cible) {
    copie c;
    // At most taillebloc bytes whatever size the entry claims. For a size of 0 the buffer is empty
    // and the loop never runs.
    std::vector<unsigned char> tampon(morceau(taille, taillebloc));
    while (c.copies < taille) {
        const std::size_t n = morceau(taille - c.copies, tampon.size());
        // pread takes its own offset and leaves the descriptor's position alone, so the stream
        // sharing this descriptor is not disturbed.
        const ssize_t lu = pread(source, tampon.data(), n, static_cast<off_t>(debut + c.copies));
        if (lu < 0 && errno == EINTR) {
            continue;
        }
        if (lu <= 0) {
            // A read of 0 is the end of the source, not an error: copies then stays below taille,
            // which is how callers recognise a truncated member.
            c.erreur = lu < 0;
            return c;
        }
        if (!ecrittout(cible, tampon.data(), static_cast<std::size_t>(lu))) {
            c.erreur = true;
            return c;
        }
        // Counted only after the whole piece has been written, so a failed write leaves its piece
        // out of the count.
        c.copies += static_cast<std::uint64_t>(lu);
    }
    return c;
}

copie copiemembre(descripteur source, std::uint64_t debut, std::uint64_t taille,
                  descripteur cible) {
    copie c;
#ifdef __linux__
    // The source is read at this offset, which the call advances. The null offset for cible makes
    // the call use and advance the target's own position, so copieboucle can carry on writing
    // exactly where this loop stops.
    off_t depuis = static_cast<off_t>(debut);
    while (c.copies < taille) {
        const ssize_t k = copy_file_range(source, &depuis, cible, nullptr,
                                          morceau(taille - c.copies, 1 << 30), 0);
        if (k > 0) {
            // A count shorter than requested is normal; the next turn asks for what is left.
            c.copies += static_cast<std::uint64_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) {
            continue;
        }
        // 0 is the end of the source, except on file systems that answer 0 for files they
        // cannot copy (procfs, some FUSE): the loop's read tells which. The errors below are
        // the kernel or the file system declining the call, not a failed copy.
        if (k < 0 && errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL &&
            errno != EBADF) {
            c.erreur = true;
            return c;
        }
        // Handing over to the read loop is an ordinary path: an output that is a pipe gives
        // EINVAL, and one opened for appending gives EBADF.
        break;
    }
#endif
    // With 60 of 100 bytes copied, the loop is asked for 40 from debut + 60. If the source really
    // ended there, its first read returns 0 and the total stays at 60 with no error.
    if (c.copies < taille) {
        const copie suite = copieboucle(source, debut + c.copies, taille - c.copies, cible);
        c.copies += suite.copies;
        c.erreur = suite.erreur;
    }
    return c;
}

bool estterminal(std::FILE* flux) {
    return isatty(fileno(flux)) != 0;
}

namespace {

const char* raison(int erreur) {
    switch (erreur) {
    case ENOENT:
    case ENOTDIR:
        return "fichier introuvable";
    case EACCES:
    case EPERM:
        return "acces refuse";
    default:
        return "fichier illisible";
    }
}

void remplitetat(const struct stat& s, etatfichier& etat) {
    etat.ordinaire = S_ISREG(s.st_mode);
    etat.taille = static_cast<std::uint64_t>(s.st_size);
    etat.id.volume = static_cast<std::uint64_t>(s.st_dev);
    etat.id.fichier = static_cast<std::uint64_t>(s.st_ino);
}

} // namespace

// nullptr means success, any other value is the reason to show. stat follows links, so size and
// identity are those of the file a link leads to.
const char* etatchemin(const char* chemin, etatfichier& etat) {
    struct stat s {};
    if (stat(chemin, &s) != 0) {
        return raison(errno);
    }
    remplitetat(s, etat);
    return nullptr;
}

bool etatdescripteur(descripteur d, etatfichier& etat) {
    struct stat s {};
    if (fstat(d, &s) != 0) {
        return false;
    }
    remplitetat(s, etat);
    return true;
}

const char* ouvrelecture(const char* chemin, descripteur& d) {
    // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. Such files do open; etatdescripteur then
    // tells that they are not ordinary.
    const int f = open(chemin, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) {
        return raison(errno);
    }
    d = f;
    return nullptr;
}

bool creetemporaire(const std::string& cible, std::string& nom, descripteur& d) {
    const std::string prefixe = prefixetemporaire(cible);
    for (int essai = 0; essai < 100; ++essai) {
        nom = prefixe + suffixe();
        // O_EXCL tests and creates in one step, so a name already present, even as a link, gives
        // EEXIST and a new ending is drawn. Other errors would come back for each name and stop
        // the search at once. After a failure nom still holds the last name tried, which this
        // function did not create.
        d = open(nom.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (d >= 0) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// Forces the contents out to the disk; it does not empty the file. Done before remplacefichier, it
// keeps a crash from leaving the final name on incomplete data.
bool videmembre(descripteur d) {
    return fsync(d) == 0;
}

// rename replaces vers in one step, so a reader finds either the old file or the new one. Both
// must be on the same file system, and a link at vers is itself replaced.
bool remplacefichier(const std::string& de, const std::string& vers) {
    return std::rename(de.c_str(), vers.c_str()) == 0;
}

void retirefichier(const std::string& nom) {
    unlink(nom.c_str());
}

// By default SIGXFSZ ends the process when a file passes the size limit. Once it is ignored, write
// fails with EFBIG instead, and ecrittout returns false so the caller can clean up. The setting
// holds for the whole process.
void ignoredepassement() {
    std::signal(SIGXFSZ, SIG_IGN);
}

#else // _WIN32

namespace {

bool informations(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
    return GetFileInformationByHandle(h, &info) != 0;
}

identite identitede(const BY_HANDLE_FILE_INFORMATION& info) {
    identite id;
    id.volume = info.dwVolumeSerialNumber;
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. A high
    // part of 1 and a low part of 2 give 0x100000002.
    id.fichier = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return id;
}

// CREATE_NEW plays the part of O_EXCL: it fails if the name exists, and the last error then tells
// ouvremembre to try ouvreexistant.
HANDLE ouvrenouveau(const char* nom) {
    return CreateFileA(nom, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Opens every folder on the member's path, refusing a reparse point (a symbolic link or a
// junction) or anything that is not a folder. The folders stay open, without delete sharing,
// until the file is open, so none can be renamed or swapped for a link meanwhile.
bool ouvrechemin(const std::string& nom, std::vector<HANDLE>& dossiers) {
    std::size_t debut = 0;
    for (std::size_t i = 0; i < nom.size(); ++i) {
        if (!separateurchemin(nom[i])) {
            continue;
        }
        const std::string composant = nom.substr(debut, i - debut);
        debut = i + 1;
        if (composant.empty() || composant == ".") {
            continue;
        }
        // Each prefix starts from the beginning of the name: "a/b/c.txt" opens "a", then "a/b". No
        // separator follows "c.txt", so the file itself is not opened here. Opening a folder with
        // CreateFileA requires FILE_FLAG_BACKUP_SEMANTICS.
        const std::string prefixe = nom.substr(0, i);
        HANDLE h = CreateFileA(prefixe.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            return false;
        }
        // Stored before the checks below, so that ouvremembre closes it even when they refuse it.
        dossiers.push_back(h);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!informations(h, info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            return false;
        }
    }
    return true;
}

HANDLE ouvreexistant(const char* nom, const identite& groupe) {
    // OPEN_EXISTING leaves the contents intact until the file is known not to be the group file,
    // and the reparse flag opens a link itself instead of its target.
    HANDLE f = CreateFileA(nom, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return f;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!informations(f, info)) {
        CloseHandle(f);
        return INVALID_HANDLE_VALUE;
    }
    const identite id = identitede(info);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link as the last component: the link goes, its target is never opened.
        CloseHandle(f);
        // The handle had to be closed first: it was opened without delete sharing, which would
        // make DeleteFileA fail.
        return DeleteFileA(nom) ? ouvrenouveau(nom) : INVALID_HANDLE_VALUE;
    }
    // The order matters: the truncation at the end of the condition is reached only when the file
    // is neither a folder nor the group file.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (id.volume == groupe.volume && id.fichier == groupe.fichier) ||
        SetFilePointer(f, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(f)) {
        CloseHandle(f);
        return INVALID_HANDLE_VALUE;
    }
    return f;
}

} // namespace

resolution resolutionsysteme() {
    return resolution::parcours;
}

descripteur descripteurflux(std::FILE* flux) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(flux)));
}

bool ouvremembre(const char* nom, const identite& groupe, resolution, descripteur& cible) {
    // Names that the system would store under another name, or take for a device.
    const std::string chemin(nom);
    std::size_t debut = 0;
    // The index runs up to the size itself so that the last component, which has no separator
    // after it, is checked too.
    for (std::size_t i = 0; i <= chemin.size(); ++i) {
        if (i < chemin.size() && !separateurchemin(chemin[i])) {
            continue;
        }
        const std::string_view composant(chemin.data() + debut, i - debut);
        debut = i + 1;
        // "." needs its own exception, as its final dot would get it refused. ".." has none and is
        // therefore refused here.
        if (composant != "" && composant != "." && composantwindowsrefuse(composant)) {
            return false;
        }
    }
    std::vector<HANDLE> dossiers;
    HANDLE f = INVALID_HANDLE_VALUE;
    if (ouvrechemin(chemin, dossiers)) {
        f = ouvrenouveau(nom);
        // The last error is read before the folder handles are closed, as later calls may change
        // it.
        if (f == INVALID_HANDLE_VALUE &&
            (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
            f = ouvreexistant(nom, groupe);
        }
    }
    for (HANDLE d : dossiers) {
        CloseHandle(d);
    }
    if (f == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Whatever the name, only a file on a disk holds what is written to it.
    if (GetFileType(f) != FILE_TYPE_DISK) {
        CloseHandle(f);
        return false;
    }
    cible = f;
    return true;
}

bool fermemembre(descripteur cible) {
    return CloseHandle(cible) != 0;
}

void retiremembre(const char* nom, resolution) {
    DeleteFileA(nom);
}

bool ecrittout(descripteur cible, const void* octets, std::size_t n) {
    const char* p = static_cast<const char*>(octets);
    while (n > 0) {
        DWORD ecrits = 0;
        // WriteFile takes a 32-bit count, so a larger request is cut into pieces of 1 GiB. A
        // success that wrote 0 bytes counts as a failure; otherwise the loop would never end.
        if (!WriteFile(cible, p, static_cast<DWORD>(morceau(n, 1 << 30)), &ecrits, nullptr) ||
            ecrits == 0) {
            return false;
        }
        p += ecrits;
        n -= ecrits;
    }
    return true;
}

copie copieboucle(descripteur source, std::uint64_t debut, std::uint64_t taille,
                  descripteur cible) {
    copie c;
    std::vector<unsigned char> tampon(morceau(taille, taillebloc));
    while (c.copies < taille) {
        const std::uint64_t depuis = debut + c.copies;
        // Gives each read its own offset, split into two halves: 0x123456789 becomes OffsetHigh 1
        // and Offset 0x23456789.
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(depuis & 0xFFFFFFFFu);
        position.OffsetHigh = static_cast<DWORD>(depuis >> 32);
        DWORD lu = 0;
        if (!ReadFile(source, tampon.data(),
                      static_cast<DWORD>(morceau(taille - c.copies, tampon.size())), &lu,
                      &position)) {
            // A read that starts at or past the end fails with ERROR_HANDLE_EOF when an offset is
            // given. That is a short source, told by copies, and not a read error.
            c.erreur = GetLastError() != ERROR_HANDLE_EOF;
            return c;
        }
        if (lu == 0) {
            return c;
        }
        if (!ecrittout(cible, tampon.data(), lu)) {
            c.erreur = true;
            return c;
        }
        c.copies += lu;
    }
    return c;
}

copie copiemembre(descripteur source, std::uint64_t debut, std::uint64_t taille,
                  descripteur cible) {
    return copieboucle(source, debut, taille, cible);
}

bool estterminal(std::FILE* flux) {
    return _isatty(_fileno(flux)) != 0;
}

namespace {

const char* raison(DWORD erreur) {
    switch (erreur) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return "fichier introuvable";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return "acces refuse";
    default:
        return "fichier illisible";
    }
}

} // namespace

const char* ouvrelecture(const char* chemin, descripteur& d) {
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder open as well, so that etatdescripteur can report it
    // as not ordinary instead of the open failing.
    d = CreateFileA(chemin, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return d == INVALID_HANDLE_VALUE ? raison(GetLastError()) : nullptr;
}

bool etatdescripteur(descripteur d, etatfichier& etat) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!informations(d, info)) {
        return false;
    }
    etat.ordinaire =
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && GetFileType(d) == FILE_TYPE_DISK;
    etat.taille = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    etat.id = identitede(info);
    return true;
}

const char* etatchemin(const char* chemin, etatfichier& etat) {
    HANDLE f{};
    if (const char* echec = ouvrelecture(chemin, f)) {
        return echec;
    }
    const bool connu = etatdescripteur(f, etat);
    // Read before CloseHandle can change it; it has a meaning only when connu is false.
    const DWORD erreur = GetLastError();
    CloseHandle(f);
    return connu ? nullptr : raison(erreur);
}

bool creetemporaire(const std::string& cible, std::string& nom, descripteur& d) {
    const std::string prefixe = prefixetemporaire(cible);
    for (int essai = 0; essai < 100; ++essai) {
        nom = prefixe + suffixe();
        // A sharing mode of 0 keeps other opens out while the file is being filled. It also blocks
        // a rename, so d must be closed before remplacefichier is called.
        d = CreateFileA(nom.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (d != INVALID_HANDLE_VALUE) {
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return false;
}

bool videmembre(descripteur d) {
    return FlushFileBuffers(d) != 0;
}

bool remplacefichier(const std::string& de, const std::string& vers) {
    // MOVEFILE_WRITE_THROUGH returns only once the move has reached the disk. Copying is not
    // allowed by these flags, so a move to another volume fails.
    return MoveFileExA(de.c_str(), vers.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void retirefichier(const std::string& nom) {
    DeleteFileA(nom.c_str());
}

// Windows has no SIGXFSZ: a write that cannot be done simply fails in ecrittout.
void ignoredepassement() {}

#endif
