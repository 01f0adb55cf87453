#include "packing.h"

#include "format/groupcheck.h"
#include "format/groupwriter.h"
#include "names.h"
#include "system/system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

using namespace libsheaf;

namespace {

bool memefichier(const identite& a, const identite& b) {
    return a.volume == b.volume && a.fichier == b.fichier;
}

// Takes the lock on the open archive. Watching a stop flag, it waits in short tries and looks
// at the flag between them: nothing that a signal handler may do ends a wait inside the
// kernel, and a signal cuts the pause between two tries short.
int prendsverrou(descripteur d, bool attend, const arret* stop) {
    bool occupe = false;
    if (!stop) {
        return verrouille(d, attend, occupe) ? SHEAF_OK : occupe ? SHEAF_EBUSY : systeme();
    }
    for (unsigned pause = 1;; pause = std::min(pause * 2, 20u)) {
        if (*stop != 0) {
            return SHEAF_ESTOPPED;
        }
        if (verrouille(d, false, occupe)) {
            return SHEAF_OK;
        }
        if (!occupe) {
            return systeme();
        }
        if (!attend) {
            return SHEAF_EBUSY;
        }
        patiente(pause);
    }
}

// Opens and locks the archive to change, and reads it only once it holds the lock: a change
// that held it before may have put a new archive in place under the same name, which is then
// the one to open.
int ouvreverrouille(const std::string& cible, bool ecriture, bool attend, const arret* stop,
                    groupelu& g) {
    for (int essai = 0; essai < 1000; ++essai) {
        fermedescripteur(g.lecture);
        g.lecture = descripteurnul;
        if (const int status =
                statusouverture(ouvrearchive(cible.c_str(), ecriture, g.lecture, g.etat))) {
            return status;
        }
        if (const int status = prendsverrou(g.lecture, attend, stop)) {
            return status;
        }
        descripteur encore = descripteurnul;
        etatfichier maintenant;
        const ouverture o = ouvrearchive(cible.c_str(), false, encore, maintenant);
        fermedescripteur(encore);
        if (o == ouverture::fait && memefichier(maintenant.id, g.etat.id)) {
            g.taille = g.etat.taille;
            return SHEAF_OK;
        }
    }
    errno = EAGAIN;
    return SHEAF_ESYSTEM;
}

// Only an archive that the check finds without errors is changed, so that every member is
// exactly what a reader reads.
int ouvrepourchanger(ecrivain& w, bool attend) {
    auto g = std::make_unique<groupelu>();
    const int status = ouvreverrouille(w.cible, true, attend, w.stop, *g);
    if (status != SHEAF_OK) {
        return status;
    }
    std::vector<entry_layout> releves;
    const int lu = lisrepertoire(*g, &releves);
    if (lu != SHEAF_OK) {
        return lu;
    }
    // The first error is enough.
    if (!check_directory(g->bufferf, releves, g->taille,
                         [](const finding& c) { return !c.error; })) {
        return SHEAF_EDAMAGED;
    }
    w.archiveexiste = true;
    w.etatarchive = g->etat;
    for (const std::uint32_t i : g->membres) {
        const entry& e = g->bufferf[i];
        aajouter a;
        a.chemin = e.name;
        a.taille = e.size;
        a.posi = e.offset;
        a.entree = i;
        w.parnom.emplace(folded_name(a.nom()), w.membres.size());
        w.tailles += a.taille;
        w.membres.push_back(std::move(a));
    }
    w.ancienne = std::move(g);
    return SHEAF_OK;
}

// The name's own refusals: one the packer refuses, or one that this change brought in already
// (names equal but for case, as nomplie folds them, are one name).
int nomadmis(ecrivain& w, std::string_view nom) {
    if (packer_refusal(nom)) {
        return SHEAF_ENAME;
    }
    const auto deja = w.parnom.find(folded_name(nom));
    if (deja != w.parnom.end() && w.membres[deja->second].origine != aajouter::garde) {
        const aajouter& premier = w.membres[deja->second];
        w.premier = premier.chemin;
        return SHEAF_EEXIST;
    }
    return SHEAF_OK;
}

// Checks one member to come against the writer and the others of the same call, in the order
// that the refusals are reported: its name, a name taken, the archive itself, the format's
// limits.
// lot: the folded names of the files admitted so far in this call, with their paths, looked up
// rather than scanned, as a folder may bring tens of thousands of files at once.
int admet(ecrivain& w, const aajouter& a,
          const std::unordered_map<std::string, const std::string*>& lot, std::uint64_t& somme,
          std::size_t& compte) {
    w.echoue = a.chemin;
    if (const int status = nomadmis(w, a.nom())) {
        return status;
    }
    const std::string cle = folded_name(a.nom());
    if (const auto deja = lot.find(cle); deja != lot.end()) {
        w.premier = *deja->second;
        return SHEAF_EEXIST;
    }
    if (a.origine == aajouter::fichier && w.archiveexiste && memefichier(a.id, w.etatarchive.id)) {
        return SHEAF_ESELF;
    }
    // Every sum stays far below 2^64 only while each size is below 2^32: a size from memory or
    // from a sparse file may be anything, and must not wrap the total back under the limit.
    if (a.taille > max_archive_end) {
        return SHEAF_ETOOBIG;
    }
    const auto remplace = w.parnom.find(cle);
    if (remplace != w.parnom.end()) {
        somme -= w.membres[remplace->second].taille;
    } else {
        ++compte;
    }
    somme += a.taille;
    if (compte > SHEAF_MEMBERS_MAX || data_start(compte) + somme > max_archive_end) {
        return SHEAF_ETOOBIG;
    }
    return SHEAF_OK;
}

int admettous(ecrivain& w, std::vector<aajouter>& lot) {
    std::uint64_t somme = w.tailles;
    std::size_t compte = w.membres.size();
    std::unordered_map<std::string, const std::string*> noms;
    noms.reserve(lot.size());
    for (const aajouter& a : lot) {
        const int status = admet(w, a, noms, somme, compte);
        if (status != SHEAF_OK) {
            return status;
        }
        noms.emplace(folded_name(a.nom()), &a.chemin);
    }
    std::vector<aajouter> admis(std::make_move_iterator(lot.begin()),
                                std::make_move_iterator(lot.end()));
    for (aajouter& a : admis) {
        const std::string cle = folded_name(a.nom());
        const auto remplace = w.parnom.find(cle);
        if (remplace != w.parnom.end()) {
            aajouter& ancien = w.membres[remplace->second];
            w.tailles -= ancien.taille;
            a.remplace = true;
            w.tailles += a.taille;
            ancien = std::move(a);
        } else {
            w.tailles += a.taille;
            w.parnom.emplace(cle, w.membres.size());
            w.membres.push_back(std::move(a));
        }
    }
    w.echoue.clear();
    return SHEAF_OK;
}

// The member name of a file to add, where the path's text is not the name's bytes (Windows);
// false when it has no exact form in the archive's code page.
bool nomfichier(aajouter& a) {
#ifdef _WIN32
    return nompage(std::string_view(a.chemin).substr(a.debutnom), a.nomlocal) &&
           !a.nomlocal.empty();
#else
    (void)a;
    return true;
#endif
}

std::string joint(const std::string& dossier, const std::string& nom) {
    if (!dossier.empty() && is_path_separator(dossier.back(), systemewindows)) {
        return dossier + nom;
    }
    return dossier + '/' + nom;
}

// The regular files directly inside the open folder, in the byte order of their names; a
// folder or a link inside it is refused, as an archive holds no folders and packing reads
// nothing outside the folder given.
int deplie(ecrivain& w, const std::string& chemin, descripteur dossier) {
    std::vector<std::string> noms;
    if (!listedescripteur(dossier, noms)) {
        w.echoue = chemin;
        return SHEAF_ESYSTEM;
    }
    std::sort(noms.begin(), noms.end());
    std::vector<aajouter> lot;
    for (const std::string& nom : noms) {
        aajouter a;
        a.origine = aajouter::fichier;
        a.chemin = joint(chemin, nom);
        a.debutnom = static_cast<std::uint32_t>(a.chemin.size() - nom.size());
        if (!nomfichier(a)) {
            w.echoue = a.chemin;
            return SHEAF_ENAME;
        }
        etatfichier etat;
        if (!regarde(dossier, nom.c_str(), w.suitliens, etat)) {
            w.echoue = a.chemin;
            return systeme();
        }
        if (!etat.ordinaire) {
            w.echoue = a.chemin;
            errno = etat.dossier ? EISDIR : etat.lien ? ELOOP : EINVAL;
            return SHEAF_EINVAL;
        }
        a.taille = etat.taille;
        a.id = etat.id;
        a.change = etat.change;
        lot.push_back(std::move(a));
    }
    return admettous(w, lot);
}

// SHEAF_OK when the folder that a new archive at cible goes in is there: the archive is written
// aside in it, so a path whose folder is missing is refused when the change starts rather
// than once every file has been added.
int dossierpresent(const std::string& cible) {
    const std::size_t coupe = last_component_start(cible, systemewindows);
    const std::string dossier = coupe == 0 ? std::string(".") : cible.substr(0, coupe);
    etatfichier etat;
    if (!regarde(descripteurnul, dossier.c_str(), false, etat)) {
        return systeme();
    }
    if (!etat.dossier) {
        errno = ENOTDIR;
        return SHEAF_ESYSTEM;
    }
    return SHEAF_OK;
}

} // namespace

int commenceecriture(const char* chemin, int drapeaux, const arret* stop,
                     std::unique_ptr<ecrivain>& w) {
    // A stop asked for already ends the call, whether a lock is waited for or not.
    if (stop && *stop != 0) {
        return SHEAF_ESTOPPED;
    }
    w = std::make_unique<ecrivain>();
    w->stop = stop;
    w->suitliens = (drapeaux & SHEAF_DEREFERENCE) != 0;
    const bool attend = !(drapeaux & SHEAF_NO_WAIT);
    bool busy = false;
    if (!lock_change(chemin, attend, stop, w->cible, w->name_lock, busy)) {
        return stop && *stop != 0 ? SHEAF_ESTOPPED : busy ? SHEAF_EBUSY : systeme();
    }
    if (!(drapeaux & SHEAF_CREATE)) {
        return ouvrepourchanger(*w, attend);
    }
    // A new archive takes the place of any file of that name, which is locked meanwhile like
    // an archive being changed.
    groupelu g;
    const int status = ouvreverrouille(w->cible, false, attend, stop, g);
    if (status == SHEAF_ESYSTEM && errno == ENOENT) {
        // Nothing to lock: another run may create the archive meanwhile, which an exclusive
        // commit then keeps. Such a commit needs no hold on the name either, and keeps none:
        // a second exclusive creation of it, from this very process too, would otherwise wait
        // for this one to end, as it never does on POSIX. A creation that replaces keeps it, so
        // that two of them never rename onto one name at once, which Windows may refuse.
        w->exclusif = (drapeaux & SHEAF_EXCLUSIVE) != 0;
        if (w->exclusif) {
            unlock_change(w->name_lock);
        }
        return dossierpresent(w->cible);
    }
    if (status != SHEAF_OK) {
        return status;
    }
    if (drapeaux & SHEAF_EXCLUSIVE) {
        return SHEAF_EEXIST;
    }
    w->archiveexiste = true;
    w->etatarchive = g.etat;
    std::swap(w->verrou, g.lecture);
    return SHEAF_OK;
}

int ajoutefichier(ecrivain& w, const char* chemin) {
    w.echoue = chemin;
    w.premier.clear();
    aajouter a;
    a.origine = aajouter::fichier;
    a.chemin = chemin;
    a.debutnom = static_cast<std::uint32_t>(last_component_start(a.chemin, systemewindows));
    // One look says what the path is; a file is opened only when it is copied.
    etatfichier etat;
    const bool vu = regarde(descripteurnul, chemin, false, etat);
    const int erreur = derniereerreur();
    if (vu && etat.dossier) {
        descripteur f = descripteurnul;
        const ouverture o = ouvrepaquet(descripteurnul, chemin, f, etat);
        if (o != ouverture::fait) {
            return o == ouverture::echec ? systeme() : SHEAF_EINVAL;
        }
        const int status = deplie(w, a.chemin, f);
        fermedescripteur(f);
        return status;
    }
    // A name refused or taken is told before what the file is.
    if (!nomfichier(a)) {
        return SHEAF_ENAME;
    }
    if (const int status = nomadmis(w, a.nom())) {
        return status;
    }
    if (!vu) {
        errno = erreur;
        return SHEAF_ESYSTEM;
    }
    if (!etat.ordinaire) {
        errno = EINVAL;
        return SHEAF_EINVAL;
    }
    a.taille = etat.taille;
    a.id = etat.id;
    a.change = etat.change;
    std::vector<aajouter> seul;
    seul.push_back(std::move(a));
    return admettous(w, seul);
}

int ajoutememoire(ecrivain& w, const char* nom, const void* octets, std::size_t taille) {
    w.premier.clear();
    aajouter a;
    a.origine = aajouter::memoire;
    a.chemin = nom;
    a.taille = taille;
    a.octets = static_cast<const unsigned char*>(octets);
    std::vector<aajouter> seul;
    seul.push_back(std::move(a));
    return admettous(w, seul);
}

int retiremembres(ecrivain& w, const char* nom) {
    std::deque<aajouter> gardes;
    bool trouve = false;
    for (aajouter& a : w.membres) {
        if (a.nom() != nom) {
            gardes.push_back(std::move(a));
            continue;
        }
        trouve = true;
        w.tailles -= a.taille;
        if (a.origine == aajouter::garde) {
            w.retires.push_back(
                {a.entree, std::string(a.nom()), a.posi, static_cast<std::uint32_t>(a.taille)});
        }
    }
    w.membres = std::move(gardes);
    w.parnom.clear();
    for (std::size_t i = 0; i < w.membres.size(); ++i) {
        w.parnom.emplace(folded_name(w.membres[i].nom()), i);
    }
    return trouve ? SHEAF_OK : SHEAF_ENOTFOUND;
}

namespace {

struct echecmembre {
    const aajouter* membre = nullptr;
    int status = SHEAF_OK;
    int erreur = 0;
};

// The new archive's bytes go out through one block: the directory and small members are
// gathered into it and written in large writes; a kept member or a large file is copied
// inside the kernel after the block is written out.
class sortiebloc {
  public:
    explicit sortiebloc(descripteur c) : cible(c), octets(taillebloc) {}

    bool videe() {
        const bool fait = plein == 0 || ecrittout(cible, octets.data(), plein);
        plein = 0;
        return fait;
    }
    // Room for n bytes at the end of the block, written out first if need be; nullptr when
    // the block could not be written or n does not fit in it.
    unsigned char* place(std::size_t n) {
        if (n > octets.size() || (plein + n > octets.size() && !videe())) {
            return nullptr;
        }
        return octets.data() + plein;
    }
    void ajoute(std::size_t n) { plein += n; }
    bool ecrit(const void* donnees, std::size_t n) {
        if (unsigned char* p = place(n)) {
            std::memcpy(p, donnees, n);
            ajoute(n);
            return true;
        }
        return videe() && ecrittout(cible, donnees, n);
    }

  private:
    descripteur cible;
    std::vector<unsigned char> octets;
    std::size_t plein = 0;
};

// A file up to this size is read straight into the block: one read, no copy call of its own.
constexpr std::uint64_t petitfichier = 64 * 1024;

// Writes the directory, then each member's bytes. A member whose file cannot be read, or that
// changed since it was looked at, is reported in m; a failed write of the archive is not.
int ecrit(const ecrivain& w, descripteur cible, echecmembre& m) {
    sortiebloc sortie(cible);
    std::uint64_t posi = data_start(w.membres.size());
    const std::string tete = count_field(w.membres.size());
    if (!sortie.ecrit(tete.data(), tete.size())) {
        return SHEAF_ESYSTEM;
    }
    for (std::size_t i = 0; i <= w.membres.size(); ++i) {
        const bool sentinelle = i == w.membres.size();
        const std::string e =
            directory_entry(sentinelle ? std::string_view(sentinel_name) : w.membres[i].nom(),
                            static_cast<std::uint32_t>(posi));
        if (!sortie.ecrit(e.data(), e.size())) {
            return SHEAF_ESYSTEM;
        }
        if (!sentinelle) {
            posi += w.membres[i].taille;
        }
    }

    for (const aajouter& a : w.membres) {
        if (w.stop && *w.stop != 0) {
            return SHEAF_ESTOPPED;
        }
        const std::size_t taille = static_cast<std::size_t>(a.taille);
        if (a.origine == aajouter::memoire) {
            if (!sortie.ecrit(a.octets, taille)) {
                return SHEAF_ESYSTEM;
            }
            continue;
        }
        if (a.origine == aajouter::fichier && a.taille <= petitfichier) {
            descripteur source = descripteurnul;
            etatfichier etat;
            const ouverture o = ouvrepaquet(descripteurnul, a.chemin.c_str(), source, etat);
            if (o != ouverture::fait) {
                m = {&a, o == ouverture::echec ? SHEAF_ESYSTEM : SHEAF_EINVAL, derniereerreur()};
                return m.status;
            }
            // Another file put in its place, even of the same size, is refused as a large one
            // is: the fstat of the open file costs nothing beside its read.
            if (!memefichier(etat.id, a.id) || etat.change != a.change) {
                fermedescripteur(source);
                m = {&a, SHEAF_EINVAL, 0};
                return m.status;
            }
            // One byte more than the size: a file that grew shows as well as one that shrank.
            unsigned char* p = sortie.place(taille + 1);
            const std::int64_t lus = p ? lisune(source, 0, p, taille + 1) : -1;
            const int erreur = derniereerreur();
            fermedescripteur(source);
            if (!p) {
                return SHEAF_ESYSTEM;
            }
            if (lus < 0) {
                m = {&a, SHEAF_ESYSTEM, erreur};
                return m.status;
            }
            // Exactly the bytes that the directory gives, so the layout always matches it.
            if (static_cast<std::uint64_t>(lus) != a.taille) {
                m = {&a, SHEAF_EINVAL, 0};
                return m.status;
            }
            sortie.ajoute(taille);
            continue;
        }
        if (!sortie.videe()) {
            return SHEAF_ESYSTEM;
        }
        if (a.origine == aajouter::garde) {
            // Inside the kernel, from the old archive: never through memory.
            const copie c = copiemembre(w.ancienne->lecture, a.posi, a.taille, cible, w.stop);
            if (c.arrete) {
                return SHEAF_ESTOPPED;
            }
            if (c.erreur) {
                return systeme();
            }
            // The archive shrank under the lock, which another program ignored.
            if (c.copies != a.taille) {
                errno = EIO;
                return SHEAF_ESYSTEM;
            }
            continue;
        }
        descripteur source = descripteurnul;
        etatfichier etat;
        const ouverture o = ouvrepaquet(descripteurnul, a.chemin.c_str(), source, etat);
        if (o != ouverture::fait) {
            m = {&a, o == ouverture::echec ? SHEAF_ESYSTEM : SHEAF_EINVAL, derniereerreur()};
            return m.status;
        }
        // A file that is no longer the one looked at, or not of its size, fails the run.
        if (!memefichier(etat.id, a.id) || etat.change != a.change || etat.taille != a.taille) {
            fermedescripteur(source);
            m = {&a, SHEAF_EINVAL, 0};
            return m.status;
        }
        const copie c = copiemembre(source, 0, a.taille, cible, w.stop);
        const int erreur = derniereerreur();
        fermedescripteur(source);
        if (c.arrete) {
            return SHEAF_ESTOPPED;
        }
        if (c.erreur) {
            return SHEAF_ESYSTEM;
        }
        if (c.copies != a.taille) {
            m = {&a, SHEAF_EINVAL, erreur};
            return m.status;
        }
    }
    return sortie.videe() ? SHEAF_OK : SHEAF_ESYSTEM;
}

void annonce(sheaf_event_fn quand, void* contexte, sheaf_event& ev, bool& ecoute) {
    if (ecoute && quand && quand(&ev, contexte) != 0) {
        ecoute = false;
    }
}

} // namespace

int valide(ecrivain& w, sheaf_event_fn quand, void* contexte) {
    aparte nouvelle;
    if (!creeremplacant(w.cible, nouvelle)) {
        return systeme();
    }
    const auto abandonne = [&](int status) {
        const int erreur = derniereerreur();
        abandonneaparte(nouvelle);
        errno = erreur;
        return status;
    };
    // A changed archive keeps what the system says of who may read it.
    if (w.ancienne &&
        (!donnemode(nouvelle.f, w.etatarchive) || !donneproprietaire(nouvelle.f, w.etatarchive))) {
        return abandonne(SHEAF_ESYSTEM);
    }
    echecmembre m;
    int status = ecrit(w, nouvelle.f, m);
    if (status == SHEAF_OK && w.stop && *w.stop != 0) {
        status = SHEAF_ESTOPPED;
    }
    if (status != SHEAF_OK) {
        if (m.membre && quand) {
            sheaf_event ev{};
            ev.kind = SHEAF_EVENT_FAILED;
            ev.name = m.membre->chemin.c_str();
            ev.size = static_cast<std::uint32_t>(m.membre->taille);
            ev.status = m.status;
            ev.error = m.erreur;
            quand(&ev, contexte);
            errno = m.erreur;
        }
        return abandonne(status);
    }
    if (systemewindows) {
        // Windows renames nothing onto a file that is open, which ends its lock too: the lock
        // on the name (name_lock) keeps other changes out until the writer goes.
        if (w.ancienne) {
            fermedescripteur(w.ancienne->lecture);
            w.ancienne->lecture = descripteurnul;
        }
        fermedescripteur(w.verrou);
        w.verrou = descripteurnul;
    }
    const nommage place = installeremplacant(nouvelle, !w.exclusif, w.stop);
    if (place == nommage::arrete) {
        return SHEAF_ESTOPPED;
    }
    if (place == nommage::existe) {
        errno = EEXIST;
        return SHEAF_EEXIST;
    }
    if (place != nommage::fait) {
        return systeme();
    }
    // The new archive is in place: what it holds now, then what went.
    bool ecoute = true;
    std::uint64_t posi = data_start(w.membres.size());
    for (std::size_t i = 0; i < w.membres.size(); ++i) {
        const aajouter& a = w.membres[i];
        if (a.origine != aajouter::garde) {
            sheaf_event ev{};
            ev.kind = a.remplace ? SHEAF_EVENT_REPLACED : SHEAF_EVENT_ADDED;
            ev.index = i;
            ev.name = a.nom().data();
            ev.offset = static_cast<std::uint32_t>(posi);
            ev.size = static_cast<std::uint32_t>(a.taille);
            ev.written = ev.size;
            annonce(quand, contexte, ev, ecoute);
        }
        posi += a.taille;
    }
    std::sort(w.retires.begin(), w.retires.end(),
              [](const retire& a, const retire& b) { return a.entree < b.entree; });
    for (const retire& r : w.retires) {
        sheaf_event ev{};
        ev.kind = SHEAF_EVENT_REMOVED;
        ev.name = r.nom.c_str();
        ev.offset = r.posi;
        ev.size = r.taille;
        annonce(quand, contexte, ev, ecoute);
    }
    return SHEAF_OK;
}
