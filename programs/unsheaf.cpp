// unsheaf: lists the members of a group file with /L, or writes each one to a file of its
// name in the current folder, reporting in French on standard output.
#include "console.h"
#include "sheaf.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct close_archive {
    void operator()(sheaf* archive) const { sheaf_close(archive); }
};
using archive_handle = std::unique_ptr<sheaf, close_archive>;

struct report {
    std::FILE* output;
    bool terminal;
};

// The extraction's lines: each member before its bytes are written, and each that was not
// written, or not whole.
int on_event(const sheaf_event* e, void* context) {
    const report& r = *static_cast<const report*>(context);
    const std::string name = displayable(e->name, r.terminal);
    switch (e->kind) {
    case SHEAF_EVENT_START:
        write_formatted(r.output, "Extraction fichier %s\tPosition: %X\tTaille: %u octets\n",
                        name.c_str(), static_cast<unsigned>(e->offset),
                        static_cast<unsigned>(e->size));
        break;
    case SHEAF_EVENT_REFUSED:
    case SHEAF_EVENT_FAILED:
        write_formatted(r.output, "Erreur d'ecriture du fichier %s !!!\n", name.c_str());
        break;
    case SHEAF_EVENT_TRUNCATED:
        write_formatted(r.output, "Fichier %s tronque : %u octets sur %u !!!\n", name.c_str(),
                        static_cast<unsigned>(e->written), static_cast<unsigned>(e->size));
        break;
    default:
        break;
    }
    return 0;
}

void list_members(const sheaf* archive, const report& r) {
    for (std::size_t i = 0; i < sheaf_count(archive); ++i) {
        sheaf_member m;
        sheaf_member_at(archive, i, &m);
        write_formatted(r.output, "Fichier: %s \t Position: %X Taille: %u \n",
                        displayable(m.name, r.terminal).c_str(), static_cast<unsigned>(m.offset),
                        static_cast<unsigned>(m.size));
    }
}

// In place, beneath the current folder; every line of the report on one stream.
void extract_members(const sheaf* archive, report& r) {
    sheaf_extract_options options{};
    options.flags = SHEAF_IN_PLACE | SHEAF_OVERLAP;
    sheaf_extract(archive, &options, on_event, &r);
}

int program_main(int argc, char** argv) {
#ifdef SIGXFSZ
    // A write past the file size limit then fails and is reported, instead of killing the run
    // with a member cut under its name.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    std::FILE* output = stdout;
    write_text(output, "Unsheaf V0.91 (12/01/2003)\n"
                       "By the unsheaf developers; to report a problem, see README.md\n"
                       "\n");
    if (argc < 2) {
        write_text(output, "Syntaxe : unsheaf fichier_group [/L]\n");
        return 1;
    }
    const char* path = argv[1];
    sheaf* opened = nullptr;
    // Any file is read as the format's reader reads it, and every member is written whole,
    // whatever the bytes are: unsheaf has always done so.
    const int status = sheaf_open_any(path, &opened);
    const archive_handle archive(opened);
    if (status != SHEAF_OK) {
        write_formatted(output, "Erreur d'acces au fichier %s !!! \n", report_text(path).c_str());
        return 1;
    }
    report r{output, is_terminal(output)};
    if (argc > 2 && std::strcmp(argv[2], "/L") == 0) {
        list_members(archive.get(), r);
    }
    if (argc == 2) {
        extract_members(archive.get(), r);
    }
    sheaf_info info;
    sheaf_info_of(archive.get(), &info);
    write_formatted(output, "\nTotal:%u fichiers \t%u octets \n",
                    static_cast<unsigned>(info.counted), static_cast<unsigned>(info.total));
    return 0;
}

} // namespace

PROGRAM_ENTRY_POINT(program_main)
