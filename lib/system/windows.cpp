// The system layer on Windows.
#include "system/system.h"

#include "names.h"

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

std::size_t morceau(std::uint64_t reste, std::size_t plafond) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(reste, plafond));
}

bool informations(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
    return GetFileInformationByHandle(h, &info) != 0;
}

identite identitede(const BY_HANDLE_FILE_INFORMATION& info) {
    identite id;
    id.volume = info.dwVolumeSerialNumber;
    id.fichier = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return id;
}

HANDLE ouvrenouveau(const char* nom) {
    return CreateFileA(nom, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A new, empty file beside cible (nomtemporaire in names.h), its name in nom.
bool creetemporaire(const std::string& cible, std::string& nom, descripteur& d) {
    std::random_device source;
    for (int essai = 0; essai < 100; ++essai) {
        const std::uint64_t hasard = static_cast<std::uint64_t>(source()) << 32 | source();
        nom = nomtemporaire(cible, hasard, true);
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

// Opens every folder on the member's path, refusing a reparse point (a symbolic link or a
// junction) or anything that is not a folder. The folders stay open, without delete sharing,
// until the file is open, so none can be renamed or swapped for a link meanwhile.
bool ouvrechemin(const std::string& base, const std::string& nom, std::vector<HANDLE>& dossiers) {
    std::size_t debut = 0;
    for (std::size_t i = 0; i < nom.size(); ++i) {
        if (!separateurchemin(nom[i], true)) {
            continue;
        }
        const std::string composant = nom.substr(debut, i - debut);
        debut = i + 1;
        if (composant.empty() || composant == ".") {
            continue;
        }
        const std::string prefixe = base + nom.substr(0, i);
        HANDLE h = CreateFileA(prefixe.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            return false;
        }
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
        return DeleteFileA(nom) ? ouvrenouveau(nom) : INVALID_HANDLE_VALUE;
    }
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

dossierbase dossiercourant() {
    return dossierbase{INVALID_HANDLE_VALUE, ""};
}

bool ouvredossierbase(const char* chemin, dossierbase& base) {
    // Held open without delete sharing, so that the folder cannot be renamed or removed while
    // members are written beneath it.
    HANDLE h = CreateFileA(chemin, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!informations(h, info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        return false;
    }
    // Absolute, so that members land beneath it whatever the current folder becomes.
    std::string complet(MAX_PATH, '\0');
    DWORD n = GetFullPathNameA(chemin, static_cast<DWORD>(complet.size()), complet.data(), nullptr);
    if (n >= complet.size()) {
        complet.resize(n);
        n = GetFullPathNameA(chemin, static_cast<DWORD>(complet.size()), complet.data(), nullptr);
    }
    if (n == 0 || n >= complet.size()) {
        CloseHandle(h);
        return false;
    }
    complet.resize(n);
    base.d = h;
    base.chemin = complet;
    if (base.chemin.empty() || !separateurchemin(base.chemin.back(), true)) {
        base.chemin += '\\';
    }
    return true;
}

void fermedossierbase(const dossierbase& base) {
    if (base.d != INVALID_HANDLE_VALUE) {
        CloseHandle(base.d);
    }
}

bool ouvremembre(const dossierbase& base, const char* nom, const identite& groupe, resolution,
                 descripteur& cible) {
    // Names that the system would store under another name, or take for a device.
    if (cheminwindowsrefuse(nom)) {
        return false;
    }
    const std::string chemin = base.chemin + nom;
    std::vector<HANDLE> dossiers;
    HANDLE f = INVALID_HANDLE_VALUE;
    if (ouvrechemin(base.chemin, nom, dossiers)) {
        f = ouvrenouveau(chemin.c_str());
        if (f == INVALID_HANDLE_VALUE &&
            (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
            f = ouvreexistant(chemin.c_str(), groupe);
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

void retiremembre(const dossierbase& base, const char* nom, resolution) {
    DeleteFileA((base.chemin + nom).c_str());
}

nommage ouvreaparte(const dossierbase& base, const char* nom, const identite& groupe, resolution,
                    bool remplace, bool, aparte& a) {
    a = aparte{};
    if (cheminwindowsrefuse(nom)) {
        return nommage::echec;
    }
    a.cible = base.chemin + nom;
    std::vector<HANDLE> dossiers;
    nommage fin = nommage::echec;
    if (ouvrechemin(base.chemin, nom, dossiers)) {
        // What the name is now: a link is replaced like a file (what it points to is never
        // opened); a folder, a device and the group file are never replaced.
        HANDLE f = CreateFileA(a.cible.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (f == INVALID_HANDLE_VALUE) {
            const DWORD erreur = GetLastError();
            fin = erreur == ERROR_FILE_NOT_FOUND ? nommage::fait : nommage::echec;
        } else {
            BY_HANDLE_FILE_INFORMATION info{};
            const bool connu = informations(f, info);
            const identite id = identitede(info);
            const bool remplacable = connu && GetFileType(f) == FILE_TYPE_DISK &&
                                     !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                     !(id.volume == groupe.volume && id.fichier == groupe.fichier);
            CloseHandle(f);
            a.existait = true;
            fin = !remplace ? nommage::existe : remplacable ? nommage::fait : nommage::echec;
        }
        if (fin == nommage::fait && !creetemporaire(a.cible, a.temporaire, a.f)) {
            a.temporaire.clear();
            fin = nommage::echec;
        }
    }
    for (HANDLE d : dossiers) {
        CloseHandle(d);
    }
    return fin;
}

nommage nommeaparte(aparte& a, bool remplace) {
    nommage fin = nommage::echec;
    if (CloseHandle(a.f)) {
        if (MoveFileExA(a.temporaire.c_str(), a.cible.c_str(),
                        remplace ? MOVEFILE_REPLACE_EXISTING : 0)) {
            fin = nommage::fait;
        } else if (!remplace && (GetLastError() == ERROR_ALREADY_EXISTS ||
                                 GetLastError() == ERROR_FILE_EXISTS)) {
            fin = nommage::existe;
        }
    }
    if (fin != nommage::fait) {
        DeleteFileA(a.temporaire.c_str());
    }
    a.temporaire.clear();
    return fin;
}

void abandonneaparte(aparte& a) {
    CloseHandle(a.f);
    DeleteFileA(a.temporaire.c_str());
    a.temporaire.clear();
}

bool ecrittout(descripteur cible, const void* octets, std::size_t n) {
    const char* p = static_cast<const char*>(octets);
    while (n > 0) {
        DWORD ecrits = 0;
        if (!WriteFile(cible, p, static_cast<DWORD>(morceau(n, 1 << 30)), &ecrits, nullptr) ||
            ecrits == 0) {
            return false;
        }
        p += ecrits;
        n -= ecrits;
    }
    return true;
}

copie copiemembre(descripteur source, std::uint64_t debut, std::uint64_t taille, descripteur cible,
                  const arret* stop) {
    return copieboucle(source, debut, taille, cible, stop);
}

namespace {

int versErrno(DWORD erreur) {
    switch (erreur) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

HANDLE ouvrelecture(const char* chemin, DWORD acces) {
    return CreateFileA(chemin, acces, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

} // namespace

bool etatdescripteur(descripteur d, etatfichier& etat) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!informations(d, info)) {
        return false;
    }
    etat = etatfichier{};
    etat.dossier = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    etat.lien = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    etat.ordinaire = !etat.dossier && GetFileType(d) == FILE_TYPE_DISK;
    etat.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    etat.taille = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    etat.id = identitede(info);
    return true;
}

descripteur descripteurde(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

void fermedescripteur(descripteur d) {
    if (d != INVALID_HANDLE_VALUE && d != nullptr) {
        CloseHandle(d);
    }
}

int derniereerreur() {
    return versErrno(GetLastError());
}

ouverture ouvrearchive(const char* chemin, bool ecriture, descripteur& d, etatfichier& etat) {
    HANDLE h = ouvrelecture(chemin, GENERIC_READ | (ecriture ? GENERIC_WRITE : 0));
    return ouvertureetat(h, d, etat, false);
}

bool duplique(descripteur d, descripteur& copie) {
    const HANDLE moi = GetCurrentProcess();
    return DuplicateHandle(moi, d, moi, &copie, 0, FALSE, DUPLICATE_SAME_ACCESS) != 0;
}

bool verrouille(descripteur d, bool attend, bool& occupe) {
    OVERLAPPED tout{};
    occupe = false;
    if (LockFileEx(d, LOCKFILE_EXCLUSIVE_LOCK | (attend ? 0 : LOCKFILE_FAIL_IMMEDIATELY), 0,
                   MAXDWORD, MAXDWORD, &tout)) {
        return true;
    }
    occupe = GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING;
    return false;
}

std::string cheminreel(const std::string& chemin) {
    return chemin;
}

bool donneproprietaire(descripteur, const etatfichier&) {
    return true;
}

namespace {

// The path of an open folder, as the system resolved it.
bool chemindossier(HANDLE d, std::string& chemin) {
    std::string tampon(MAX_PATH, '\0');
    DWORD n = GetFinalPathNameByHandleA(d, tampon.data(), static_cast<DWORD>(tampon.size()), 0);
    if (n >= tampon.size()) {
        tampon.resize(n + 1);
        n = GetFinalPathNameByHandleA(d, tampon.data(), static_cast<DWORD>(tampon.size()), 0);
    }
    if (n == 0 || n >= tampon.size()) {
        return false;
    }
    tampon.resize(n);
    if (tampon.empty() || !separateurchemin(tampon.back(), true)) {
        tampon += '\\';
    }
    chemin = tampon;
    return true;
}

} // namespace

ouverture ouvrepaquet(descripteur dossier, const char* chemin, descripteur& d, etatfichier& etat,
                      bool suitlien) {
    if (dossier == descripteurnul) {
        return ouvertureetat(ouvrelecture(chemin, GENERIC_READ), d, etat, true);
    }
    // Beneath a folder being packed: a reparse point is seen as itself, never followed.
    std::string complet;
    if (!chemindossier(dossier, complet)) {
        return ouverture::echec;
    }
    complet += chemin;
    HANDLE h = CreateFileA(
        complet.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (suitlien ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    const ouverture o = ouvertureetat(h, d, etat, true);
    if (o == ouverture::fait && etat.lien && !suitlien) {
        CloseHandle(d);
        d = descripteurnul;
        return ouverture::pasordinaire;
    }
    return o;
}

bool regarde(descripteur dossier, const char* chemin, bool suitlien, etatfichier& etat) {
    descripteur d = descripteurnul;
    const ouverture o = ouvrepaquet(dossier, chemin, d, etat, suitlien);
    if (o == ouverture::fait) {
        CloseHandle(d);
    }
    // A reparse point beneath the folder is seen as itself: etat says what it is.
    return o != ouverture::echec;
}

bool ouvrelecture(const char* chemin, descripteur& d) {
    d = ouvrelecture(chemin, GENERIC_READ);
    return d != INVALID_HANDLE_VALUE;
}

std::int64_t lisune(descripteur source, std::uint64_t debut, void* octets, std::size_t n) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(debut & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(debut >> 32);
    DWORD k = 0;
    if (!ReadFile(source, octets, static_cast<DWORD>(morceau(n, 1 << 30)), &k, &position)) {
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return k;
}

bool listedescripteur(descripteur d, std::vector<std::string>& noms) {
    std::string motif;
    if (!chemindossier(d, motif)) {
        return false;
    }
    motif += '*';
    WIN32_FIND_DATAA trouve{};
    HANDLE h = FindFirstFileA(motif.c_str(), &trouve);
    if (h == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    do {
        const std::string_view nom = trouve.cFileName;
        if (nom != "." && nom != "..") {
            noms.emplace_back(nom);
        }
    } while (FindNextFileA(h, &trouve));
    const bool lu = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(h);
    return lu;
}

bool creeremplacant(const std::string& cible, aparte& a) {
    a = aparte{};
    a.cible = cible;
    return creetemporaire(cible, a.temporaire, a.f);
}

bool installeremplacant(aparte& a) {
    bool fait = FlushFileBuffers(a.f) != 0;
    fait = CloseHandle(a.f) != 0 && fait;
    fait = fait && MoveFileExA(a.temporaire.c_str(), a.cible.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!fait) {
        DeleteFileA(a.temporaire.c_str());
    }
    a.temporaire.clear();
    return fait;
}

bool donnemode(descripteur, std::uint32_t) {
    return true;
}
