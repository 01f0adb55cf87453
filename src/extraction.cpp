#include "extraction.h"

#include "group/groupsize.h"
#include "names.h"

#include <algorithm>
#include <string>

etatlecture lisgroupe(const char* chemin, groupelu& g, std::vector<releveentree>* releves) {
    g.flux.reset(std::fopen(chemin, "rb"));
    if (!g.flux) {
        return etatlecture::inaccessible;
    }
    g.lecture = descripteurflux(g.flux.get());
    etatfichier etat;
    if (!etatdescripteur(g.lecture, etat)) {
        return etatlecture::inaccessible;
    }
    g.id = etat.id;
    g.taille = etat.taille;
    g.mode = etat.mode;
    if (!readtable(g.flux.get(), g.nbfichier, g.bufferf, releves)) {
        return etatlecture::tronque;
    }
    g.taillet = 0;
    sizetable(g.bufferf, g.nbfichier, g.taillet, g.taille);
    return etatlecture::lu;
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

copie copiepetit(const groupelu& g, blocavance& b, std::uint32_t posi, std::uint32_t taille,
                 descripteur cible) {
    copie c;
    const std::uint64_t fin = std::uint64_t{posi} + taille;
    if (taille == 0) {
        return c;
    }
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

void echececriture(const std::string& nom, const canal& erreurs) {
    std::fprintf(erreurs.f, "Erreur d'ecriture du fichier %s !!!\n", nom.c_str());
}

void rapportgarde(const std::string& nom, const canal& erreurs) {
    std::fprintf(erreurs.f, "Le fichier %s existe deja, il est garde !!!\n", nom.c_str());
}

void rapporttronque(const std::string& nom, std::uint64_t copies, std::uint32_t taille,
                    const canal& erreurs) {
    std::fprintf(erreurs.f, "Fichier %s tronque : %u octets sur %u !!!\n", nom.c_str(),
                 static_cast<unsigned>(copies), static_cast<unsigned>(taille));
}

// The member's bytes, one after the other, to the output: nothing is created, so its name
// does not matter; a wrapped size still does.
bool versortie(const groupelu& g, std::size_t i, const extraction& e) {
    const tablefichier& entree = g.bufferf[i];
    const std::string montre = affichable(entree.nomfichier, e.erreurs.terminal);
    if (taillerepliee(g.bufferf, i)) {
        echececriture(montre, e.erreurs);
        return false;
    }
    const copie c = copiemembre(g.lecture, entree.posi, entree.taille, e.sortie);
    if (c.erreur) {
        echececriture(montre, e.erreurs);
        return false;
    }
    if (c.copies < entree.taille) {
        rapporttronque(montre, c.copies, entree.taille, e.erreurs);
        return false;
    }
    return true;
}

// Writes member i to a file of its name, copied from the group file in pieces: nothing held in
// memory grows with the member's size, so a damaged entry that claims gigabytes costs nothing
// but the bytes the group file really has.
// existants: whether the member before had its name taken, and so whether this one's is
// likely to be.
bool extractfile(const groupelu& g, std::size_t i, const extraction& e, bool& existants,
                 blocavance& bloc) {
    const tablefichier& entree = g.bufferf[i];
    // The sizing pass has sized every member that this pass reaches.
    const std::uint32_t taillew = entree.taille;
    const char* nom = entree.nomfichier;
    const std::string montre = affichable(nom, e.erreurs.terminal);
    if (nomrefuseextraction(nom, systemewindows) || taillerepliee(g.bufferf, i)) {
        echececriture(montre, e.erreurs);
        return false;
    }
    descripteur filehandle2{};
    aparte a;
    if (e.aparte) {
        const nommage n = ouvreaparte(e.base, nom, g.id, e.chemins, e.remplace, existants, a);
        existants = a.existait;
        if (n == nommage::existe) {
            rapportgarde(montre, e.erreurs);
            return false;
        }
        if (n == nommage::echec) {
            echececriture(montre, e.erreurs);
            return false;
        }
        filehandle2 = a.f;
    } else if (!ouvremembre(e.base, nom, g.id, e.chemins, filehandle2)) {
        echececriture(montre, e.erreurs);
        return false;
    }
    if (e.journal.f) {
        std::fprintf(e.journal.f, "Extraction fichier %s\tPosition: %X\tTaille: %u octets\n",
                     affichable(nom, e.journal.terminal).c_str(),
                     static_cast<unsigned>(entree.posi), static_cast<unsigned>(taillew));
    }

    const copie c = taillew <= petitmembre
                        ? copiepetit(g, bloc, entree.posi, taillew, filehandle2)
                        : copiemembre(g.lecture, entree.posi, taillew, filehandle2);
    bool ecrit = !c.erreur;
    if (e.aparte && !ecrit) {
        abandonneaparte(a);
    } else if (e.aparte) {
        const nommage n = nommeaparte(a, e.remplace);
        existants = a.existait;
        if (n == nommage::existe) {
            rapportgarde(montre, e.erreurs);
            return false;
        }
        ecrit = n == nommage::fait;
    } else {
        ecrit = fermemembre(filehandle2) && ecrit;
        if (!ecrit) {
            retiremembre(e.base, nom, e.chemins);
        }
    }
    if (!ecrit) {
        echececriture(montre, e.erreurs);
        return false;
    }
    if (e.noms.f) {
        std::fprintf(e.noms.f, "%s\n", affichable(nom, e.noms.terminal).c_str());
    }
    if (c.copies < taillew) {
        rapporttronque(montre, c.copies, taillew, e.erreurs);
        return false;
    }
    return true;
}

} // namespace

bool extractgroup(const groupelu& g, const extraction& e) {
    bool tout = true;
    bool existants = false;
    blocavance bloc;
    for (int i = 0; i < g.nbfichier; ++i) {
        const std::size_t n = static_cast<std::size_t>(i);
        if (estsentinelle(g.bufferf[n]) || (e.choisis && !(*e.choisis)[n])) {
            continue;
        }
        const bool fait =
            e.sortiestandard ? versortie(g, n, e) : extractfile(g, n, e, existants, bloc);
        tout = fait && tout;
    }
    return tout;
}
