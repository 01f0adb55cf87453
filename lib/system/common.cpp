// What the system layer does the same way on every platform, over its own calls.
#include "system/system.h"

#include <algorithm>
#include <cerrno>
#include <vector>

std::size_t lisbloc(descripteur source, std::uint64_t debut, void* octets, std::size_t n,
                    bool& erreur) {
    std::size_t lus = 0;
    erreur = false;
    while (lus < n) {
        const std::int64_t k =
            lisune(source, debut + lus, static_cast<char*>(octets) + lus, n - lus);
        if (k <= 0) {
            erreur = k < 0;
            break;
        }
        lus += static_cast<std::size_t>(k);
    }
    return lus;
}

copie copieboucle(descripteur source, std::uint64_t debut, std::uint64_t taille, descripteur cible,
                  const arret* stop) {
    copie c;
    std::vector<unsigned char> tampon(
        static_cast<std::size_t>(std::min<std::uint64_t>(taille, taillebloc)));
    while (c.copies < taille) {
        if (stop && *stop != 0) {
            c.arrete = true;
            return c;
        }
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(taille - c.copies, tampon.size()));
        const std::size_t lu = lisbloc(source, debut + c.copies, tampon.data(), n, c.erreur);
        if (lu > 0 && !ecrittout(cible, tampon.data(), lu)) {
            c.erreur = true;
            return c;
        }
        c.copies += lu;
        if (c.erreur || lu < n) {
            return c;
        }
    }
    return c;
}

ouverture ouvertureetat(descripteur d, descripteur& ouvert, etatfichier& etat, bool dossierpermis) {
    if (d == descripteurnul) {
        return ouverture::echec;
    }
    if (!etatdescripteur(d, etat)) {
        const int erreur = errno;
        fermedescripteur(d);
        errno = erreur;
        return ouverture::echec;
    }
    if (!etat.ordinaire && !(dossierpermis && etat.dossier)) {
        fermedescripteur(d);
        return ouverture::pasordinaire;
    }
    ouvert = d;
    return ouverture::fait;
}
