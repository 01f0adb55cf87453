// sheafmount: a group file mounted as a read-only folder, through libsheaf and FUSE. The
// folder shows what `sheaf -x` would leave in an empty folder; reads hand the kernel the
// archive's descriptor and the member's offset, so that the kernel copies and caches.
#define FUSE_USE_VERSION 31

#include "sheaf.h"

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// One file or folder of the mount. The root is node 0; a node's inode number is its index + 1.
struct noeud {
    std::string nom;
    bool dossier = false;
    std::uint32_t offset = 0;           // a file's data in the archive
    std::uint32_t taille = 0;           // the bytes present
    std::vector<std::uint32_t> enfants; // a folder's, sorted by name
};

struct montage {
    int fd = -1;               // the archive as opened at mount time: what is served
    struct stat etat {};       // its mode and times
    std::vector<noeud> noeuds; // the tree
};

montage& etatmontage() {
    return *static_cast<montage*>(fuse_get_context()->private_data);
}

// The child of folder d named nom, or -1.
long enfant(const montage& m, const noeud& d, std::string_view nom) {
    const auto p =
        std::lower_bound(d.enfants.begin(), d.enfants.end(), nom,
                         [&](std::uint32_t i, std::string_view n) { return m.noeuds[i].nom < n; });
    return p != d.enfants.end() && m.noeuds[*p].nom == nom ? static_cast<long>(*p) : -1;
}

long trouve(const montage& m, const char* chemin) {
    long ici = 0;
    std::string_view reste = chemin;
    while (!reste.empty() && ici >= 0) {
        const std::size_t coupe = reste.find('/');
        const std::string_view composant = reste.substr(0, coupe);
        reste = coupe == std::string_view::npos ? std::string_view() : reste.substr(coupe + 1);
        if (composant.empty()) {
            continue;
        }
        const noeud& n = m.noeuds[static_cast<std::size_t>(ici)];
        ici = n.dossier ? enfant(m, n, composant) : -1;
    }
    return ici;
}

// What sheaf -x leaves in an empty folder: members whose names extraction refuses are left
// out, and so is a wrapped size; a later member of a name replaces an earlier one; a name
// whose folder part meets a file, or whose file meets a folder, cannot be written and is left
// out too. Each left out is named once on standard error. The archive's handle must stay
// open meanwhile: the paths looked up are views of its names.
void construit(const sheaf* a, montage& m) {
    const std::size_t n = sheaf_count(a);
    m.noeuds.reserve(n + 1);
    m.noeuds.assign(1, noeud{});
    m.noeuds[0].dossier = true;
    // Every path made so far, as the member names spell it, to its node.
    std::unordered_map<std::string_view, std::uint32_t> parchemin;
    parchemin.reserve(n + 1);
    parchemin.emplace("", 0);
    // Paths that no name spells as they are ("a//b" is "a/b"), kept here.
    std::deque<std::string> normalises;
    const auto laisse = [](const char* nom, const char* pourquoi) {
        std::fprintf(stderr, "Membre %s laisse de cote : %s !!!\n", nom, pourquoi);
    };
    for (std::size_t i = 0; i < n; ++i) {
        sheaf_member x;
        sheaf_member_at(a, i, &x);
        if (x.refused) {
            laisse(x.name, "nom refuse a l'extraction");
            continue;
        }
        if (std::uint64_t{x.offset} + x.size > 0xFFFFFFFFu) {
            laisse(x.name, "taille repliee");
            continue;
        }
        // The components, empty ones and "." dropped as extraction drops them.
        std::vector<std::string_view> parts;
        std::string_view reste = x.name;
        bool net = true; // the name spells its path as it is
        bool dernierevide = false;
        for (;;) {
            const std::size_t coupe = reste.find('/');
            const std::string_view c = reste.substr(0, coupe);
            dernierevide = c.empty() || c == ".";
            if (dernierevide) {
                net = false;
            } else {
                parts.push_back(c);
            }
            if (coupe == std::string_view::npos) {
                break;
            }
            reste = reste.substr(coupe + 1);
        }
        if (dernierevide || parts.empty()) {
            laisse(x.name, "nom de dossier");
            continue;
        }
        std::string_view nom = x.name;
        if (!net) {
            std::string propre;
            for (const std::string_view c : parts) {
                propre += (propre.empty() ? "" : "/") + std::string(c);
            }
            normalises.push_back(std::move(propre));
            nom = normalises.back();
        }
        // Each folder on the way, made where it is missing; a file there stops the member.
        std::uint32_t ici = 0;
        std::size_t fin = 0;
        bool possible = true;
        for (std::size_t k = 0; k + 1 < parts.size() && possible; ++k) {
            fin += parts[k].size() + (k > 0 ? 1 : 0);
            const std::string_view dossier = nom.substr(0, fin);
            const auto p = parchemin.find(dossier);
            if (p == parchemin.end()) {
                noeud d;
                d.nom = parts[k];
                d.dossier = true;
                const auto nouveau = static_cast<std::uint32_t>(m.noeuds.size());
                m.noeuds.push_back(std::move(d));
                m.noeuds[ici].enfants.push_back(nouveau);
                parchemin.emplace(dossier, nouveau);
                ici = nouveau;
            } else if (m.noeuds[p->second].dossier) {
                ici = p->second;
            } else {
                possible = false;
            }
        }
        if (!possible) {
            laisse(x.name, "un fichier se trouve sur son chemin");
            continue;
        }
        const auto p = parchemin.find(nom);
        if (p != parchemin.end() && m.noeuds[p->second].dossier) {
            laisse(x.name, "un dossier porte son nom");
            continue;
        }
        noeud f;
        f.nom = parts.back();
        f.offset = x.offset;
        f.taille = x.present;
        if (p != parchemin.end()) {
            m.noeuds[p->second] = std::move(f);
        } else {
            const auto nouveau = static_cast<std::uint32_t>(m.noeuds.size());
            m.noeuds.push_back(std::move(f));
            m.noeuds[ici].enfants.push_back(nouveau);
            parchemin.emplace(nom, nouveau);
        }
    }
    // Looked up by name: each folder's entries in byte order.
    for (noeud& d : m.noeuds) {
        std::sort(d.enfants.begin(), d.enfants.end(), [&](std::uint32_t x, std::uint32_t y) {
            return m.noeuds[x].nom < m.noeuds[y].nom;
        });
        d.enfants.shrink_to_fit();
    }
}

void remplit(const montage& m, std::size_t n, struct stat* st) {
    const noeud& x = m.noeuds[n];
    std::memset(st, 0, sizeof *st);
    st->st_ino = n + 1;
    const mode_t lecture = m.etat.st_mode & 0444;
    // A folder may be gone through by whoever may read it.
    st->st_mode = x.dossier ? (S_IFDIR | lecture | (lecture >> 2)) : (S_IFREG | lecture);
    st->st_nlink = x.dossier ? 2 : 1;
    st->st_size = x.taille;
    st->st_uid = m.etat.st_uid;
    st->st_gid = m.etat.st_gid;
    st->st_mtim = m.etat.st_mtim;
    st->st_atim = m.etat.st_atim;
    st->st_ctim = m.etat.st_ctim;
    st->st_blksize = 1 << 20;
    st->st_blocks = (x.taille + 511) / 512;
}

void* commence(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    // The archive served never changes: the kernel may keep every page and every name.
    cfg->use_ino = 1;
    cfg->kernel_cache = 1;
    cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = 86400;
    conn->max_readahead = 1 << 20;
    return fuse_get_context()->private_data;
}

int attributs(const char* chemin, struct stat* st, struct fuse_file_info*) {
    const montage& m = etatmontage();
    const long n = trouve(m, chemin);
    if (n < 0) {
        return -ENOENT;
    }
    remplit(m, static_cast<std::size_t>(n), st);
    return 0;
}

// A folder's entries from off on, each with its offset, so that the listing of a folder of
// 65,534 members goes out a page at a time instead of being gathered whole first.
int liste(const char* chemin, void* tampon, fuse_fill_dir_t ajoute, off_t off,
          struct fuse_file_info*, enum fuse_readdir_flags) {
    const montage& m = etatmontage();
    const long n = trouve(m, chemin);
    if (n < 0) {
        return -ENOENT;
    }
    const noeud& d = m.noeuds[static_cast<std::size_t>(n)];
    if (!d.dossier) {
        return -ENOTDIR;
    }
    const std::size_t total = d.enfants.size() + 2;
    for (std::size_t k = static_cast<std::size_t>(std::max<off_t>(off, 0)); k < total; ++k) {
        struct stat st;
        const char* nom = k == 0 ? "." : k == 1 ? ".." : nullptr;
        if (!nom) {
            const std::uint32_t i = d.enfants[k - 2];
            remplit(m, i, &st);
            nom = m.noeuds[i].nom.c_str();
        } else {
            remplit(m, static_cast<std::size_t>(n), &st);
        }
        if (ajoute(tampon, nom, &st, static_cast<off_t>(k + 1), FUSE_FILL_DIR_PLUS) != 0) {
            break;
        }
    }
    return 0;
}

int ouvre(const char* chemin, struct fuse_file_info* fi) {
    const montage& m = etatmontage();
    const long n = trouve(m, chemin);
    if (n < 0) {
        return -ENOENT;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        return -EROFS;
    }
    fi->fh = static_cast<std::uint64_t>(n);
    fi->keep_cache = 1;
    return 0;
}

// The member's bytes from off, as the archive's descriptor and offset: the kernel copies them
// (splice) into the reply, and nothing passes through this process.
int lit(const char*, struct fuse_bufvec** sortie, size_t taille, off_t off,
        struct fuse_file_info* fi) {
    const montage& m = etatmontage();
    const noeud& x = m.noeuds[fi->fh];
    std::size_t n = 0;
    if (off >= 0 && static_cast<std::uint64_t>(off) < x.taille) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(taille, x.taille - off));
    }
    auto* v = static_cast<struct fuse_bufvec*>(std::malloc(sizeof(struct fuse_bufvec)));
    if (!v) {
        return -ENOMEM;
    }
    // What FUSE_BUFVEC_INIT makes, spelled out: the macro is a C compound literal.
    *v = fuse_bufvec{};
    v->count = 1;
    v->buf[0].size = n;
    v->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    v->buf[0].fd = m.fd;
    v->buf[0].pos = static_cast<off_t>(x.offset) + off;
    *sortie = v;
    return 0;
}

struct arguments {
    const char* archive = nullptr;
    const char* point = nullptr;
};

int argument(void* donnees, const char* arg, int cle, struct fuse_args*) {
    auto& a = *static_cast<arguments*>(donnees);
    if (cle != FUSE_OPT_KEY_NONOPT) {
        return 1;
    }
    if (!a.archive) {
        a.archive = arg;
        return 0; // not FUSE's
    }
    if (!a.point) {
        a.point = arg;
        return 1;
    }
    std::fprintf(stderr, "Argument de trop : %s !!!\n", arg);
    return -1;
}

const char* const syntaxe =
    "Syntaxe : sheafmount [-f] [-o option[,option]...] archive point_de_montage\n";

// Everything that comes before mounting: the archive opened and read, the mount point
// looked at, the tree built; 0, or 1 with its line printed.
int prepare(const arguments& a, montage& m) {
    m.fd = open(a.archive, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (m.fd < 0 || fstat(m.fd, &m.etat) != 0) {
        std::fprintf(stderr, "Erreur d'acces au fichier %s : %s !!!\n", a.archive,
                     std::strerror(errno));
        return 1;
    }
    sheaf* archive = nullptr;
    const int status = sheaf_open_fd(m.fd, &archive);
    if (status == SHEAF_ETRUNCATED) {
        std::fprintf(stderr, "Le fichier %s finit dans son repertoire : archive illisible !!!\n",
                     a.archive);
        return 1;
    }
    if (status != SHEAF_OK) {
        std::fprintf(stderr, "Le fichier %s n'est pas une archive lisible : %s !!!\n", a.archive,
                     status == SHEAF_ESYSTEM ? std::strerror(errno) : sheaf_strerror(status));
        return 1;
    }
    struct stat point {};
    if (stat(a.point, &point) != 0 || !S_ISDIR(point.st_mode)) {
        std::fprintf(stderr, "Le point de montage %s n'existe pas ou n'est pas un dossier !!!\n",
                     a.point);
        sheaf_close(archive);
        return 1;
    }
    construit(archive, m);
    // The tree holds all it needs of the directory; the descriptor is all the reads need.
    sheaf_close(archive);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    arguments a;
    montage m;
    const auto fin = [&](int status) {
        fuse_opt_free_args(&args);
        if (m.fd >= 0) {
            close(m.fd);
        }
        return status;
    };
    if (fuse_opt_parse(&args, &a, nullptr, argument) != 0 || !a.archive || !a.point) {
        std::fputs(syntaxe, stderr);
        return fin(1);
    }
    if (prepare(a, m) != 0) {
        return fin(1);
    }
    // Read-only for the kernel: every write, create, rename or removal fails with EROFS.
    fuse_opt_add_arg(&args, "-oro");
    const std::string nom = std::string("-ofsname=") + a.archive + ",subtype=sheaf";
    fuse_opt_add_arg(&args, nom.c_str());
    struct fuse_operations ops {};
    ops.init = commence;
    ops.getattr = attributs;
    ops.readdir = liste;
    ops.open = ouvre;
    ops.read_buf = lit;
    return fin(fuse_main(args.argc, args.argv, &ops, &m) == 0 ? 0 : 1);
}
