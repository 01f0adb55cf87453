// The French words a failure is told in, for every client: the tools print them after
// "... : ", the page and the modules show them beside a member. One table, so that a reason
// reads the same wherever it is shown.
#include <cerrno>
#include <cstring>

#include "sheaf.h"

namespace libsheaf {
namespace {

const char* system_reason(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return "fichier introuvable";
    case EACCES:
    case EPERM:
        return "acces refuse";
    case EROFS:
        return "systeme de fichiers en lecture seule";
    case EISDIR:
        return "c'est un dossier";
    case ENOSPC:
        return "disque plein";
    case ENAMETOOLONG:
        return "nom trop long";
    case ELOOP:
        return "trop de liens symboliques";
    case EMLINK:
        return "trop de liens";
    case EIO:
        return "erreur d'entree-sortie";
    case EBUSY:
        return "fichier utilise par un autre programme";
    case EBADF:
        return "descripteur de fichier ferme";
    case EFBIG:
        return "fichier trop gros pour ce systeme de fichiers";
#ifdef EDQUOT
    case EDQUOT:
        return "quota de disque depasse";
#endif
    case EPIPE:
        return "tube ferme par son lecteur";
    case EEXIST:
        return "un fichier qui n'est pas a remplacer a ce nom";
    case EINVAL:
        return "refuse par le systeme de fichiers";
    case ENOMEM:
        return "memoire epuisee";
    default:
        // The system's own text for the others.
        return std::strerror(error);
    }
}

} // namespace
} // namespace libsheaf

const char* sheaf_failure_reason(int status, int system_error, int of_member) {
    switch (status) {
    case SHEAF_ESYSTEM:
        return libsheaf::system_reason(system_error);
    case SHEAF_ENOMEM:
        return libsheaf::system_reason(ENOMEM);
    case SHEAF_ENAME:
        return "nom de fichier refuse sur ce systeme";
    case SHEAF_ETOOBIG:
        return of_member ? "taille repliee, l'entree suivante commence avant ce membre"
                         : "l'archive passerait les limites du format";
    case SHEAF_EINVAL:
        return "ce n'est pas un fichier ordinaire";
    default:
        return "echec de la bibliotheque";
    }
}
