// sheafmount: the command line.

#include "mount.h"

namespace sheafmount {

// ---- The command line --------------------------------------------------------------------

enum {
    key_help,
    key_version,
    key_rw,
    key_recover,
    key_commit,
    key_no_wait,
    key_unmount,
    key_view,
    key_replay,
    key_drop,
    key_commit_on_fsync
};

// Asked for before any other argument is looked at; FUSE's own -h and -V are these too.
const struct fuse_opt known_options[] = {FUSE_OPT_KEY("-h", key_help),
                                         FUSE_OPT_KEY("--help", key_help),
                                         FUSE_OPT_KEY("-V", key_version),
                                         FUSE_OPT_KEY("--version", key_version),
                                         FUSE_OPT_KEY("rw", key_rw),
                                         FUSE_OPT_KEY("recover", key_recover),
                                         FUSE_OPT_KEY("--commit", key_commit),
                                         FUSE_OPT_KEY("--no-wait", key_no_wait),
                                         FUSE_OPT_KEY("-u", key_unmount),
                                         FUSE_OPT_KEY("view", key_view),
                                         FUSE_OPT_KEY("replay", key_replay),
                                         FUSE_OPT_KEY("--drop", key_drop),
                                         FUSE_OPT_KEY("commit_on_fsync", key_commit_on_fsync),
                                         FUSE_OPT_END};

int on_argument(void* data, const char* arg, int key, struct fuse_args*) {
    auto& given = *static_cast<arguments*>(data);
    if (key == key_help || key == key_version) {
        (key == key_help ? given.help : given.version) = true;
        return 0;
    }
    // The mount's own, which FUSE is not given.
    bool* const own[] = {nullptr,       nullptr,        &given.writable,       &given.recover,
                         &given.commit, &given.no_wait, &given.unmount,        &given.view,
                         &given.replay, &given.drop,    &given.commit_on_fsync};
    if (key >= key_rw && key <= key_commit_on_fsync) {
        *own[key] = true;
        return 0;
    }
    if (key != FUSE_OPT_KEY_NONOPT) {
        return 1;
    }
    if (!given.archive) {
        given.archive = arg;
        return 0; // not FUSE's
    }
    if (!given.mount_point) {
        given.mount_point = arg;
        return 1;
    }
    std::fprintf(stderr, "Argument de trop : %s !!!\n",
                 displayable(arg, is_terminal(stderr)).c_str());
    return -1;
}

extern const char* const usage_text;
const char* const usage_text =
    "Syntaxe : sheafmount [-f] [-o option[,option]...] archive point_de_montage\n"
    "          sheafmount --commit point_de_montage\n"
    "          sheafmount -u point_de_montage\n"
    "          sheafmount --drop archive\n"
    "          sheafmount -h | --help | --version\n";

const char* const help_text =
    "sheafmount montre les membres d'un fichier group comme les fichiers d'un dossier,\n"
    "en lecture seule, jusqu'a fusermount3 -u point_de_montage.\n"
    "\n"
    "  -f                    reste au premier plan ; SIGINT, SIGTERM ou SIGHUP demontent\n"
    "  -o OPTION[,OPTION]... options de FUSE, comme mount.fuse3(8) les prend\n"
    "  -o rw                 en ecriture : les modifications, gardees a cote de l'archive,\n"
    "                        sont validees d'un coup au demontage\n"
    "  -o recover            avec rw, reprend les modifications d'un montage interrompu\n"
    "  -o view               montre, en lecture seule, l'archive et les modifications\n"
    "                        gardees, sans rien valider\n"
    "  -o replay             les reprend sur l'archive telle qu'elle est (avec rw ou view)\n"
    "      --drop            abandonne les modifications gardees pour l'archive\n"
    "  -o commit_on_fsync    avec rw, un fsync du dossier racine valide aussi\n"
    "      --commit          valide aussitot les modifications d'un montage en ecriture\n"
    "  -u                    demonte, attend la fin de la validation, et finit de meme\n"
    "      --no-wait         une validation echoue aussitot si un autre changement tient\n"
    "                        l'archive\n"
    "  -h, --help            cette aide\n"
    "      --version         la version\n"
    "\n";

// The archive's path as FUSE's option parser gives it back: unescaped, a ',' would end the
// fsname option and start another (an archive named x,allow_other would be mounted with
// allow_other), and a backslash would escape what follows it.
std::string escape_option(std::string_view path) {
    std::string text;
    for (const char c : path) {
        if (c == ',' || c == '\\') {
            text += '\\';
        }
        text += c;
    }
    return text;
}

// The mount's own options, after the options given, so that none undoes them, but before a
// "--" (an archive named -x.grp comes after one), where they would be taken for the mount
// point. Read-only for the kernel unless writable: every write, create, rename or removal
// then fails with EROFS.
// And the kernel checks each access against the modes and owners shown, the archive's: with
// allow_other, a root-only archive stays root-only.
void add_own_options(struct fuse_args& args, const char* archive, bool writable) {
    int at = args.argc;
    for (int i = 1; i < args.argc; ++i) {
        if (std::strcmp(args.argv[i], "--") == 0) {
            at = i;
            break;
        }
    }
    fuse_opt_insert_arg(&args, at, writable ? "-odefault_permissions" : "-oro,default_permissions");
    const std::string source = "-ofsname=" + escape_option(archive) + ",subtype=sheaf";
    fuse_opt_insert_arg(&args, at + 1, source.c_str());
}

} // namespace sheafmount

using namespace sheafmount;

int main(int argc, char** argv) {
    owned_arguments command_line(argc, argv);
    struct fuse_args& args = command_line.args;
    arguments given;
    if (fuse_opt_parse(&args, &given, known_options, on_argument) != 0) {
        std::fputs(usage_text, stderr);
        return 1;
    }
    if (given.help) {
        std::fputs(help_text, stdout);
        std::fputs(usage_text, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (given.version) {
        std::printf("sheafmount %s\n", sheaf_version());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    const bool client = given.commit || given.unmount || given.drop;
    if (!given.archive || (!given.mount_point && !client) || (client && given.mount_point) ||
        (given.commit + given.unmount + given.drop > 1)) {
        // With -u the one name given is the mount point.
        const char* missing =
            !given.archive ? (given.unmount ? "point de montage manquant" : "archive manquante")
            : !given.mount_point && !client ? "point de montage manquant"
                                            : nullptr;
        if (missing) {
            std::fprintf(stderr, "Syntaxe incomplete : %s !!!\n", missing);
        }
        std::fputs(usage_text, stderr);
        return 1;
    }
    if (given.commit) {
        return commit_mount(given.archive) ? 0 : 1;
    }
    if (given.unmount) {
        return unmount_mount(given.archive);
    }
    if (given.drop) {
        return drop_changes(given.archive);
    }
    mount_state state;
    if (!prepare(given, state)) {
        return 1;
    }
    add_own_options(args, given.archive, given.writable && !given.view);
    const bool served = serve(args, state);
    const int status = state.writable && !finish_writable(state, served) ? 1 : served ? 0 : 1;
    say_status(state, status);
    return status;
}
