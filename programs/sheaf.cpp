// sheaf: packs files into a group file and changes one, and lists, extracts and checks group
// files, all through libsheaf: this file reads the command line and turns the library's
// events and findings into lines.
#include "sheaf.h"
#include "console.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#ifndef SHEAF_VERSION
#define SHEAF_VERSION "0"
#endif

namespace {

const char* const usage = "Syntaxe : sheaf [-c] [-T liste]... archive fichier...\n"
                          "          sheaf -u [-T liste]... archive fichier...\n"
                          "          sheaf -d archive membre...\n"
                          "          sheaf -t [-v] archive [membre...]\n"
                          "          sheaf -x [-C dossier] [-O] [-k] [-v] archive [membre...]\n"
                          "          sheaf --check [-v] archive\n"
                          "          sheaf -h | --help | --version\n";

// The one line of usage under a word that is no option: the full lines are in --help.
const char* const short_usage =
    "Syntaxe : sheaf [-c|-u|-d|-t|-x|--check] [option]... archive [nom]... (sheaf --help)\n";

const char* const help_text =
    "sheaf packe des fichiers dans un fichier group, et liste, extrait, verifie ou\n"
    "change un fichier group.\n"
    "\n"
    "  -c, --create          packe les fichiers (le mode par defaut)\n"
    "  -u, --update          remplace ou ajoute des membres dans l'archive\n"
    "  -d, --delete          retire des membres de l'archive\n"
    "  -T, --files-from=LISTE  ajoute les fichiers nommes dans LISTE, un par ligne\n"
    "      --name=NOM=CHEMIN  ajoute le fichier CHEMIN sous le nom de membre NOM\n"
    "  -t, --list            liste les membres\n"
    "  -x, --extract         extrait les membres\n"
    "  -f, --file=ARCHIVE    l'archive, nommee ici plutot qu'a sa place (comme tar -xf)\n"
    "  -C, --directory=DOSSIER  extrait dans DOSSIER plutot que dans le dossier courant\n"
    "  -O, --to-stdout       ecrit les octets des membres sur la sortie standard\n"
    "  -k, --keep-old-files  garde les fichiers qui existent deja\n"
    "      --overwrite       remplace le fichier de l'archive meme s'il n'est pas une archive\n"
    "      --overlap         extrait aussi les membres dont les donnees en chevauchent d'autres\n"
    "      --check           verifie la forme de l'archive\n"
    "      --no-wait         echoue aussitot si un autre changement tient l'archive\n"
    "      --dereference     packe ce que pointent les liens d'un dossier\n"
    "      --exclude=MOTIF   laisse de cote les membres que MOTIF designe\n"
    "      --ignore-case     motifs et noms sans egard a la casse des lettres ASCII\n"
    "      --progress        montre l'avancement sur la sortie d'erreur, meme hors d'un\n"
    "                        terminal (une ligne par seconde)\n"
    "      --no-progress     ne montre jamais l'avancement\n"
    "  -v, --verbose         plus de details\n"
    "  -h, --help            cette aide\n"
    "      --version         la version de sheaf\n"
    "\n"
    "Un membre qui contient *, ? ou [ est un motif, qui designe chaque membre dont le nom\n"
    "entier lui correspond.\n"
    "\n";

// The library's handles, released by its own calls whichever way a function ends.
struct close_archive {
    void operator()(sheaf* archive) const { sheaf_close(archive); }
};
struct discard_writer {
    void operator()(sheaf_writer* writer) const { sheaf_discard(writer); }
};
struct close_file {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using archive_handle = std::unique_ptr<sheaf, close_archive>;
using writer_handle = std::unique_ptr<sheaf_writer, discard_writer>;
using file_handle = std::unique_ptr<std::FILE, close_file>;

// The modes, one bit each, so that an option can say which of them it goes with.
using mode_set = unsigned;
constexpr mode_set create_mode = 1, update_mode = 2, remove_mode = 4, list_mode = 8,
                   extract_mode = 16, check_mode = 32, every_mode = 63;

struct command_line {
    mode_set mode = create_mode;
    std::string mode_spelling;       // as typed, "" for the default
    std::vector<std::string> lists;  // -T
    std::vector<std::string> named;  // --name NAME=PATH
    const char* archive = nullptr;   // -f, or nullptr: the first word that is no option
    const char* directory = nullptr; // -C
    bool to_stdout = false;
    bool keep = false;
    bool verbose = false;
    bool no_wait = false;
    bool dereference = false;
    bool ignore_case = false;
    bool overlap = false;
    bool overwrite = false;            // -c replaces a file that is no archive too
    std::vector<std::string> excludes; // --exclude patterns
    // --progress, --no-progress: the line of how far a long run is
    progress_choice progress = progress_choice::on_terminal;
};

// Whether names must be made safe to show, on standard output and on standard error.
struct report {
    bool output_terminal;
    bool errors_terminal;
    // Where the lines of a change go: standard error when standard output is the archive.
    std::FILE* change_lines = stdout;
};

// A member name on standard error.
std::string shown_name(std::string_view text, const report& r) {
    return displayable(text, r.errors_terminal);
}

// A path, or an argument as typed, on standard error.
std::string shown_path(std::string_view text, const report& r) {
    return shown_name(report_text(text), r);
}

// One line on standard error, whose arguments are strings; the status of a run that fails.
int print_error(const char* format, const std::string& a, const std::string& b = "",
                const std::string& c = "") {
    write_formatted(stderr, format, a.c_str(), b.c_str(), c.c_str());
    return 1;
}

// Standard output as the archive's name in messages.
const char* const standard_output_name = "(sortie standard)";

// Why a file was not written, in French: the system's reason where a call failed (error: the
// errno that the library gives with SHEAF_ESYSTEM), else the status's, a member's status
// (member) or an archive's.
const char* write_reason(int status, int error, bool member) {
    return sheaf_failure_reason(status, error, member ? 1 : 0);
}

// The line for an archive that cannot be written (status: why; for SHEAF_ESYSTEM, errno), "-"
// being standard output.
int write_failed(const std::string& archive, const report& r, int status) {
    const int error = errno;
    const std::string name = archive == "-" ? standard_output_name : shown_path(archive, r);
    write_formatted(stderr, "Erreur d'ecriture du fichier %s : %s !!!\n", name.c_str(),
                    write_reason(status, error, false));
    return 1;
}

// The signal that stopped the run, 0 for none; set by the handler alone.
volatile std::sig_atomic_t received_signal = 0;

extern "C" void on_signal(int number) {
    received_signal = number;
}

// Makes signal number end the run (on_signal), unless the run began with it ignored: nohup, or
// a shell starting a job in the background, means the run to go on through it, as every tool
// does. Without SA_RESTART: a write blocked on a pipe that nobody reads, or any other wait,
// returns at the signal instead of going on waiting, so that the run sees it and stops.
void stop_on(int number) {
#ifdef _WIN32
    std::signal(number, on_signal);
#else
    struct sigaction action {};
    if (sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
        return;
    }
    action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
#endif
}

// Whether all that was written to standard output reached it; errno says why not.
bool output_written() {
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

// The status of a run that ends here: a failure too when standard output cannot be written,
// which is said, unless a signal that stops the run cut the write short.
int finish(bool succeeded) {
    if (!output_written()) {
        if (received_signal == 0) {
            write_formatted(stderr, "Erreur d'ecriture du fichier %s : %s !!!\n",
                            standard_output_name, error_reason(errno));
        }
        return 1;
    }
    return succeeded ? 0 : 1;
}

// The line for a file that is not a group file, with the rule that it breaks as the check
// words it: the library read the file again for it, and a file replaced meanwhile may break
// none.
int not_a_group_file(const std::string& archive, const sheaf_error& error, const report& r) {
    if (sheaf_finding_kind(error.finding) != SHEAF_KIND_NOT_GROUP) {
        return print_error("Le fichier %s n'est pas un fichier group !!!\n",
                           shown_path(archive, r));
    }
    return print_error("Le fichier %s n'est pas un fichier group : %s !!!\n",
                       shown_path(archive, r), error.text);
}

// ---- Standard input and output as the archive ("-") ----

// "-" as the archive: standard input for reading, standard output for -c.
bool is_standard_stream(const std::string& path) {
    return path == "-";
}

// Standard input as the archive's name in messages.
const char* const standard_input_name = "(entree standard)";

int64_t read_standard_stream(void*, void* bytes, size_t n) {
    const long long got = read_standard_input(bytes, n, &received_signal);
    if (got == -2) {
        return SHEAF_ESTOPPED;
    }
    return got < 0 ? int64_t{SHEAF_ESYSTEM} : int64_t{got};
}

// Standard input as an archive: through its descriptor where it is a file read from its start,
// which seeks, and otherwise, a file at another byte included, as a stream from where it
// stands (flags: sheaf_open_stream's).
int open_standard_input(int flags, sheaf** opened, sheaf_error* error) {
    standard_input_binary();
    if (standard_input_offset() == 0) {
        sheaf* file = nullptr;
        if (sheaf_open_fd_detail(0, &file, error) == SHEAF_OK) {
            *opened = file;
            return SHEAF_OK;
        }
        if (error->status != SHEAF_EINVAL) {
            return error->status;
        }
    }
    return sheaf_open_stream(read_standard_stream, nullptr, flags, opened, error);
}

// Whether path is "-" with a terminal as standard input, which the line then refuses: an
// archive is never typed, so that is a forgotten redirection, which would wait for ever.
bool terminal_as_archive(const std::string& path) {
    if (!is_standard_stream(path) || !is_terminal(stdin)) {
        return false;
    }
    print_error("Refus de lire une archive sur un terminal : redirigez l'entree standard !!!\n",
                "");
    return true;
}

// The archive's name in messages.
std::string archive_name(const std::string& path) {
    return is_standard_stream(path) ? standard_input_name : path;
}

// Opens the archive for reading, with the message for a file that cannot be read; "-" is
// standard input, read to its end where the whole listing must be known (stream_flags).
archive_handle open_archive(const std::string& given, const report& r, int stream_flags = 0) {
    if (terminal_as_archive(given)) {
        return nullptr;
    }
    sheaf* opened = nullptr;
    sheaf_error error{};
    const std::string path = archive_name(given);
    const int status = is_standard_stream(given)
                           ? open_standard_input(stream_flags, &opened, &error)
                           : sheaf_open_detail(path.c_str(), 0, &opened, &error);
    archive_handle archive(opened);
    if (status == SHEAF_ENOTGROUP) {
        not_a_group_file(path, error, r);
    } else if (status == SHEAF_ETRUNCATED) {
        print_error("Le fichier %s finit dans son repertoire : archive illisible !!!\n",
                    shown_path(path, r));
    } else if (status == SHEAF_EINVAL) {
        print_error("Le fichier %s n'est pas un fichier ordinaire !!!\n", shown_path(path, r));
    } else if (status == SHEAF_ESTOPPED) {
        // A signal: the run ends by it, with nothing to say.
    } else if (status == SHEAF_ETOOBIG) {
        print_error("Le repertoire de %s deborde sur plus de 64 Mio : archive illisible sur un "
                    "flux !!!\n",
                    shown_path(path, r));
    } else if (status != SHEAF_OK) {
        print_error("Erreur d'acces au fichier %s : %s !!!\n", shown_path(path, r),
                    error_reason(errno));
    }
    return archive;
}

std::vector<const char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<const char*> pointers;
    for (const std::string& text : texts) {
        pointers.push_back(text.c_str());
    }
    return pointers;
}

// The members (of an archive, or of the archive a writer would write) that the names choose,
// less those that an --exclude pattern names, through select (sheaf_select or
// sheaf_writer_select); false, each name that chose nothing reported, when one did.
template <typename Handle>
bool choose_members(const Handle* handle, std::size_t count,
                    int (*select)(const Handle*, const sheaf_selection*, size_t*, size_t*, int*),
                    const std::vector<std::string>& names, const command_line& cl, const report& r,
                    std::vector<std::size_t>& chosen) {
    const std::vector<const char*> name_list = c_strings(names);
    const std::vector<const char*> exclude_list = c_strings(cl.excludes);
    const sheaf_selection selection{name_list.data(), name_list.size(), exclude_list.data(),
                                    exclude_list.size(),
                                    cl.ignore_case ? SHEAF_MATCH_IGNORE_CASE : 0};
    chosen.resize(count);
    std::size_t nchosen = 0;
    std::vector<int> unchosen(names.size());
    const int status = select(handle, &selection, chosen.data(), &nchosen, unchosen.data());
    chosen.resize(status == SHEAF_OK || status == SHEAF_ENOTFOUND ? nchosen : 0);
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (unchosen[k] != 0) {
            write_formatted(stderr, "Membre absent de l'archive : %s !!!\n",
                            shown_name(names[k], r).c_str());
        }
    }
    return status == SHEAF_OK;
}

// ---- Reading -------------------------------------------------------------------------------

int run_list(const std::string& path, std::vector<std::string>& names, const command_line& cl,
             const report& r) {
    const archive_handle archive =
        open_archive(path, r, SHEAF_STREAM_TO_END | SHEAF_STREAM_DROP_REST);
    if (!archive) {
        return 1;
    }
    std::vector<size_t> chosen;
    bool whole = choose_members(archive.get(), sheaf_count(archive.get()), sheaf_select, names, cl,
                                r, chosen);
    for (const std::size_t i : chosen) {
        sheaf_member m;
        sheaf_member_at(archive.get(), i, &m);
        const std::string name = displayable(m.name, r.output_terminal);
        if (cl.verbose) {
            write_formatted(stdout, "%10u  %08X  %s\n", static_cast<unsigned>(m.size),
                            static_cast<unsigned>(m.offset), name.c_str());
        } else {
            write_formatted(stdout, "%s\n", name.c_str());
        }
        // An archive that ends early is not listed as healthy, as tar does.
        if (m.present < m.size) {
            std::fflush(stdout);
            write_formatted(stderr, "Fichier %s tronque : %u octets sur %u !!!\n",
                            shown_name(m.name, r).c_str(), static_cast<unsigned>(m.present),
                            static_cast<unsigned>(m.size));
            whole = false;
        }
    }
    return finish(whole);
}

struct extract_progress {
    const report& r;
    bool verbose;
    progress_line& line;
};

// How far the run is, from the library's event.
progress_state state_of(const sheaf_event& e) {
    return {e.bytes_done, e.bytes_total, e.members_done, e.members_total};
}

int on_extract_event(const sheaf_event* e, void* context) {
    const extract_progress& p = *static_cast<const extract_progress*>(context);
    if (e->kind == SHEAF_EVENT_PROGRESS) {
        p.line.update(state_of(*e));
        return 0;
    }
    // The line goes before any other line is printed, and comes back with the next event.
    if (e->kind != SHEAF_EVENT_START && (e->kind != SHEAF_EVENT_WRITTEN || p.verbose)) {
        p.line.clear();
    }
    const std::string name = shown_name(e->name, p.r);
    switch (e->kind) {
    case SHEAF_EVENT_WRITTEN:
        if (p.verbose) {
            write_formatted(stdout, "%s\n", displayable(e->name, p.r.output_terminal).c_str());
        }
        break;
    case SHEAF_EVENT_KEPT:
        write_formatted(stderr, "Le fichier %s existe deja, il est garde !!!\n", name.c_str());
        break;
    case SHEAF_EVENT_REFUSED:
        if (e->status == SHEAF_EDAMAGED) {
            write_formatted(stderr,
                            "Les donnees du membre %s chevauchent celles d'un autre membre : il "
                            "n'est pas extrait (--overlap pour l'extraire) !!!\n",
                            name.c_str());
            break;
        }
        write_formatted(stderr, "Erreur d'ecriture du fichier %s : %s !!!\n", name.c_str(),
                        write_reason(e->status, e->error, true));
        break;
    case SHEAF_EVENT_FAILED:
        write_formatted(stderr, "Erreur d'ecriture du fichier %s : %s !!!\n", name.c_str(),
                        write_reason(e->status, e->error, true));
        break;
    case SHEAF_EVENT_UNSPOOLED:
        write_formatted(stderr,
                        "Les donnees du membre %s sont passees sur le flux sans pouvoir etre "
                        "gardees dans un fichier temporaire : %s !!!\n",
                        name.c_str(), error_reason(e->error));
        break;
    case SHEAF_EVENT_TRUNCATED:
        // A cut member is named by this line alone, -v or not: it was not written whole.
        write_formatted(stderr, "Fichier %s tronque : %u octets sur %u !!!\n", name.c_str(),
                        static_cast<unsigned>(e->written), static_cast<unsigned>(e->size));
        break;
    default:
        break;
    }
    return 0;
}

// Whether the folder to extract into opens: an extraction that chooses nothing opens only it,
// so that a missing one is told before anything else.
bool directory_opens(const sheaf* archive, const char* directory) {
    sheaf_extract_options options{};
    options.directory = directory;
    const size_t none = 0;
    options.members = &none;
    return sheaf_extract(archive, &options, nullptr, nullptr) == SHEAF_OK;
}

int run_extract(const std::string& path, std::vector<std::string>& names, const command_line& cl,
                const report& r) {
    const archive_handle archive = open_archive(path, r);
    if (!archive) {
        return 1;
    }
    if (cl.directory && !cl.to_stdout && !directory_opens(archive.get(), cl.directory)) {
        return print_error("Le dossier %s n'existe pas ou n'est pas un dossier !!!\n",
                           shown_path(cl.directory, r));
    }
    std::vector<size_t> chosen;
    const bool whole = choose_members(archive.get(), sheaf_count(archive.get()), sheaf_select,
                                      names, cl, r, chosen);
    const bool every = names.empty() && cl.excludes.empty();
    sheaf_extract_options options{};
    options.directory = cl.directory;
    options.members = every ? nullptr : chosen.data();
    options.nmembers = chosen.size();
    options.flags = (cl.keep ? SHEAF_KEEP : 0) | (cl.overlap ? SHEAF_OVERLAP : 0);
    if (cl.to_stdout) {
        std::fflush(stdout);
        options.flags |= SHEAF_TO_FD;
        options.fd = 1;
    }
    options.stop = &received_signal;
    // Members' bytes on a terminal would lie under the line, which would cover them.
    const bool bytes_on_terminal = cl.to_stdout && r.output_terminal;
    progress_line line(bytes_on_terminal ? progress_choice::never : cl.progress, stderr,
                       r.errors_terminal);
    extract_progress progress{r, cl.verbose && !cl.to_stdout, line};
    const int status = every || !chosen.empty()
                           ? sheaf_extract(archive.get(), &options, on_extract_event, &progress)
                           : SHEAF_OK;
    line.finish(status != SHEAF_ESTOPPED);
    // From a stream, a file that is no group file shows only once the stream has been read.
    if (status == SHEAF_ENOTGROUP) {
        sheaf_error error{};
        sheaf_error_detail(archive.get(), &error);
        not_a_group_file(archive_name(path), error, r);
    }
    return finish(status == SHEAF_OK && whole);
}

// ---- Checking ------------------------------------------------------------------------------

struct check_tally {
    const report& r;
    bool verbose;
    unsigned errors = 0;
    unsigned remarks = 0;
    bool cut = false;
    bool not_group = false; // the findings are the rules that a file other than a group file breaks
};

int on_finding(const sheaf_finding* f, void* context) {
    // A signal ends the check where it stands, as it ends a copy: nothing more is reported.
    if (received_signal != 0) {
        return 1;
    }
    check_tally& t = *static_cast<check_tally*>(context);
    (f->error ? t.errors : t.remarks) += 1;
    const int finding_kind = sheaf_finding_kind(f->code);
    t.cut = t.cut || finding_kind == SHEAF_KIND_CUT;
    t.not_group = t.not_group || finding_kind == SHEAF_KIND_NOT_GROUP;
    if (!f->error && !t.verbose) {
        return 0;
    }
    const char* kind = f->error ? "Erreur" : "Remarque";
    const unsigned long long byte = f->byte;
    if (f->entry == SIZE_MAX) {
        write_formatted(stdout, "%s a l'octet %llu : %s\n", kind, byte, f->text);
    } else if (f->name == nullptr) {
        write_formatted(stdout, "%s, entree %zu a l'octet %llu : %s\n", kind, f->entry + 1, byte,
                        f->text);
    } else {
        write_formatted(stdout, "%s, entree %zu \"%s\" a l'octet %llu : %s\n", kind, f->entry + 1,
                        displayable(f->name, t.r.output_terminal).c_str(), byte, f->text);
    }
    return 0;
}

// The check's summary line, and the status it gives.
int check_summary(const std::string& archive, const check_tally& t, const sheaf_info& info,
                  const report& r) {
    const std::string name = displayable(report_text(archive), r.output_terminal);
    if (t.cut) {
        write_formatted(stdout, "%s : 1 erreur\n", name.c_str());
        return finish(false);
    }
    if (t.not_group) {
        write_formatted(stdout, "%s n'est pas un fichier group : %u erreur%s\n", name.c_str(),
                        t.errors, t.errors > 1 ? "s" : "");
        return finish(false);
    }
    if (t.errors > 0) {
        write_formatted(stdout, "%s : %u erreur%s, %u remarque%s\n", name.c_str(), t.errors,
                        t.errors > 1 ? "s" : "", t.remarks, t.remarks > 1 ? "s" : "");
        return finish(false);
    }
    write_formatted(stdout, "%s : aucune erreur, %u fichiers, %u octets", name.c_str(),
                    static_cast<unsigned>(info.counted), static_cast<unsigned>(info.total));
    if (t.remarks > 0) {
        write_formatted(stdout, ", %u remarque%s%s", t.remarks, t.remarks > 1 ? "s" : "",
                        t.verbose ? "" : " (montree(s) avec -v)");
    }
    write_formatted(stdout, "\n");
    return finish(true);
}

// The check: one line a finding, then one summary line.
int run_check(const std::string& path, std::vector<std::string>& words, const command_line& cl,
              const report& r) {
    if (!words.empty()) {
        std::fputs(usage, stderr);
        return 1;
    }
    if (terminal_as_archive(path)) {
        return 1;
    }
    check_tally tally{r, cl.verbose};
    sheaf_info info{};
    if (is_standard_stream(path)) {
        standard_input_binary();
    }
    const int status =
        is_standard_stream(path)
            ? sheaf_check_stream(read_standard_stream, nullptr, on_finding, &tally, &info)
            : sheaf_check_info(path.c_str(), on_finding, &tally, &info);
    if (status == SHEAF_ESTOPPED && received_signal != 0) {
        return 1;
    }
    if (status == SHEAF_ETOOBIG) {
        return print_error("Le repertoire de %s deborde sur plus de 64 Mio : archive illisible "
                           "sur un flux !!!\n",
                           shown_path(archive_name(path), r));
    }
    if (status == SHEAF_EINVAL) {
        return print_error("Le fichier %s n'est pas un fichier ordinaire !!!\n",
                           shown_path(archive_name(path), r));
    }
    if (status < 0) {
        return print_error("Erreur d'acces au fichier %s : %s !!!\n",
                           shown_path(archive_name(path), r), error_reason(errno));
    }
    return check_summary(archive_name(path), tally, info, r);
}

// ---- Changes -------------------------------------------------------------------------------

// A list's bytes, read whole, as its encoding is decided for the whole of it (list_text); false
// for a list that cannot be read.
bool read_list_bytes(const char* list, std::string& bytes) {
    const bool from_stdin = std::strcmp(list, "-") == 0;
#ifdef _WIN32
    // Standard input in bytes: in text mode a 0x1A in a UTF-16 list would end it.
    if (from_stdin) {
        _setmode(_fileno(stdin), _O_BINARY);
    }
    const file_handle opened(from_stdin ? nullptr : _wfopen(long_path(list).c_str(), L"rb"));
#else
    const file_handle opened(from_stdin ? nullptr : std::fopen(list, "rb"));
#endif
    std::FILE* const stream = from_stdin ? stdin : opened.get();
    if (stream == nullptr) {
        return false;
    }
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) {
        bytes.append(buffer, n);
    }
    return !std::ferror(stream);
}

// Adds the lines of a list to paths: LF or CR LF ends a line, empty lines are skipped, nothing
// else is trimmed. false for a list that cannot be read, or that holds a zero byte in a line.
bool read_list(const char* list, std::vector<std::string>& paths) {
    std::string bytes;
    if (!read_list_bytes(list, bytes)) {
        return false;
    }
    const std::string text = list_text(std::move(bytes));
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        // A path ends at its first zero byte: "a\0b" would pack a, which the list does not name.
        if (line.find('\0') != std::string::npos) {
            return false;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            paths.push_back(std::move(line));
        }
        start = end + 1;
    }
    return true;
}

// One line of the report: VERB fichier NAME, its offset and its size.
void change_line(const char* verb, const char* name, std::uint32_t offset, std::uint32_t size,
                 const report& r) {
    write_formatted(
        r.change_lines, "%s fichier %s\tPosition: %X\tTaille: %u octets\n", verb,
        displayable(name, r.change_lines == stdout ? r.output_terminal : r.errors_terminal).c_str(),
        static_cast<unsigned>(offset), static_cast<unsigned>(size));
}

int already_exists(const std::string& archive, const report& r) {
    return print_error("L'archive %s existe deja : -c pour la remplacer, -u pour y ajouter !!!\n",
                       shown_path(archive, r));
}

// The first error of a damaged archive, as --check words it, from the read that refused it.
std::string first_error(const sheaf_error& error) {
    return error.entry == SIZE_MAX
               ? std::string(error.text)
               : "entree " + std::to_string(error.entry + 1) + ", " + error.text;
}

// The line for an archive that a change would change but that cannot be read as one.
int unfit_archive(int status, const sheaf_error& error, const std::string& archive,
                  const report& r) {
    const std::string name = shown_path(archive, r);
    if (status == SHEAF_EINVAL) {
        return print_error("Le fichier %s n'est pas un fichier ordinaire !!!\n", name);
    }
    if (status == SHEAF_ESYSTEM) {
        // A missing archive, or one that the user may not write, which a change would.
        const int system_error = errno;
        std::string why = error_reason(system_error);
        if (system_error == ENOENT) {
            why += " (-c en cree une)";
        }
        return print_error("Erreur d'acces au fichier %s : %s !!!\n", name, why);
    }
    if (status == SHEAF_ENOTGROUP) {
        return not_a_group_file(archive, error, r);
    }
    if (status == SHEAF_EDAMAGED || status == SHEAF_ETRUNCATED) {
        const std::string text = status == SHEAF_EDAMAGED
                                     ? first_error(error)
                                     : "le fichier finit dans son compte ou son repertoire";
        return print_error("L'archive %s n'est pas bien formee (%s) : voir sheaf --check %s !!!\n",
                           name, text, name);
    }
    return print_error("Erreur d'acces au fichier %s !!!\n", name);
}

// The line for a file in the new archive's place that is no archive, which -c keeps.
int other_file_kept(const std::string& archive, int status, const sheaf_error& error,
                    const report& r) {
    const std::string why = status == SHEAF_ENOTGROUP
                                ? std::string(error.text)
                                : "il finit dans son compte ou son repertoire";
    return print_error("Le fichier %s n'est pas un fichier group (%s) : il est garde, "
                       "--overwrite pour le remplacer !!!\n",
                       shown_path(archive, r), why);
}

// Starts a change of the archive, or says why it cannot start.
writer_handle start_change(const std::string& archive, int flags, const report& r) {
    sheaf_writer* started = nullptr;
    sheaf_error error{};
#ifdef _WIN32
    // A wait past a second is told, once: whoever holds the archive may hold it for long.
    const int tried = flags & SHEAF_NO_WAIT ? flags : flags | SHEAF_NO_WAIT;
    int status = SHEAF_ESTOPPED;
    for (int tries = 0; received_signal == 0; ++tries) {
        status = sheaf_edit_detail(archive.c_str(), tried, &received_signal, &started, &error);
        const bool busy = status == SHEAF_EBUSY || (status == SHEAF_ESYSTEM && errno == EBUSY);
        if (!busy || tried == flags) {
            break;
        }
        if (tries == 50) {
            print_error("L'archive %s est tenue par un autre programme : attente (Ctrl-C pour "
                        "arreter)...\n",
                        shown_path(archive, r));
            // Now, not when the run ends: the C runtime buffers standard error sent to a file.
            std::fflush(stderr);
            status = sheaf_edit_detail(archive.c_str(), flags, &received_signal, &started, &error);
            break;
        }
        Sleep(20);
    }
    if (received_signal != 0 && status != SHEAF_OK) {
        status = SHEAF_ESTOPPED;
    }
#else
    const int status =
        sheaf_edit_detail(archive.c_str(), flags, &received_signal, &started, &error);
#endif
    writer_handle writer(started);
    if (status == SHEAF_OK) {
        return writer;
    }
    if (status == SHEAF_EEXIST && (flags & SHEAF_EXCLUSIVE)) {
        already_exists(archive, r);
    } else if (status == SHEAF_ESTOPPED) {
        // A signal ended the wait for the lock: the run ends by it, having changed nothing.
    } else if (status == SHEAF_EBUSY) {
        print_error("L'archive %s est en cours de changement par un autre programme !!!\n",
                    shown_path(archive, r));
    } else if ((flags & SHEAF_CREATE) &&
               (status == SHEAF_ENOTGROUP || status == SHEAF_ETRUNCATED)) {
        other_file_kept(archive, status, error, r);
    } else if ((flags & SHEAF_CREATE) && status == SHEAF_ESYSTEM && errno == ENOENT) {
        // A new archive needs only its folder: that is what is missing.
        print_error("Erreur d'ecriture du fichier %s : son dossier n'existe pas !!!\n",
                    shown_path(archive, r));
    } else if ((flags & SHEAF_CREATE) && status == SHEAF_EINVAL) {
        print_error("Erreur d'ecriture du fichier %s : ce n'est pas un fichier ordinaire !!!\n",
                    shown_path(archive, r));
    } else if (flags & SHEAF_CREATE) {
        write_failed(archive, r, status);
    } else {
        unfit_archive(status, error, archive, r);
    }
    return nullptr;
}

// The line for an archive that the file at path would make too big (error: the writer's account
// of it); left files to add, the one refused included.
int too_big(const sheaf_writer* writer, const sheaf_error& error, const std::string& path,
            std::size_t left, bool creation, const report& r) {
    if (error.limit == SHEAF_LIMIT_MEMBERS) {
        return print_error("Trop de fichiers : %s pour 65534 au plus !!!\n",
                           std::to_string(sheaf_writer_count_asked(writer) + left - 1));
    }
    if (creation) {
        return print_error("Archive trop grande : avec le fichier %s, les donnees finiraient "
                           "apres l'octet 4294967295 !!!\n",
                           shown_path(path, r));
    }
    return print_error("Archive trop grande : les donnees finiraient apres l'octet 4294967295 "
                       "!!!\n",
                       "");
}

// The line for a file given as path that cannot be added; left files to add, it included.
int refused_addition(int status, const sheaf_writer* writer, const std::string& path,
                     std::size_t left, bool creation, const report& r) {
    const int error = errno;
    sheaf_error detail;
    sheaf_writer_error_detail(writer, &detail);
    const std::string file = detail.path ? detail.path : path;
    // The member name the library gave the file, or would have.
    const std::string name = detail.name ? detail.name : "";
    switch (status) {
    case SHEAF_ENAME:
        return print_error("Nom de membre refuse pour le fichier %s : %s !!!\n",
                           shown_path(file, r), detail.refusal ? detail.refusal : "");
    case SHEAF_EEXIST: {
        const char* first = sheaf_writer_first_path(writer);
        return print_error("Nom de membre en double : %s (fichiers %s et %s) !!!\n",
                           shown_name(name, r), shown_path(first ? first : "", r),
                           shown_path(file, r));
    }
    case SHEAF_ESELF:
        return print_error("Le fichier %s est l'archive elle-meme !!!\n", shown_path(file, r));
    case SHEAF_ETOOBIG:
        return too_big(writer, detail, file, left, creation, r);
    case SHEAF_EINVAL:
        if (error == EISDIR || error == ELOOP) {
            return print_error(error == EISDIR
                                   ? "Le dossier %s contient le dossier %s : une archive ne "
                                     "tient pas de dossier !!!\n"
                                   : "Le dossier %s contient le lien %s : une archive ne tient "
                                     "que des fichiers du dossier !!!\n",
                               shown_path(path, r), shown_name(name, r));
        }
        return print_error("Le fichier %s n'est pas un fichier ordinaire !!!\n",
                           shown_path(file, r));
    default:
        return print_error("Erreur d'acces au fichier %s : %s !!!\n", shown_path(file, r),
                           error_reason(error));
    }
}

struct change_tally {
    const report& r;
    progress_line& line;
    int failure = 0; // the status of an added file that failed
};

int on_change_event(const sheaf_event* e, void* context) {
    change_tally& t = *static_cast<change_tally*>(context);
    if (e->kind == SHEAF_EVENT_PROGRESS) {
        t.line.update(state_of(*e));
        return 0;
    }
    t.line.clear();
    switch (e->kind) {
    case SHEAF_EVENT_ADDED:
        change_line("Ajout", e->name, e->offset, e->size, t.r);
        break;
    case SHEAF_EVENT_REPLACED:
        change_line("Remplacement", e->name, e->offset, e->size, t.r);
        break;
    case SHEAF_EVENT_REMOVED:
        change_line("Suppression", e->name, e->offset, e->size, t.r);
        break;
    case SHEAF_EVENT_FAILED:
        t.failure = e->status;
        if (e->status == SHEAF_ESYSTEM) {
            print_error("Erreur d'acces au fichier %s : %s !!!\n", shown_path(e->name, t.r),
                        error_reason(e->error));
        } else {
            print_error("Le fichier %s a change pendant l'ajout !!!\n", shown_path(e->name, t.r));
        }
        break;
    default:
        break;
    }
    return 0;
}

// Writes the change, then the totals line.
int commit_change(writer_handle writer, const std::string& archive, const command_line& cl,
                  const report& r) {
    const std::size_t count = sheaf_writer_count(writer.get());
    const std::uint64_t total = sheaf_writer_total(writer.get());
    progress_line line(cl.progress, stderr, r.errors_terminal);
    change_tally tally{r, line};
    // The commit frees the writer, whatever it returns.
    const int status = sheaf_commit(writer.release(), on_change_event, &tally);
    line.finish(status == SHEAF_OK);
    if (status == SHEAF_EEXIST) {
        // Another run made the archive while this one packed: it is kept.
        return already_exists(archive, r);
    }
    if (status != SHEAF_OK) {
        if (tally.failure == 0 && status != SHEAF_ESTOPPED) {
            write_failed(archive, r, status);
        }
        return 1;
    }
    write_formatted(r.change_lines, "\nTotal:%u fichiers \t%u octets \n",
                    static_cast<unsigned>(count), static_cast<unsigned>(total));
    if (!output_written()) {
        // The change is made: the status must not let it pass for one that was not.
        return print_error(
            "L'archive %s a ete changee, mais son rapport n'a pas pu etre ecrit !!!\n",
            shown_path(archive, r));
    }
    return 0;
}

// A new archive to standard output ("-"), or the line that says why not.
writer_handle start_output(const command_line& cl) {
    std::fflush(stdout);
    sheaf_writer* started = nullptr;
    const int status =
        sheaf_create_fd(1, (cl.dereference ? SHEAF_DEREFERENCE : 0) | SHEAF_SKIP_FOLDERS, &started);
    if (status == SHEAF_EINVAL) {
        print_error("Refus d'ecrire une archive sur un terminal : redirigez la sortie "
                    "standard !!!\n",
                    "");
    } else if (status != SHEAF_OK) {
        print_error("Erreur d'ecriture du fichier %s : %s !!!\n", standard_output_name,
                    error_reason(errno));
    } else {
        sheaf_writer_stop_on(started, &received_signal);
    }
    return writer_handle(started);
}

// Each folder that the last additions left out, one line each; how many were told so far.
bool tell_skipped(const sheaf_writer* writer, std::size_t& told, const report& r) {
    const std::size_t before = told;
    for (const char* folder; (folder = sheaf_writer_skipped_at(writer, told)) != nullptr; ++told) {
        write_formatted(stderr,
                        "Le dossier %s est laisse de cote : une archive ne tient pas de "
                        "dossier !!!\n",
                        shown_path(folder, r).c_str());
    }
    return told == before;
}

// The file that a --name NAME=PATH names, under that name.
int add_named(sheaf_writer* writer, const std::string& given, std::size_t left, bool creation,
              const report& r) {
    const std::size_t equals = given.find('=');
    if (equals == std::string::npos) {
        return print_error("L'option --name attend NOM=CHEMIN : %s !!!\n", shown_path(given, r));
    }
    const std::string name = given.substr(0, equals);
    const std::string path = given.substr(equals + 1);
    const int added = sheaf_add_file_as(writer, path.c_str(), name.c_str());
    if (added == SHEAF_EINVAL) {
        return print_error("Le fichier %s n'est pas un fichier ordinaire !!!\n",
                           shown_path(path, r));
    }
    return added == SHEAF_OK ? -1 : refused_addition(added, writer, path, left, creation, r);
}

int pack(const std::string& archive, const std::vector<std::string>& paths, bool creation,
         const command_line& cl, const report& r) {
    const std::size_t files = paths.size() + cl.named.size();
    if (files > SHEAF_MEMBERS_MAX) {
        return print_error("Trop de fichiers : %s pour 65534 au plus !!!\n", std::to_string(files));
    }
    // Without a mode, an archive already there is kept: which of the two to do is the user's
    // to say, as tar asks. A file there that is no archive is kept in either, unless the user
    // says to replace it.
    const bool no_mode = creation && cl.mode_spelling.empty() && !cl.overwrite;
    const bool group_only = creation && !cl.overwrite;
    const int flags = (creation ? SHEAF_CREATE : 0) | (no_mode ? SHEAF_EXCLUSIVE : 0) |
                      (group_only ? SHEAF_GROUP_ONLY : 0) | SHEAF_SKIP_FOLDERS |
                      (cl.no_wait ? SHEAF_NO_WAIT : 0) | (cl.dereference ? SHEAF_DEREFERENCE : 0);
    writer_handle writer =
        is_standard_stream(archive) ? start_output(cl) : start_change(archive, flags, r);
    if (!writer) {
        return 1;
    }
    // Folders inside a folder given are left out, each one said: the files beside them are
    // packed, and the run ends with status 1 as it has not packed all it was given.
    std::size_t skipped = 0;
    bool whole = true;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (received_signal != 0) {
            return 1;
        }
        const int added = sheaf_add_file(writer.get(), paths[i].c_str());
        if (added != SHEAF_OK) {
            return refused_addition(added, writer.get(), paths[i], files - i, creation, r);
        }
        whole = tell_skipped(writer.get(), skipped, r) && whole;
    }
    for (std::size_t i = 0; i < cl.named.size(); ++i) {
        if (received_signal != 0) {
            return 1;
        }
        if (const int status =
                add_named(writer.get(), cl.named[i], cl.named.size() - i, creation, r);
            status >= 0) {
            return status;
        }
    }
    if (sheaf_writer_count(writer.get()) == 0) {
        return print_error(whole ? "Aucun fichier a ajouter : les dossiers donnes sont vides !!!\n"
                                 : "Aucun fichier a ajouter : les dossiers donnes ne tiennent "
                                   "que des dossiers !!!\n",
                           "");
    }
    const int status = commit_change(std::move(writer), archive, cl, r);
    return status == 0 && !whole ? 1 : status;
}

// Whether the archive at path opens, said nothing about otherwise.
bool opens(const std::string& path) {
    sheaf* opened = nullptr;
    const int status = sheaf_open(path.c_str(), &opened);
    const archive_handle archive(opened);
    return status == SHEAF_OK;
}

// -c and -u, and the default mode: the files given and those the lists name.
int run_pack(const std::string& archive, std::vector<std::string>& paths, const command_line& cl,
             const report& r) {
    for (const std::string& list : cl.lists) {
        if (!read_list(list.c_str(), paths)) {
            return print_error("Erreur d'acces au fichier %s !!!\n", shown_path(list, r));
        }
    }
    if (!paths.empty() || !cl.named.empty()) {
        return pack(archive, paths, cl.mode == create_mode, cl, r);
    }
    // No mode and no file: an archive there was more likely meant to be read.
    if (cl.mode_spelling.empty() && opens(archive)) {
        return print_error("L'archive %s existe deja : -t pour la lister, -x pour l'extraire, "
                           "-c pour la remplacer, -u pour y ajouter !!!\n",
                           shown_path(archive, r));
    }
    std::fprintf(stderr, "Il manque les fichiers a packer !!!\n%s", usage);
    return 1;
}

int run_remove(const std::string& archive, std::vector<std::string>& names, const command_line& cl,
               const report& r) {
    if (names.empty()) {
        std::fprintf(stderr, "Il manque les membres a retirer !!!\n%s", usage);
        return 1;
    }
    writer_handle writer = start_change(archive, cl.no_wait ? SHEAF_NO_WAIT : 0, r);
    if (!writer) {
        return 1;
    }
    // The names chosen among the members of the archive as it stands under the lock.
    std::vector<std::size_t> chosen;
    const bool whole = choose_members(writer.get(), sheaf_writer_count(writer.get()),
                                      sheaf_writer_select, names, cl, r, chosen);
    std::vector<std::string> chosen_names;
    for (const std::size_t i : chosen) {
        chosen_names.emplace_back(sheaf_writer_name_at(writer.get(), i));
    }
    for (const std::string& name : chosen_names) {
        sheaf_remove(writer.get(), name.c_str());
    }
    if (!whole) {
        return 1;
    }
    return commit_change(std::move(writer), archive, cl, r);
}

// ---- The command line ----------------------------------------------------------------------

int malformed(const char* text, const std::string& option, const report& r) {
    write_formatted(stderr, "%s%s !!!\n%s", text, shown_path(option, r).c_str(), usage);
    return 1;
}

// How many one-byte edits (an insertion, a removal, a change, two neighbours swapped) turn a
// into b: lsit and list are one apart.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// What an option does to the command line: -1 to go on, or the status to end the run with.
using option_action = int (*)(command_line& cl, const char* value, const std::string& typed,
                              const report& r);

// One option: its spellings, whether it takes a value, what it sets, and the modes it goes
// with (an option given in another mode is refused).
struct option_row {
    char letter;      // its short spelling, 0 for none
    const char* name; // its long spelling
    bool takes_value;
    mode_set modes;
    option_action apply;
};

template <mode_set mode>
int choose_mode(command_line& cl, const char*, const std::string& typed, const report&) {
    if (!cl.mode_spelling.empty() && cl.mode != mode) {
        std::fprintf(stderr, "Un seul mode a la fois : %s et %s !!!\n%s", cl.mode_spelling.c_str(),
                     typed.c_str(), usage);
        return 1;
    }
    cl.mode = mode;
    cl.mode_spelling = typed;
    return -1;
}

template <bool command_line::*field>
int set_flag(command_line& cl, const char*, const std::string&, const report&) {
    cl.*field = true;
    return -1;
}

template <std::vector<std::string> command_line::*field>
int add_value(command_line& cl, const char* value, const std::string&, const report&) {
    (cl.*field).emplace_back(value);
    return -1;
}

template <progress_choice choice>
int set_progress(command_line& cl, const char*, const std::string&, const report&) {
    cl.progress = choice;
    return -1;
}

int set_directory(command_line& cl, const char* value, const std::string&, const report&) {
    cl.directory = value;
    return -1;
}

int set_archive(command_line& cl, const char* value, const std::string&, const report& r) {
    if (cl.archive != nullptr) {
        std::fprintf(stderr, "Une seule archive a la fois : %s et %s !!!\n%s",
                     shown_path(cl.archive, r).c_str(), shown_path(value, r).c_str(), usage);
        return 1;
    }
    cl.archive = value;
    return -1;
}

int show_help(command_line&, const char*, const std::string&, const report&) {
    std::fputs(help_text, stdout);
    std::fputs(usage, stdout);
    return finish(true);
}

int show_version(command_line&, const char*, const std::string&, const report&) {
    std::puts("sheaf " SHEAF_VERSION);
    return finish(true);
}

// The rows' order is the order in which the near spellings of a mistyped option are offered,
// and in which an option given in the wrong mode is told.
const option_row option_rows[] = {
    {'c', "create", false, every_mode, choose_mode<create_mode>},
    {'u', "update", false, every_mode, choose_mode<update_mode>},
    {'d', "delete", false, every_mode, choose_mode<remove_mode>},
    {'t', "list", false, every_mode, choose_mode<list_mode>},
    {'x', "extract", false, every_mode, choose_mode<extract_mode>},
    {0, "check", false, every_mode, choose_mode<check_mode>},
    {'T', "files-from", true, create_mode | update_mode, add_value<&command_line::lists>},
    {0, "name", true, create_mode | update_mode, add_value<&command_line::named>},
    {0, "exclude", true, list_mode | extract_mode | remove_mode,
     add_value<&command_line::excludes>},
    {'C', "directory", true, extract_mode, set_directory},
    {'f', "file", true, every_mode, set_archive},
    {'O', "to-stdout", false, extract_mode, set_flag<&command_line::to_stdout>},
    {'k', "keep-old-files", false, extract_mode, set_flag<&command_line::keep>},
    {'v', "verbose", false, every_mode, set_flag<&command_line::verbose>},
    {0, "no-wait", false, every_mode, set_flag<&command_line::no_wait>},
    {0, "dereference", false, every_mode, set_flag<&command_line::dereference>},
    {0, "ignore-case", false, every_mode, set_flag<&command_line::ignore_case>},
    {0, "overlap", false, extract_mode, set_flag<&command_line::overlap>},
    {0, "overwrite", false, create_mode, set_flag<&command_line::overwrite>},
    {0, "progress", false, create_mode | update_mode | remove_mode | extract_mode | check_mode,
     set_progress<progress_choice::always>},
    {0, "no-progress", false, create_mode | update_mode | remove_mode | extract_mode | check_mode,
     set_progress<progress_choice::never>},
    {'h', "help", false, every_mode, show_help},
    {0, "version", false, every_mode, show_version},
};

constexpr std::size_t option_count = std::size(option_rows);

// What getopt returns for the option of row i that has no short spelling.
constexpr int first_long_value = 1000;

// The option rows as getopt_long takes them.
struct getopt_tables {
    std::vector<option> longs; // one a row, in the rows' order, then a zero one
    std::string letters;       // ':' first, so that a missing value is told from an unknown one
};

getopt_tables make_getopt_tables() {
    getopt_tables tables;
    tables.letters = ":";
    for (std::size_t i = 0; i < option_count; ++i) {
        const option_row& row = option_rows[i];
        const int value = row.letter != 0 ? row.letter : first_long_value + static_cast<int>(i);
        tables.longs.push_back(
            {row.name, row.takes_value ? required_argument : no_argument, nullptr, value});
        if (row.letter != 0) {
            tables.letters += row.letter;
            tables.letters += row.takes_value ? ":" : "";
        }
    }
    tables.longs.push_back({nullptr, 0, nullptr, 0});
    return tables;
}

// The row of what getopt_long returned, nullptr for none (':' or '?').
const option_row* row_of(int c) {
    if (c >= first_long_value) {
        return c - first_long_value < static_cast<int>(option_count)
                   ? &option_rows[c - first_long_value]
                   : nullptr;
    }
    for (const option_row& row : option_rows) {
        if (row.letter != 0 && row.letter == c) {
            return &row;
        }
    }
    return nullptr;
}

// The options meant by a long option that getopt did not take, as typed (--lsit, --ex): those
// it begins into starts, and the nearest one into nearest; how far that one is.
std::size_t meant_options(const std::string& name, std::vector<std::string>& starts,
                          std::string& nearest) {
    std::size_t best = 3; // farther than two edits is no longer a slip
    for (const option_row& row : option_rows) {
        if (!name.empty() && std::strncmp(row.name, name.c_str(), name.size()) == 0) {
            starts.push_back(std::string("--") + row.name);
        }
        // A length that differs by more than the edits allowed cannot be near.
        const std::size_t length = std::strlen(row.name);
        if (name.size() > length + best || length > name.size() + best) {
            continue;
        }
        const std::size_t e = edit_distance(name, row.name);
        if (e < best && e < name.size()) {
            best = e;
            nearest = std::string("--") + row.name;
        }
    }
    return best;
}

// A long option that getopt did not take, as typed (--lsit, --ex, --lsit=x): said in one line
// with the options meant, those it begins when it begins several, or else the nearest one,
// then the one line of usage.
int unknown_option(const std::string& word, const report& r) {
    std::vector<std::string> starts;
    std::string nearest;
    const std::size_t distance = meant_options(word.substr(2, word.find('=') - 2), starts, nearest);
    const std::string shown = shown_path(word, r);
    if (distance == 0) {
        // Known, but given a value that it does not take.
        std::fprintf(stderr, "L'option %s ne prend pas de valeur : %s !!!\n%s", nearest.c_str(),
                     shown.c_str(), short_usage);
    } else if (starts.size() > 1) {
        std::string choices = starts[0];
        for (std::size_t i = 1; i < starts.size(); ++i) {
            choices += (i + 1 == starts.size() ? " ou " : ", ") + starts[i];
        }
        std::fprintf(stderr, "Option ambigue : %s (%s ?) !!!\n%s", shown.c_str(), choices.c_str(),
                     short_usage);
    } else if (!nearest.empty()) {
        std::fprintf(stderr, "Option inconnue : %s (%s ?) !!!\n%s", shown.c_str(), nearest.c_str(),
                     short_usage);
    } else {
        std::fprintf(stderr, "Option inconnue : %s !!!\n%s", shown.c_str(), short_usage);
    }
    return 1;
}

// The line for what getopt_long refused: c is ':' for a missing value, '?' otherwise.
int refused_option(int c, char** argv, const std::string& letters, const report& r) {
    // The word of a long option is behind optind, wherever getopt moved it to.
    const char* word = argv[optind - 1];
    const bool long_word = std::strncmp(word, "--", 2) == 0;
    if (c == ':') {
        // A value given to one that takes none comes here from some getopts (MinGW's, the
        // BSDs').
        if (long_word && std::strchr(word, '=') != nullptr) {
            return unknown_option(word, r);
        }
        if (long_word) {
            return malformed("Valeur manquante pour l'option ", word, r);
        }
        return malformed("Valeur manquante pour l'option -", std::string(1, char(optopt)), r);
    }
    // A long option (unknown, ambiguous, or a known one given a value it does not take: getopt
    // names the known ones, short letters among them, in optopt), or else a short letter that
    // no option has.
    if (optopt == 0 || optopt >= first_long_value ||
        (optopt > 0 && std::strchr(letters.c_str() + 1, optopt) != nullptr)) {
        return unknown_option(word, r);
    }
    std::fprintf(stderr, "Option inconnue : -%s !!!\n%s",
                 shown_path(std::string(1, char(optopt)), r).c_str(), short_usage);
    return 1;
}

// Reads the options, wherever they stand, into cl; -1 to go on, or the status to end with.
int read_options(int argc, char** argv, command_line& cl, const report& r) {
    const getopt_tables tables = make_getopt_tables();
    bool given[option_count] = {};
    opterr = 0;
    for (;;) {
        int index = -1;
        const int c = getopt_long(argc, argv, tables.letters.c_str(), tables.longs.data(), &index);
        if (c == -1) {
            break;
        }
        const option_row* row = row_of(c);
        if (row == nullptr) {
            return refused_option(c, argv, tables.letters, r);
        }
        const std::string typed =
            index >= 0 ? std::string("--") + row->name : std::string("-") + row->letter;
        given[row - option_rows] = true;
        if (const int status = row->apply(cl, optarg, typed, r); status >= 0) {
            return status;
        }
    }
    for (std::size_t i = 0; i < option_count; ++i) {
        const option_row& row = option_rows[i];
        if (given[i] && (row.modes & cl.mode) == 0) {
            const std::string spelling =
                row.letter != 0 ? std::string("-") + row.letter : std::string("--") + row.name;
            std::fprintf(stderr, "L'option %s ne va pas avec ce mode !!!\n%s", spelling.c_str(),
                         usage);
            return 1;
        }
    }
    return -1;
}

// The member names and patterns as typed, in the archive's bytes; false, each one that has no
// exact form there reported, when one has not: no member can bear it, and a near one would
// choose another.
bool member_names(std::vector<std::string>& texts, const report& r) {
    bool all = true;
    for (std::string& text : texts) {
        std::string name(text.size() + 1, '\0');
        const int n = sheaf_name_from_text(text.c_str(), name.data(), name.size());
        if (n < 0) {
            write_formatted(
                stderr, "Le nom %s n'a pas de forme exacte dans la page de code des archives !!!\n",
                shown_path(text, r).c_str());
            all = false;
            continue;
        }
        name.resize(static_cast<std::size_t>(n));
        text = name;
    }
    return all;
}

// What each mode does with the words after the archive: paths to pack, or names to choose
// members by (by_name: turned into member names first).
struct mode_row {
    mode_set mode;
    bool by_name;
    int (*run)(const std::string& archive, std::vector<std::string>& words, const command_line& cl,
               const report& r);
};

const mode_row mode_rows[] = {
    {create_mode, false, run_pack},    {update_mode, false, run_pack},
    {remove_mode, true, run_remove},   {list_mode, true, run_list},
    {extract_mode, true, run_extract}, {check_mode, false, run_check},
};

// One run, from the command line to its status.
int run(int argc, char** argv) {
    const report r{is_terminal(stdout), is_terminal(stderr)};
    command_line cl;
    if (const int status = read_options(argc, argv, cl, r); status >= 0) {
        return status;
    }
    int i = optind;
    if (cl.archive == nullptr && i >= argc) {
        std::fprintf(stderr, "Syntaxe incomplete : archive manquante !!!\n%s", usage);
        return 1;
    }
    // With -f the next letter is the archive's name (-ft jeu.grp names it t), as with tar: a
    // mode said is what tells that it was meant.
    if (cl.archive != nullptr && cl.mode_spelling.empty()) {
        std::fprintf(stderr, "L'option -f demande un mode : -c, -u, -d, -t, -x ou --check !!!\n%s",
                     usage);
        return 1;
    }
    // Named by -f, as tar takes it, or else the first word that is no option.
    const std::string archive = cl.archive != nullptr ? cl.archive : argv[i++];
    std::vector<std::string> words(argv + i, argv + argc);
    const mode_row& mode = *std::find_if(std::begin(mode_rows), std::end(mode_rows),
                                         [&](const mode_row& m) { return m.mode == cl.mode; });
    if (!member_names(cl.excludes, r) || (mode.by_name && !member_names(words, r))) {
        return 1;
    }
    if (is_standard_stream(archive) && (cl.mode == update_mode || cl.mode == remove_mode)) {
        std::fprintf(stderr,
                     "L'archive - est un flux : %s change une archive en place, il lui faut un "
                     "fichier !!!\n%s",
                     cl.mode_spelling.c_str(), usage);
        return 1;
    }
    if (is_standard_stream(archive) && cl.mode == create_mode) {
        report to_stream = r;
        to_stream.change_lines = stderr;
        return mode.run(archive, words, cl, to_stream);
    }
    return mode.run(archive, words, cl, r);
}

// The run's status, or, when a signal stopped it once it had removed what it was writing
// aside, the end that the signal itself gives.
int end_run(int status) {
    if (received_signal != 0) {
        const int number = received_signal;
        std::fflush(stdout);
        std::signal(number, SIG_DFL);
        std::raise(number);
        return 128 + number;
    }
    return status;
}

// With standard error closed (2>&-), the next file the run opens would take its number, and
// the progress line, or any message, would be written into that file: the archive being
// changed, say, whose directory the line would overwrite. A descriptor that refuses writes,
// as the closed one did, holds the number instead.
void hold_standard_error() {
#ifndef _WIN32
    if (fcntl(2, F_GETFD) != -1 || errno != EBADF) {
        return;
    }
    const int held = open("/dev/null", O_RDONLY);
    if (held >= 0 && held != 2) {
        dup2(held, 2);
        close(held);
    }
#endif
}

int program_main(int argc, char** argv) {
    hold_standard_error();
#ifdef SIGXFSZ
    // A write past the file size limit then fails and is reported, instead of killing the run.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    // These end the run too, but only once the library has removed what it was writing aside.
    for (const int number : {
             SIGINT,
             SIGTERM,
#ifdef SIGHUP
             SIGHUP,
#endif
#ifdef SIGBREAK
             SIGBREAK,
#endif
         }) {
        stop_on(number);
    }
    return end_run(run(argc, argv));
}

} // namespace

PROGRAM_ENTRY_POINT(program_main)
