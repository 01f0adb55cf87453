#include "extraction.h"

#include "format/groupcheck.h"
#include "format/groupsize.h"
#include "names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

using namespace libsheaf;

namespace {

std::int64_t lisfichier(void* contexte, std::uint64_t pos, void* octets, std::size_t n) {
    bool erreur = false;
    const std::size_t lus =
        lisbloc(*static_cast<const descripteur*>(contexte), pos, octets, n, erreur);
    return erreur ? -1 : static_cast<std::int64_t>(lus);
}

} // namespace

// The members' list is made once, here.
int lisrepertoire(groupelu& g, std::vector<entry_layout>* releves, bool any_file) {
    const directory_status etat = read_directory(sourcede(g), g.nbfichier, g.bufferf, releves);
    if (etat == directory_status::failed) {
        return SHEAF_ESYSTEM;
    }
    const bool entier = etat == directory_status::read;
    if (!any_file &&
        !not_group_findings(g.bufferf, g.nbfichier, g.taille, entier, sourcede(g)).empty()) {
        return SHEAF_ENOTGROUP;
    }
    if (!entier) {
        return SHEAF_ETRUNCATED;
    }
    g.taillet = 0;
    size_directory(g.bufferf, g.nbfichier, g.taillet, g.taille);
    for (int i = 0; i < g.nbfichier; ++i) {
        if (!is_sentinel(g.bufferf[static_cast<std::size_t>(i)])) {
            g.membres.push_back(static_cast<std::uint32_t>(i));
        }
    }
    return SHEAF_OK;
}

byte_source sourcede(const groupelu& g) {
    byte_source s;
    if (g.memoire) {
        s.memory = g.memoire;
        s.size = g.taille;
    } else {
        s.read = lisfichier;
        s.context = const_cast<descripteur*>(&g.lecture);
        s.size = g.taille;
    }
    return s;
}

int statusouverture(ouverture o) {
    if (o == ouverture::echec) {
        return systeme();
    }
    return o == ouverture::fait ? SHEAF_OK : SHEAF_EINVAL;
}

int systeme() {
    // On Windows the code is in GetLastError: errno is where callers find it.
    errno = derniereerreur();
    return SHEAF_ESYSTEM;
}

int lisgroupe(const char* chemin, groupelu& g, std::vector<entry_layout>* releves, bool ecriture,
              bool any_file) {
    if (const int status = statusouverture(ouvrearchive(chemin, ecriture, g.lecture, g.etat))) {
        return status;
    }
    g.taille = g.etat.taille;
    return lisrepertoire(g, releves, any_file);
}

int lisgroupedescripteur(descripteur d, groupelu& g) {
    descripteur copie = descripteurnul;
    if (!duplique(d, copie)) {
        return systeme();
    }
    if (const int status = statusouverture(ouvertureetat(copie, g.lecture, g.etat, false))) {
        return status;
    }
    g.taille = g.etat.taille;
    return lisrepertoire(g, nullptr);
}

int lisgroupememoire(const void* octets, std::size_t taille, groupelu& g,
                     std::vector<entry_layout>* releves, bool any_file) {
    // An empty buffer still needs a pointer that says "memory".
    static const unsigned char vide = 0;
    g.memoire = octets ? static_cast<const unsigned char*>(octets) : &vide;
    g.taille = octets ? taille : 0;
    return lisrepertoire(g, releves, any_file);
}

std::uint32_t presents(const groupelu& g, std::uint32_t entree) {
    const entry& e = g.bufferf[entree];
    if (e.offset >= g.taille) {
        return 0;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(e.size, g.taille - e.offset));
}

bool nomrefuselocal(const char* nom) {
    return extraction_refuses_name(nom, systemewindows) ||
           (systemewindows && windows_refuses_path(nom));
}

std::int64_t lismembre(const groupelu& g, std::uint32_t entree, std::uint64_t pos, void* octets,
                       std::size_t n) {
    const std::uint64_t present = presents(g, entree);
    if (pos >= present || n == 0) {
        return 0;
    }
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, present - pos));
    const std::uint64_t depuis = g.bufferf[entree].offset + pos;
    if (g.memoire) {
        // The caller's buffer may lie over the archive's own bytes (Python's bytearray, opened
        // and read into): memmove copies what memcpy leaves undefined.
        std::memmove(octets, g.memoire + depuis, k);
        return static_cast<std::int64_t>(k);
    }
    bool erreur = false;
    const std::size_t lus = lisbloc(g.lecture, depuis, octets, k, erreur);
    if (erreur) {
        return systeme();
    }
    // The file shrank since it was opened: the bytes it promised are gone, and a caller who
    // reads up to the present count would otherwise never see the end.
    if (lus < k) {
        errno = EIO;
        return SHEAF_ESYSTEM;
    }
    return static_cast<std::int64_t>(lus);
}

namespace {

// Small members come from one block of the group file read ahead of them: a member of 64
// bytes then costs one write, not a copy call of its own. Members are usually stored in
// directory order, so one block serves thousands of them.
struct blocavance {
    std::vector<unsigned char> octets;
    std::uint64_t debut = 0;
    std::size_t lus = 0;
};
constexpr std::uint32_t petitmembre = 64 * 1024;

// Copies a member's present bytes onto cible: from memory, from the block read ahead, or in
// pieces inside the kernel where it can.
copie copiedonnees(const groupelu& g, blocavance& b, std::uint32_t posi, std::uint32_t taille,
                   descripteur cible, const arret* stop) {
    copie c;
    if (g.memoire) {
        const std::uint64_t n =
            posi < g.taille ? std::min<std::uint64_t>(taille, g.taille - posi) : 0;
        if (n > 0 && !ecrittout(cible, g.memoire + posi, static_cast<std::size_t>(n))) {
            c.erreur = true;
            return c;
        }
        c.copies = n;
        return c;
    }
    if (taille > petitmembre) {
        return copiemembre(g.lecture, posi, taille, cible, stop);
    }
    if (taille == 0) {
        return c;
    }
    const std::uint64_t fin = std::uint64_t{posi} + taille;
    if (posi < b.debut || fin > b.debut + b.lus) {
        b.octets.resize(taillebloc);
        b.debut = posi;
        b.lus = lisbloc(g.lecture, posi, b.octets.data(), b.octets.size(), c.erreur);
        if (c.erreur) {
            b.lus = 0;
            return c;
        }
    }
    // Fewer bytes where the group file ends inside the member.
    const std::uint64_t la = std::min(fin, b.debut + b.lus);
    const std::size_t n = la > posi ? static_cast<std::size_t>(la - posi) : 0;
    if (n > 0 && !ecrittout(cible, b.octets.data() + (posi - b.debut), n)) {
        c.erreur = true;
        return c;
    }
    c.copies = n;
    return c;
}

struct passe {
    passe(const groupelu& groupe, const sheaf_extract_options& options, sheaf_event_fn f, void* c,
          const arret* s)
        : g(groupe), o(options), quand(f), contexte(c), stop(s) {}

    const groupelu& g;
    const sheaf_extract_options& o;
    sheaf_event_fn quand;
    void* contexte;
    const arret* stop;
    dossierbase base{descripteurnul, "", "", 0};
    resolution chemins = resolution::parcours;
    bool existants = false; // the member before found its name taken
    // The files written so far and their names (Windows: another name may reach one).
    dejaecrits ecrits;
    blocavance bloc;
    bool arrete = false;
};

// Tells the caller; false when it asks to stop.
bool annonce(passe& p, int genre, std::size_t index, std::uint32_t entree, std::uint64_t ecrits,
             int status = SHEAF_OK, int erreur = 0) {
    if (!p.quand) {
        return true;
    }
    const entry& e = p.g.bufferf[entree];
    sheaf_event ev{};
    ev.kind = genre;
    ev.index = index;
    ev.name = e.name;
    ev.offset = e.offset;
    ev.size = e.size;
    ev.written = static_cast<std::uint32_t>(ecrits);
    ev.status = status;
    ev.error = erreur;
    if (p.quand(&ev, p.contexte) != 0) {
        p.arrete = true;
        return false;
    }
    return true;
}

// The status of a member not written whole, after its event.
int rate(passe& p, int genre, std::size_t index, std::uint32_t entree, std::uint64_t ecrits,
         int status, int erreur = 0) {
    annonce(p, genre, index, entree, ecrits, status, erreur);
    if (status == SHEAF_ESYSTEM) {
        errno = erreur;
    }
    return status;
}

int echecsysteme(passe& p, std::size_t index, std::uint32_t entree) {
    const int erreur = derniereerreur();
    return rate(p, SHEAF_EVENT_FAILED, index, entree, 0, SHEAF_ESYSTEM, erreur);
}

// The member's bytes, one after the other, to the descriptor: nothing is created, so its
// name does not matter; a wrapped size still does.
int versdescripteur(passe& p, std::size_t index, std::uint32_t entree) {
    const entry& e = p.g.bufferf[entree];
    if (size_wrapped(p.g.bufferf, entree)) {
        return rate(p, SHEAF_EVENT_REFUSED, index, entree, 0, SHEAF_ETOOBIG);
    }
    if (!annonce(p, SHEAF_EVENT_START, index, entree, 0)) {
        return SHEAF_ESTOPPED;
    }
    const std::uint32_t present = presents(p.g, entree);
    const copie c = copiedonnees(p.g, p.bloc, e.offset, present, descripteurde(p.o.fd), p.stop);
    if (c.arrete) {
        p.arrete = true;
        return SHEAF_ESTOPPED;
    }
    if (c.erreur) {
        return echecsysteme(p, index, entree);
    }
    if (c.copies < present) {
        return rate(p, SHEAF_EVENT_FAILED, index, entree, c.copies, SHEAF_ESYSTEM, EIO);
    }
    if (c.copies < e.size) {
        return rate(p, SHEAF_EVENT_TRUNCATED, index, entree, c.copies, SHEAF_ETRUNCATED);
    }
    return annonce(p, SHEAF_EVENT_WRITTEN, index, entree, c.copies) ? SHEAF_OK : SHEAF_ESTOPPED;
}

// Writes member i to a file of its name, copied from the group file in pieces: nothing held in
// memory grows with the member's size, so a damaged entry that claims gigabytes costs nothing
// but the bytes the group file really has.
int extractfile(passe& p, std::size_t index, std::uint32_t entree) {
    const entry& e = p.g.bufferf[entree];
    // The sizing pass has sized every member that this pass reaches.
    const std::uint32_t taillew = e.size;
    const char* nom = e.name;
    if (extraction_refuses_name(nom, systemewindows)) {
        return rate(p, SHEAF_EVENT_REFUSED, index, entree, 0, SHEAF_ENAME);
    }
    if (size_wrapped(p.g.bufferf, entree)) {
        return rate(p, SHEAF_EVENT_REFUSED, index, entree, 0, SHEAF_ETOOBIG);
    }
    const bool enplace = (p.o.flags & SHEAF_IN_PLACE) && !(p.o.flags & SHEAF_KEEP);
    const bool remplace = !(p.o.flags & SHEAF_KEEP);
    descripteur filehandle2{};
    aparte a;
    if (!enplace) {
        const nommage n =
            ouvreaparte(p.base, nom, p.g.etat.id, p.chemins, remplace, p.existants, a, &p.ecrits);
        p.existants = a.existait;
        if (n == nommage::existe) {
            return rate(p, SHEAF_EVENT_KEPT, index, entree, 0, SHEAF_EEXIST);
        }
        if (n == nommage::echec) {
            return echecsysteme(p, index, entree);
        }
        filehandle2 = a.f;
    } else if (!ouvremembre(p.base, nom, p.g.etat.id, p.chemins, filehandle2, &p.ecrits)) {
        return echecsysteme(p, index, entree);
    }
    // A stopped run leaves nothing of the member in progress.
    const auto lache = [&] {
        if (enplace) {
            fermemembre(filehandle2);
            retiremembre(p.base, nom, p.chemins);
        } else {
            abandonneaparte(a);
        }
        p.arrete = true;
        return SHEAF_ESTOPPED;
    };
    if (!annonce(p, SHEAF_EVENT_START, index, entree, 0)) {
        return lache();
    }

    // The bytes that the file held when it was opened; fewer now is a file that shrank since,
    // which fails the member as a failed read would, rather than leaving it short.
    const std::uint32_t present = presents(p.g, entree);
    const copie c = copiedonnees(p.g, p.bloc, e.offset, present, filehandle2, p.stop);
    // A stop asked for during the copy ends the run before the member takes its name.
    if (c.arrete || (p.stop && *p.stop != 0)) {
        return lache();
    }
    const bool court = !c.erreur && c.copies < present;
    int erreur = c.erreur ? derniereerreur() : court ? EIO : 0;
    bool ecrit = !c.erreur && !court;
    if (!enplace && !ecrit) {
        abandonneaparte(a);
    } else if (!enplace) {
        const nommage n = nommeaparte(a, remplace);
        p.existants = a.existait;
        if (n == nommage::existe) {
            return rate(p, SHEAF_EVENT_KEPT, index, entree, 0, SHEAF_EEXIST);
        }
        ecrit = n == nommage::fait;
        erreur = ecrit ? 0 : derniereerreur();
    } else {
        const bool ferme = fermemembre(filehandle2);
        if (!ferme && ecrit) {
            erreur = derniereerreur();
        }
        ecrit = ferme && ecrit;
        if (!ecrit) {
            retiremembre(p.base, nom, p.chemins);
        }
    }
    if (!ecrit) {
        return rate(p, SHEAF_EVENT_FAILED, index, entree, 0, SHEAF_ESYSTEM, erreur);
    }
    if (c.copies < taillew) {
        return rate(p, SHEAF_EVENT_TRUNCATED, index, entree, c.copies, SHEAF_ETRUNCATED);
    }
    return annonce(p, SHEAF_EVENT_WRITTEN, index, entree, c.copies) ? SHEAF_OK : SHEAF_ESTOPPED;
}

// Which of the chosen members have present bytes that another chosen member's overlap: only a
// damaged directory gives them, where wrapped sizes let a later offset fall back among earlier
// data, and each such member written whole would copy those bytes once more. A member whose
// size wrapped is refused anyway and counts for none; one of size 0 overlaps nothing. The
// members' data usually rise in directory order, which one walk shows without a sort.
std::vector<bool> overlapping(const groupelu& g, const std::vector<bool>& choisis) {
    struct plage {
        std::uint64_t debut, fin;
        std::size_t index;
    };
    // The ranges of the members that write bytes, in directory order, to f; false to stop.
    const auto parcours = [&](const auto& f) {
        for (std::size_t i = 0; i < g.membres.size(); ++i) {
            const std::uint32_t entree = g.membres[i];
            if ((!choisis.empty() && !choisis[i]) || size_wrapped(g.bufferf, entree)) {
                continue;
            }
            const std::uint64_t debut = g.bufferf[entree].offset;
            const std::uint64_t fin = debut + presents(g, entree);
            if (fin > debut && !f(plage{debut, fin, i})) {
                return;
            }
        }
    };
    bool enordre = true;
    std::uint64_t finprecedente = 0;
    parcours([&](const plage& p) {
        enordre = p.debut >= finprecedente;
        finprecedente = p.fin;
        return enordre;
    });
    std::vector<bool> chevauche;
    if (enordre) {
        return chevauche;
    }
    chevauche.assign(g.membres.size(), false);
    std::vector<plage> plages;
    parcours([&](const plage& p) {
        plages.push_back(p);
        return true;
    });
    std::sort(plages.begin(), plages.end(), [](const plage& a, const plage& b) {
        return a.debut < b.debut || (a.debut == b.debut && a.fin < b.fin);
    });
    // Each range against the one that reaches furthest among those before it: any that it
    // overlaps, that one overlaps too.
    const plage* loin = nullptr;
    for (const plage& p : plages) {
        if (loin && p.debut < loin->fin) {
            chevauche[p.index] = true;
            chevauche[loin->index] = true;
        }
        if (!loin || p.fin > loin->fin) {
            loin = &p;
        }
    }
    return chevauche;
}

} // namespace

int extractgroup(const groupelu& g, const sheaf_extract_options& o, sheaf_event_fn quand,
                 void* contexte) {
    const arret* stop = o.stop;
    passe p(g, o, quand, contexte, stop);
    std::vector<bool> choisis;
    if (o.members) {
        choisis.assign(g.membres.size(), false);
        for (std::size_t k = 0; k < o.nmembers; ++k) {
            if (o.members[k] >= g.membres.size()) {
                return SHEAF_EINVAL;
            }
            choisis[o.members[k]] = true;
        }
    }
    const bool versfd = (o.flags & SHEAF_TO_FD) != 0;
    if (!versfd) {
        if (!ouvredossierbase(o.directory, p.base)) {
            return SHEAF_ESYSTEM;
        }
        p.chemins = resolutionsysteme();
    }
    // Decided before anything is written.
    const std::vector<bool> chevauche =
        (o.flags & SHEAF_OVERLAP) ? std::vector<bool>() : overlapping(g, choisis);
    int status = SHEAF_OK;
    for (std::size_t i = 0; i < g.membres.size() && !p.arrete; ++i) {
        if (o.members && !choisis[i]) {
            continue;
        }
        if (stop && *stop != 0) {
            p.arrete = true;
            break;
        }
        const int fait = !chevauche.empty() && chevauche[i]
                             ? rate(p, SHEAF_EVENT_REFUSED, i, g.membres[i], 0, SHEAF_EDAMAGED)
                         : versfd ? versdescripteur(p, i, g.membres[i])
                                  : extractfile(p, i, g.membres[i]);
        if (status == SHEAF_OK && fait != SHEAF_OK) {
            status = fait;
        }
    }
    if (!versfd) {
        fermedossierbase(p.base);
    }
    return p.arrete ? SHEAF_ESTOPPED : status;
}
