// sheafmount: a group file mounted as a read-only folder, through libsheaf and FUSE's
// low-level interface. The folder shows what `sheaf -x` would leave in an empty folder, and
// the subfolders that names with '/' ask for, which extraction does not make; reads
// splice the member's bytes from the archive's descriptor, so that the kernel copies and
// caches. The low-level interface keeps no table of its own of the names the kernel has
// looked up: a node's inode number is its index, and that is all the kernel is given.
#define FUSE_USE_VERSION 312

#include "console.h"
#include "sheaf.h"

#include <fuse_lowlevel.h>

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
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// One file or folder of the mount. The root is node 0; a node's inode number is its index + 1
// (FUSE_ROOT_ID for the root). 20 bytes, so that 65,534 members cost little more than their
// names.
struct noeud {
    std::uint32_t nom = 0;      // where its name starts in montage::noms
    std::uint32_t longueur = 0; // and its length
    std::uint32_t offset = 0;   // a file's data in the archive
    std::uint32_t taille = 0;   // the bytes present
    std::int32_t dossier = -1;  // a folder's entries in montage::enfants, -1 for a file
};

struct montage {
    int fd = -1;         // the archive as opened at mount time: what is served
    struct stat etat {}; // its mode and times
    std::vector<noeud> noeuds;
    std::string noms;                                // every node's name, one after the other
    std::vector<std::vector<std::uint32_t>> enfants; // each folder's, sorted by name
};

std::string_view nomde(const montage& m, const noeud& x) {
    return std::string_view(m.noms).substr(x.nom, x.longueur);
}

montage& etatmontage(fuse_req_t req) {
    return *static_cast<montage*>(fuse_req_userdata(req));
}

// The node of an inode number the kernel gives, or nullptr.
const noeud* noeudde(const montage& m, fuse_ino_t ino) {
    return ino >= 1 && ino <= m.noeuds.size() ? &m.noeuds[ino - 1] : nullptr;
}

// The child of folder d named nom, or -1.
long enfant(const montage& m, const noeud& d, std::string_view nom) {
    const std::vector<std::uint32_t>& e = m.enfants[static_cast<std::size_t>(d.dossier)];
    const auto p =
        std::lower_bound(e.begin(), e.end(), nom, [&](std::uint32_t i, std::string_view n) {
            return nomde(m, m.noeuds[i]) < n;
        });
    return p != e.end() && nomde(m, m.noeuds[*p]) == nom ? static_cast<long>(*p) : -1;
}

std::uint32_t ajoutenoeud(montage& m, std::string_view nom, bool dossier) {
    noeud x;
    x.nom = static_cast<std::uint32_t>(m.noms.size());
    x.longueur = static_cast<std::uint32_t>(nom.size());
    m.noms += nom;
    if (dossier) {
        x.dossier = static_cast<std::int32_t>(m.enfants.size());
        m.enfants.emplace_back();
    }
    m.noeuds.push_back(x);
    return static_cast<std::uint32_t>(m.noeuds.size() - 1);
}

// What sheaf -x leaves in an empty folder, and the folders on the way of names with '/',
// which it does not make: members whose names extraction refuses are left out, and so is a
// wrapped size; a later member of a name replaces an earlier one; a name whose folder part
// meets a file, or whose file meets a folder, cannot be written and is left out too. Each left
// out is named once on standard error. The archive's handle must stay open meanwhile: the
// paths looked up are views of its names.
void construit(const sheaf* a, montage& m) {
    const std::size_t n = sheaf_count(a);
    m.noeuds.reserve(n + 1);
    ajoutenoeud(m, "", true);
    // Every path made so far, as the member names spell it, to its node.
    std::unordered_map<std::string_view, std::uint32_t> parchemin;
    parchemin.reserve(n + 1);
    parchemin.emplace("", 0);
    // Paths that no name spells as they are ("a//b" is "a/b"), kept here.
    std::deque<std::string> normalises;
    const bool terminal = estterminal(stderr);
    const auto laisse = [&](const char* nom, const char* pourquoi) {
        std::fprintf(stderr, "Membre %s laisse de cote : %s !!!\n",
                     affichable(nom, terminal).c_str(), pourquoi);
    };
    std::vector<std::string_view> parts;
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
        parts.clear();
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
                const std::uint32_t nouveau = ajoutenoeud(m, parts[k], true);
                m.enfants[static_cast<std::size_t>(m.noeuds[ici].dossier)].push_back(nouveau);
                parchemin.emplace(dossier, nouveau);
                ici = nouveau;
            } else if (m.noeuds[p->second].dossier >= 0) {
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
        if (p != parchemin.end() && m.noeuds[p->second].dossier >= 0) {
            laisse(x.name, "un dossier porte son nom");
            continue;
        }
        // A later member of a name takes the earlier one's node, and its name is the same.
        const std::uint32_t f =
            p != parchemin.end() ? p->second : ajoutenoeud(m, parts.back(), false);
        m.noeuds[f].offset = x.offset;
        m.noeuds[f].taille = x.present;
        if (p == parchemin.end()) {
            m.enfants[static_cast<std::size_t>(m.noeuds[ici].dossier)].push_back(f);
            parchemin.emplace(nom, f);
        }
    }
    // Looked up by name: each folder's entries in byte order.
    for (std::vector<std::uint32_t>& e : m.enfants) {
        std::sort(e.begin(), e.end(), [&](std::uint32_t x, std::uint32_t y) {
            return nomde(m, m.noeuds[x]) < nomde(m, m.noeuds[y]);
        });
        e.shrink_to_fit();
    }
    m.noeuds.shrink_to_fit();
    m.noms.shrink_to_fit();
}

// The archive served never changes: the kernel may keep every name and every attribute.
constexpr double toujours = 86400;

void remplit(const montage& m, std::size_t n, struct stat* st) {
    const noeud& x = m.noeuds[n];
    std::memset(st, 0, sizeof *st);
    st->st_ino = n + 1;
    const mode_t lecture = m.etat.st_mode & 0444;
    // A folder may be gone through by whoever may read it.
    st->st_mode = x.dossier >= 0 ? (S_IFDIR | lecture | (lecture >> 2)) : (S_IFREG | lecture);
    st->st_nlink = x.dossier >= 0 ? 2 : 1;
    st->st_size = x.taille;
    st->st_uid = m.etat.st_uid;
    st->st_gid = m.etat.st_gid;
    st->st_mtim = m.etat.st_mtim;
    st->st_atim = m.etat.st_atim;
    st->st_ctim = m.etat.st_ctim;
    st->st_blksize = 1 << 20;
    st->st_blocks = (x.taille + 511) / 512;
}

void entree(const montage& m, std::size_t n, struct fuse_entry_param& e) {
    std::memset(&e, 0, sizeof e);
    e.ino = n + 1;
    e.attr_timeout = e.entry_timeout = toujours;
    remplit(m, n, &e.attr);
}

void commence(void*, struct fuse_conn_info* conn) {
    conn->max_readahead = 1 << 20;
    // Replies to reads spliced from the archive's descriptor: its pages go to the kernel's
    // reply without a copy through this process.
    conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
}

// The folder of an inode number the kernel gives; nullptr, the error replied, when there is
// none.
const noeud* dossierde(fuse_req_t req, const montage& m, fuse_ino_t ino) {
    const noeud* d = noeudde(m, ino);
    if (!d || d->dossier < 0) {
        fuse_reply_err(req, d ? ENOTDIR : ENOENT);
        return nullptr;
    }
    return d;
}

void cherche(fuse_req_t req, fuse_ino_t parent, const char* nom) {
    const montage& m = etatmontage(req);
    const noeud* d = dossierde(req, m, parent);
    if (!d) {
        return;
    }
    const long i = enfant(m, *d, nom);
    if (i < 0) {
        // Known absent for as long as the names are kept.
        struct fuse_entry_param e {};
        e.entry_timeout = toujours;
        fuse_reply_entry(req, &e);
        return;
    }
    struct fuse_entry_param e;
    entree(m, static_cast<std::size_t>(i), e);
    fuse_reply_entry(req, &e);
}

void attributs(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
    const montage& m = etatmontage(req);
    if (!noeudde(m, ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    remplit(m, ino - 1, &st);
    fuse_reply_attr(req, &st, toujours);
}

// A folder's entries from off on, as many as fit in taille bytes, each with its offset, so
// that the listing of a folder of 65,534 members goes out a page at a time. plus: with each
// entry's attributes, which the kernel keeps as if it had looked each one up.
void liste(fuse_req_t req, fuse_ino_t ino, size_t taille, off_t off, bool plus) {
    const montage& m = etatmontage(req);
    const noeud* d = dossierde(req, m, ino);
    if (!d) {
        return;
    }
    const std::vector<std::uint32_t>& e = m.enfants[static_cast<std::size_t>(d->dossier)];
    std::vector<char> tampon(taille);
    std::size_t pris = 0;
    const std::size_t total = e.size() + 2;
    std::string nom;
    for (std::size_t k = static_cast<std::size_t>(std::max<off_t>(off, 0)); k < total; ++k) {
        // ".." is shown as the folder itself: the kernel answers it from its own tree.
        const std::size_t i = k < 2 ? ino - 1 : e[k - 2];
        nom = k == 0 ? "." : k == 1 ? ".." : std::string(nomde(m, m.noeuds[i]));
        std::size_t n;
        if (plus) {
            struct fuse_entry_param p;
            entree(m, i, p);
            if (k < 2) {
                // Not looked up: the kernel takes no reference to these two.
                p.ino = 0;
            }
            n = fuse_add_direntry_plus(req, tampon.data() + pris, taille - pris, nom.c_str(), &p,
                                       static_cast<off_t>(k + 1));
        } else {
            struct stat st;
            remplit(m, i, &st);
            n = fuse_add_direntry(req, tampon.data() + pris, taille - pris, nom.c_str(), &st,
                                  static_cast<off_t>(k + 1));
        }
        if (n > taille - pris) {
            break;
        }
        pris += n;
    }
    fuse_reply_buf(req, tampon.data(), pris);
}

void listesimple(fuse_req_t req, fuse_ino_t ino, size_t taille, off_t off, struct fuse_file_info*) {
    liste(req, ino, taille, off, false);
}

void listeplus(fuse_req_t req, fuse_ino_t ino, size_t taille, off_t off, struct fuse_file_info*) {
    liste(req, ino, taille, off, true);
}

void ouvre(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    const montage& m = etatmontage(req);
    const noeud* x = noeudde(m, ino);
    if (!x) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (x->dossier >= 0) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    // The kernel keeps the pages across opens: the bytes never change.
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

// All of n bytes of the archive from pos into the pipe, which holds them: false when the file
// ends first (cut since it was mounted) or the splice fails.
bool versletuyau(int fd, off_t pos, int tuyau, std::size_t n) {
    while (n > 0) {
        const ssize_t k = splice(fd, &pos, tuyau, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return false;
        }
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// The same into memory.
bool verslamemoire(int fd, off_t pos, char* octets, std::size_t n) {
    while (n > 0) {
        const ssize_t k = pread(fd, octets, n, pos);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return false;
        }
        octets += k;
        pos += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// The member's bytes from off, spliced from the archive's descriptor into a pipe of this
// request's own, which the reply is then spliced from, with no copy through this process.
// Only whole replies go out: a short one would tell the kernel that the file ends there, and a
// cat of an archive cut since it was mounted would end early with status 0; it gets EIO. Where
// no pipe of the size can be had (past the system's largest pipe: 1 MiB read off a page's edge
// needs 1 MiB and a page), or no pipe at all, the bytes go through memory.
void lit(fuse_req_t req, fuse_ino_t ino, size_t taille, off_t off, struct fuse_file_info*) {
    const montage& m = etatmontage(req);
    const noeud* x = noeudde(m, ino);
    if (!x || x->dossier >= 0) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    std::size_t n = 0;
    if (off >= 0 && static_cast<std::uint64_t>(off) < x->taille) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(taille, x->taille - off));
    }
    if (n == 0) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    const off_t depuis = static_cast<off_t>(x->offset) + off;
    // What FUSE_BUFVEC_INIT makes, spelled out: the macro is a C compound literal.
    struct fuse_bufvec v {};
    v.count = 1;
    v.buf[0].size = n;
    int tuyau[2] = {-1, -1};
    std::vector<char> octets;
    bool entier;
    // A pipe holds whole pages: bytes that do not start on a page's edge take one page more.
    const long page = sysconf(_SC_PAGESIZE);
    const int place = static_cast<int>(static_cast<long>(n) + depuis % page);
    if (pipe2(tuyau, O_CLOEXEC | O_NONBLOCK) == 0 &&
        fcntl(tuyau[1], F_SETPIPE_SZ, place) >= place) {
        entier = versletuyau(m.fd, depuis, tuyau[1], n);
        v.buf[0].flags = FUSE_BUF_IS_FD;
        v.buf[0].fd = tuyau[0];
    } else {
        octets.resize(n);
        entier = verslamemoire(m.fd, depuis, octets.data(), n);
        v.buf[0].mem = octets.data();
    }
    if (entier) {
        fuse_reply_data(req, &v, FUSE_BUF_SPLICE_MOVE);
    } else {
        fuse_reply_err(req, EIO);
    }
    for (const int t : tuyau) {
        if (t >= 0) {
            close(t);
        }
    }
}

void volume(fuse_req_t req, fuse_ino_t) {
    const montage& m = etatmontage(req);
    struct statvfs s {};
    s.f_bsize = s.f_frsize = 512;
    s.f_blocks = static_cast<fsblkcnt_t>((m.etat.st_size + 511) / 512);
    s.f_files = m.noeuds.size();
    s.f_namemax = 255;
    s.f_flag = ST_RDONLY;
    fuse_reply_statfs(req, &s);
}

struct arguments {
    const char* archive = nullptr;
    const char* point = nullptr;
    bool aide = false;
    bool version = false;
};

enum { cleaide, cleversion };

// Asked for before any other argument is looked at; FUSE's own -h and -V are these too.
const struct fuse_opt reconnues[] = {FUSE_OPT_KEY("-h", cleaide), FUSE_OPT_KEY("--help", cleaide),
                                     FUSE_OPT_KEY("-V", cleversion),
                                     FUSE_OPT_KEY("--version", cleversion), FUSE_OPT_END};

int argument(void* donnees, const char* arg, int cle, struct fuse_args*) {
    auto& a = *static_cast<arguments*>(donnees);
    if (cle == cleaide || cle == cleversion) {
        (cle == cleaide ? a.aide : a.version) = true;
        return 0;
    }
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
    std::fprintf(stderr, "Argument de trop : %s !!!\n",
                 affichable(arg, estterminal(stderr)).c_str());
    return -1;
}

const char* const syntaxe =
    "Syntaxe : sheafmount [-f] [-o option[,option]...] archive point_de_montage\n"
    "          sheafmount -h | --help | --version\n";

const char* const aide =
    "sheafmount montre les membres d'un fichier group comme les fichiers d'un dossier,\n"
    "en lecture seule, jusqu'a fusermount3 -u point_de_montage.\n"
    "\n"
    "  -f                    reste au premier plan ; SIGINT, SIGTERM ou SIGHUP demontent\n"
    "  -o OPTION[,OPTION]... options de FUSE, comme mount.fuse3(8) les prend\n"
    "  -h, --help            cette aide\n"
    "      --version         la version\n"
    "\n";

// The archive's path as FUSE's option parser gives it back: unescaped, a ',' would end the
// fsname option and start another (an archive named x,allow_other would be mounted with
// allow_other), and a backslash would escape what follows it.
std::string echappe(std::string_view chemin) {
    std::string texte;
    for (const char c : chemin) {
        if (c == ',' || c == '\\') {
            texte += '\\';
        }
        texte += c;
    }
    return texte;
}

// Everything that comes before mounting: the archive opened and read, the mount point
// looked at, the tree built; 0, or 1 with its line printed, as sheaf words it.
int prepare(const arguments& a, montage& m) {
    const bool terminal = estterminal(stderr);
    const std::string archive = affichable(a.archive, terminal);
    m.fd = open(a.archive, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (m.fd < 0 || fstat(m.fd, &m.etat) != 0) {
        std::fprintf(stderr, "Erreur d'acces au fichier %s : %s !!!\n", archive.c_str(),
                     raison(errno));
        return 1;
    }
    sheaf* lu = nullptr;
    const int status = sheaf_open_fd(m.fd, &lu);
    if (status == SHEAF_ETRUNCATED) {
        std::fprintf(stderr, "Le fichier %s finit dans son repertoire : archive illisible !!!\n",
                     archive.c_str());
        return 1;
    }
    if (status == SHEAF_EINVAL) {
        std::fprintf(stderr, "Le fichier %s n'est pas un fichier ordinaire !!!\n", archive.c_str());
        return 1;
    }
    if (status == SHEAF_ENOTGROUP) {
        // The rule it breaks, as the check words it.
        std::string regle;
        sheaf_check(
            a.archive,
            [](const sheaf_finding* f, void* c) {
                *static_cast<std::string*>(c) = f->text;
                return 1;
            },
            &regle);
        std::fprintf(stderr, "Le fichier %s n'est pas un fichier group : %s !!!\n", archive.c_str(),
                     regle.c_str());
        return 1;
    }
    if (status != SHEAF_OK) {
        std::fprintf(stderr, "Erreur d'acces au fichier %s : %s !!!\n", archive.c_str(),
                     raison(status == SHEAF_ENOMEM ? ENOMEM : errno));
        return 1;
    }
    struct stat point {};
    if (stat(a.point, &point) != 0 || !S_ISDIR(point.st_mode)) {
        std::fprintf(stderr, "Le point de montage %s n'existe pas ou n'est pas un dossier !!!\n",
                     affichable(a.point, terminal).c_str());
        sheaf_close(lu);
        return 1;
    }
    construit(lu, m);
    // The tree holds all it needs of the directory; the descriptor is all the reads need.
    sheaf_close(lu);
    return 0;
}

// Mounts, serves until unmounted or told to stop (SIGTERM, SIGINT, SIGHUP: the folder is
// unmounted on the way out, as cleanly as by fusermount3 -u), and says whether it all went
// well.
bool sert(struct fuse_args& args, montage& m) {
    struct fuse_cmdline_opts opts {};
    if (fuse_parse_cmdline(&args, &opts) != 0 || !opts.mountpoint) {
        std::fputs(syntaxe, stderr);
        std::free(opts.mountpoint);
        return false;
    }
    struct fuse_lowlevel_ops ops {};
    ops.init = commence;
    ops.lookup = cherche;
    ops.getattr = attributs;
    ops.readdir = listesimple;
    ops.readdirplus = listeplus;
    ops.open = ouvre;
    ops.read = lit;
    ops.statfs = volume;
    bool bon = false;
    struct fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, &m);
    if (se && fuse_set_signal_handlers(se) == 0) {
        if (fuse_session_mount(se, opts.mountpoint) == 0) {
            if (fuse_daemonize(opts.foreground) == 0) {
                struct fuse_loop_config* boucle = fuse_loop_cfg_create();
                if (boucle) {
                    fuse_loop_cfg_set_clone_fd(boucle, static_cast<unsigned>(opts.clone_fd));
                    // Unset unless -o max_idle_threads says (UINT_MAX): the loop's own
                    // default then, without libfuse's complaint about the value.
                    if (opts.max_idle_threads != UINT_MAX) {
                        fuse_loop_cfg_set_idle_threads(boucle, opts.max_idle_threads);
                    }
                    fuse_loop_cfg_set_max_threads(boucle, opts.max_threads);
                    // The loop's status is the signal's number when one of those ended it.
                    bon = (opts.singlethread ? fuse_session_loop(se)
                                             : fuse_session_loop_mt(se, boucle)) >= 0;
                    fuse_loop_cfg_destroy(boucle);
                }
            }
            fuse_session_unmount(se);
        }
        fuse_remove_signal_handlers(se);
    }
    if (se) {
        fuse_session_destroy(se);
    }
    std::free(opts.mountpoint);
    return bon;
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
    if (fuse_opt_parse(&args, &a, reconnues, argument) != 0) {
        std::fputs(syntaxe, stderr);
        return fin(1);
    }
    if (a.aide || a.version) {
        if (a.aide) {
            std::fputs(aide, stdout);
            std::fputs(syntaxe, stdout);
        } else {
            std::printf("sheafmount %s\n", sheaf_version());
        }
        return fin(std::fflush(stdout) == 0 ? 0 : 1);
    }
    if (!a.archive || !a.point) {
        std::fputs(syntaxe, stderr);
        return fin(1);
    }
    if (prepare(a, m) != 0) {
        return fin(1);
    }
    // Read-only for the kernel: every write, create, rename or removal fails with EROFS. And
    // the kernel checks each access against the modes and owners shown, the archive's: with
    // allow_other, a root-only archive stays root-only.
    // After the options given, so that none undoes them, but before a "--" (an archive named
    // -x.grp comes after one), where they would be taken for the mount point.
    int ici = args.argc;
    for (int i = 1; i < args.argc; ++i) {
        if (std::strcmp(args.argv[i], "--") == 0) {
            ici = i;
            break;
        }
    }
    fuse_opt_insert_arg(&args, ici, "-oro,default_permissions");
    const std::string nom = "-ofsname=" + echappe(a.archive) + ",subtype=sheaf";
    fuse_opt_insert_arg(&args, ici + 1, nom.c_str());
    return fin(sert(args, m) ? 0 : 1);
}
