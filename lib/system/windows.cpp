// The system layer on Windows. Paths come in as UTF-8 and go to the wide calls in the \\?\ form,
// so that no character is best-fitted to another and no length limit applies; member names
// come in the ANSI code page. Links are not trusted to say what they are: a folder or a
// file opened for a member must turn out, by its final path, to be where its name says.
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

// ---- Text ------------------------------------------------------------------------------------

// texte in code page page as UTF-16; false when it is not valid there.
bool verslarge(std::string_view texte, UINT page, std::wstring& large) {
    large.clear();
    if (texte.empty()) {
        return true;
    }
    const int n = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, texte.data(),
                                      static_cast<int>(texte.size()), nullptr, 0);
    if (n <= 0) {
        return false;
    }
    large.resize(static_cast<std::size_t>(n));
    return MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, texte.data(),
                               static_cast<int>(texte.size()), large.data(), n) == n;
}

std::string versutf8(std::wstring_view large) {
    std::string texte;
    if (large.empty()) {
        return texte;
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, large.data(), static_cast<int>(large.size()),
                                      nullptr, 0, nullptr, nullptr);
    texte.resize(static_cast<std::size_t>(std::max(n, 0)));
    WideCharToMultiByte(CP_UTF8, 0, large.data(), static_cast<int>(large.size()), texte.data(), n,
                        nullptr, nullptr);
    return texte;
}

bool commence(std::wstring_view texte, std::wstring_view debut) {
    return texte.substr(0, debut.size()) == debut;
}

// The \\?\ form of a path given as UTF-8: made absolute first, as that form is taken as it is
// written. A path in that form already, or a device path, is kept as given. L"" for a path
// that is not UTF-8, which no call opens.
std::wstring cheminlong(std::string_view chemin) {
    std::wstring large;
    if (!verslarge(chemin, CP_UTF8, large) || large.empty()) {
        return L"";
    }
    if (commence(large, L"\\\\?\\") || commence(large, L"\\\\.\\")) {
        return large;
    }
    std::wstring complet(MAX_PATH, L'\0');
    DWORD n = GetFullPathNameW(large.c_str(), static_cast<DWORD>(complet.size()), complet.data(),
                               nullptr);
    if (n >= complet.size()) {
        complet.resize(n);
        n = GetFullPathNameW(large.c_str(), static_cast<DWORD>(complet.size()), complet.data(),
                             nullptr);
    }
    if (n == 0 || n >= complet.size()) {
        return L"";
    }
    complet.resize(n);
    // A device path spelt with '/' ("//?/C:/x", "//./C:/x") and a device name ("NUL") come
    // back as device paths, which are no server's share.
    if (commence(complet, L"\\\\?\\") || commence(complet, L"\\\\.\\")) {
        return complet;
    }
    if (commence(complet, L"\\\\")) {
        return L"\\\\?\\UNC\\" + complet.substr(2);
    }
    return L"\\\\?\\" + complet;
}

// Two paths that the system takes for one: equal but for case, as Windows folds it.
bool memechemin(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Keeps the last error across a clean-up call that may set its own.
template <typename F> void sansperdreerreur(F nettoie) {
    const DWORD erreur = GetLastError();
    nettoie();
    SetLastError(erreur);
}

// ---- Files -----------------------------------------------------------------------------------

bool informations(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
    return GetFileInformationByHandle(h, &info) != 0;
}

identite identitede(const BY_HANDLE_FILE_INFORMATION& info) {
    identite id;
    id.volume = info.dwVolumeSerialNumber;
    id.fichier = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return id;
}

bool meme(const identite& a, const identite& b) {
    return a.volume == b.volume && a.fichier == b.fichier;
}

// The path of an open file or folder as the system resolved it, links and aliases followed;
// volume: how the volume is named (VOLUME_NAME_DOS: its drive letter).
bool cheminfinal(HANDLE h, std::wstring& chemin, DWORD volume = VOLUME_NAME_DOS) {
    std::wstring tampon(MAX_PATH, L'\0');
    DWORD n =
        GetFinalPathNameByHandleW(h, tampon.data(), static_cast<DWORD>(tampon.size()), volume);
    if (n >= tampon.size()) {
        tampon.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, tampon.data(), static_cast<DWORD>(tampon.size()), volume);
    }
    if (n == 0 || n >= tampon.size()) {
        return false;
    }
    tampon.resize(n);
    chemin = tampon;
    return true;
}

// Where an open file or folder is, as the system resolved it, links and aliases followed: its
// volume, and its path from the volume's root ("\\dir\\file"). The final path where the system
// gives it; otherwise (Wine, past MAX_PATH) the name the file was opened under.
struct lieu {
    std::uint64_t volume = 0;
    std::wstring chemin;
};

bool lieude(HANDLE h, lieu& l) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!informations(h, info)) {
        return false;
    }
    l.volume = info.dwVolumeSerialNumber;
    std::wstring tampon(MAX_PATH, L'\0');
    const DWORD drapeaux = FILE_NAME_NORMALIZED | VOLUME_NAME_NONE;
    DWORD n =
        GetFinalPathNameByHandleW(h, tampon.data(), static_cast<DWORD>(tampon.size()), drapeaux);
    if (n >= tampon.size()) {
        tampon.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, tampon.data(), static_cast<DWORD>(tampon.size()),
                                      drapeaux);
    }
    if (n > 0 && n < tampon.size()) {
        l.chemin.assign(tampon.data(), n);
        return true;
    }
    std::vector<unsigned char> nom(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
    auto* info2 = reinterpret_cast<FILE_NAME_INFO*>(nom.data());
    if (!GetFileInformationByHandleEx(h, FileNameInfo, info2, static_cast<DWORD>(nom.size()))) {
        return false;
    }
    l.chemin.assign(info2->FileName, info2->FileNameLength / sizeof(wchar_t));
    return true;
}

// Whether the open file is the one at attendu (a path from the root of volume), not one that
// a link or another name led to.
bool est(HANDLE h, const std::wstring& attendu, std::uint64_t volume) {
    lieu l;
    return lieude(h, l) && l.volume == volume && memechemin(l.chemin, attendu);
}

// Removes the open file, which this run created: opened with DELETE access.
void supprimeouvert(HANDLE h) {
    FILE_DISPOSITION_INFO efface{};
    efface.DeleteFile = TRUE;
    SetFileInformationByHandle(h, FileDispositionInfo, &efface, sizeof efface);
    CloseHandle(h);
}

HANDLE ouvrenouveau(const std::wstring& nom) {
    return CreateFileW(nom.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A new, empty file beside cible (nomtemporaire in names.h), its name in nom; partage: what
// others may do with it meanwhile.
bool creetemporaire(const std::string& cible, std::string& nom, descripteur& d, DWORD partage = 0) {
    std::random_device source;
    for (int essai = 0; essai < 100; ++essai) {
        const std::uint64_t hasard = static_cast<std::uint64_t>(source()) << 32 | source();
        nom = libsheaf::temporary_name(cible, hasard, true);
        d = CreateFileW(cheminlong(nom).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, partage,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (d != INVALID_HANDLE_VALUE) {
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return false;
}

// ---- Members' paths --------------------------------------------------------------------------

// Where member nom goes beneath base: its path to open, the path from the volume's root that
// the file opened there must turn out to have, and where its last component starts.
struct emplacement {
    std::wstring chemin;       // the base's path, then relatif
    std::wstring attendu;      // the base's path from its volume's root, then relatif
    std::size_t dechemin = 0;  // where relatif starts in chemin
    std::size_t deattendu = 0; // and in attendu
    std::size_t feuille = 0;   // where the last component starts in relatif
    std::wstring relatif;      // the components, joined by '\\'
    std::uint64_t volume = 0;
};

// The member's components, from its name in the ANSI code page, joined by '\\' with empty ones
// and "." left out (a \\?\ path is taken as it is written); false for a name that is not text
// there, or that the system would store under another name.
bool place(const dossierbase& base, const char* nom, emplacement& e) {
    if (libsheaf::windows_refuses_path(nom)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::wstring large;
    if (!verslarge(nom, CP_ACP, large)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::wstring basechemin, basereel;
    verslarge(base.chemin, CP_UTF8, basechemin);
    verslarge(base.reel, CP_UTF8, basereel);
    e.volume = base.volume;
    e.relatif.clear();
    std::size_t debut = 0;
    for (std::size_t i = 0; i <= large.size(); ++i) {
        if (i < large.size() && large[i] != L'/' && large[i] != L'\\') {
            continue;
        }
        const std::wstring_view composant = std::wstring_view(large).substr(debut, i - debut);
        debut = i + 1;
        if (composant.empty() || composant == L".") {
            continue;
        }
        if (!e.relatif.empty()) {
            e.relatif += L'\\';
        }
        e.feuille = e.relatif.size();
        e.relatif += composant;
    }
    if (e.relatif.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    e.dechemin = basechemin.size();
    e.deattendu = basereel.size();
    e.chemin = basechemin + e.relatif;
    e.attendu = basereel + e.relatif;
    return true;
}

// Opens every folder on the member's path as itself, refusing a reparse point of any tag,
// anything that is not a folder, and a folder whose final path is not the one its name gives
// (a link that the system followed without saying so). The folders stay open, without delete
// sharing, until the file is open, so none can be renamed or swapped for a link meanwhile.
bool ouvrechemin(const emplacement& e, std::vector<HANDLE>& dossiers) {
    for (std::size_t i = 0; i < e.feuille; ++i) {
        if (e.relatif[i] != L'\\') {
            continue;
        }
        HANDLE h = CreateFileW(e.chemin.substr(0, e.dechemin + i).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            return false;
        }
        dossiers.push_back(h);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!informations(h, info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            !est(h, e.attendu.substr(0, e.deattendu + i), e.volume)) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
    }
    return true;
}

void fermetous(std::vector<HANDLE>& dossiers) {
    for (HANDLE d : dossiers) {
        CloseHandle(d);
    }
    dossiers.clear();
}

// What the member's name reaches when it exists and is not the file of that name: a link of
// its own in the folder (lien), which is replaced and never followed, or another file's name
// for it, an 8.3 alias (alias), which is refused.
enum class autrenom { aucun, lien, alias };

autrenom quelnom(HANDLE f, const emplacement& e) {
    if (est(f, e.attendu, e.volume)) {
        return autrenom::aucun;
    }
    // The folder's listing names the entry itself: the member's own name for a link, the long
    // name of the file for an alias.
    WIN32_FIND_DATAW trouve{};
    HANDLE h = FindFirstFileW(e.chemin.c_str(), &trouve);
    if (h == INVALID_HANDLE_VALUE) {
        return autrenom::alias;
    }
    FindClose(h);
    return memechemin(trouve.cFileName, std::wstring_view(e.relatif).substr(e.feuille))
               ? autrenom::lien
               : autrenom::alias;
}

// A file this run may not write under this name: the group file, or one written under
// another name.
bool interdit(const identite& id, const identite& groupe, const dejaecrits* ecrits,
              const char* nom) {
    if (meme(id, groupe)) {
        return true;
    }
    if (!ecrits) {
        return false;
    }
    const auto ecrit = ecrits->noms.find({id.volume, id.fichier});
    return ecrit != ecrits->noms.end() && ecrit->second != nom;
}

// Notes the file opened for member nom as written by this run.
void note(dejaecrits* ecrits, HANDLE f, const char* nom) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (ecrits && informations(f, info)) {
        const identite id = identitede(info);
        ecrits->noms[{id.volume, id.fichier}] = nom;
    }
}

// A new file for the member, checked to lie where its name says; removed and refused if not.
HANDLE creemembre(const emplacement& e) {
    HANDLE f = ouvrenouveau(e.chemin);
    if (f != INVALID_HANDLE_VALUE && !est(f, e.attendu, e.volume)) {
        supprimeouvert(f);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return f;
}

// A link as the member's name: a new file takes its place by a rename, which replaces the link
// itself. Deleting the name first would not do: Wine deletes what a host link points to.
HANDLE remplacelien(const emplacement& e) {
    std::string temporaire;
    HANDLE f = INVALID_HANDLE_VALUE;
    // Shared for deletion, so that the rename can open it while it stays open here.
    if (!creetemporaire(versutf8(e.chemin), temporaire, f, FILE_SHARE_DELETE)) {
        return INVALID_HANDLE_VALUE;
    }
    if (!MoveFileExW(cheminlong(temporaire).c_str(), e.chemin.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        sansperdreerreur([&] { supprimeouvert(f); });
        return INVALID_HANDLE_VALUE;
    }
    return f;
}

HANDLE ouvreexistant(const emplacement& e, const identite& groupe, const dejaecrits* ecrits,
                     const char* nom) {
    HANDLE f = CreateFileW(e.chemin.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return f;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!informations(f, info)) {
        sansperdreerreur([&] { CloseHandle(f); });
        return INVALID_HANDLE_VALUE;
    }
    const autrenom autre = quelnom(f, e);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || autre == autrenom::lien) {
        // A link as the last component: the link goes, its target is never written.
        CloseHandle(f);
        return remplacelien(e);
    }
    // Read-only: Windows opens it for writing for no user; Wine does for root.
    if (autre == autrenom::alias ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) ||
        interdit(identitede(info), groupe, ecrits, nom)) {
        CloseHandle(f);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (SetFilePointer(f, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(f)) {
        sansperdreerreur([&] { CloseHandle(f); });
        return INVALID_HANDLE_VALUE;
    }
    return f;
}

// Where the folder a base names is, its path with a separator.
bool reeldossier(HANDLE h, dossierbase& base) {
    lieu l;
    if (!lieude(h, l)) {
        return false;
    }
    if (l.chemin.empty() || l.chemin.back() != L'\\') {
        l.chemin += L'\\';
    }
    base.reel = versutf8(l.chemin);
    base.volume = l.volume;
    return true;
}

} // namespace

resolution resolutionsysteme() {
    return resolution::parcours;
}

descripteur descripteurflux(std::FILE* flux) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(flux)));
}

namespace {

// Fills base with the folder at chemin (nullptr: the current one); garde: held open without
// delete sharing, so that it cannot be renamed or removed while members are written beneath
// it.
bool remplisbase(const char* chemin, dossierbase& base, bool garde) {
    // Absolute, so that members land beneath it whatever the current folder becomes.
    const std::wstring complet = cheminlong(chemin ? chemin : ".");
    HANDLE h =
        CreateFileW(complet.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!informations(h, info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !reeldossier(h, base)) {
        CloseHandle(h);
        SetLastError(ERROR_DIRECTORY);
        return false;
    }
    if (!garde) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    base.d = h;
    base.chemin = versutf8(complet);
    if (base.chemin.empty() || base.chemin.back() != '\\') {
        base.chemin += '\\';
    }
    return true;
}

} // namespace

dossierbase dossiercourant() {
    dossierbase base{INVALID_HANDLE_VALUE, "", "", 0};
    remplisbase(nullptr, base, false);
    return base;
}

bool ouvredossierbase(const char* chemin, dossierbase& base) {
    return remplisbase(chemin, base, true);
}

void fermedossierbase(const dossierbase& base) {
    if (base.d != INVALID_HANDLE_VALUE) {
        CloseHandle(base.d);
    }
}

bool ouvremembre(const dossierbase& base, const char* nom, const identite& groupe, resolution,
                 descripteur& cible, dejaecrits* ecrits) {
    emplacement e;
    if (!place(base, nom, e)) {
        return false;
    }
    std::vector<HANDLE> dossiers;
    HANDLE f = INVALID_HANDLE_VALUE;
    if (ouvrechemin(e, dossiers)) {
        f = creemembre(e);
        if (f == INVALID_HANDLE_VALUE &&
            (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
            f = ouvreexistant(e, groupe, ecrits, nom);
        }
    }
    sansperdreerreur([&] { fermetous(dossiers); });
    if (f == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Whatever the name, only a file on a disk holds what is written to it.
    if (GetFileType(f) != FILE_TYPE_DISK) {
        CloseHandle(f);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    note(ecrits, f, nom);
    cible = f;
    return true;
}

bool fermemembre(descripteur cible) {
    return CloseHandle(cible) != 0;
}

void retiremembre(const dossierbase& base, const char* nom, resolution) {
    emplacement e;
    if (place(base, nom, e)) {
        sansperdreerreur([&] { DeleteFileW(e.chemin.c_str()); });
    }
}

nommage ouvreaparte(const dossierbase& base, const char* nom, const identite& groupe, resolution,
                    bool remplace, bool, aparte& a, dejaecrits* ecrits) {
    a = aparte{};
    emplacement e;
    if (!place(base, nom, e)) {
        return nommage::echec;
    }
    a.cible = versutf8(e.chemin);
    std::vector<HANDLE> dossiers;
    nommage fin = nommage::echec;
    if (ouvrechemin(e, dossiers)) {
        // What the name is now: a link is replaced like a file (what it points to is never
        // opened); a folder, a device, an alias, the group file and a file this run wrote under
        // another name are never replaced.
        HANDLE f = CreateFileW(e.chemin.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (f == INVALID_HANDLE_VALUE) {
            const DWORD erreur = GetLastError();
            fin = erreur == ERROR_FILE_NOT_FOUND ? nommage::fait : nommage::echec;
        } else {
            BY_HANDLE_FILE_INFORMATION info{};
            const bool connu = informations(f, info);
            const bool lien = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            const autrenom autre = lien ? autrenom::lien : quelnom(f, e);
            // A read-only file is one that cannot be written, as Windows has it for every
            // user: the rename would replace it all the same, and Wine lets root write it.
            const bool ecrivable = !(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) &&
                                   !interdit(identitede(info), groupe, ecrits, nom);
            const bool remplacable = connu && GetFileType(f) == FILE_TYPE_DISK &&
                                     autre != autrenom::alias &&
                                     !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                     (autre == autrenom::lien || ecrivable);
            CloseHandle(f);
            a.existait = true;
            fin = !remplace ? nommage::existe : remplacable ? nommage::fait : nommage::echec;
            if (fin == nommage::echec) {
                SetLastError(ERROR_ACCESS_DENIED);
            }
        }
        if (fin == nommage::fait && !creetemporaire(a.cible, a.temporaire, a.f)) {
            a.temporaire.clear();
            fin = nommage::echec;
        }
        if (fin == nommage::fait) {
            note(ecrits, a.f, nom);
        }
    }
    sansperdreerreur([&] { fermetous(dossiers); });
    return fin;
}

nommage nommeaparte(aparte& a, bool remplace) {
    nommage fin = nommage::echec;
    const std::wstring temporaire = cheminlong(a.temporaire);
    if (CloseHandle(a.f)) {
        if (MoveFileExW(temporaire.c_str(), cheminlong(a.cible).c_str(),
                        remplace ? MOVEFILE_REPLACE_EXISTING : 0)) {
            fin = nommage::fait;
        } else if (!remplace && (GetLastError() == ERROR_ALREADY_EXISTS ||
                                 GetLastError() == ERROR_FILE_EXISTS)) {
            fin = nommage::existe;
        }
    }
    if (fin != nommage::fait) {
        sansperdreerreur([&] { DeleteFileW(temporaire.c_str()); });
    }
    a.temporaire.clear();
    return fin;
}

void abandonneaparte(aparte& a) {
    sansperdreerreur([&] {
        CloseHandle(a.f);
        DeleteFileW(cheminlong(a.temporaire).c_str());
    });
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
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
        // Another program holds the file open.
        return EBUSY;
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
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

HANDLE ouvrelecture(const char* chemin, DWORD acces) {
    return CreateFileW(cheminlong(chemin).c_str(), acces, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// After a rename onto cible failed for want of access: another program holding cible open says
// so as a sharing violation, which tells the user more.
void ditsioccupe(const std::wstring& cible) {
    if (GetLastError() != ERROR_ACCESS_DENIED) {
        return;
    }
    HANDLE h = CreateFileW(cible.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        SetLastError(ERROR_ACCESS_DENIED);
    } else if (GetLastError() != ERROR_SHARING_VIOLATION) {
        SetLastError(ERROR_ACCESS_DENIED);
    }
}

} // namespace

bool etatdescripteur(descripteur d, etatfichier& etat) {
    // A console, a pipe or a device (NUL, COM1) has no file information to give: what it is is
    // enough, no regular file, as on POSIX.
    const DWORD genre = GetFileType(d);
    if (genre == FILE_TYPE_CHAR || genre == FILE_TYPE_PIPE) {
        etat = etatfichier{};
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!informations(d, info)) {
        return false;
    }
    etat = etatfichier{};
    etat.dossier = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    etat.lien = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    etat.ordinaire = !etat.dossier && GetFileType(d) == FILE_TYPE_DISK;
    etat.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    etat.attributs = info.dwFileAttributes;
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
    const ouverture o = ouvertureetat(h, d, etat, false);
    // Windows lets an administrator write a read-only file, and replacing the archive would drop
    // the attribute: the user marked it so that it would not change.
    if (o == ouverture::fait && ecriture && (etat.attributs & FILE_ATTRIBUTE_READONLY)) {
        CloseHandle(d);
        d = descripteurnul;
        SetLastError(ERROR_ACCESS_DENIED);
        return ouverture::echec;
    }
    return o;
}

bool duplique(descripteur d, descripteur& copie) {
    // What the C runtime gives for a descriptor it does not have: as a handle, it would name
    // this process itself, which DuplicateHandle duplicates.
    if (d == INVALID_HANDLE_VALUE || d == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    const HANDLE moi = GetCurrentProcess();
    return DuplicateHandle(moi, d, moi, &copie, 0, FALSE, DUPLICATE_SAME_ACCESS) != 0;
}

bool verrouille(descripteur d, bool attend, bool& occupe) {
    // One byte far past the end of any group file (whose offsets have 32 bits), not the whole
    // file: Windows denies the bytes of a region locked so to every other handle, and readers,
    // which take no lock, would fail for as long as a change lasts. A lock of the whole file,
    // as another program may take, still covers this byte. Wine does not show it: it lets any
    // handle read a locked region.
    OVERLAPPED loin{};
    loin.Offset = 0xFFFFFFFEu;
    loin.OffsetHigh = 0x7FFFFFFFu;
    occupe = false;
    if (LockFileEx(d, LOCKFILE_EXCLUSIVE_LOCK | (attend ? 0 : LOCKFILE_FAIL_IMMEDIATELY), 0, 1, 0,
                   &loin)) {
        return true;
    }
    occupe = GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING;
    return false;
}

namespace {

// The name of the lock on changing the file at path: a pipe's, from the path as the system
// compares paths, so that every spelling of one path gives one name. Two paths that share a
// name only wait for each other.
std::wstring change_lock_name(const std::string& path) {
    std::wstring full = cheminlong(path);
    if (full.empty()) {
        return full;
    }
    // LCMapStringW rather than CharUpperBuffW: the library needs nothing from user32.dll.
    std::wstring upper(full.size(), L'\0');
    if (LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, full.data(), static_cast<int>(full.size()),
                     upper.data(),
                     static_cast<int>(upper.size())) == static_cast<int>(full.size())) {
        full = upper;
    }
    std::uint64_t hash = 14695981039346656037u; // FNV-1a
    for (const wchar_t c : full) {
        hash = (hash ^ static_cast<std::uint16_t>(c)) * 1099511628211u;
    }
    std::wstring name = L"\\\\.\\pipe\\sheaf-change-";
    for (int i = 15; i >= 0; --i) {
        name += L"0123456789abcdef"[(hash >> (4 * i)) & 0xF];
    }
    return name;
}

// The lock named name: the one instance that a pipe of that name may have. No file to leave
// behind, held by the process rather than a thread (a writer may pass from one thread to
// another), and freed by the system when the process ends, however it ends. A waiting change
// tries again at growing intervals, as a pipe gives no way to wait for its name.
bool take_lock(const std::wstring& name, bool wait, const arret* stop, HANDLE& lock, bool& busy) {
    if (name.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    DWORD pause = 1;
    for (;;) {
        HANDLE pipe =
            CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 0, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            lock = pipe;
            return true;
        }
        // Windows says that the name is taken as ERROR_ACCESS_DENIED, Wine as ERROR_PIPE_BUSY.
        const DWORD error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_PIPE_BUSY) {
            return false;
        }
        if (!wait) {
            busy = true;
            SetLastError(error);
            return false;
        }
        if (stop && *stop != 0) {
            SetLastError(ERROR_CANCELLED);
            return false;
        }
        Sleep(pause);
        pause = std::min<DWORD>(pause * 2, 50);
    }
}

} // namespace

bool lock_change(const char* path, bool wait, const arret* stop, std::string& real,
                 change_lock& lock, bool& busy) {
    busy = false;
    const std::wstring given = change_lock_name(path);
    if (!take_lock(given, wait, stop, lock.given, busy)) {
        return false;
    }
    real = cheminreel(path);
    const std::wstring reached = change_lock_name(real);
    return reached == given || take_lock(reached, wait, stop, lock.reached, busy);
}

void unlock_change(change_lock& lock) {
    fermedescripteur(lock.reached);
    fermedescripteur(lock.given);
    lock = change_lock{};
}

// Through the links, by the path of the file opened: the rename then replaces the file that the
// link names, and the link stays.
std::string cheminreel(const std::string& chemin) {
    const std::wstring complet = cheminlong(chemin);
    if (complet.empty()) {
        return chemin;
    }
    HANDLE h = CreateFileW(complet.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return versutf8(complet);
    }
    // A volume with no drive letter is named by its GUID, which the calls take as well.
    std::wstring reel;
    const bool trouve = cheminfinal(h, reel) || cheminfinal(h, reel, VOLUME_NAME_GUID);
    CloseHandle(h);
    return versutf8(trouve ? reel : complet);
}

bool donneproprietaire(descripteur, const etatfichier&) {
    return true;
}

ouverture ouvrepaquet(descripteur dossier, const char* chemin, descripteur& d, etatfichier& etat,
                      bool suitlien) {
    if (dossier == descripteurnul) {
        return ouvertureetat(ouvrelecture(chemin, GENERIC_READ), d, etat, true);
    }
    // Beneath a folder being packed: a reparse point is seen as itself, never followed, and
    // so is an entry that turns out to be elsewhere.
    std::wstring complet, nom;
    lieu ici;
    if (!cheminfinal(dossier, complet) || !verslarge(chemin, CP_UTF8, nom) ||
        !lieude(dossier, ici)) {
        return ouverture::echec;
    }
    if (complet.empty() || complet.back() != L'\\') {
        complet += L'\\';
    }
    complet += nom;
    HANDLE h = CreateFileW(
        complet.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (suitlien ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    const ouverture o = ouvertureetat(h, d, etat, true);
    if (ici.chemin.empty() || ici.chemin.back() != L'\\') {
        ici.chemin += L'\\';
    }
    if (o == ouverture::fait && !suitlien && (etat.lien || !est(d, ici.chemin + nom, ici.volume))) {
        CloseHandle(d);
        d = descripteurnul;
        etat.lien = true;
        etat.ordinaire = etat.dossier = false;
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
    std::wstring motif;
    if (!cheminfinal(d, motif)) {
        return false;
    }
    if (motif.empty() || motif.back() != L'\\') {
        motif += L'\\';
    }
    motif += L'*';
    WIN32_FIND_DATAW trouve{};
    HANDLE h = FindFirstFileW(motif.c_str(), &trouve);
    if (h == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    do {
        const std::wstring_view nom = trouve.cFileName;
        if (nom != L"." && nom != L"..") {
            noms.push_back(versutf8(nom));
        }
    } while (FindNextFileW(h, &trouve));
    const bool lu = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(h);
    return lu;
}

bool creeremplacant(const std::string& cible, aparte& a) {
    a = aparte{};
    // From the full path, whatever the spelling: the temporary file of "C:a.grp" goes beside it,
    // in C:'s current folder, not into this one under a name holding ':'.
    const std::wstring complet = cheminlong(cible);
    if (complet.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // Windows renames nothing onto a read-only file, which Wine does for root: refused here
    // before anything is written, for every user.
    const DWORD attributs = GetFileAttributesW(complet.c_str());
    if (attributs != INVALID_FILE_ATTRIBUTES && (attributs & FILE_ATTRIBUTE_READONLY) &&
        !(attributs & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    a.cible = versutf8(complet);
    return creetemporaire(a.cible, a.temporaire, a.f);
}

nommage installeremplacant(aparte& a, bool remplace, const arret* stop) {
    const std::wstring temporaire = cheminlong(a.temporaire);
    const std::wstring cible = cheminlong(a.cible);
    bool fait = FlushFileBuffers(a.f) != 0;
    if (fait && stop && *stop != 0) {
        abandonneaparte(a);
        return nommage::arrete;
    }
    fait = CloseHandle(a.f) != 0 && fait;
    // Without MOVEFILE_REPLACE_EXISTING the rename itself refuses a file that came meanwhile.
    fait = fait &&
           MoveFileExW(temporaire.c_str(), cible.c_str(),
                       (remplace ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH) != 0;
    // A rename that replaces nothing fails for a file that came meanwhile, which is then the
    // reason: Windows says so as access denied while the other program's own rename of it is
    // still under way.
    bool existe = false;
    if (!fait && !remplace) {
        const DWORD erreur = GetLastError();
        existe = erreur == ERROR_ALREADY_EXISTS || erreur == ERROR_FILE_EXISTS ||
                 GetFileAttributesW(cible.c_str()) != INVALID_FILE_ATTRIBUTES;
        SetLastError(erreur);
    }
    if (!fait) {
        if (!existe) {
            ditsioccupe(cible);
        }
        sansperdreerreur([&] { DeleteFileW(temporaire.c_str()); });
    }
    a.temporaire.clear();
    return fait ? nommage::fait : existe ? nommage::existe : nommage::echec;
}

void patiente(unsigned millisecondes) {
    Sleep(millisecondes);
}

bool donnemode(descripteur d, const etatfichier& etat) {
    // What the old archive was marked as, but for read-only (never changed: refused above).
    constexpr DWORD gardes =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if ((etat.attributs & gardes) == 0) {
        return true;
    }
    FILE_BASIC_INFO base{};
    if (!GetFileInformationByHandleEx(d, FileBasicInfo, &base, sizeof base)) {
        return false;
    }
    base.FileAttributes = (base.FileAttributes & ~gardes) | (etat.attributs & gardes);
    return SetFileInformationByHandle(d, FileBasicInfo, &base, sizeof base) != 0;
}

bool nompage(std::string_view texte, std::string& nom) {
    nom.clear();
    std::wstring large;
    if (!verslarge(texte, CP_UTF8, large)) {
        return false;
    }
    if (large.empty()) {
        return true;
    }
    const UINT page = GetACP();
    const bool unicode = page == CP_UTF8;
    BOOL approche = FALSE;
    const DWORD drapeaux = unicode ? 0 : WC_NO_BEST_FIT_CHARS;
    const int n = WideCharToMultiByte(page, drapeaux, large.data(), static_cast<int>(large.size()),
                                      nullptr, 0, nullptr, unicode ? nullptr : &approche);
    if (n <= 0 || approche) {
        return false;
    }
    nom.resize(static_cast<std::size_t>(n));
    WideCharToMultiByte(page, drapeaux, large.data(), static_cast<int>(large.size()), nom.data(), n,
                        nullptr, unicode ? nullptr : &approche);
    // Back again to the same text, or it was a near form after all.
    std::wstring retour;
    if (approche || !verslarge(nom, page, retour) || retour != large) {
        nom.clear();
        return false;
    }
    return true;
}
